// The errors pruning adds to a leaf's training errors, in each of the estimate's four cases; the
// expected values are worked out by hand below each case's formula (z for confidence 0.25 is
// 0.6744897501960817, for 0.1 it is 1.2815515655446004, for 0.5 it is 0).

#include "learn/errorestimate.h"

#include <QtTest>

class TestErrorEstimate : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void addedErrors_data();
    void addedErrors();
};

void TestErrorEstimate::addedErrors_data()
{
    QTest::addColumn<double>("rows");
    QTest::addColumn<double>("errors");
    QTest::addColumn<double>("confidence");
    QTest::addColumn<double>("expected");

    // No errors: N (1 - CF^(1/N)).
    // 6 (1 - 0.25^(1/6)) = 6 (1 - 0.793700526) = 1.237796844
    QTest::newRow("none, 6 rows") << 6.0 << 0.0 << 0.25 << 1.2377968440954016;
    // 1 (1 - 0.25^1) = 0.75
    QTest::newRow("none, 1 row") << 1.0 << 0.0 << 0.25 << 0.75;
    // 2 (1 - 0.5^(1/2)) = 2 - sqrt(2) = 0.585786438
    QTest::newRow("none, confidence 0.5") << 2.0 << 0.0 << 0.5 << 0.58578643762690495;

    // Fewer than one: base + E (the value for one error - base).
    // 6 rows: base 1.237796844 (above), one error 1.303506558 (the Wilson case below):
    // 1.237796844 + 0.5 (1.303506558 - 1.237796844) = 1.270651701
    QTest::newRow("half, 6 rows") << 6.0 << 0.5 << 0.25 << 1.2706517010318285;
    // 1 row: base 0.75; one error of one row is the N - E case, 0:
    // 0.75 + 0.5 (0 - 0.75) = 0.375
    QTest::newRow("half, 1 row") << 1.0 << 0.5 << 0.25 << 0.375;
    // 1000 rows, CF 0.1: base 1000 (1 - 0.1^(1/1000)) = 2.299936177; one error: f = 1.5/1000,
    // r = 0.004084850, r N - 1 = 3.084849703; 2.299936177 + 0.25 (3.084849703 - 2.299936177)
    // = 2.496164559
    QTest::newRow("quarter, 1000 rows") << 1000.0 << 0.25 << 0.1 << 2.4961645588433747;

    // E + 0.5 >= N: N - E, never below 0.
    QTest::newRow("2.5 of 3") << 3.0 << 2.5 << 0.25 << 0.5;
    QTest::newRow("3.5 of 4") << 4.0 << 3.5 << 0.25 << 0.5;
    QTest::newRow("all 3 of 3") << 3.0 << 3.0 << 0.25 << 0.0;
    QTest::newRow("all 1 of 1") << 1.0 << 1.0 << 0.25 << 0.0;

    // The Wilson limit: f = (E + 0.5)/N,
    // r = (f + z^2/2N + z sqrt(f/N - f^2/N + z^2/4N^2)) / (1 + z^2/N), added r N - E.
    // N 6, E 1, z^2 = 0.454936423: f = 0.25;
    // r = (0.25 + 0.037911369 + 0.674489750 sqrt(0.041666667 - 0.010416667 + 0.003159281))
    //     / 1.075822737 = (0.287911369 + 0.125116086) / 1.075822737 = 0.383917760;
    // r N - E = 2.303506558 - 1 = 1.303506558
    QTest::newRow("1 of 6") << 6.0 << 1.0 << 0.25 << 1.3035065579682554;
    // N 20, E 3, z^2 = 1.642374415: f = 0.175;
    // r = (0.175 + 0.041059360 + 1.281551566 sqrt(0.00875 - 0.00153125 + 0.001026484))
    //     / 1.082118721 = 0.307201445; r N - E = 3.144028895
    QTest::newRow("3 of 20, confidence 0.1") << 20.0 << 3.0 << 0.1 << 3.1440288945007160;
    // z = 0: r = f, so r N - E = E + 0.5 - E = 0.5
    QTest::newRow("10 of 100, confidence 0.5") << 100.0 << 10.0 << 0.5 << 0.5;
    // A confidence so small that 1 - CF is 1 in doubles: z from the upper tail, 9.262340090
    // (the 1e-20 upper quantile), f = 0.105; r = (0.105 + 0.428954 + 9.262340 sqrt(0.00105 -
    // 0.00011025 + 0.00214477)) / 1.857909 = 0.564275; r N - E = 46.427459
    QTest::newRow("10 of 100, confidence 1e-20") << 100.0 << 10.0 << 1e-20 << 46.42745858098511;
}

void TestErrorEstimate::addedErrors()
{
    QFETCH(double, rows);
    QFETCH(double, errors);
    QFETCH(double, confidence);
    QFETCH(double, expected);
    const double added = ErrorEstimate::addedErrors(rows, errors, confidence);
    if (expected == 0.0)
        QCOMPARE(added, 0.0);
    else
        QVERIFY2(std::abs(added - expected) <= 1e-12 * expected,
                 qPrintable(QString::number(added, 'g', 17)));
}

QTEST_APPLESS_MAIN(TestErrorEstimate)
#include "tst_errorestimate.moc"
