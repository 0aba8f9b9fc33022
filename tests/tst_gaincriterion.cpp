// The arithmetic of information gain on plain counts, without datasets.

#include "learn/gaincriterion.h"
#include "learn/gainratio.h"

#include <QtTest>

#include <cmath>

using Counts = QVector<quint32>;
using Split = QVector<Counts>;
Q_DECLARE_METATYPE(Split)
// Per candidate, in position order: gain, split information, valid (1) or not (0).
using Triples = QVector<QVector<double>>;
Q_DECLARE_METATYPE(Triples)

namespace {

quint32 sum(const Counts &counts)
{
    quint32 n = 0;
    for (quint32 c : counts)
        n += c;
    return n;
}

// The total is summed from the same counts, so the shares add up to 1. No caller here passes a
// zero count: entropy_data() has none and gainOf() strips them first.
double entropyOf(const Counts &counts)
{
    return GainCriterion::entropy(counts.data(), size_t(counts.size()), sum(counts));
}

// The gain of a split given as the class counts of each subset, in order of first appearance.
double gainOf(const Split &split)
{
    Counts whole;
    for (const Counts &subset : split) {
        // A subset may list fewer classes than another; growing fills the new places with 0, so
        // the sums below start right.
        whole.resize(std::max(whole.size(), subset.size()));
        for (int c = 0; c < subset.size(); ++c)
            whole[c] += subset[c];
    }
    // Zeros may go only once every subset is added, because a class is known by its position.
    // Stripped earlier, {3, 0} and {0, 3} would both become {3} and add up to one class of 6.
    whole.removeAll(0);
    double r = 0.0;
    // Taken by value, so that stripping zeros leaves the caller's split as it was.
    for (Counts subset : split) {
        subset.removeAll(0);
        // r carries the weighted entropy from one subset to the next. For {1, 1} and {3, 0} it is
        // 2/5 * 1 + 3/5 * 0 = 0.4, and the gain is 0.721928 - 0.4 = 0.321928.
        r = GainCriterion::addSubset(r, entropyOf(subset), sum(subset), sum(whole));
    }
    return GainCriterion::gain(entropyOf(whole), r);
}

} // namespace

class TestGainCriterion : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void entropy_data();
    void entropy();
    void tableMatchesComputedTerms_data();
    void tableMatchesComputedTerms();
    void wideTermsMatchBelow2To32_data();
    void wideTermsMatchBelow2To32();
    void wideTermsBeyond2To32();
    void gain_data();
    void gain();
    void choice_data();
    void choice();
    void ratioChoice_data();
    void ratioChoice();
    void splitShape_data();
    void splitShape();
};

void TestGainCriterion::entropy_data()
{
    QTest::addColumn<Counts>("counts");
    QTest::addColumn<double>("expected");
    QTest::addColumn<double>("tolerance");

    QTest::newRow("pure") << Counts {5} << 0.0 << 0.0;
    QTest::newRow("pure, large") << Counts {1000000} << 0.0 << 0.0;
    QTest::newRow("even split of two") << Counts {3, 3} << 1.0 << 0.0;
    QTest::newRow("even split of two, large") << Counts {500, 500} << 1.0 << 0.0;
    QTest::newRow("4 equal classes") << Counts {2, 2, 2, 2} << 2.0 << 0.0;
    QTest::newRow("8 equal classes") << Counts {9, 9, 9, 9, 9, 9, 9, 9} << 3.0 << 0.0;
    QTest::newRow("3 equal classes") << Counts {7, 7, 7} << std::log2(3.0) << 1e-15;
    // 0.8 * 0.321928 + 0.2 * 2.321928 = 0.721928. The expected value is rounded to six decimals,
    // hence a tolerance of half a unit in the last one.
    QTest::newRow("worked example") << Counts {4, 1} << 0.721928 << 5e-7;
    QTest::newRow("play tennis") << Counts {9, 5} << 0.940286 << 5e-7;
}

void TestGainCriterion::entropy()
{
    QFETCH(Counts, counts);
    QFETCH(double, expected);
    QFETCH(double, tolerance);
    const double h = entropyOf(counts);
    // A tolerance of 0 selects QCOMPARE, which compares doubles by relative difference. Against an
    // expected 0.0 that leaves no slack, so the pure rows must give exactly zero.
    if (tolerance == 0.0)
        QCOMPARE(h, expected);
    else
        QVERIFY2(std::abs(h - expected) <= tolerance, qPrintable(QString::number(h, 'g', 17)));
}

void TestGainCriterion::tableMatchesComputedTerms_data()
{
    // Around the largest total the table holds, and beyond it.
    QTest::addColumn<quint32>("total");
    for (quint32 n : {1u, 2u, 3u, 63u, 64u, 65u, 1000u})
        QTest::addRow("total %u", n) << n;
}

void TestGainCriterion::tableMatchesComputedTerms()
{
    QFETCH(quint32, total);
    // Starts at 1 because 0 * log2(0) is not a number. At c == total the expected term is exactly
    // 0.
    for (quint32 c = 1; c <= total; ++c) {
        const double p = double(c) / double(total);
        QCOMPARE(GainCriterion::plogp(c, total), p * std::log2(p));
    }
}

// The sums of many processes' counts take the wide functions: below 2^32 they must give the
// very doubles of the ones a single process uses.
void TestGainCriterion::wideTermsMatchBelow2To32_data()
{
    QTest::addColumn<quint32>("count");
    QTest::addColumn<quint32>("total");
    QTest::addRow("in the table") << 5u << 64u;
    QTest::addRow("just past it") << 1u << 65u;
    QTest::addRow("a million") << 333333u << 1000000u;
    QTest::addRow("near 2^32") << 4000000000u << 4294967295u;
    QTest::addRow("one of 2^32 - 1") << 1u << 4294967295u;
}

void TestGainCriterion::wideTermsMatchBelow2To32()
{
    QFETCH(quint32, count);
    QFETCH(quint32, total);
    QCOMPARE(GainCriterion::plogpWide(count, total), GainCriterion::plogp(count, total));
    QCOMPARE(GainCriterion::addClassWide(0.25, count, total),
             GainCriterion::addClass(0.25, count, total));
    QCOMPARE(GainCriterion::addSubsetWide(0.5, 0.75, count, total),
             GainCriterion::addSubset(0.5, 0.75, count, total));
}

void TestGainCriterion::wideTermsBeyond2To32()
{
    // Half of 2^33 examples: one bit of entropy from two such classes, as from two of one each.
    const quint64 half = quint64(1) << 32, all = half * 2;
    const double h
            = GainCriterion::addClassWide(GainCriterion::addClassWide(0.0, half, all), half, all);
    QCOMPARE(h, 1.0);
    QCOMPARE(GainCriterion::addSubsetWide(0.0, 1.0, half, all), 0.5);
}

void TestGainCriterion::gain_data()
{
    QTest::addColumn<Split>("split");
    QTest::addColumn<double>("expected");

    // The worked example's attributes, as (no, yes) counts per value.
    QTest::newRow("worked example, shape") << Split {{1, 1}, {3, 0}} << 0.321928;
    // Only red is mixed: {2, 1} has entropy 0.918296, weighted 3/5 gives 0.550978, and 0.721928
    // less that is 0.170951 before rounding of the parts.
    QTest::newRow("worked example, color") << Split {{2, 1}, {2, 0}} << 0.170951;
    QTest::newRow("worked example, size") << Split {{1, 0}, {3, 1}} << 0.072906;
    QTest::newRow("one value: no information") << Split {{4, 1}} << 0.0;
    QTest::newRow("perfect split") << Split {{3, 0}, {0, 3}} << 1.0;
    QTest::newRow("pure set") << Split {{2}, {5}} << 0.0;
}

void TestGainCriterion::gain()
{
    QFETCH(Split, split);
    QFETCH(double, expected);
    const double g = gainOf(split);
    QVERIFY2(std::abs(g - expected) < 5e-7, qPrintable(QString::number(g, 'g', 17)));
}

void TestGainCriterion::choice_data()
{
    // Gains at positions 0, 1, 2, ...
    QTest::addColumn<QVector<double>>("gains");
    QTest::addColumn<int>("best");

    QTest::newRow("highest wins") << QVector<double> {0.1, 0.5, 0.3} << 1;
    QTest::newRow("tie goes to the lower position") << QVector<double> {0.2, 0.5, 0.5} << 1;
    QTest::newRow("all equal: the first") << QVector<double> {0.0, 0.0, 0.0} << 0;
    QTest::newRow("first is best") << QVector<double> {0.9, 0.5} << 0;
    QTest::newRow("one candidate") << QVector<double> {0.0} << 0;
    // With nothing offered, best keeps the value a new Choice starts with. The loop over prefers()
    // then has no rounds, so gains[-1] is not read.
    QTest::newRow("none") << QVector<double>() << -1;
}

void TestGainCriterion::choice()
{
    QFETCH(QVector<double>, gains);
    QFETCH(int, best);
    GainCriterion::Choice choice;
    for (int i = 0; i < gains.size(); ++i)
        choice.offer(i, gains[i]);
    QCOMPARE(choice.best, best);
    // The tie rule, not the order of offers, decides.
    GainCriterion::Choice reversed;
    for (int i = gains.size() - 1; i >= 0; --i)
        reversed.offer(i, gains[i]);
    QCOMPARE(reversed.best, best);
    // A ranking by prefers() puts the same candidate first.
    for (int i = 0; i < gains.size(); ++i)
        if (i != best)
            QVERIFY(GainCriterion::prefers(gains[best], best, gains[i], i));
}

void TestGainCriterion::ratioChoice_data()
{
    QTest::addColumn<Triples>("candidates");
    QTest::addColumn<int>("best");
    // Average of the valid gains 0.3: candidate 1's ratio 0.5 is the highest, but its gain 0.1
    // is below 0.299; candidate 0 (0.25) beats candidate 2 (0.4 / 2 = 0.2).
    QTest::newRow("the average-gain filter")
            << Triples {{0.5, 2.0, 1}, {0.1, 0.2, 1}, {0.3, 1.5, 1}} << 0;
    // Average 0.3, floor 0.299: 0.2995 passes; its ratio 0.599 beats 0.3005.
    QTest::newRow("within 1e-3 below the average")
            << Triples {{0.2995, 0.5, 1}, {0.3005, 1.0, 1}} << 0;
    // Average 0.3, floor 0.299: 0.298 is out, whatever its ratio (0.596).
    QTest::newRow("out below the floor") << Triples {{0.2980, 0.5, 1}, {0.3020, 1.0, 1}} << 1;
    // An invalid test counts neither in the average nor as a choice: with it, the average
    // would be 0.4667 and both valid ones fall below it.
    QTest::newRow("invalid tests are out of the average")
            << Triples {{0.9, 1.0, 0}, {0.2, 1.0, 1}, {0.3, 3.0, 1}} << 2;
    QTest::newRow("equal ratios: the leftmost")
            << Triples {{0.1, 1.0, 1}, {0.4, 2.0, 1}, {0.2, 1.0, 1}} << 1;
    QTest::newRow("equal ratios, equal gains") << Triples {{0.4, 1.0, 1}, {0.4, 1.0, 1}} << 0;
    QTest::newRow("no ratio above 0") << Triples {{0.0, 1.0, 1}, {0.0, 2.0, 1}} << -1;
    QTest::newRow("no valid test") << Triples {{0.7, 1.0, 0}, {0.2, 1.0, 0}} << -1;
    QTest::newRow("no candidate") << Triples {} << -1;
}

void TestGainCriterion::ratioChoice()
{
    QFETCH(Triples, candidates);
    QFETCH(int, best);
    std::vector<GainRatio::Candidate> offered;
    for (int i = 0; i < candidates.size(); ++i)
        offered.push_back({i, candidates[i][0], {candidates[i][1], candidates[i][2] != 0}});
    QCOMPARE(GainRatio::choose(offered), best);
}

void TestGainCriterion::splitShape_data()
{
    // The sizes of a split's values in order of first appearance.
    QTest::addColumn<Counts>("sizes");
    QTest::addColumn<double>("information");
    QTest::addColumn<bool>("valid");
    QTest::newRow("two halves of 20") << Counts {10, 10} << 1.0 << true;
    // 3 values < 0.3 * 20 = 6; two of them of at least 2 rows.
    QTest::newRow("10, 9, 1 of 20") << Counts {10, 9, 1} << 1.2344977968 << true;
    QTest::newRow("one value of two rows or more") << Counts {19, 1} << 0.2863969571 << false;
    // 3 values are not fewer than 0.3 * 10 = 3.
    QTest::newRow("as many values as 0.3 of the rows") << Counts {4, 3, 3} << 1.5709505945 << false;
    QTest::newRow("one value") << Counts {20} << 0.0 << false;
}

void TestGainCriterion::splitShape()
{
    QFETCH(Counts, sizes);
    QFETCH(double, information);
    QFETCH(bool, valid);
    GainRatio::ShapeTally<quint32> narrow;
    GainRatio::ShapeTally<quint64> wide;
    for (quint32 n : sizes) {
        narrow.add(n, sum(sizes));
        wide.add(n, sum(sizes));
    }
    const GainRatio::Shape shape = narrow.shape(sum(sizes));
    QVERIFY2(std::abs(shape.splitInformation - information) < 1e-9,
             qPrintable(QString::number(shape.splitInformation, 'g', 17)));
    QCOMPARE(shape.valid, valid);
    // The split information is an entropy over values, added as GainCriterion adds classes.
    QCOMPARE(shape.splitInformation, entropyOf(sizes));
    QCOMPARE(wide.shape(sum(sizes)).splitInformation, shape.splitInformation);
    QCOMPARE(wide.shape(sum(sizes)).valid, valid);
}

QTEST_GUILESS_MAIN(TestGainCriterion)
#include "tst_gaincriterion.moc"
