#include "cli/commandline.h"

#include "platform/parallel.h"

#include <QtGlobal>

#include <algorithm>
#include <cstring>
#include <limits>

#ifndef DECISIONTREE_VERSION
#define DECISIONTREE_VERSION "unknown"
#endif

namespace {

using Parallel::MaxThreads;

// A whole number of threads, capped at MaxThreads; -1 when `text` is no whole number.
int threadCount(const QByteArray &text)
{
    if (text.isEmpty())
        return -1;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return -1;
        n = qMin(n * 10 + (c - '0'), MaxThreads + 1);
    }
    return qMin(n, MaxThreads);
}

// The value when `arg` (at argv[i]) is the option `name`, as "name=VALUE" or "name VALUE" (the
// next argument, then consumed; none: empty); false for any other option.
bool valueOption(const char *const *argv, int argc, int &i, const char *name, QByteArray &value)
{
    const QByteArray arg(argv[i]);
    if (arg == name) {
        value = i + 1 < argc ? QByteArray(argv[++i]) : QByteArray();
        return true;
    }
    if (!arg.startsWith(QByteArray(name) + '='))
        return false;
    value = arg.mid(int(std::strlen(name)) + 1);
    return true;
}

// The option and its value when `arg` (at argv[i]) is the short option `brief` or the long
// option `name`: "-j N", "-jN", "--threads=N" or "--threads N" (the next argument, then
// consumed; none: empty).
bool shortOrLongOption(const char *const *argv, int argc, int &i, const char *brief,
                       const char *name, QByteArray &option, QByteArray &value)
{
    if (valueOption(argv, argc, i, name, value)) {
        option = name;
        return true;
    }
    const QByteArray arg(argv[i]);
    if (!arg.startsWith(brief))
        return false;
    option = brief;
    if (arg == brief)
        value = i + 1 < argc ? QByteArray(argv[++i]) : QByteArray();
    else
        value = arg.mid(int(std::strlen(brief)));
    return true;
}

// A whole number of at least 1, capped at INT_MAX; -1 for anything else.
int positiveNumber(const QByteArray &text)
{
    qint64 n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return -1;
        n = qMin<qint64>(n * 10 + (c - '0'), std::numeric_limits<int>::max());
    }
    return text.isEmpty() || n < 1 ? -1 : int(n);
}

} // namespace

CommandLine CommandLine::parse(int argc, const char *const *argv, bool onRanks)
{
    CommandLine line;
    line.onRanks = onRanks;
    bool help = false, version = false;
    QString optionError; // the first faulty option
    int i = 1;
    for (; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "--") {
            ++i;
            break;
        }
        if (!arg.startsWith('-') || arg == "-")
            break;
        const QString problem = line.takeOption(argv, argc, i, help, version);
        if (optionError.isEmpty())
            optionError = problem;
    }
    if (help)
        line.outcome = Help;
    else if (version)
        line.outcome = Version;
    else if (!optionError.isEmpty())
        line.error = optionError;
    else
        line.takeFiles(argv, argc, i);
    return line;
}

QString CommandLine::takeOption(const char *const *argv, int argc, int &i, bool &help, bool &version)
{
    const QByteArray arg(argv[i]);
    QByteArray option, value;
    if (shortOrLongOption(argv, argc, i, "-j", "--threads", option, value)) {
        const int n = threadCount(value);
        if (n < 0)
            return QStringLiteral("option '%1' needs a whole number of threads, not %2")
                    .arg(QString::fromUtf8(option), QString::fromUtf8(shellQuoted(value)));
        threads = n;
    } else if (QByteArray *path = fileOption(arg)) {
        // Only as --name=FILE: a missing value never turns an input into an output.
        const int equals = arg.indexOf('=');
        if (equals < 0 || equals + 1 == arg.size())
            return QStringLiteral("option '%1' needs a file: %1=FILE")
                    .arg(QString::fromUtf8(equals < 0 ? arg : arg.left(equals)));
        *path = arg.mid(equals + 1);
    } else if (arg == "--confusion-matrix") {
        confusionMatrix = true;
    } else if (arg == "--no-copy-check" && onRanks) {
        checkCopies = false;
    } else if (valueOption(argv, argc, i, "--unknown", value)) {
        if (value != "none" && value != "majority")
            return QStringLiteral("option '--unknown' takes none or majority, not %1")
                    .arg(QString::fromUtf8(shellQuoted(value)));
        majorityForUnknown = value == "majority";
    } else if (shortOrLongOption(argv, argc, i, "-x", "--cross-validate", option, value)) {
        const int n = positiveNumber(value);
        if (n < 2)
            return QStringLiteral("option '%1' needs a whole number of folds of at least 2, not %2")
                    .arg(QString::fromUtf8(option), QString::fromUtf8(shellQuoted(value)));
        folds = n;
    } else if (valueOption(argv, argc, i, "--max-depth", value)
               || valueOption(argv, argc, i, "--min-split", value)) {
        const bool depth = arg.startsWith("--max-depth");
        const int n = positiveNumber(value);
        if (n < 0)
            return QStringLiteral("option '%1' needs a whole number of at least 1, not %2")
                    .arg(QLatin1String(depth ? "--max-depth" : "--min-split"),
                         QString::fromUtf8(shellQuoted(value)));
        (depth ? maxDepth : minSplit) = n;
    } else if (valueOption(argv, argc, i, "--criterion", value)) {
        if (value != "gain" && value != "gain-ratio")
            return QStringLiteral("option '--criterion' takes gain or gain-ratio, not %1")
                    .arg(QString::fromUtf8(shellQuoted(value)));
        criterion = value == "gain" ? Criterion::Gain : Criterion::GainRatio;
    } else if (valueOption(argv, argc, i, "--choice", value)) {
        if (value != "node" && value != "branch")
            return QStringLiteral("option '--choice' takes node or branch, not %1")
                    .arg(QString::fromUtf8(shellQuoted(value)));
        choice = value == "node" ? NodeDecision::Choice::Node : NodeDecision::Choice::Branch;
    } else if (arg == "-h" || arg == "--help") {
        help = true;
    } else if (arg == "--version") {
        version = true;
    } else {
        return QStringLiteral("unknown option %1").arg(QString::fromUtf8(shellQuoted(arg)));
    }
    return QString();
}

// Where the file option `arg` (--name or --name=FILE) keeps its file; null for any other.
QByteArray *CommandLine::fileOption(const QByteArray &arg)
{
    const QByteArray name = arg.left(arg.indexOf('=') < 0 ? arg.size() : arg.indexOf('='));
    if (name == "--predictions")
        return &predictionsPath;
    if (name == "--save-model")
        return &saveModelPath;
    if (name == "--load-model")
        return &loadModelPath;
    if (name == "--shards" && onRanks)
        return &shardsPath;
    return nullptr;
}

// The files from argv[i] on; an error when they are missing, too many for a model's run, or
// both standard input.
void CommandLine::takeFiles(const char *const *argv, int argc, int i)
{
    const QString notGrown
            = QStringLiteral("with --load-model, the tree is not grown: %1 does not apply");
    if (folds > 0 && !shardsPath.isEmpty()) {
        // The shard list names the training files: no file follows.
        if (!loadModelPath.isEmpty())
            error = notGrown.arg(QLatin1String("-x"));
        else if (argc > i)
            error = QStringLiteral("with -x and --shards, the shard list names the only files");
        else
            outcome = Run;
        return;
    }
    if (folds > 0) {
        takeOneFile(argv, argc, i, trainPath,
                    loadModelPath.isEmpty() ? QString() : notGrown.arg(QLatin1String("-x")),
                    QStringLiteral("with -x, the training file is the only file"));
        return;
    }
    if (!loadModelPath.isEmpty()) {
        const char *growing = maxDepth > 0             ? "--max-depth"
                : minSplit > 0                         ? "--min-split"
                : criterion != Criterion::Gain         ? "--criterion"
                : choice != NodeDecision::Choice::Node ? "--choice"
                : !shardsPath.isEmpty()                ? "--shards"
                                                       : nullptr;
        takeOneFile(argv, argc, i, testPath,
                    growing ? notGrown.arg(QLatin1String(growing)) : QString(),
                    QStringLiteral("with --load-model, the test file is the only file"));
        return;
    }
    if (!shardsPath.isEmpty()) {
        takeOneFile(argv, argc, i, testPath, QString(),
                    QStringLiteral("with --shards, the test file is the only file"));
        return;
    }
    if (argc - i < 2)
        return;
    trainPath = argv[i];
    testPath = argv[i + 1];
    if (trainPath == "-" && testPath == "-")
        error = QStringLiteral("standard input ('-') can be only one of the two files");
    else
        outcome = Run;
}

// The one file of a mode that takes one, into `path`; `problem`, a usage error found before, or
// more files than one are told instead.
void CommandLine::takeOneFile(const char *const *argv, int argc, int i, QByteArray &path,
                              const QString &problem, const QString &tooMany)
{
    if (!problem.isEmpty())
        error = problem;
    else if (argc - i > 1)
        error = tooMany;
    else if (argc - i == 1) {
        path = argv[i];
        outcome = Run;
    }
}

QByteArray CommandLine::usage(bool onRanks)
{
    return QByteArray("usage: decisiontree [OPTION]... TRAINING_FILE TEST_FILE\n"
                      "   or: decisiontree --load-model=FILE [OPTION]... TEST_FILE\n"
                      "   or: decisiontree [OPTION]... -x K TRAINING_FILE\n")
            + (onRanks ? "   or: decisiontree --shards=LIST [OPTION]... TEST_FILE\n"
                         "   or: decisiontree --shards=LIST [OPTION]... -x K\n"
                       : "");
}

QByteArray CommandLine::help(bool onRanks)
{
    const QByteArray shards = onRanks
            ? "  --shards=LIST       grow the tree from the training files LIST names, one a\n"
              "                      line, each with the same header, as from one file of\n"
              "                      all their examples in order; of F files on R ranks, rank\n"
              "                      r reads files r*F/R to (r+1)*F/R-1, rounded up: file r\n"
              "                      when F = R\n"
              "  --no-copy-check     trust that every host reads the same TRAINING_FILE (one\n"
              "                      file system they all share): no rank hashes the bytes it\n"
              "                      read for another host's copy of them to be compared\n"
            : "";
    return usage(onRanks)
            + "Learns a decision tree by information gain from TRAINING_FILE, a CSV file of\n"
              "categorical examples with the class in the last column, writes the tree as one\n"
              "line of bracketed text to standard error, and prints the percentage of the\n"
              "examples of TEST_FILE it classifies wrongly to standard output. A file named -\n"
              "is standard input.\n"
              "\n"
              "Options come before the files. After TRAINING_FILE TEST_FILE anything more is\n"
              "ignored, an option too; the forms of one file refuse a second argument. Every\n"
              "value is a category, a number as well: bin numeric columns first. Without a\n"
              "test file, -x K estimates the error from TRAINING_FILE alone.\n"
              "\n"
              "Options:\n"
              "  -j N, --threads=N   use N threads (0, the default: as many as the process may\n"
              "                      use; at most 256); the results are the same for any N\n"
              "  --predictions=FILE  write each test example's prediction to FILE as CSV\n"
              "                      (row,actual,predicted,outcome); - is standard output\n"
              "  --confusion-matrix  after the result line, print the confusion matrix and\n"
              "                      each class's precision, recall, f1 and support\n"
              "  --save-model=FILE   write the learned tree to FILE, for --load-model\n"
              "  --load-model=FILE   take the tree from FILE instead of a training file, and\n"
              "                      replay the run that saved it on TEST_FILE\n"
            + shards
            + "  --unknown=MODE      a test value without a branch at a node: none (the\n"
              "                      default) gives no class; majority gives the node's most\n"
              "                      frequent training class\n"
              "  -x K, --cross-validate=K\n"
              "                      with one file: log the tree of all its examples, and\n"
              "                      print the error of K-fold cross-validation, each\n"
              "                      example classified by the tree grown without its fold\n"
              "  --max-depth=N       at most N attribute tests on a path from the root\n"
              "  --min-split=N       a branch of fewer than N examples is not split\n"
              "                      (either limit makes a branch its examples' most frequent\n"
              "                      class)\n"
              "  --criterion=RULE    choose each attribute by gain (the default) or by\n"
              "                      gain-ratio: C4.5's highest ratio of gain to split\n"
              "                      information among the tests of at least average gain\n"
              "                      (a branch without such a test: its most frequent class)\n"
              "  --choice=WHERE      node (the default): every branch of a node tests the\n"
              "                      attribute chosen over the node's examples; branch: each\n"
              "                      branch chooses over its own examples, as C4.5 does\n"
              "  -h, --help          print this help and exit\n"
              "      --version       print the version and exit\n"
              "  --                  end the options: a file name after it may start with -\n"
              "\n"
              "Exit status: 0 when the result was printed, 1 when a file can't be read or used\n"
              "or an output can't be written, 2 for a usage error.\n";
}

QByteArray CommandLine::version()
{
    return QByteArray("decisiontree " DECISIONTREE_VERSION "\n") + "Qt " QT_VERSION_STR
            + " (built with), " + qVersion() + " (running)\n";
}

namespace {

// Builds a shell word from quoted runs: '...' for bytes kept as they are, $'...' for escapes.
class ShellWord
{
public:
    void plain(const char *p, int n)
    {
        if (escaping) {
            out += "''";
            escaping = false;
        }
        for (int k = 0; k < n; ++k)
            out += p[k] == '\'' ? QByteArray("'\\''") : QByteArray(1, p[k]);
    }
    // A control character by its letter (\n), any other byte in octal (\377).
    void escaped(uchar c)
    {
        static const char *const named = "\a\b\t\n\v\f\r";
        static const char *const letters = "abtnvfr";
        if (!escaping) {
            out += "'$'";
            escaping = true;
        }
        out += '\\';
        const char *at = c != 0 ? std::strchr(named, c) : nullptr;
        if (at) {
            out += letters[at - named];
        } else {
            out += char('0' + (c >> 6));
            out += char('0' + ((c >> 3) & 7));
            out += char('0' + (c & 7));
        }
    }
    QByteArray finished() const { return out + '\''; }

private:
    QByteArray out = "'";
    bool escaping = false; // inside $'...' rather than '...'
};

// The length of the whole UTF-8 sequence of one printable character at `i`, or 0.
int printableSequence(const QByteArray &bytes, int i)
{
    const uchar c = uchar(bytes[i]);
    const int length = c >= 0xf5 ? 0 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    if (length == 0 || i + length > bytes.size())
        return 0;
    const QString decoded = QString::fromUtf8(bytes.constData() + i, length);
    const bool valid = !decoded.isEmpty() && !decoded.contains(QChar::ReplacementCharacter)
            && decoded.toUtf8() == bytes.mid(i, length);
    const bool printable = valid && decoded.at(0).category() != QChar::Other_Control
            && decoded.at(0).category() != QChar::Other_Format;
    return printable ? length : 0;
}

} // namespace

QByteArray shellQuoted(const QByteArray &bytes)
{
    ShellWord word;
    for (int i = 0; i < bytes.size();) {
        const uchar c = uchar(bytes[i]);
        // A whole UTF-8 sequence of a printable character is kept; anything else is escaped byte
        // by byte.
        const int length = c >= 0x20 && c < 0x7f ? 1 : printableSequence(bytes, i);
        if (length > 0)
            word.plain(bytes.constData() + i, length);
        else
            word.escaped(c);
        i += std::max(length, 1);
    }
    return word.finished();
}
