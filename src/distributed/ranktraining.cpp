#include "distributed/ranktraining.h"

#include "cli/commandline.h"
#include "cli/messagewriter.h"
#include "decisiontree.h"
#include "discretedataset.h"
#include "distributed/growthprobe.h"
#include "distributed/rankgrower.h"
#include "distributed/ranks.h"
#include "distributed/treebytes.h"
#include "platform/memory.h"
#include "platform/parallel.h"
#include "tree.h"

#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>

#include <sys/resource.h>

namespace RankTraining {

QString unsupported(const CommandLine &line)
{
    if (line.trainPath == "-" || line.testPath == "-" || line.shardsPath == "-")
        return QStringLiteral("a file named - (standard input) cannot be read on ranks");
    // The ranks' growth keeps no class counts at its nodes yet.
    if (line.prune || line.probabilities)
        return QStringLiteral("%1 is not available on ranks yet")
                .arg(QLatin1String(line.prune ? "--prune" : "--probabilities"));
    return QString();
}

int defaultThreads()
{
    return std::max(1, Parallel::availableCores() / std::max(1, Ranks::onThisHost()));
}

namespace {

// The collective steps taken so far, by kind.
using StepsByKind = std::array<Ranks::Steps, 3>;
StepsByKind stepsSoFar()
{
    return {Ranks::steps(Ranks::StepKind::Reduction), Ranks::steps(Ranks::StepKind::Transfer),
            Ranks::steps(Ranks::StepKind::CheckIn)};
}

// The growth's steps of each kind (those since `before`) as words of the statistics line: per
// kind its seconds, its calls and its bytes.
QByteArray stepWords(const StepsByKind &before)
{
    static const char *const names[] = {"reduce", "transfer", "checkin"};
    const StepsByKind now = stepsSoFar();
    QByteArray words;
    for (size_t k = 0; k < now.size(); ++k)
        words += QByteArray(" ") + names[k] + "_s "
                + QByteArray::number(now[k].seconds - before[k].seconds, 'f', 3) + ' ' + names[k]
                + "_calls " + QByteArray::number(now[k].calls - before[k].calls) + ' ' + names[k]
                + "_bytes " + QByteArray::number(now[k].bytes - before[k].bytes);
    return words;
}

// The hand-offs' seconds by what they did, as words of the statistics line.
QByteArray handOffWords(const GrowthProbe::HandOff &spent)
{
    const std::pair<const char *, double> parts[] = {{"rows", spent.rows},
                                                     {"exchange", spent.exchange},
                                                     {"grow", spent.grow},
                                                     {"gather", spent.gather},
                                                     {"place", spent.place}};
    QByteArray words;
    for (const auto &[name, seconds] : parts)
        words += QByteArray(" handoff_") + name + "_s " + QByteArray::number(seconds, 'f', 3);
    return words;
}

// For the benchmark (DECISIONTREE_MPI_STATS=FILE): each rank's line, gathered on the first,
// which appends them to FILE: the rank, its rows, its peak memory, the seconds of the growth,
// the seconds MPI took to start and those of reading (the command line's checks with them), the
// growth's collective steps by kind (stepWords), the hand-offs' seconds by what they did
// (handOffWords), then per level counted over the ranks its
// nodes, counters, nodes handed off, seconds and seconds of its hand-off.
void tellStats(const GrowthProbe &probe, qint64 rows, double readAt, double seconds,
               const StepsByKind &before)
{
    const QByteArray path = qgetenv("DECISIONTREE_MPI_STATS");
    if (path.isEmpty())
        return;
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    QByteArray line = QByteArray("rank ") + QByteArray::number(Ranks::rank()) + " rows "
            + QByteArray::number(rows) + " peak_kb " + QByteArray::number(qint64(usage.ru_maxrss))
            + " grow_s " + QByteArray::number(seconds, 'f', 3) + " start_s "
            + QByteArray::number(Ranks::startSeconds(), 'f', 3) + " read_s "
            + QByteArray::number(readAt - Ranks::startSeconds(), 'f', 3) + stepWords(before)
            + handOffWords(probe.handOff);
    for (const GrowthProbe::Level &level : probe.levels)
        line += " level " + QByteArray::number(level.nodes) + ':'
                + QByteArray::number(level.counters) + ':' + QByteArray::number(level.handedOff)
                + ':' + QByteArray::number(level.seconds, 'f', 3) + ':'
                + QByteArray::number(level.handOffSeconds, 'f', 3);
    const std::vector<QByteArray> lines = Ranks::gatherToFirst(line + '\n');
    QFile file(QString::fromLocal8Bit(path));
    if (Ranks::isFirst() && file.open(QIODevice::Append))
        for (const QByteArray &l : lines)
            file.write(l);
}

} // namespace

QStringList classesOf(const DiscreteDataset &data)
{
    QStringList byCode;
    for (int code = 0; code < data.store().classValueCount(); ++code)
        byCode.append(data.store().classValueAt(quint32(code)));
    return byCode;
}

void train(DecisionTree &tree, DiscreteDataset &share, quint64 firstRow, bool keepMajorities,
           const NodeDecision::Rules &growth, bool keepRows)
{
    GrowthProbe probe = GrowthProbe::fromEnvironment();
    const double readAt = Ranks::secondsSinceStart();
    const StepsByKind before = stepsSoFar();
    QElapsedTimer clock;
    clock.start();
    // The grower's counters and rows are given back before the tree's line is made.
    Tree *root
            = RankGrower(share.store(), firstRow, share.getheader(), growth, keepMajorities, &probe)
                      .grow();
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    // The statistics once the tree is logged, which takes the first rank's most memory; told
    // even when the line is too long to log.
    struct Tell
    {
        const GrowthProbe &probe;
        qint64 rows;
        double readAt, seconds;
        StepsByKind before;
        ~Tell() { tellStats(probe, rows, readAt, seconds, before); }
    } tell {probe, share.getpoints(), readAt, seconds, before};
    if (!keepRows)
        share.dropExamples();
    trimHeaps();
    if (!Ranks::isFirst() || !root)
        return;
    // The grower numbers majorities by the classes' codes.
    tree.adopt(root, classesOf(share));
    root->print();
    // The first rank holds the whole tree beside the test rows: the line is given back before
    // the walk takes its own memory.
    MessageWriter::wait();
}

Validation::Validation() = default;
Validation::~Validation() = default;
Validation::Validation(Validation &&) noexcept = default;

namespace {

// The fold of each of this rank's examples, as foldsOf() deals all of them: the classes in the
// order of their codes, which is their order of first appearance in the whole file, each
// class's counter after the examples of its class on the lower ranks.
std::vector<int> foldsOnRanks(const CodedStore &store, int folds)
{
    std::vector<quint64> before(size_t(store.classValueCount()), 0);
    for (int i = 0; i < store.rows(); ++i)
        ++before[store.classCodeOf(i)];
    std::vector<quint64> total = before;
    Ranks::sum(total);
    Ranks::sumBefore(before);
    std::vector<quint32> order(total.size());
    std::iota(order.begin(), order.end(), 0u);
    std::vector<quint64> start = classStarts(total, order);
    for (size_t c = 0; c < start.size(); ++c)
        start[c] += before[c];
    return dealFolds(store, folds, std::move(start));
}

// Collective. The tree grown over every rank's `training` (its first row is row `firstRow` of
// all), on every rank.
Tree *grownOnEveryRank(const DiscreteDataset &training, quint64 firstRow,
                       CrossValidation::Settings settings)
{
    GrowthProbe probe = GrowthProbe::fromEnvironment();
    RankGrower grower(training.store(), firstRow, training.getheader(), settings.growth,
                      settings.majorityForUnknown, &probe);
    Tree *root = grower.grow();
    QByteArray bytes;
    if (root)
        TreeBytes::append(bytes, *root);
    bytes = Ranks::fromFirst(bytes);
    if (Ranks::isFirst() || bytes.isEmpty())
        return root;
    TreeBytes::Strings strings;
    qsizetype at = 0;
    return TreeBytes::take(bytes, at, strings);
}

// The class code each of `tested`'s examples gets from `root` (which the walk takes), -1 for
// none.
std::vector<qint32> predictions(Tree *root, DiscreteDataset &tested, const QStringList &classes,
                                bool majorityForUnknown)
{
    DecisionTree walk(nullptr, &tested);
    walk.setMajorityForUnknown(majorityForUnknown);
    walk.adopt(root, classes);
    std::vector<const Tree *> leaves;
    walk.getTestError(leaves);
    std::vector<qint32> codes(leaves.size(), -1);
    for (size_t k = 0; k < leaves.size(); ++k)
        if (leaves[k])
            codes[k] = tested.store().classValueCode(leaves[k]->valueView());
    return codes;
}

// On the first rank, every rank's examples' classes and predictions (`predicted`, per row of
// `store`) as one table of classes and a leaf per example.
void gatherPredictions(const CodedStore &store, const std::vector<qint32> &predicted,
                       Validation &validation)
{
    std::vector<qint32> pairs;
    for (int i = 0; i < store.rows(); ++i) {
        pairs.push_back(qint32(store.classCodeOf(i)));
        pairs.push_back(predicted[size_t(i)]);
    }
    const std::vector<QByteArray> all
            = Ranks::gatherToFirst(QByteArray(reinterpret_cast<const char *>(pairs.data()),
                                              qsizetype(pairs.size() * sizeof(qint32))));
    if (!Ranks::isFirst())
        return;
    std::vector<const Tree *> leafOfClass(size_t(store.classValueCount()), nullptr);
    CodedStore classes = CodedStore::sharing(store);
    for (const QByteArray &bytes : all) {
        for (qsizetype at = 0; at < bytes.size(); at += 2 * qsizetype(sizeof(qint32))) {
            qint32 pair[2];
            std::memcpy(pair, bytes.constData() + at, sizeof pair);
            classes.putRow(nullptr, 0, quint32(pair[0]));
            const Tree *leaf = nullptr;
            if (pair[1] >= 0) {
                const Tree *&made = leafOfClass[size_t(pair[1])];
                if (!made) {
                    validation.classLeaves.push_back(std::make_unique<Tree>(
                            store.classValueAt(quint32(pair[1])), Tree::ValueNode));
                    made = validation.classLeaves.back().get();
                }
                leaf = made;
            }
            validation.leaves.push_back(leaf);
        }
    }
    classes.finish();
    validation.examples = std::make_unique<DiscreteDataset>(QStringList(), std::move(classes));
}

} // namespace

Validation crossValidate(const DiscreteDataset &share, int folds,
                         CrossValidation::Settings settings, bool report)
{
    const std::vector<int> foldOf = foldsOnRanks(share.store(), folds);
    const QStringList classes = classesOf(share);
    std::vector<qint32> predicted(foldOf.size(), -1);
    Validation validation;
    for (int fold = 0; fold < folds; ++fold) {
        const std::shared_ptr<CrossValidation::Fold> cut
                = CrossValidation::cut(share, foldOf, fold);
        const std::vector<int> &rows = cut->rows;
        const quint64 before = Ranks::sumBefore(quint64(cut->training->getpoints()));
        Tree *root = grownOnEveryRank(*cut->training, before, settings);
        cut->training.reset();
        const std::vector<qint32> codes
                = predictions(root, *cut->tested, classes, settings.majorityForUnknown);
        for (size_t k = 0; k < rows.size(); ++k) {
            predicted[size_t(rows[k])] = codes[k];
            validation.wrong += codes[k] != qint32(share.store().classCodeOf(rows[k]));
        }
    }
    validation.wrong = Ranks::sum(validation.wrong);
    if (report)
        gatherPredictions(share.store(), predicted, validation);
    return validation;
}

} // namespace RankTraining
