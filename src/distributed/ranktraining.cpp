#include "distributed/ranktraining.h"

#include "cli/commandline.h"
#include "cli/messagewriter.h"
#include "decisiontree.h"
#include "discretedataset.h"
#include "distributed/growthprobe.h"
#include "distributed/rankgrower.h"
#include "distributed/ranks.h"
#include "distributed/treebytes.h"
#include "learn/nodeclasses.h"
#include "learn/pruning.h"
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

namespace {

// A tree grown over the ranks, and its counts per class where kept.
struct Grown
{
    Tree *root = nullptr;
    std::unique_ptr<NodeClasses> counts;
};

// Collective. The tree grown over every rank's `training` (its first row is row `firstRow` of
// all), on the first rank (null on the others), as DecisionTree::grow() leaves it: with the
// counts that pruning or probabilities need, and pruned.
Grown grownOverRanks(const DiscreteDataset &training, quint64 firstRow,
                     const CrossValidation::Settings &settings, GrowthProbe &probe)
{
    RankGrower grower(training.store(), firstRow, training.getheader(), settings.growth,
                      settings.majorityForUnknown, settings.countsClasses(), &probe);
    Grown grown {grower.grow(), grower.takeClasses()};
    if (grown.root && grown.counts && settings.confidence > 0.0)
        Pruning::prune(grown.root, *grown.counts, settings.confidence, classesOf(training));
    return grown;
}

} // namespace

void train(DecisionTree &tree, DiscreteDataset &share, quint64 firstRow,
           const CrossValidation::Settings &settings, bool keepRows)
{
    GrowthProbe probe = GrowthProbe::fromEnvironment();
    const double readAt = Ranks::secondsSinceStart();
    const StepsByKind before = stepsSoFar();
    QElapsedTimer clock;
    clock.start();
    // The grower's counters and rows are given back before the tree's line is made.
    Grown grown = grownOverRanks(share, firstRow, settings, probe);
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
    if (!Ranks::isFirst() || !grown.root)
        return;
    // The grower numbers majorities and counts by the classes' codes.
    tree.adopt(grown.root, classesOf(share), std::move(grown.counts));
    grown.root->print();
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
// all), pruned on the first rank, on every rank; with probabilities, with its counts.
Grown grownOnEveryRank(const DiscreteDataset &training, quint64 firstRow,
                       const CrossValidation::Settings &settings)
{
    GrowthProbe probe = GrowthProbe::fromEnvironment();
    Grown grown = grownOverRanks(training, firstRow, settings, probe);
    QByteArray bytes;
    if (grown.root)
        TreeBytes::append(bytes, *grown.root, settings.probabilities ? grown.counts.get() : nullptr);
    bytes = Ranks::fromFirst(bytes);
    if (Ranks::isFirst() || bytes.isEmpty())
        return grown;
    if (settings.probabilities)
        grown.counts = std::make_unique<NodeClasses>(quint32(training.store().classValueCount()));
    TreeBytes::Strings strings;
    qsizetype at = 0;
    grown.root = TreeBytes::take(bytes, at, strings, grown.counts.get());
    return grown;
}

// This rank's predictions so far: per example of its share, the class code its fold's tree
// gives it (-1 for none) and, with probabilities, the counts of the node that classified it
// (null for none), which point into the folds' counts.
struct Predicted
{
    bool probabilities;
    std::vector<qint32> codes;
    std::vector<const quint64 *> shares;
    std::vector<std::unique_ptr<NodeClasses>> held;
};

// Notes the predictions of fold `rows` (the rows of `tested` in the share) by `grown`'s tree,
// which the walk takes; the fold's wrong examples.
quint64 predict(Grown grown, DiscreteDataset &tested, const std::vector<int> &rows,
                const QStringList &classes, bool majorityForUnknown, Predicted &predicted)
{
    DecisionTree walk(nullptr, &tested);
    walk.setMajorityForUnknown(majorityForUnknown);
    walk.adopt(grown.root, classes, std::move(grown.counts));
    std::vector<const Tree *> leaves;
    std::vector<const quint64 *> shares;
    const bool probabilities = predicted.probabilities;
    walk.getTestError(leaves, probabilities ? &shares : nullptr);
    if (probabilities)
        predicted.held.push_back(walk.takeClassCounts());
    quint64 wrong = 0;
    for (size_t k = 0; k < leaves.size(); ++k) {
        const qint32 code = leaves[k] ? tested.store().classValueCode(leaves[k]->valueView()) : -1;
        predicted.codes[size_t(rows[k])] = code;
        if (probabilities)
            predicted.shares[size_t(rows[k])] = shares[k];
        wrong += code != qint32(tested.store().classCodeOf(int(k)));
    }
    return wrong;
}

template<typename T>
void put(QByteArray &to, T value)
{
    to.append(reinterpret_cast<const char *>(&value), int(sizeof value));
}

// Per example of `store`, its class and its prediction; with probabilities, whether it has
// counts, then the counts.
QByteArray predictionBytes(const CodedStore &store, const Predicted &predicted)
{
    const size_t width = size_t(store.classValueCount()) * sizeof(quint64);
    QByteArray bytes;
    for (int i = 0; i < store.rows(); ++i) {
        const quint64 *share = predicted.probabilities ? predicted.shares[size_t(i)] : nullptr;
        put<qint32>(bytes, qint32(store.classCodeOf(i)));
        put<qint32>(bytes, predicted.codes[size_t(i)]);
        if (predicted.probabilities)
            put<qint32>(bytes, share != nullptr);
        if (share)
            bytes.append(reinterpret_cast<const char *>(share), qsizetype(width));
    }
    return bytes;
}

// Validation's leaf of class `code`, made on first use (`made`: per class, null until then).
const Tree *leafOf(quint32 code, const CodedStore &store, std::vector<const Tree *> &made,
                   Validation &validation)
{
    const Tree *&leaf = made[code];
    if (!leaf) {
        validation.classLeaves.push_back(
                std::make_unique<Tree>(store.classValueAt(code), Tree::ValueNode));
        leaf = validation.classLeaves.back().get();
    }
    return leaf;
}

// On the first rank, every rank's examples' classes, predictions and counts (predictionBytes)
// as one table of classes, a leaf per example and, with probabilities, its counts.
void gatherPredictions(const CodedStore &store, const Predicted &predicted, Validation &validation)
{
    const std::vector<QByteArray> all = Ranks::gatherToFirst(predictionBytes(store, predicted));
    if (!Ranks::isFirst())
        return;
    const quint32 width = quint32(store.classValueCount());
    std::vector<const Tree *> leafOfClass(width, nullptr);
    CodedStore classes = CodedStore::sharing(store);
    if (predicted.probabilities)
        validation.counts = std::make_unique<NodeClasses>(width);
    for (const QByteArray &bytes : all) {
        for (qsizetype at = 0; at < bytes.size();) {
            qint32 record[3] = {0, 0, 0};
            const size_t words = validation.counts ? 3 : 2;
            std::memcpy(record, bytes.constData() + at, words * sizeof(qint32));
            at += qsizetype(words * sizeof(qint32));
            classes.putRow(nullptr, 0, quint32(record[0]));
            validation.leaves.push_back(
                    record[1] >= 0 ? leafOf(quint32(record[1]), store, leafOfClass, validation)
                                   : nullptr);
            if (!validation.counts)
                continue;
            quint64 *share = nullptr;
            if (record[2]) {
                share = validation.counts->at(validation.counts->reserve());
                std::memcpy(share, bytes.constData() + at, width * sizeof(quint64));
                at += qsizetype(width * sizeof(quint64));
            }
            validation.shares.push_back(share);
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
    Predicted predicted {settings.probabilities, std::vector<qint32>(foldOf.size(), -1), {}, {}};
    if (settings.probabilities)
        predicted.shares.assign(foldOf.size(), nullptr);
    Validation validation;
    for (int fold = 0; fold < folds; ++fold) {
        const std::shared_ptr<CrossValidation::Fold> cut
                = CrossValidation::cut(share, foldOf, fold);
        const quint64 before = Ranks::sumBefore(quint64(cut->training->getpoints()));
        Grown grown = grownOnEveryRank(*cut->training, before, settings);
        cut->training.reset();
        validation.wrong += predict(std::move(grown), *cut->tested, cut->rows, classes,
                                    settings.majorityForUnknown, predicted);
    }
    validation.wrong = Ranks::sum(validation.wrong);
    if (report)
        gatherPredictions(share.store(), predicted, validation);
    return validation;
}

} // namespace RankTraining
