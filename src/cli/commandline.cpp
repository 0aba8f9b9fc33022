/*
 * Turns the program's arguments into a CommandLine and writes the texts that go with it: usage,
 * help, version and error messages. parse() walks the options first; each one's table entry gives
 * its kind, its limits and the member its value goes to, and a helper for that kind checks and
 * stores it. Only the first fault is kept, then combinations are checked, and the files are taken
 * last, since the options decide how many there may be. The helpers return a message, empty when
 * all went well. Values the user typed go into messages through shellQuoted(), so that odd bytes
 * show as escapes.
 */
#include "cli/commandline.h"

#include "cli/options.h"
#include "learn/pruning.h"

#include <QtGlobal>

#include <algorithm>
#include <cstring>

#ifndef DECISIONTREE_VERSION
// Must be a string literal, as version() joins it to its neighbours at compile time.
#define DECISIONTREE_VERSION "unknown"
#endif

namespace {

// What the options asked for besides the run.
struct Asked
{
    // Kept apart until every option is read, so that --help or --version still counts after a
    // faulty option.
    bool help = false, version = false;
};

QString quoted(const QByteArray &bytes)
{
    // Decoding loses nothing, as shellQuoted() has turned bytes that are not valid UTF-8 into
    // ASCII escapes.
    return QString::fromUtf8(shellQuoted(bytes));
}

QString takeNumber(CommandLine &line, const Spelled &given)
{
    const Option &option = *given.option;
    // The bound is one past the largest value, so that a number too large can be told from one in
    // range. It is computed in 64 bits, where adding 1 to the largest int does not overflow.
    const qint64 n = wholeNumber(given.value, qint64(option.most) + 1);
    const char *wanted = n < option.least ? option.wanted
            : n > option.most             ? option.pastMost
                                          : nullptr;
    if (wanted)
        return QStringLiteral("option '%1' needs %2, not %3")
                .arg(QString::fromUtf8(given.name), QLatin1String(wanted), quoted(given.value));
    // n is above the limit here only for an option without a pastMost text. Such a number is
    // lowered instead of refused: with a most of 100, 250 is stored as 100.
    line.*option.number = int(qMin<qint64>(n, option.most));
    return QString();
}

QString takeChoice(CommandLine &line, const Spelled &given)
{
    const Option &option = *given.option;
    if (given.value != option.choices[0] && given.value != option.choices[1])
        return QStringLiteral("option '%1' takes %2 or %3, not %4")
                .arg(QString::fromUtf8(given.name), QLatin1String(option.choices[0]),
                     QLatin1String(option.choices[1]), quoted(given.value));
    // The first choice stores false and the second true, so when the option is repeated the last
    // one wins.
    line.*option.flag = given.value == option.choices[1];
    return QString();
}

// A plain decimal ("0.25"; no sign, exponent or comma) above 0 and at most the option's largest.
QString takeDecimal(CommandLine &line, const Spelled &given)
{
    const Option &option = *given.option;
    bool plain = !given.value.isEmpty();
    for (char c : given.value)
        plain = plain && ((c >= '0' && c <= '9') || c == '.');
    bool ok = false;
    const double value = plain ? given.value.toDouble(&ok) : 0.0;
    // Zero is refused, which leaves 0.0 free to mean that the option was not given.
    if (!ok || !(value > 0.0) || value > option.largest)
        return QStringLiteral("option '%1' needs %2, not %3")
                .arg(QString::fromUtf8(given.name), QLatin1String(option.wanted),
                     quoted(given.value));
    line.*option.decimal = value;
    return QString();
}

QString takePath(CommandLine &line, const Spelled &given)
{
    // The value must be joined with '='. The next argument is never taken for it, so a file name
    // that follows is not swallowed by mistake.
    if (!given.joined || given.value.isEmpty())
        return QStringLiteral("option '%1' needs a file: %1=FILE").arg(QString::fromUtf8(given.name));
    line.*given.option->path = given.value;
    return QString();
}

// Takes the option `given` spells at argv[i], its value the next argument when not joined to
// it; the message for a faulty one, empty otherwise.
QString takeOption(CommandLine &line, Spelled given, const char *const *argv, int argc, int &i,
                   Asked &asked)
{
    const Option *option = given.option;
    // The message shows the whole argument as typed, with any value joined to it.
    if (!option)
        return QStringLiteral("unknown option %1").arg(quoted(argv[i]));
    // Comes before the step that takes the next argument, because a path is accepted only when
    // joined.
    if (option->kind == Option::Path)
        return takePath(line, given);
    // i is parse()'s own index, so moving it makes the walk go on after the value: for "-x 5" it
    // ends on "5". The next argument is taken even when it starts with '-'. At the end of the
    // arguments the value is empty, and the helper for the kind judges it.
    if (option->valueName && !given.joined)
        given.value = i + 1 < argc ? QByteArray(argv[++i]) : QByteArray();
    switch (option->kind) {
    case Option::Number:
        return takeNumber(line, given);
    case Option::Choice:
        return takeChoice(line, given);
    case Option::Decimal:
        return takeDecimal(line, given);
    case Option::Flag:
        line.*option->flag = true;
        break;
    case Option::Help:
        asked.help = true;
        break;
    case Option::Version:
        asked.version = true;
        break;
    // Neither gets here: a path returned above, and parse() stops at End before it calls this.
    case Option::Path:
    case Option::End:
        break;
    }
    return QString();
}

} // namespace

// A faulty option does not end the walk, as a later --help must still be seen. On return, i has
// passed the options and points at the first file, or equals argc when there is none.
CommandLine CommandLine::parse(int argc, const char *const *argv, bool onRanks)
{
    CommandLine line;
    line.onRanks = onRanks;
    Asked asked;
    QString optionError; // the first faulty option
    int i = 1;
    for (; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        // A lone "-" is standard input, so it counts as a file and ends the options, as does an
        // empty argument.
        if (!arg.startsWith('-') || arg == "-")
            break;
        const Spelled given = spelled(arg, onRanks);
        if (given.option && given.option->kind == Option::End) {
            // Steps over the end mark itself, so that the files start after it, even one whose
            // name begins with '-'.
            ++i;
            break;
        }
        const QString problem = takeOption(line, given, argv, argc, i, asked);
        if (optionError.isEmpty())
            optionError = problem;
    }
    // Checked only after the last option, so that the order in which two options are given does
    // not matter. A fault in a single option is told first.
    if (optionError.isEmpty())
        optionError = line.combinationError();
    // Help goes before version and both go before any error; with either, the files are not looked
    // at.
    if (asked.help)
        line.outcome = Help;
    else if (asked.version)
        line.outcome = Version;
    else if (!optionError.isEmpty())
        line.error = optionError;
    else
        line.takeFiles(argv, argc, i);
    // A confidence of 0.0 means none was given, so --prune alone gets the default.
    if (line.prune && line.confidence == 0.0)
        line.confidence = Pruning::DefaultConfidence;
    return line;
}

// Options that need another: --confidence needs --prune, --probabilities --predictions.
QString CommandLine::combinationError() const
{
    if (confidence > 0.0 && !prune)
        return QStringLiteral("option '--confidence' applies only with --prune");
    if (probabilities && predictionsPath.isEmpty())
        return QStringLiteral("option '--probabilities' applies only with --predictions");
    return QString();
}

namespace {

// With --load-model, the first option given that grows a tree, told: empty when there is none.
QString growthWithModel(const CommandLine &line)
{
    if (line.loadModelPath.isEmpty())
        return QString();
    // The order is the one written here, not the command line's: "--max-depth 3 -x 5" names -x.
    const char *growing = line.folds > 0 ? "-x"
            : line.maxDepth > 0          ? "--max-depth"
            : line.minSplit > 0          ? "--min-split"
            : line.prune                 ? "--prune"
            : line.gainRatio             ? "--criterion"
            : line.byBranch              ? "--choice"
            : !line.shardsPath.isEmpty() ? "--shards"
                                         : nullptr;
    return growing ? QStringLiteral("with --load-model, the tree is not grown: %1 does not apply")
                             .arg(QLatin1String(growing))
                   : QString();
}

} // namespace

NodeDecision::Rules CommandLine::growth() const
{
    // A depth or split of 0, which stands for an option not given, is passed on as it is.
    return {maxDepth, minSplit, gainRatio ? Criterion::GainRatio : Criterion::Gain,
            byBranch ? NodeDecision::Choice::Branch : NodeDecision::Choice::Node};
}

// The files from argv[i] on; an error when they are missing, too many for a model's run, or
// both standard input.
void CommandLine::takeFiles(const char *const *argv, int argc, int i)
{
    // Can be non-empty only with --load-model, so the plain form of two files need not look at it.
    const QString problem = growthWithModel(*this);
    if (folds > 0 && !shardsPath.isEmpty()) {
        // The shard list names the training files: no file follows.
        error = problem.isEmpty() && argc > i
                ? QStringLiteral("with -x and --shards, the shard list names the only files")
                : problem;
        // The one mode that can run with no file argument, so the outcome is settled here instead
        // of in takeOneFile().
        outcome = error.isEmpty() ? Run : UsageError;
    } else if (folds > 0) {
        // Tested before --load-model, so when both are given the message in problem is told: -x
        // does not apply.
        takeOneFile(argv, argc, i, trainPath, problem,
                    QStringLiteral("with -x, the training file is the only file"));
    } else if (!loadModelPath.isEmpty()) {
        takeOneFile(argv, argc, i, testPath, problem,
                    QStringLiteral("with --load-model, the test file is the only file"));
    } else if (!shardsPath.isEmpty()) {
        takeOneFile(argv, argc, i, testPath, problem,
                    QStringLiteral("with --shards, the test file is the only file"));
    } else if (argc - i >= 2) {
        // Arguments after the second file are not looked at. With fewer than two, neither error
        // nor outcome is set.
        trainPath = argv[i];
        testPath = argv[i + 1];
        if (trainPath == "-" && testPath == "-")
            error = QStringLiteral("standard input ('-') can be only one of the two files");
        else
            outcome = Run;
    }
}

// The one file of a mode that takes one, into `path`; `problem`, a usage error found before, or
// more files than one are told instead.
void CommandLine::takeOneFile(const char *const *argv, int argc, int i, QByteArray &path,
                              const QString &problem, const QString &tooMany)
{
    // An earlier problem is told before a surplus of files. With no file at all, error and outcome
    // both stay as they were.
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
    // The forms with --shards are shown only when onRanks is set, the same flag that parse() hands
    // to spelled().
    return QByteArray("usage: decisiontree [OPTION]... TRAINING_FILE TEST_FILE\n"
                      "   or: decisiontree --load-model=FILE [OPTION]... TEST_FILE\n"
                      "   or: decisiontree [OPTION]... -x K TRAINING_FILE\n")
            + (onRanks ? "   or: decisiontree --shards=LIST [OPTION]... TEST_FILE\n"
                         "   or: decisiontree --shards=LIST [OPTION]... -x K\n"
                       : "");
}

QByteArray CommandLine::help(bool onRanks)
{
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
            + optionsHelp(onRanks)
            + "\n"
              "Exit status: 0 when the result was printed, 1 when a file can't be read or used\n"
              "or an output can't be written, 2 for a usage error.\n";
}

QByteArray CommandLine::version()
{
    // QT_VERSION_STR is fixed when the program is compiled, while qVersion() asks the library
    // loaded now, so the two can differ.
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
        // The first quote closes $'...' and the second opens '...'. A newline between a and b
        // gives 'a'$'\n''b'.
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
        // The two strings run in step: the newline is at index 3 in the first, and its letter n at
        // index 3 in the second.
        static const char *const named = "\a\b\t\n\v\f\r";
        static const char *const letters = "abtnvfr";
        if (!escaping) {
            out += "'$'";
            escaping = true;
        }
        out += '\\';
        // strchr() also finds the terminating zero, so a zero byte would count as named and add a
        // zero byte for its letter. It is kept out and written as \000.
        const char *at = c != 0 ? std::strchr(named, c) : nullptr;
        if (at) {
            out += letters[at - named];
        } else {
            // Three digits, from the top two bits and then three bits each: 0x1b gives \033.
            out += char('0' + (c >> 6));
            out += char('0' + ((c >> 3) & 7));
            out += char('0' + (c & 7));
        }
    }
    // Both kinds of run end in the same quote, so one closing quote fits whichever is open.
    QByteArray finished() const { return out + '\''; }

private:
    QByteArray out = "'";
    bool escaping = false; // inside $'...' rather than '...'
};

// The length of the whole UTF-8 sequence of one printable character at `i`, or 0.
int printableSequence(const QByteArray &bytes, int i)
{
    const uchar c = uchar(bytes[i]);
    // The first byte tells the length. Continuation bytes, 0xc0, 0xc1 and those from 0xf5 up can't
    // start a valid sequence and give 0, as does ASCII, which the caller handles itself.
    const int length = c >= 0xf5 ? 0 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    // A sequence cut off by the end of the bytes, such as a last byte of 0xc3, is not read past
    // the end.
    if (length == 0 || i + length > bytes.size())
        return 0;
    const QString decoded = QString::fromUtf8(bytes.constData() + i, length);
    // Qt decodes bad bytes to the replacement character, and encoding back must give the very same
    // bytes. A replacement character that was really typed is escaped too.
    const bool valid = !decoded.isEmpty() && !decoded.contains(QChar::ReplacementCharacter)
            && decoded.toUtf8() == bytes.mid(i, length);
    // Control and format characters don't show as themselves and may upset the line they stand in.
    // U+202E, which reverses the text after it, comes out as \342\200\256.
    const bool printable = valid && decoded.at(0).category() != QChar::Other_Control
            && decoded.at(0).category() != QChar::Other_Format;
    return printable ? length : 0;
}

} // namespace

// Gives one shell word, which a shell that knows $'...' reads back as the same bytes. Empty input
// gives '', still a word of its own.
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
        // After an escaped byte only that byte is passed, and the next is tried afresh: 0xc3
        // followed by A gives \303 and then a plain A.
        i += std::max(length, 1);
    }
    return word.finished();
}
