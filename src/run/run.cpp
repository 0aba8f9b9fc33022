#include "run/run.h"

#include "cli/commandline.h"
#include "cli/messagewriter.h"
#include "cli/modelfile.h"
#include "cli/outputfile.h"
#include "cli/report.h"
#include "decisiontree.h"
#include "discretedataset.h"
#include "learn/grower.h"
#include "learn/nodeclasses.h"
#include "platform/hashkey.h"
#include "platform/memory.h"
#include "platform/parallel.h"
#include "run/input.h"
#include "run/outputs.h"
#include "tree.h"

#include <clocale>
#include <cstdio>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>

// A finished run's tree and examples are left for the end of the process to reclaim, where the
// program asks it: freeing millions of nodes one at a time would only hold up the exit. They stay
// reachable from here (outside the anonymous namespace, so that the stores are kept). Sanitizer
// builds free them, so that their leak checks still cover every allocation (doc/performance.md,
// "leave to exit").
const void *leftToExit[3];

namespace {

int leftCount = 0;

template<typename T>
void leaveToExit(std::unique_ptr<T> &owner)
{
#ifndef DECISIONTREE_FULL_TEARDOWN
    if (owner && leftCount < int(std::size(leftToExit)))
        leftToExit[leftCount++] = owner.release();
#else
    Q_UNUSED(owner);
#endif
}

// The message when the training examples are fewer than the folds.
QString fewerThanFolds(const Input &train, quint64 examples, int folds)
{
    return QStringLiteral("%1 has %2 examples, fewer than %3 folds")
            .arg(train.name)
            .arg(examples)
            .arg(folds);
}

// The result line.
Outcome printResult(double e)
{
    // Qt sets the locale from the environment; the result line always uses a decimal point.
    std::setlocale(LC_NUMERIC, "C");
    std::printf("Classfication Error = %.2lf%%\n", e);
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return Outcome::failed(QStringLiteral("cannot write the result to standard output"));
    if (MessageWriter::failed())
        return Outcome::failed(QStringLiteral("cannot write the tree to standard error"));
    return {};
}

// One run: its options, control and steps, the files it reads and writes, and where it is.
class Run
{
public:
    Run(const CommandLine &line, const RunControl &control, const RankSteps &steps)
        : line(line), control(control), steps(steps)
    { }
    Outcome outcome();

private:
    Outcome prepare();
    template<typename Body>
    Outcome guarded(Body body);
    void goOn() const;
    Outcome learn();
    Outcome crossValidate();
    Outcome replay();
    std::unique_ptr<DecisionTree> growAndLog(DiscreteDataset *tested);
    double growAndTest();
    double test(std::unique_ptr<DecisionTree> &tree);
    Outcome finish(double e);

    const CommandLine &line;
    const RunControl &control;
    const RankSteps &steps;
    Input train, tested;
    Input modelFile; // a model to load, named in messages only; outlives what replay() throws
    Outputs outputs;
    Step step;
};

Outcome Run::outcome()
{
    Outcome outcome = prepare();
    if (outcome.ok())
        outcome = guarded([&] {
            return line.folds > 0                  ? crossValidate()
                    : line.loadModelPath.isEmpty() ? learn()
                                                   : replay();
        });
    // A file not put in place is removed before the run ends; the tree's line is written.
    outputs.predictions.file.reset();
    outputs.model.file.reset();
    MessageWriter::wait();
    if (control.leaveToExit) {
        leaveToExit(outputs.tree);
        leaveToExit(train.data);
        leaveToExit(tested.data);
    }
    return outcome;
}

// What comes before any input is read: the options this process cannot run, the hash key, the
// files of a shard list, the outputs opened (the first process's outcome for every process).
Outcome Run::prepare()
{
    if (const QString problem = steps.unsupported(line); !problem.isEmpty())
        return Outcome::usageError(problem);
    if (const QString problem = HashKey::environmentProblem(); !problem.isEmpty())
        return Outcome::failed(problem, 2);
    train.path = line.trainPath;
    train.origin = 1;
    train.checkCopies = !line.skipCopyCheck;
    tested.path = line.testPath;
    tested.origin = 2;
    if (!line.shardsPath.isEmpty()) {
        train.name = QStringLiteral("training files of shard list %1")
                             .arg(QString::fromUtf8(shellQuoted(line.shardsPath)));
        if (const QString problem = steps.readShardList(line.shardsPath, train.shards);
            !problem.isEmpty())
            return Outcome::failed(problem);
    }
    const Outcome opened = openOutputs(line, train.shards, outputs, steps.speaks);
    if (const int status = steps.fromFirst(opened.status); status != 0)
        return opened.ok() ? Outcome::failed(QString(), status) : opened;
    return {};
}

// Runs `body`, turning what it throws into the run's outcome.
template<typename Body>
Outcome Run::guarded(Body body)
{
    try {
        return body();
    } catch (const Tree::TooLargeToLog &tooLarge) {
        return Outcome::failed(
                QStringLiteral("the tree is too large to write: its line would hold up to %1 "
                               "characters, more than the %2 one message can hold")
                        .arg(tooLarge.length)
                        .arg(Tree::maxLoggedLength()));
    } catch (const Grower::Cancelled &) {
        return Outcome::cancelled();
    } catch (const std::bad_alloc &) {
    } catch (const std::length_error &) {
    } catch (...) {
        const QString words = steps.wordsOf(std::current_exception());
        if (words.isEmpty())
            throw;
        return Outcome::failed(words);
    }
    return Outcome::failed(step.outOfMemory());
}

// Ends the run, by Grower::Cancelled, when its caller asks it to.
void Run::goOn() const
{
    if (control.cancelled && control.cancelled())
        throw Grower::Cancelled();
}

Outcome Run::learn()
{
    goOn();
    if (const QString problem = steps.readBoth(train, tested, step); !problem.isEmpty())
        return Outcome::failed(problem);
    goOn();
    // The processes that do not speak only help grow the tree.
    if (!steps.speaks) {
        growAndLog(nullptr);
        return {};
    }
    return finish(growAndTest());
}

// Cross-validation of the training file alone: the tree of all its examples, then each fold's.
Outcome Run::crossValidate()
{
    goOn();
    quint64 examples = 0;
    if (const QString problem = steps.readTraining(train, step, examples); !problem.isEmpty())
        return Outcome::failed(problem);
    if (examples < quint64(line.folds))
        return Outcome::failed(fewerThanFolds(train, examples, line.folds));
    goOn();
    std::unique_ptr<DecisionTree> tree = growAndLog(nullptr);
    goOn();
    step.phase = "cross-validating";
    const quint64 wrong = steps.crossValidate(
            train, line.folds,
            {outputs.majorityForUnknown, outputs.growth, outputs.confidence, outputs.probabilities},
            outputs.wantsReport(),
            [&](const DiscreteDataset &examples, const std::vector<const Tree *> &leaves,
                Shares &&shares) {
                outputs.report = std::make_unique<Report>(outputs.classes, examples, leaves);
                if (outputs.probabilities)
                    outputs.report->addShares(std::move(shares.ofRow));
                outputs.sharedCounts = std::move(shares.held);
            });
    if (!steps.speaks)
        return {};
    // The tree's line may still be being written beside the folds.
    step.phase = "growing the tree";
    MessageWriter::finish();
    outputs.tree = std::move(tree);
    return finish(double(wrong) * 100.0 / double(examples));
}

// A run from a model file: its tree logged and walked as the run that saved it did.
Outcome Run::replay()
{
    if (!steps.speaks)
        return {};
    goOn();
    modelFile.name = QStringLiteral("model file %1")
                             .arg(QString::fromUtf8(shellQuoted(line.loadModelPath)));
    Model model;
    QString problem;
    bool opened;
    step.reading = &modelFile;
    if (!readModel(line.loadModelPath, model, problem, opened))
        return Outcome::failed((opened ? QStringLiteral("%1 is not a usable model: %2")
                                       : QStringLiteral("cannot open %1: %2"))
                                       .arg(modelFile.name, problem));
    if (outputs.probabilities && !model.counts)
        return Outcome::failed(QStringLiteral("%1 holds no class counts for --probabilities (it "
                                              "is of version 1: save it with --probabilities or "
                                              "--prune)")
                                       .arg(modelFile.name));
    if (const QString unusable = readTest(tested, step); !unusable.isEmpty())
        return Outcome::failed(unusable);
    goOn();
    step.reading = nullptr;
    step.phase = "logging the tree";
    auto tree = std::make_unique<DecisionTree>(nullptr, tested.data.get());
    tree->setMajorityForUnknown(outputs.majorityForUnknown);
    tree->adopt(model.root.release(), model.classes, std::move(model.counts));
    try {
        tree->getroot()->print();
    } catch (const Tree::TooLargeToLog &tooLarge) {
        tellUnlogged(tooLarge.length, line.loadModelPath);
    }
    outputs.columns = model.columns;
    outputs.classes = model.classes;
    return finish(test(tree));
}

// Grows and logs the tree of the training examples, for walks of `tested`'s; keeps the training
// header and classes for the outputs.
std::unique_ptr<DecisionTree> Run::growAndLog(DiscreteDataset *testedData)
{
    step.reading = nullptr;
    step.phase = "growing the tree";
    std::unique_ptr<DecisionTree> tree
            = learner(train.data.get(), testedData,
                      {outputs.majorityForUnknown, outputs.model.file != nullptr, outputs.growth,
                       outputs.confidence, outputs.probabilities},
                      control.cancelled);
    try {
        steps.grow(*tree, train, line);
    } catch (const Tree::TooLargeToLog &tooLarge) {
        if (!outputs.model.file)
            throw;
        outputs.unloggedLength = tooLarge.length;
    }
    outputs.columns = train.data->getheader();
    outputs.classes = steps.classesOf(*train.data);
    return tree;
}

// Grows and logs the tree, then measures its error on the test file.
double Run::growAndTest()
{
    std::unique_ptr<DecisionTree> tree = growAndLog(tested.data.get());
    goOn();
    // The walk needs only the training file's header: its rows give way to the coded tree (and
    // to the tree's line, while it is written beside the walk).
    train.data->dropExamples();
    return test(tree);
}

// The test error of a grown or adopted tree, and the report the outputs need; the tree is kept
// for the model.
double Run::test(std::unique_ptr<DecisionTree> &tree)
{
    const char *const logging = step.phase; // what makes the tree's line, grown or adopted
    step.phase = "classifying the test file";
    double e;
    if (outputs.wantsReport()) {
        std::vector<const Tree *> leaves;
        std::vector<const quint64 *> shares;
        e = tree->getTestError(leaves, outputs.probabilities ? &shares : nullptr);
        outputs.report = std::make_unique<Report>(outputs.classes, *tested.data, leaves);
        if (outputs.probabilities)
            outputs.report->addShares(std::move(shares));
    } else {
        e = tree->getTestError();
    }
    // The tree's line may still be being written beside the walk.
    step.phase = logging;
    MessageWriter::finish();
    outputs.tree = std::move(tree);
    return e;
}

// The files, the result line and the matrix, in that order, then the files put in place: a run
// that fails, or is cancelled before it writes, replaces none of them.
Outcome Run::finish(double e)
{
    goOn();
    if (Outcome written = writeFiles(outputs, step); !written.ok())
        return written;
    if (Outcome printed = printResult(e); !printed.ok())
        return printed;
    if (outputs.confusionMatrix) {
        step.phase = "writing the confusion matrix";
        Outcome printed = print("\n");
        if (printed.ok())
            outputs.report->writeConfusionMatrix([&printed](const QByteArray &part) {
                printed = print(part);
                return printed.ok();
            });
        if (!printed.ok())
            return printed;
    }
    return placeFiles(outputs);
}

// One process's cross-validation of the training examples.
quint64 crossValidateHere(const Input &train, int folds, CrossValidation::Settings settings,
                          bool wantsReport, const Classified &classified)
{
    CrossValidation validation(*train.data, folds, settings);
    if (wantsReport)
        classified(*train.data, validation.leaves(), {validation.shares(), validation.takeCounts()});
    return quint64(validation.wrong());
}

} // namespace

RankSteps oneProcess()
{
    RankSteps steps;
    steps.unsupported = [](const CommandLine &) {
        return QString();
    };
    steps.readShardList = [](const QByteArray &, QList<QByteArray> &) {
        return QString();
    };
    steps.fromFirst = [](int status) {
        return status;
    };
    steps.readBoth = readBoth;
    steps.readTraining = [](Input &train, Step &step, quint64 &examples) {
        const QString problem = readTraining(train, step);
        examples = problem.isEmpty() ? quint64(train.data->getpoints()) : 0;
        return problem;
    };
    steps.grow = [](DecisionTree &tree, Input &train, const CommandLine &line) {
        tree.grow();
        // A run that only tests needs the training header from here on, not its rows: they
        // give way to the tree's line.
        if (line.folds == 0)
            train.data->dropExamples();
        trimHeaps();
        tree.log();
    };
    steps.classesOf = [](const DiscreteDataset &data) {
        return data.getClass();
    };
    steps.crossValidate = crossValidateHere;
    steps.wordsOf = [](const std::exception_ptr &) {
        return QString();
    };
    return steps;
}

std::unique_ptr<DecisionTree> learner(DiscreteDataset *train, DiscreteDataset *tested,
                                      const Learning &learning,
                                      const std::function<bool()> &cancelled)
{
    auto tree = std::make_unique<DecisionTree>(train, tested);
    tree->setMajorityForUnknown(learning.majorityForUnknown);
    tree->setKeepMajorities(learning.keepMajorities);
    tree->setGrowthRules(learning.growth);
    tree->setPruning(learning.confidence);
    tree->setKeepClasses(learning.keepClasses);
    tree->cancelWhen(cancelled);
    return tree;
}

Outcome carryOut(const CommandLine &line, const RunControl &control, const RankSteps &steps)
{
    const Parallel::Threads threads(control.threads);
    return Run(line, control, steps).outcome();
}
