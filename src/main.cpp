#include "cli/commandline.h"
#include "cli/inputcheck.h"
#include "cli/inputfile.h"
#include "cli/messagewriter.h"
#include "cli/outputfile.h"
#include "cli/report.h"
#include "decisiontree.h"
#include "discretedataset.h"
#include "platform/hashkey.h"
#include "platform/memory.h"
#include "platform/parallel.h"
#include "tree.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>

#include <sys/stat.h>

namespace {

// One line on standard error: "decisiontree: MESSAGE".
int fail(const QString &message, int status = 1)
{
    MessageWriter::wait(); // after the tree's line
    std::fprintf(stderr, "decisiontree: %s\n", message.toLocal8Bit().constData());
    return status;
}

// Writes all of `text` to standard output; the exit status.
int print(const QByteArray &text)
{
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return fail(QStringLiteral("cannot write to standard output"));
    return 0;
}

int usageError(const CommandLine &line)
{
    if (!line.error.isEmpty())
        fail(line.error);
    std::fputs(CommandLine::usage().constData(), stderr);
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
// so that their leak checks still cover every allocation.
const void *leftToExit[3];

namespace {

int leftCount = 0;

template<typename T>
void leaveToExit(std::unique_ptr<T> &owner)
{
#ifdef DECISIONTREE_FULL_TEARDOWN
    Q_UNUSED(owner);
#else
    leftToExit[leftCount++] = owner.release();
#endif
}

// A run ends without the teardown of the process's statics, Qt's thread pool among them, which
// would wake its threads and wait for each in turn: all that the run writes is written by now.
// The tables and the tree left to the exit give their pages back on all threads first, as the
// exit would one page after another on one. Sanitizer builds end as usual, so that their leak
// checks see everything freed.
int endRun(int status)
{
    MessageWriter::wait();
#ifndef DECISIONTREE_FULL_TEARDOWN
    std::fflush(nullptr);
    giveBackBeforeExit();
    std::_Exit(status);
#endif
    return status;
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

// What the run writes beyond the result line, as the options ask.
struct Outputs
{
    std::unique_ptr<OutputFile> predictions;
    QByteArray predictionsPath;
    bool confusionMatrix = false;
    bool majorityForUnknown = false; // how the walk treats a value without a branch
    std::unique_ptr<Report> report; // made when either is asked for

    bool wanted() const { return predictions || confusionMatrix; }
};

// Grows and logs the tree, then measures its error on the test file (and makes the report the
// outputs need); what the run made is left to the exit.
double growAndTest(Input &train, Input &test, Outputs &outputs, Step &step)
{
    step.reading = nullptr;
    step.phase = "growing the tree";
    auto tree = std::make_unique<DecisionTree>(train.data.get(), test.data.get());
    tree->setMajorityForUnknown(outputs.majorityForUnknown);
    tree->train();
    returnFreedMemory(); // what the grower freed on several threads
    // The walk needs only the training file's header: its rows give way to the coded tree (and
    // to the tree's line, while it is written beside the walk).
    train.data->dropExamples();
    step.phase = "classifying the test file";
    double e;
    if (outputs.wanted()) {
        std::vector<const Tree *> leaves;
        e = tree->getTestError(leaves);
        outputs.report = std::make_unique<Report>(train.data->getClass(), *test.data, leaves);
    } else {
        e = tree->getTestError();
    }
    // The tree's line, the last step of growing, may still be being written beside the walk.
    step.phase = "growing the tree";
    MessageWriter::finish();
    leaveToExit(tree);
    leaveToExit(train.data);
    leaveToExit(test.data);
    return e;
}

QString cannotWritePredictions(const Outputs &outputs, const QString &reason)
{
    return QStringLiteral("cannot write predictions file %1: %2")
            .arg(QString::fromUtf8(shellQuoted(outputs.predictionsPath)), reason);
}

// The predictions file written whole, before the result line; the exit status.
int writePredictions(Outputs &outputs)
{
    OutputFile &file = *outputs.predictions;
    if (!outputs.report->writePredictions(file) || !file.commit())
        return fail(cannotWritePredictions(outputs, file.errorString()));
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

int learn(Input &train, Input &test, Outputs &outputs)
{
    Step step;
    try {
        if (const QString problem = readBoth(train, test, step); !problem.isEmpty())
            return fail(problem);
        const double e = growAndTest(train, test, outputs, step);
        step.phase = "writing the predictions";
        if (outputs.predictions)
            if (const int status = writePredictions(outputs); status != 0)
                return status;
        if (const int status = printResult(e); status != 0 || !outputs.confusionMatrix)
            return status;
        return print('\n' + outputs.report->confusionMatrix());
    } catch (const Tree::TooLargeToLog &tooLarge) {
        return fail(QStringLiteral("the tree is too large to write: its line would hold up to %1 "
                                   "characters, more than the %2 one message can hold")
                            .arg(tooLarge.length)
                            .arg(Tree::maxLoggedLength()));
    } catch (const std::bad_alloc &) {
    } catch (const std::length_error &) { }
    return fail(step.outOfMemory());
}

// Opens what the options ask to write, before any input is read: a file that would write over an
// input is a usage error, one that cannot be made is told at once. The exit status, 0 to go on.
int openOutputs(const CommandLine &line, Outputs &outputs)
{
    outputs.confusionMatrix = line.confusionMatrix;
    outputs.majorityForUnknown = line.majorityForUnknown;
    if (line.predictionsPath.isEmpty())
        return 0;
    outputs.predictionsPath = line.predictionsPath;
    for (const auto &[input, which] : {std::pair {line.trainPath, "training"},
                                       std::pair {line.testPath, "test"}}) {
        if (sameFile(line.predictionsPath, input)) {
            fail(QStringLiteral("the predictions file %1 is the %2 file: it is not written over")
                         .arg(QString::fromUtf8(shellQuoted(line.predictionsPath)),
                              QLatin1String(which)));
            std::fputs(CommandLine::usage().constData(), stderr);
            return 2;
        }
    }
    outputs.predictions = std::make_unique<OutputFile>(line.predictionsPath);
    if (!outputs.predictions->isOpen())
        return fail(cannotWritePredictions(outputs, outputs.predictions->errorString()));
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    MessageWriter::install();
    const CommandLine line = CommandLine::parse(argc, argv);
    switch (line.outcome) {
    case CommandLine::Help:
        return print(CommandLine::help());
    case CommandLine::Version:
        return print(CommandLine::version());
    case CommandLine::UsageError:
        return usageError(line);
    case CommandLine::Run:
        break;
    }
    Parallel::setThreads(line.threads);
    if (const QString problem = HashKey::environmentProblem(); !problem.isEmpty())
        return fail(problem, 2);
    Outputs outputs;
    if (const int status = openOutputs(line, outputs); status != 0)
        return status;
    Input train, test;
    train.path = line.trainPath;
    train.origin = 1;
    test.path = line.testPath;
    test.origin = 2;
    const int status = learn(train, test, outputs);
    outputs.predictions.reset(); // a file not put in place is removed before the run ends
    return endRun(status);
}
