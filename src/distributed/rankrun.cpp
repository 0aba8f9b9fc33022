#include "distributed/rankrun.h"

#include "cli/commandline.h"
#include "cli/inputfile.h"
#include "discretedataset.h"
#include "distributed/rankinput.h"
#include "distributed/ranks.h"
#include "distributed/ranktraining.h"
#include "distributed/userio.h"
#include "learn/nodeclasses.h"
#include "run/input.h"

#include <utility>

namespace {

// Takes a rank's share of the training rows as the training file's examples.
void take(Input &train, RankInput share)
{
    train.file.reset();
    train.data = std::move(share.data);
    train.firstRow = share.firstRow;
    train.unusable = share.problem;
}

// This rank's share of one training file that every rank reads; the first problem of any rank.
QString readShare(Input &train)
{
    train.open("training");
    if (const QString problem = Ranks::agree(train.problem()); !problem.isEmpty())
        return problem;
    const QString differs = differsOnRanks(train.file->device(), train.name);
    if (!differs.isEmpty())
        return differs;
    take(train,
         readTrainingShare(train.file->device(), train.origin, train.name, train.checkCopies));
    return Ranks::agree(train.problem());
}

// Each rank's share of the training examples: of the one file every rank reads, or of the
// files a shard list names; the first problem of any rank.
QString readTrainingOnRanks(Input &train, Step &step)
{
    step.reading = &train;
    if (train.shards.isEmpty())
        return readShare(train);
    take(train, readTrainingShards(train.shards, train.origin, train.name));
    return Ranks::agree(train.problem());
}

// Whether the training examples are read on ranks rather than by one process.
bool readsOnRanks(const Input &train)
{
    return Ranks::size() > 1 || !train.shards.isEmpty();
}

// readBoth() on ranks: each rank reads its share of the training examples, then the first reads
// the test file; the first problem of any rank's training file is told before the test file's.
QString readOnRanks(Input &train, Input &test, Step &step)
{
    if (!readsOnRanks(train))
        return readBoth(train, test, step);
    if (const QString problem = readTrainingOnRanks(train, step); !problem.isEmpty())
        return problem;
    return Ranks::agree(Ranks::isFirst() ? readTest(test, step) : QString());
}

// Cross-validation over the ranks' shares of the training examples, each fold's tree grown over
// the ranks; the first rank's report.
quint64 crossValidateOnRanks(const Input &train, int folds, CrossValidation::Settings settings,
                             bool wantsReport, const Classified &classified)
{
    const bool report = Ranks::fromFirst(wantsReport ? 1 : 0) != 0;
    RankTraining::Validation validation
            = RankTraining::crossValidate(*train.data, folds, settings, report);
    if (Ranks::isFirst() && report) {
        Shares shares {std::move(validation.shares), {}};
        shares.held.push_back(std::move(validation.counts));
        classified(*validation.examples, validation.leaves, std::move(shares));
    }
    return validation.wrong;
}

// The words of a failure agreed over the ranks; empty for any other.
QString wordsOf(const std::exception_ptr &thrown)
{
    try {
        std::rethrow_exception(thrown);
    } catch (const Ranks::Failure &failure) {
        return failure.words;
    } catch (...) {
        return QString();
    }
}

} // namespace

namespace RankRun {

void start(int &argc, char **&argv)
{
    Ranks::start(argc, argv);
    if (Ranks::isFirst())
        UserIo::take();
}

RankSteps steps()
{
    RankSteps steps = oneProcess();
    const RankSteps local = steps;
    steps.speaks = Ranks::isFirst();
    steps.unsupported = RankTraining::unsupported;
    steps.readShardList = readShardList;
    steps.fromFirst = [](int status) {
        return Ranks::fromFirst(status);
    };
    steps.readBoth = readOnRanks;
    steps.readTraining = [local](Input &train, Step &step, quint64 &examples) {
        if (!readsOnRanks(train))
            return local.readTraining(train, step, examples);
        const QString problem = readTrainingOnRanks(train, step);
        if (problem.isEmpty())
            examples = Ranks::sum(quint64(train.data->getpoints()));
        return problem;
    };
    steps.grow = [local](DecisionTree &tree, Input &train, const CommandLine &line) {
        if (Ranks::size() == 1)
            return local.grow(tree, train, line);
        RankTraining::train(tree, *train.data, train.firstRow,
                            {line.majorityForUnknown || !line.saveModelPath.isEmpty(),
                             line.growth(), line.confidence, line.probabilities},
                            line.folds > 0);
    };
    steps.classesOf = RankTraining::classesOf;
    steps.crossValidate = [local](const Input &train, int folds, CrossValidation::Settings settings,
                                  bool wantsReport, const Classified &classified) {
        if (!readsOnRanks(train))
            return local.crossValidate(train, folds, settings, wantsReport, classified);
        return crossValidateOnRanks(train, folds, settings, wantsReport, classified);
    };
    steps.wordsOf = wordsOf;
    return steps;
}

int threads(int asked)
{
    return asked > 0 ? asked : RankTraining::defaultThreads();
}

int end(int status)
{
    // The first rank carries the run's status; the others only helped.
    status = Ranks::isFirst() ? UserIo::tell(status) : 0;
    Ranks::finish();
    return status;
}

} // namespace RankRun
