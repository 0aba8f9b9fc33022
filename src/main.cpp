#include "cli/commandline.h"
#include "cli/crossvalidation.h"
#include "cli/inputcheck.h"
#include "cli/inputfile.h"
#include "cli/messagewriter.h"
#include "cli/modelfile.h"
#include "cli/outputfile.h"
#include "cli/report.h"
#include "decisiontree.h"
#include "discretedataset.h"
#include "platform/hashkey.h"
#include "platform/memory.h"
#include "platform/parallel.h"
#include "tree.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef DECISIONTREE_MPI
#include "distributed/rankinput.h"
#include "distributed/ranks.h"
#include "distributed/ranktraining.h"
#include "distributed/userio.h"
#endif

namespace {

// The program of MPI ranks, whose command line also takes a list of training files.
#ifdef DECISIONTREE_MPI
constexpr bool OnRanks = true;
#else
constexpr bool OnRanks = false;
#endif

// Whether this process writes what the run tells: always, but for the ranks after the first
// of a run on MPI, which only help grow the tree.
bool speaks()
{
#ifdef DECISIONTREE_MPI
    return Ranks::isFirst();
#else
    return true;
#endif
}

// One line on standard error: "decisiontree: MESSAGE".
int fail(const QString &message, int status = 1)
{
    if (!speaks())
        return status;
    MessageWriter::wait(); // after the tree's line
    std::fprintf(stderr, "decisiontree: %s\n", message.toLocal8Bit().constData());
    return status;
}

// Writes all of `text` to standard output; the exit status.
int print(const QByteArray &text)
{
    if (!speaks())
        return 0;
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return fail(QStringLiteral("cannot write to standard output"));
    return 0;
}

int usageError(const CommandLine &line)
{
    if (!line.error.isEmpty())
        fail(line.error);
    if (speaks())
        std::fputs(CommandLine::usage(OnRanks).constData(), stderr);
    return 2;
}

// One of the two files: how to name it in messages ("training file 'PATH'"), its examples, and
// what makes it unusable, kept until its turn to be told.
struct Input
{
    QByteArray path;
    QString name;
    std::unique_ptr<InputFile> file;
    std::unique_ptr<DiscreteDataset> data;
    QString problem;
    bool outOfMemory = false;
    quint64 origin = 0; // what the file is to the run, for its tables' hash keys
    quint64 firstRow = 0; // of the examples held, among the file's (on MPI ranks, a share)
    QList<QByteArray> shards; // on MPI ranks, the training files a list names, in place of path
    bool checkCopies = true; // on MPI ranks, each rank's copy checked against another rank's
};

// Opens one of the two files; false, with the message kept, when it can't be opened.
bool open(Input &input, const char *which)
{
    const QString quoted = QString::fromUtf8(shellQuoted(input.path));
    input.name = QStringLiteral("%1 file %2").arg(QLatin1String(which), quoted);
    input.file = std::make_unique<InputFile>(input.path);
    if (!input.file->isOpen())
        input.problem
                = QStringLiteral("cannot open %1: %2").arg(input.name, input.file->errorString());
    return input.problem.isEmpty();
}

// Reads an opened file and checks its examples, keeping what goes wrong rather than throwing it.
void read(Input &input, QString (*unusable)(const DiscreteDataset &, const QString &))
{
    try {
        input.data = std::make_unique<DiscreteDataset>(input.file->device(), input.origin);
        input.problem = unusable(*input.data, input.name);
    } catch (const std::bad_alloc &) {
        input.outOfMemory = true;
    } catch (const std::length_error &) {
        input.outOfMemory = true;
    }
    input.file.reset();
}

// The message for what makes a file unusable; empty when nothing does.
QString problemOf(const Input &input)
{
    if (input.outOfMemory)
        return QStringLiteral("out of memory while reading the %1").arg(input.name);
    return input.problem;
}

// Whether the file at `path` is a regular one: reading it early has no effect beyond its own
// examples. A pipe or a terminal is read only in its turn, once the training file has passed.
bool readableEarly(const QByteArray &path)
{
    struct stat info;
    return path != "-" && ::stat(path.constData(), &info) == 0 && S_ISREG(info.st_mode);
}

} // namespace

// A finished run's tree and examples are left for the end of the process to reclaim: freeing
// millions of nodes one at a time would only hold up the exit. They stay reachable from here
// (outside the anonymous namespace, so that the stores are kept). Sanitizer builds free them,
// so that their leak checks still cover every allocation (doc/performance.md, "leave to exit").
const void *leftToExit[3];

namespace {

#ifndef DECISIONTREE_FULL_TEARDOWN
int leftCount = 0;
#endif

template<typename T>
void leaveToExit(std::unique_ptr<T> &owner)
{
#ifdef DECISIONTREE_FULL_TEARDOWN
    Q_UNUSED(owner);
#else
    leftToExit[leftCount++] = owner.release();
#endif
}

// A run ends without the teardown of the process's statics, the pool of threads among them, which
// would wake its threads and wait for each in turn: all that the run writes is written by now.
// The tables and the tree left to the exit give their pages back on all threads first, as the
// exit would one page after another on one. Sanitizer builds end as usual, so that their leak
// checks see everything freed.
int endRun(int status)
{
    MessageWriter::wait();
    std::fflush(nullptr);
#ifdef DECISIONTREE_MPI
    // The first rank carries the run's status; the others only helped.
    status = Ranks::isFirst() ? UserIo::tell(status) : 0;
    Ranks::finish();
#endif
#ifndef DECISIONTREE_FULL_TEARDOWN
    giveBackBeforeExit();
    std::_Exit(status);
#endif
    return status;
}

// The end of a run stopped before any input was read: on MPI, like every other end.
int endEarly(int status)
{
#ifdef DECISIONTREE_MPI
    return endRun(status);
#else
    return status;
#endif
}

// What the run is doing, for a message when memory runs out.
struct Step
{
    const Input *reading = nullptr; // the file being read, if any
    const char *phase = "";

    QString outOfMemory() const
    {
        return QStringLiteral("out of memory while %1")
                .arg(reading ? QStringLiteral("reading the %1").arg(reading->name)
                             : QString::fromLatin1(phase));
    }
};

// Opens and reads both files; the message for the first problem, or an empty one. A regular test
// file is read beside the training file, the two sharing the threads; what goes wrong is told as
// if they were read one after the other.
QString readBoth(Input &train, Input &test, Step &step)
{
    step.reading = &train;
    if (!open(train, "training"))
        return train.problem;
    step.reading = &test;
    const bool early = readableEarly(test.path);
    const bool both = early && open(test, "test");
    step.reading = &train;
    Parallel::run(both ? 2 : 1, [&](int i) {
        if (i == 0)
            read(train, unusableTrainingFile);
        else
            read(test, unusableTestFile);
    });
    if (const QString problem = problemOf(train); !problem.isEmpty())
        return problem;
    step.reading = &test;
    if (!early && open(test, "test"))
        read(test, unusableTestFile);
    return problemOf(test);
}

#ifdef DECISIONTREE_MPI
// Takes a rank's share of the training rows as the training file's examples.
void take(Input &train, RankInput share)
{
    train.file.reset();
    train.data = std::move(share.data);
    train.firstRow = share.firstRow;
    train.problem = share.problem;
}

// This rank's share of one training file that every rank reads; the first problem of any rank.
QString readShare(Input &train)
{
    open(train, "training");
    if (const QString problem = Ranks::agree(train.problem); !problem.isEmpty())
        return problem;
    const QString differs = differsOnRanks(train.file->device(), train.name);
    if (!differs.isEmpty())
        return differs;
    take(train,
         readTrainingShare(train.file->device(), train.origin, train.name, train.checkCopies));
    return Ranks::agree(problemOf(train));
}

// Each rank's share of the training examples: of the one file every rank reads, or of the
// files a shard list names; the first problem of any rank.
QString readTrainingOnRanks(Input &train)
{
    if (train.shards.isEmpty())
        return readShare(train);
    take(train, readTrainingShards(train.shards, train.origin, train.name));
    return Ranks::agree(problemOf(train));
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
    step.reading = &train;
    if (const QString problem = readTrainingOnRanks(train); !problem.isEmpty())
        return problem;
    if (Ranks::isFirst()) {
        step.reading = &test;
        if (open(test, "test"))
            read(test, unusableTestFile);
    }
    return Ranks::agree(Ranks::isFirst() ? problemOf(test) : QString());
}
#endif

// A file an option asks the run to write: how to name it in messages, where it goes, the file.
struct Written
{
    const char *which; // "predictions", "model"
    QByteArray path;
    OutputTarget target;
    std::unique_ptr<OutputFile> file;

    QString cannotWrite(const QString &reason) const
    {
        return QStringLiteral("cannot write %1 file %2: %3")
                .arg(QLatin1String(which), QString::fromUtf8(shellQuoted(path)), reason);
    }
};

// What the run writes beyond the result line, as the options ask.
struct Outputs
{
    Written predictions {"predictions", {}, {}, nullptr};
    Written model {"model", {}, {}, nullptr};
    bool confusionMatrix = false;
    bool majorityForUnknown = false; // how the walk treats a value without a branch
    NodeDecision::Rules growth; // the limits on the tree's growth, the criterion, the choice
    std::unique_ptr<Report> report; // made when the predictions or the matrix are asked for
    // For the model: the tree (left to the exit once written), its training header and classes.
    std::unique_ptr<DecisionTree> tree;
    QStringList columns, classes;
    // A grown tree too long for its line, which the model holds instead: the line's length.
    qint64 unloggedLength = 0;

    bool wantsReport() const { return predictions.file || confusionMatrix; }
};

// The test error of a grown or adopted tree, and the report the outputs need; what the run made
// is left to the exit.
double test(std::unique_ptr<DecisionTree> &tree, Input &test, Outputs &outputs, Step &step)
{
    const char *const logging = step.phase; // what makes the tree's line, grown or adopted
    step.phase = "classifying the test file";
    double e;
    if (outputs.wantsReport()) {
        std::vector<const Tree *> leaves;
        e = tree->getTestError(leaves);
        outputs.report = std::make_unique<Report>(outputs.classes, *test.data, leaves);
    } else {
        e = tree->getTestError();
    }
    // The tree's line may still be being written beside the walk.
    step.phase = logging;
    MessageWriter::finish();
    outputs.tree = std::move(tree);
    leaveToExit(test.data);
    return e;
}

// Grows and logs the tree of the training examples, for walks of `tested`'s; keeps the training
// header and classes for the outputs.
std::unique_ptr<DecisionTree> growAndLog(Input &train, DiscreteDataset *tested, Outputs &outputs,
                                         Step &step)
{
    step.reading = nullptr;
    step.phase = "growing the tree";
    auto tree = std::make_unique<DecisionTree>(train.data.get(), tested);
    tree->setMajorityForUnknown(outputs.majorityForUnknown);
    tree->setKeepMajorities(outputs.model.file != nullptr);
    tree->setGrowthRules(outputs.growth);
    try {
#ifdef DECISIONTREE_MPI
        RankTraining::train(*tree, *train.data, train.firstRow,
                            outputs.majorityForUnknown || !outputs.model.path.isEmpty(),
                            outputs.growth);
#else
        tree->train();
#endif
    } catch (const Tree::TooLargeToLog &tooLarge) {
        if (!outputs.model.file)
            throw;
        outputs.unloggedLength = tooLarge.length;
    }
    outputs.columns = train.data->getheader();
#ifdef DECISIONTREE_MPI
    outputs.classes = RankTraining::classesOf(*train.data);
#else
    outputs.classes = train.data->getClass();
#endif
    return tree;
}

// Grows and logs the tree, then measures its error on the test file.
double growAndTest(Input &train, Input &testInput, Outputs &outputs, Step &step)
{
    std::unique_ptr<DecisionTree> tree = growAndLog(train, testInput.data.get(), outputs, step);
    // The walk needs only the training file's header: its rows give way to the coded tree (and
    // to the tree's line, while it is written beside the walk).
    train.data->dropExamples();
    leaveToExit(train.data);
    return test(tree, testInput, outputs, step);
}

// The error of cross-validation, `wrong` of `examples`, once the tree's line is written, with
// the report the outputs ask for of `classified` (the examples' classes) and their `leaves`; the
// tree is kept for the model, the training examples left to the exit.
double validationError(std::unique_ptr<DecisionTree> &tree, Input &train, quint64 wrong,
                       quint64 examples, const DiscreteDataset &classified,
                       const std::vector<const Tree *> &leaves, Outputs &outputs, Step &step)
{
    if (outputs.wantsReport())
        outputs.report = std::make_unique<Report>(outputs.classes, classified, leaves);
    step.phase = "growing the tree";
    MessageWriter::finish();
    outputs.tree = std::move(tree);
    leaveToExit(train.data);
    return double(wrong) * 100.0 / double(examples);
}

// Grows and logs the tree of all the training examples, then measures the error of
// cross-validation over them in `folds` folds, while the tree's line is written.
double growAndCrossValidate(Input &train, int folds, Outputs &outputs, Step &step)
{
    std::unique_ptr<DecisionTree> tree = growAndLog(train, nullptr, outputs, step);
    step.phase = "cross-validating";
    const CrossValidation validation(*train.data, folds,
                                     {outputs.majorityForUnknown, outputs.growth});
    return validationError(tree, train, quint64(validation.wrong()),
                           quint64(train.data->getpoints()), *train.data, validation.leaves(),
                           outputs, step);
}

// What the run says in place of a tree too long for its line, which is in the model at `path`.
void tellUnlogged(qint64 length, const QByteArray &path)
{
    fail(QStringLiteral("the tree is too large to log (its line would hold up to %1 characters, "
                        "more than the %2 one message can hold): it is in the model file %3")
                 .arg(length)
                 .arg(Tree::maxLoggedLength())
                 .arg(QString::fromUtf8(shellQuoted(path))));
}

// The files the options ask for, each written whole before the result line, the model first
// (a tree too long for its line is told where the line would be, once the model holds it); the
// exit status.
int writeFiles(Outputs &outputs, Step &step)
{
    step.phase = "writing the model";
    if (OutputFile *file = outputs.model.file.get()) {
        const DecisionTree &tree = *outputs.tree;
        if (!writeModel(*file, outputs.columns, outputs.classes, tree.getroot(),
                        tree.majorityClasses())
            || !file->flush())
            return fail(outputs.model.cannotWrite(file->errorString()));
        if (outputs.unloggedLength > 0)
            tellUnlogged(outputs.unloggedLength, outputs.model.path);
    }
    step.phase = "writing the predictions";
    if (OutputFile *file = outputs.predictions.file.get())
        if (!outputs.report->writePredictions(*file) || !file->flush())
            return fail(outputs.predictions.cannotWrite(file->errorString()));
    return 0;
}

// Puts the written files in place, once all the run writes has been written; the exit status.
int placeFiles(Outputs &outputs)
{
    for (const Written *written : {&outputs.model, &outputs.predictions})
        if (OutputFile *file = written->file.get(); file && !file->commit())
            return fail(written->cannotWrite(file->errorString()));
    return 0;
}

// The result line; the exit status.
int printResult(double e)
{
    // Qt sets the locale from the environment; the result line always uses a decimal point.
    std::setlocale(LC_NUMERIC, "C");
    std::printf("Classfication Error = %.2lf%%\n", e);
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return fail(QStringLiteral("cannot write the result to standard output"));
    if (MessageWriter::failed())
        return fail(QStringLiteral("cannot write the tree to standard error"));
    return 0;
}

// The files, the result line and the matrix, in that order, then the files put in place: a run
// that fails replaces none of them; the exit status.
int finish(double e, Outputs &outputs, Step &step)
{
    if (const int status = writeFiles(outputs, step); status != 0)
        return status;
    if (const int status = printResult(e); status != 0)
        return status;
    if (outputs.confusionMatrix)
        if (const int status = print('\n' + outputs.report->confusionMatrix()); status != 0)
            return status;
    return placeFiles(outputs);
}

// Runs `body`, turning what it throws into the run's message; the exit status.
template<typename Body>
int guarded(Step &step, Body body)
{
    try {
        return body();
    } catch (const Tree::TooLargeToLog &tooLarge) {
        return fail(QStringLiteral("the tree is too large to write: its line would hold up to %1 "
                                   "characters, more than the %2 one message can hold")
                            .arg(tooLarge.length)
                            .arg(Tree::maxLoggedLength()));
#ifdef DECISIONTREE_MPI
    } catch (const Ranks::Failure &failure) {
        return fail(failure.words);
#endif
    } catch (const std::bad_alloc &) {
    } catch (const std::length_error &) { }
    return fail(step.outOfMemory());
}

int learn(Input &train, Input &testInput, Outputs &outputs)
{
    Step step;
    return guarded(step, [&] {
#ifdef DECISIONTREE_MPI
        if (const QString problem = readOnRanks(train, testInput, step); !problem.isEmpty())
            return fail(problem);
        if (!Ranks::isFirst()) {
            growAndLog(train, nullptr, outputs, step);
            return 0;
        }
#else
        if (const QString problem = readBoth(train, testInput, step); !problem.isEmpty())
            return fail(problem);
#endif
        return finish(growAndTest(train, testInput, outputs, step), outputs, step);
    });
}

// The message when the training examples are fewer than the folds.
QString fewerThanFolds(const Input &train, quint64 examples, int folds)
{
    return QStringLiteral("%1 has %2 examples, fewer than %3 folds")
            .arg(train.name)
            .arg(examples)
            .arg(folds);
}

#ifdef DECISIONTREE_MPI
// Cross-validation over the ranks' shares of the training examples: the tree of all of them,
// then each fold's, grown over the ranks.
int crossValidateOnRanks(Input &train, Outputs &outputs, int folds, Step &step)
{
    if (const QString problem = readTrainingOnRanks(train); !problem.isEmpty())
        return fail(problem);
    const quint64 examples = Ranks::sum(quint64(train.data->getpoints()));
    if (examples < quint64(folds))
        return fail(fewerThanFolds(train, examples, folds));
    std::unique_ptr<DecisionTree> tree = growAndLog(train, nullptr, outputs, step);
    step.phase = "cross-validating";
    const bool report = Ranks::fromFirst(outputs.wantsReport() ? 1 : 0) != 0;
    const RankTraining::Validation validation = RankTraining::crossValidate(
            *train.data, folds, {outputs.majorityForUnknown, outputs.growth}, report);
    if (!Ranks::isFirst())
        return 0;
    return finish(validationError(tree, train, validation.wrong, examples,
                                  report ? *validation.examples : *train.data, validation.leaves,
                                  outputs, step),
                  outputs, step);
}
#endif

// Cross-validation of the training file alone.
int crossValidate(Input &train, Outputs &outputs, int folds)
{
    Step step;
    return guarded(step, [&] {
        step.reading = &train;
#ifdef DECISIONTREE_MPI
        if (readsOnRanks(train))
            return crossValidateOnRanks(train, outputs, folds, step);
#endif
        if (open(train, "training"))
            read(train, unusableTrainingFile);
        if (const QString problem = problemOf(train); !problem.isEmpty())
            return fail(problem);
        if (const int n = train.data->getpoints(); n < folds)
            return fail(fewerThanFolds(train, quint64(n), folds));
        return finish(growAndCrossValidate(train, folds, outputs, step), outputs, step);
    });
}

// A run from a model file: its tree logged and walked as the run that saved it did.
int replay(const QByteArray &modelPath, Input &testInput, Outputs &outputs)
{
    Step step;
    return guarded(step, [&] {
        Input modelFile; // named in messages only
        modelFile.name
                = QStringLiteral("model file %1").arg(QString::fromUtf8(shellQuoted(modelPath)));
        Model model;
        QString problem;
        bool opened;
        step.reading = &modelFile;
        if (!readModel(modelPath, model, problem, opened))
            return fail((opened ? QStringLiteral("%1 is not a usable model: %2")
                                : QStringLiteral("cannot open %1: %2"))
                                .arg(modelFile.name, problem));
        step.reading = &testInput;
        if (open(testInput, "test"))
            read(testInput, unusableTestFile);
        if (const QString unusable = problemOf(testInput); !unusable.isEmpty())
            return fail(unusable);
        step.reading = nullptr;
        step.phase = "logging the tree";
        auto tree = std::make_unique<DecisionTree>(nullptr, testInput.data.get());
        tree->setMajorityForUnknown(outputs.majorityForUnknown);
        tree->adopt(model.root.release(), model.classes);
        try {
            tree->getroot()->print();
        } catch (const Tree::TooLargeToLog &tooLarge) {
            tellUnlogged(tooLarge.length, modelPath);
        }
        outputs.columns = model.columns;
        outputs.classes = model.classes;
        return finish(test(tree, testInput, outputs, step), outputs, step);
    });
}

// The files a run reads, each with how messages name it, for the outputs not to write over.
using Inputs = std::vector<std::pair<QByteArray, const char *>>;

// A usage error of the files the options name: its line, then the usage; status 2.
int refuse(const QString &problem)
{
    fail(problem);
    return usageError(CommandLine());
}

// Opens a file an option names, before any input is read: one that would write over an input
// is a usage error (2), one that cannot be made is told at once (1); 0 to go on.
int openWritten(Written &written, const Inputs &inputs)
{
    if (written.path.isEmpty())
        return 0;
    for (const auto &[input, which] : inputs) {
        struct stat info;
        if (input != "-" && ::stat(input.constData(), &info) == 0 && written.target.is(info))
            return refuse(QStringLiteral("the %1 file %2 is the %3 file: it is not written over")
                                  .arg(QLatin1String(written.which),
                                       QString::fromUtf8(shellQuoted(written.path)),
                                       QLatin1String(which)));
    }
    written.file = std::make_unique<OutputFile>(written.target);
    return written.file->isOpen() ? 0 : fail(written.cannotWrite(written.file->errorString()));
}

// Two outputs in one file, or one in the regular file of standard output or error, are a usage
// error (2), whatever their paths' spelling; 0 to go on.
int refuseSharing(const Outputs &outputs)
{
    const Written &p = outputs.predictions, &m = outputs.model;
    if (!p.path.isEmpty() && !m.path.isEmpty() && oneFile(p.target, m.target))
        return refuse(QStringLiteral("the predictions and the model cannot go to one file"));
    const std::pair<int, const char *> streams[] {{STDOUT_FILENO, "standard output"},
                                                  {STDERR_FILENO, "standard error"}};
    for (const Written *written : {&p, &m})
        for (const auto &[fd, name] : streams)
            if (!written->path.isEmpty() && namesFileOf(written->target, fd))
                return refuse(QStringLiteral("the %1 and %2 cannot go to one file")
                                      .arg(QLatin1String(written->which), QLatin1String(name)));
    return 0;
}

int openOutputs(const CommandLine &line, const QList<QByteArray> &shards, Outputs &outputs)
{
    outputs.confusionMatrix = line.confusionMatrix;
    outputs.majorityForUnknown = line.majorityForUnknown;
    outputs.growth = {line.maxDepth, line.minSplit,
                      line.gainRatio ? Criterion::GainRatio : Criterion::Gain,
                      line.byBranch ? NodeDecision::Choice::Branch : NodeDecision::Choice::Node};
    outputs.model.path = line.saveModelPath;
    // The ranks that only help need to know only whether majorities are kept for a model.
    if (!speaks())
        return 0;
    outputs.predictions.path = line.predictionsPath;
    for (Written *written : {&outputs.predictions, &outputs.model})
        if (!written->path.isEmpty())
            written->target = OutputTarget::of(written->path);
    if (const int status = refuseSharing(outputs))
        return status;
    Inputs inputs {{line.trainPath, "training"},
                   {line.testPath, "test"},
                   {line.loadModelPath, "model"},
                   {line.shardsPath, "shard list"}};
    for (const QByteArray &shard : shards)
        inputs.emplace_back(shard, "training");
    if (const int status = openWritten(outputs.predictions, inputs))
        return status;
    return openWritten(outputs.model, inputs);
}

// Opens /dev/null on whichever of standard input, output and error is closed, so that no file the
// process opens takes its place; in the one direction it is not used in, so that a run that uses
// a closed one still fails as it would.
void holdStandardDescriptors()
{
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int held = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        if (held > fd) {
            ::dup2(held, fd);
            ::close(held);
        }
    }
}

// Ends the process by `signal`, as its default action does, once the outputs' temporary files are
// removed.
void endBySignal(int signal)
{
    OutputFile::removeTemporaries();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// The signals that end a run from outside remove its temporary files first; one the program was
// started ignoring stays ignored.
void endCleanlyBySignals()
{
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction action
        { };
        if (::sigaction(signal, nullptr, &action) != 0 || action.sa_handler == SIG_IGN)
            continue;
        action.sa_handler = endBySignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(signal, &action, nullptr);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    holdStandardDescriptors();
#ifdef DECISIONTREE_MPI
    Ranks::start(argc, argv);
    if (Ranks::isFirst())
        UserIo::take();
#endif
    endCleanlyBySignals();
    MessageWriter::install();
    const CommandLine line = CommandLine::parse(argc, argv, OnRanks);
    switch (line.outcome) {
    case CommandLine::Help:
        return endEarly(print(CommandLine::help(OnRanks)));
    case CommandLine::Version:
        return endEarly(print(CommandLine::version()));
    case CommandLine::UsageError:
        return endEarly(usageError(line));
    case CommandLine::Run:
        break;
    }
#ifdef DECISIONTREE_MPI
    if (const QString problem = RankTraining::unsupported(line); !problem.isEmpty()) {
        fail(problem);
        return endEarly(usageError(CommandLine()));
    }
    Parallel::setThreads(line.threads > 0 ? line.threads : RankTraining::defaultThreads());
#else
    Parallel::setThreads(line.threads);
#endif
    // For tests: a lower limit on the tree's line, so that a small tree is too large to log.
    if (const qint64 limit = qEnvironmentVariable("DECISIONTREE_LOG_LIMIT").toLongLong(); limit > 0)
        Tree::limitLoggedLength(limit);
    if (const QString problem = HashKey::environmentProblem(); !problem.isEmpty())
        return endEarly(fail(problem, 2));
    Input train, test;
    train.path = line.trainPath;
    train.origin = 1;
    test.path = line.testPath;
    test.origin = 2;
#ifdef DECISIONTREE_MPI
    train.checkCopies = !line.skipCopyCheck;
    if (!line.shardsPath.isEmpty()) {
        train.name = QStringLiteral("training files of shard list %1")
                             .arg(QString::fromUtf8(shellQuoted(line.shardsPath)));
        if (const QString problem = readShardList(line.shardsPath, train.shards); !problem.isEmpty())
            return endEarly(fail(problem));
    }
#endif
    Outputs outputs;
    int opened = openOutputs(line, train.shards, outputs);
#ifdef DECISIONTREE_MPI
    opened = Ranks::fromFirst(opened);
#endif
    if (opened != 0)
        return endEarly(opened);
    const int status = line.folds > 0      ? crossValidate(train, outputs, line.folds)
            : line.loadModelPath.isEmpty() ? learn(train, test, outputs)
            : speaks()                     ? replay(line.loadModelPath, test, outputs)
                                           : 0;
    // A file not put in place is removed before the run ends.
    outputs.predictions.file.reset();
    outputs.model.file.reset();
    if (outputs.tree)
        leaveToExit(outputs.tree);
    return endRun(status);
}
