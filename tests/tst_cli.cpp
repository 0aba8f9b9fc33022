// End-to-end: runs the built program and compares both streams and the exit status exactly.

#include "learn/thresholds.h"
#include "testsupport.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <tuple>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DECISIONTREE_SANITIZED
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DECISIONTREE_SANITIZED
#endif
#endif

namespace {

// The folder is a string literal from the build, joined to the slash at compile time as
// QStringLiteral requires. Whether the file exists is not checked, which lets rows name files that
// are missing on purpose, such as no-such-file.csv.
QString data(const QString &name)
{
    return QStringLiteral(TEST_DATA_DIR "/") + name;
}

// What one child process left behind. A status of -1 stands for a program that did not start, ran
// out of time or was ended by a signal. Tests expect 0, 1 or 2, so a default Run fails their
// comparison instead of passing for a quiet success.
struct Run
{
    int status = -1;
    QByteArray out, err;
};

// Starts the program directly, without a shell, and waits for its end. An empty `env` means the
// environment of the test process, so a caller that wants a changed one starts from
// systemEnvironment(). The two Qt logging variables are taken out in either case; a test that
// needs them set starts its own QProcess or goes through shellRun().
Run run(const QStringList &args, const QProcessEnvironment &env = QProcessEnvironment())
{
    QProcess p;
    QProcessEnvironment e = env.isEmpty() ? QProcessEnvironment::systemEnvironment() : env;
    // Qt's own logging settings would change the tree line.
    e.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
    // Rules such as '*.debug=false' would switch the tree line off altogether, and the comparisons
    // of standard error would fail for a reason outside the program.
    e.remove(QStringLiteral("QT_LOGGING_RULES"));
    p.setProcessEnvironment(e);
    p.start(QStringLiteral(DECISIONTREE_BIN), args);
    // Two minutes is the limit for one run. A program that hangs is killed and waited for, so that
    // it has ended before `p` is destroyed, and the caller gets the default Run with status -1 and
    // empty streams.
    if (!p.waitForStarted() || !p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    Run r;
    // exitCode() has its usual meaning only after a normal exit. For a crash it holds something
    // else, a signal's number on Unix, which could be mistaken for an exit status, so a crash is
    // mapped to -1.
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// The frame shared by the program's error messages: its name, a colon, the text and a newline. The
// text is encoded as UTF-8 because the streams are compared as bytes.
QByteArray errorLine(const QString &text)
{
    return QByteArray("decisiontree: ") + text.toUtf8() + '\n';
}

// `which` is the word the message uses for the file, "training", "test" or "model", and `reason`
// the system's error text. The three arguments go into one arg() call, which fills the places in
// one pass, so a percent sign in a path is not taken for a place. The path is put between plain
// quotes, so paths that need shell quoting have their expected text written out in shell_data().
QByteArray cannotOpen(const char *which, const QString &path, const char *reason)
{
    return errorLine(QStringLiteral("cannot open %1 file '%2': %3")
                             .arg(QLatin1String(which), path, QLatin1String(reason)));
}

// The last column is the class, so a header needs two fields before there is an attribute to test.
// An empty file, /dev/null and a file holding just a newline get this message too: their header is
// one empty field.
QByteArray noAttributeColumn(const QString &path)
{
    return errorLine(QStringLiteral("training file '%1' has no attribute column: its header has "
                                    "fewer than two fields")
                             .arg(path));
}

// Expected for a file that has a usable header and nothing after it, and for a test file with no
// content at all. Files whose bytes hold no line end fall under it as well, since the whole
// content is then the header.
QByteArray noExamples(const char *which, const QString &path)
{
    return errorLine(QStringLiteral("%1 file '%2' has no examples").arg(QLatin1String(which), path));
}

// A training line of 2 fields under a header of 3.
QByteArray shortTrainingLine(const QString &path, int line)
{
    return errorLine(QStringLiteral("training file '%1', line %2 has 2 fields, the header has 3")
                             .arg(path)
                             .arg(line));
}

// Runs a /bin/sh script with $DT the program, $DATA the fixtures and $TMP a scratch folder, so
// that arguments can be any bytes and descriptors and limits can be set as a user sets them.
Run shellRun(const QByteArray &script, const QString &tmp)
{
    // The script is one argument of `sh -c` and has to be valid UTF-8 here; bytes that are not,
    // such as \377, are made inside the script by printf. The status returned is the script's,
    // that of its last command, which is why scripts that go on after the program print "rc=$?"
    // themselves.
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    // Removed so that a tester's own settings do not change the output. A script that is about
    // these variables sets them in front of "$DT".
    e.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
    e.remove(QStringLiteral("QT_LOGGING_RULES"));
    e.insert(QStringLiteral("DT"), QStringLiteral(DECISIONTREE_BIN));
    e.insert(QStringLiteral("DATA"), QStringLiteral(TEST_DATA_DIR));
    // Paths reach the script as variables and not as pasted text, so a blank or a quote in a
    // folder's name cannot change how the script is parsed, as long as the script writes "$TMP"
    // and "$DATA" in double quotes.
    e.insert(QStringLiteral("TMP"), tmp);
    QProcess p;
    p.setProcessEnvironment(e);
    p.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QString::fromUtf8(script)});
    Run r;
    // On a timeout the child is killed and the untouched `r` is returned: status -1 and empty
    // streams, as in run().
    if (!p.waitForStarted() || !p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// The expected tree line: the tree's text between double quotes, then a newline. It is built from
// the same text the other tests use, so a change of the worked example is made in one place.
const QByteArray workedTree = QByteArray("\"") + testsupport::workedTreeText() + QByteArray("\"\n");

// The synopsis alone. It follows the error line wherever the command line itself is refused
// (status 2), and it is also how the output of --help begins. Errors met later, in the files, come
// without it and with status 1.
const QByteArray usage("usage: decisiontree [OPTION]... TRAINING_FILE TEST_FILE\n"
                       "   or: decisiontree --load-model=FILE [OPTION]... TEST_FILE\n"
                       "   or: decisiontree [OPTION]... -x K TRAINING_FILE\n");

// The worked example's predictions, as --predictions writes them.
const QByteArray workedPredictions("row,actual,predicted,outcome\n1,yes,yes,right\n"
                                   "2,yes,,unclassified\n3,no,no,right\n4,yes,no,wrong\n");

// Each model fixture that is not a usable model, with why and where, whichever reader meets it.
const struct
{
    // `file` is a name under models/, and `reason` the text after "is not a usable model: ". The
    // reason is compared whole, its byte offset included, so an edit to a fixture that moves the
    // fault, even by one blank, has to be matched here.
    const char *file, *reason;
} modelFaults[] = {
        {"not-json.json", "it is not JSON: invalid value (at byte 1)"},
        {"truncated.json", "invalid value (at byte 125)"},
        {"other-format.json",
         "its format is 'some-other-model', not \"decisiontree-model\" (at byte 28)"},
        {"other-version.json",
         "it is of version 3; this program reads versions 1 and 2 (at byte 41)"},
        {"column-past-header.json",
         "an attribute node's column 3 is not an attribute column of the 4 columns (at byte 161)"},
        {"class-past-classes.json", "a leaf's class 7 is past the 2 classes (at byte 184)"},
        {"too-few-nodes.json", "the tree ends before all of its branches have a node (at byte 186)"},
        {"too-many-nodes.json", "a node follows the whole tree (at byte 190)"},
        // The file's own strings, quoted: no line end or escape sequence reaches the terminal,
        // and an escaped NUL is shown, not taken for the message's end.
        {"format-control.json",
         "its format is 'decisiontree-model'$'\\n\\033''[31mRED', not \"decisiontree-model\" "
         "(at byte 45)"},
        {"member-control.json",
         "expected \"version\", found 'ver'$'\\n''sion'$'\\033''[31m' (at byte 52)"},
        {"format-nul-escape.json",
         "its format is 'decisiontree-model'$'\\000''x', not \"decisiontree-model\" (at byte 37)"},
        // A NUL byte is one of the file's, not its end.
        {"nul-first.json", "it holds a NUL byte, which JSON does not allow (at byte 0)"},
        {"nul-in-value.json", "it holds a NUL byte, which JSON does not allow (at byte 155)"},
        {"nul-after-model.json", "it holds a NUL byte, which JSON does not allow (at byte 192)"},
        {"leading-zero.json", "a number has a leading zero, which JSON does not allow (at byte 41)"},
        {"class-twice.json", "the class 'no' is listed twice (at byte 114)"},
        // Version 2: a node's counts, one per class, and one entry of them per node.
        {"counts-short.json", "a node has fewer class counts than the 2 classes (at byte 132)"},
        {"counts-too-few.json", "it has the class counts of 5 nodes for its 6 nodes (at byte 237)"},
        {"version2-without-counts.json", "expected \"counts\", found 'nodes' (at byte 119)"},
        {"counts-too-many.json", "it has the class counts of 7 nodes for its 6 nodes (at byte 251)"},
        {"counts-long.json", "a node has more class counts than the 2 classes (at byte 135)"},
        {"counts-null.json",
         "unexpected value: a node's class counts are an array of whole numbers (at byte 134)"},
        // Counts are whole numbers of 64 bits; a node's add up to what 64 bits hold, and to at
        // least 1: the shares of --probabilities divide by their sum.
        {"counts-negative.json",
         "unexpected value: a node's class counts are an array of whole numbers (at byte 140)"},
        {"counts-fraction.json",
         "unexpected value: a node's class counts are an array of whole numbers (at byte 138)"},
        {"counts-past-64-bits.json",
         "unexpected value: a node's class counts are an array of whole numbers (at byte 138)"},
        {"counts-sum-overflow.json",
         "a node's class counts add up to more than 18446744073709551615 (at byte 145)"},
        {"counts-all-zero.json", "a node's class counts are all 0 (at byte 148)"},
        // A node's class is the most frequent of its counts, as the program writes them.
        {"counts-leaf-absent.json",
         "a leaf's class 'yes' is not the most frequent class of its class counts (at byte 239)"},
        {"counts-leaf-minority.json",
         "a leaf's class 'no' is not the most frequent class of its class counts (at byte 242)"},
        {"counts-majority-minority.json",
         "an attribute node's majority 'no' is not the most frequent class of its class counts "
         "(at byte 180)"},
};

} // namespace

// Qt Test calls initTestCase() first and then the slots in the order declared, running a test once
// per row of the _data slot of its name. The slots share `dir`, where initTestCase() leaves the
// large inputs that later rows name, so a file name used by one test must not be reused for other
// content that a later test still needs.
class TestCli : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void results_data();
    void results();
    void endToEnd_data();
    void endToEnd();
    void binaryIsDeterministic();
    void fifoTestFile();
    void unreadableFile();
    void locale_data();
    void locale();
    void shell_data();
    void shell();
    void replacedOnlyAsAWriterMay_data();
    void replacedOnlyAsAWriterMay();
    void sameBytesWithAnyThreads();
    void predictionsFile();
    void signalRemovesTemporaryFiles_data();
    void signalRemovesTemporaryFiles();
    void modelRoundTrip_data();
    void modelRoundTrip();
    void modelThroughPipe_data();
    void modelThroughPipe();
    void modelOutOfMemory_data();
    void modelOutOfMemory();
    void confusionMatrixOfManyClasses();
    void probabilitiesOfManyClasses();
    void treeTooLargeToLog();
    void crossValidationPoolsFoldRuns_data();
    void crossValidationPoolsFoldRuns();
    void hashSeedVariable_data();
    void hashSeedVariable();
    void bundledCaseUnderManyKeys();
    void longMessagePattern_data();
    void longMessagePattern();

private:
    // Runs the program once and compares standard error, standard output and the status, in that
    // order.
    void compare(const QStringList &args, const QByteArray &out, const QByteArray &err, int status,
                 const char *hashSeed = nullptr);
    // Gives a path in the shared folder without making anything there.
    QString temp(const QString &name) const { return dir.filePath(name); }
    // Writes a file into the shared folder, replacing one of the same name.
    void make(const QString &name, const QByteArray &content);

    // Made with the test object and removed with it. Most shell scripts get a folder of their own
    // instead; the tests that pass dir.path() to shellRun() work in this one and leave their files
    // beside the others.
    QTemporaryDir dir;
};

// Opening with WriteOnly empties an existing file, which the cross-validation test relies on when
// it writes its fold files again and again. The file is closed, and so flushed, when `f` goes out
// of scope, before the program is started on it. A failing check returns from make() only; the
// caller goes on, though the test is already marked as failed.
void TestCli::make(const QString &name, const QByteArray &content)
{
    QFile f(temp(name));
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(content), qint64(content.size()));
}

// Writes the inputs that are too large or too odd to keep as fixtures. If a check fails here, Qt
// Test runs none of the tests, which is right since many rows depend on these files.
void TestCli::initTestCase()
{
    QVERIFY(dir.isValid());
    // The fixed seed gives the same bytes in every run, so a failure can be repeated.
    QRandomGenerator rng(5);
    // Binary bytes with NULs and commas but no line end: one header line and nothing else.
    QByteArray binary(4096, '\0');
    // Each byte is drawn from the full range 0 to 255, and a line feed or carriage return is
    // turned into NUL. One stray line end would start a second line, and the expected error would
    // no longer be "has no examples".
    for (char &c : binary) {
        c = char(rng.bounded(256));
        if (c == '\n' || c == '\r')
            c = '\0';
    }
    // The first two bytes are set to "b," for two reasons: the header then has at least two
    // fields, so the error is about examples and not about a missing attribute column, and the
    // file cannot start with a byte-order mark that would change its decoding.
    binary[0] = 'b';
    binary[1] = ',';
    make(QStringLiteral("binary.csv"), binary);

    // A 50 MB line without a terminator.
    QByteArray field(99, 'f');
    // With its comma the field is 100 bytes, so the loop below appends it 500,000 times and stops
    // at exactly 50,000,000 bytes.
    field += ',';
    QByteArray line;
    // Reserving first avoids growing, and copying, a buffer of this size over and over.
    line.reserve(50 * 1000 * 1000);
    while (line.size() < 50 * 1000 * 1000)
        line += field;
    // Drops the last comma. Without this the header would end in an empty field; with it the line
    // is 500,000 fields of 99 letters, 49,999,999 bytes.
    line.chop(1);
    make(QStringLiteral("long-line.csv"), line);

    // 100,000 columns in three rows.
    QByteArray wide;
    // The names run from a0 to a99999 and the class follows, 100,001 columns in all.
    for (int a = 0; a < 100000; ++a)
        wide += "a" + QByteArray::number(a) + ",";
    wide += "class\n";
    // A row repeats one value in every attribute, so all 100,000 columns separate the classes
    // equally well: x goes with yes, y with no. The tie goes to the leftmost column, and the tree
    // expected in endToEnd_data() is a single test of a0.
    for (const char *row : {"x", "y", "x"}) {
        for (int a = 0; a < 100000; ++a)
            wide += QByteArray(row) + ",";
        wide += row[0] == 'x' ? "yes\n" : "no\n";
    }
    make(QStringLiteral("wide.csv"), wide);

    // Four rows, equal in all of 5,000 attributes, each of its own class.
    QByteArray chain;
    // As the rows do not differ in any attribute, every split has a gain of 0 and a single branch.
    // The learner takes the attributes from left to right until none is left, which makes a tree
    // 5,000 tests deep.
    for (int a = 1; a <= 5000; ++a)
        chain += "a" + QByteArray::number(a) + ",";
    chain += "class\n";
    // The classes c0 to c3 occur once each, so the majority at the bottom is a tie and goes to c0,
    // the first seen. Three of the four rows are then wrong: 75.00%.
    for (int c = 0; c < 4; ++c) {
        for (int a = 1; a <= 5000; ++a)
            chain += "v0,";
        chain += "c" + QByteArray::number(c) + "\n";
    }
    make(QStringLiteral("chain.csv"), chain);

    // Copies the worked example under names with blanks and letters outside ASCII. The content is
    // unchanged, so a row using these files must print just what the originals give, and any
    // difference comes from the handling of the names.
    for (const char *name : {"worked-train.csv", "worked-test.csv"}) {
        QFile f(data(QString::fromLatin1(name)));
        QVERIFY(f.open(QIODevice::ReadOnly));
        make(QString::fromLatin1(name) == QLatin1String("worked-train.csv")
                     ? QStringLiteral(u"tr\u00e4ning mit Leerzeichen.csv")
                     : QStringLiteral(u"pr\u00fcfung \u0161.csv"),
             f.readAll());
    }
}

// `hashSeed`, when given, fixes the hash key (DECISIONTREE_HASH_SEED); otherwise it is random.
void TestCli::compare(const QStringList &args, const QByteArray &out, const QByteArray &err,
                      int status, const char *hashSeed)
{
    // Starts from the environment of the test process and then settles the hash variable either
    // way. Leaving it alone would let a value exported by the tester fix the key in runs that are
    // meant to have a random one.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A test of the pointer, not of the text: "" is a value too and sets the variable to an empty
    // string, which hashSeedVariable() needs, while null removes it.
    if (hashSeed)
        env.insert(QStringLiteral("DECISIONTREE_HASH_SEED"), QLatin1String(hashSeed));
    else
        env.remove(QStringLiteral("DECISIONTREE_HASH_SEED"));
    const Run r = run(args, env);
    // Standard error is compared first because it says the most when something breaks: an
    // unexpected message shows up in the test's log before a bare difference in status does. A
    // mismatch returns from compare() and not from the calling test.
    QCOMPARE(r.err, err);
    QCOMPARE(r.out, out);
    QCOMPARE(r.status, status);
}

// An empty `tree` means that the tree line is checked for its shape and not for its text; see
// results().
void TestCli::results_data()
{
    QTest::addColumn<QString>("train");
    QTest::addColumn<QString>("test");
    QTest::addColumn<QByteArray>("tree");
    QTest::addColumn<QByteArray>("result");

    // Of the four test rows two are right, one is wrong and one meets a value without a branch.
    // The unclassified row counts as an error: 2 of 4 is 50.00%.
    QTest::newRow("worked example")
            << data(QStringLiteral("worked-train.csv")) << data(QStringLiteral("worked-test.csv"))
            << workedTree << QByteArray("Classfication Error = 50.00%\n");
    // The same tree and error as the plain files give. A carriage return left at a line's end
    // would become part of the class name and show in the tree.
    QTest::newRow("crlf files") << data(QStringLiteral("crlf-train.csv"))
                                << data(QStringLiteral("crlf-test.csv")) << workedTree
                                << QByteArray("Classfication Error = 50.00%\n");
    // Tested on its own training rows, which the tree separates without contradiction, hence
    // 0.00%. The tree also shows one attribute, windy, tested in two different branches.
    QTest::newRow("all right")
            << data(QStringLiteral("play-tennis.csv")) << data(QStringLiteral("play-tennis.csv"))
            << QByteArray("\"(outlook (sunny (humidity (high (no)) (normal (yes)))) "
                          "(overcast (yes)) (rainy (humidity (high (windy (FALSE "
                          "(yes)) (TRUE (no)))) (normal (windy (FALSE (yes)) "
                          "(TRUE (no)))))))\"\n")
            << QByteArray("Classfication Error = 0.00%\n");
    // One error of three is 33.333... percent, so this row holds the rounding to two decimals.
    QTest::newRow("one of three wrong")
            << data(QStringLiteral("third-train.csv")) << data(QStringLiteral("third-test.csv"))
            << QByteArray("\"(a (x (yes)) (y (no)))\"\n")
            << QByteArray("Classfication Error = 33.33%\n");
    // Two layers of escaping meet here. The compiler takes one away, so the program must print
    // x\ty with a backslash and a t, \"q\" with a backslash before each quote, and between w and v
    // four backslashes, written as eight.
    QTest::newRow("tab, quote and backslash escaped")
            << data(QStringLiteral("tab-quote.csv")) << data(QStringLiteral("tab-quote.csv"))
            << QByteArray("\"(a (x\\ty (\\\"q\\\")) (z (w\\\\\\\\v)))\"\n")
            << QByteArray("Classfication Error = 0.00%\n");
    // The tree of this example is long and is left empty here, so just its shape is checked. The
    // percentage still depends on the whole tree being right for the test rows.
    QTest::newRow("vote example") << QStringLiteral(EXAMPLES_DIR "/vote-train.csv")
                                  << QStringLiteral(EXAMPLES_DIR "/vote-test.csv") << QByteArray()
                                  << QByteArray("Classfication Error = 9.66%\n");
}

// Runs once with the inherited environment. The result line and the status are compared before the
// tree, so with a wrong tree the log shows first whether the predictions changed as well.
void TestCli::results()
{
    QFETCH(QString, train);
    QFETCH(QString, test);
    QFETCH(QByteArray, tree);
    QFETCH(QByteArray, result);
    const Run r = run({train, test});
    QCOMPARE(r.out, result);
    QCOMPARE(r.status, 0);
    if (tree.isEmpty()) {
        // Only the shape: one quoted line.
        QVERIFY(r.err.startsWith("\"(") && r.err.endsWith(")\"\n"));
        // One newline means one message: the tree was not broken over lines, and no warning or
        // error was printed beside it.
        QCOMPARE(r.err.count('\n'), 1);
    } else {
        QCOMPARE(r.err, tree);
    }
}

// endToEnd() runs each row three times, twice with a --threads option put in front. A new row
// therefore has to give the same output when repeated, and must not depend on files that an
// earlier run of it has written.
void TestCli::endToEnd_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");
    QTest::addColumn<int>("status");

    // Used as the training file in most rows, and in many error rows as a second file that is in
    // order, so that the fault under test is the only one to report.
    const QString worked = data(QStringLiteral("worked-train.csv"));
    const QByteArray half("Classfication Error = 50.00%\n");
    const QString missing = data(QStringLiteral("no-such-file.csv"));

    // Status 2 is for a command line that cannot be used and comes with the usage text. Status 1
    // is for a run that failed on its files and comes with the error line alone.
    QTest::newRow("no arguments") << QStringList() << QByteArray() << usage << 2;
    QTest::newRow("one argument") << QStringList {worked} << QByteArray() << usage << 2;
    QTest::newRow("missing training file")
            << QStringList {missing, worked} << QByteArray()
            << cannotOpen("training", missing, "No such file or directory") << 1;
    QTest::newRow("missing test file")
            << QStringList {worked, missing} << QByteArray()
            << cannotOpen("test", missing, "No such file or directory") << 1;
    // The folder of the fixtures itself is passed as the training file; the message has to name
    // the directory as such and not call it an empty file.
    QTest::newRow("training file is a directory")
            << QStringList {QStringLiteral(TEST_DATA_DIR), worked} << QByteArray()
            << cannotOpen("training", QStringLiteral(TEST_DATA_DIR), "Is a directory") << 1;
    // A header of one field leaves nothing to test, and this is found before the second file
    // matters.
    const QString onlyClass = data(QStringLiteral("only-class.csv"));
    QTest::newRow("training file without attribute column")
            << QStringList {onlyClass, worked} << QByteArray() << noAttributeColumn(onlyClass) << 1;
    // Empty files give different messages by role: as training file it lacks an attribute column,
    // as test file (further down) it lacks examples.
    const QString empty = data(QStringLiteral("empty.csv"));
    QTest::newRow("empty training file")
            << QStringList {empty, worked} << QByteArray() << noAttributeColumn(empty) << 1;
    const QString headerOnly = data(QStringLiteral("header-only.csv"));
    QTest::newRow("training file without examples")
            << QStringList {headerOnly, worked} << QByteArray()
            << noExamples("training", headerOnly) << 1;
    const QString shortLine = data(QStringLiteral("short-line.csv"));
    QTest::newRow("short training line") << QStringList {shortLine, worked} << QByteArray()
                                         << shortTrainingLine(shortLine, 3) << 1;
    // Every line short, so all of one size: the first one is named.
    const QString allShort = data(QStringLiteral("all-lines-short.csv"));
    QTest::newRow("every training line short") << QStringList {allShort, worked} << QByteArray()
                                               << shortTrainingLine(allShort, 2) << 1;
    QTest::newRow("test file without examples") << QStringList {worked, headerOnly} << QByteArray()
                                                << noExamples("test", headerOnly) << 1;
    QTest::newRow("empty test file")
            << QStringList {worked, empty} << QByteArray() << noExamples("test", empty) << 1;
    // A regular test file is read beside the training file; the training file's problem is
    // still the one told.
    QTest::newRow("training and test file both unusable")
            << QStringList {onlyClass, headerOnly} << QByteArray() << noAttributeColumn(onlyClass)
            << 1;
    // The test file does not exist, yet the message is about the training file: its problem is
    // told first, whatever is wrong with the other.
    QTest::newRow("training file unusable, test file missing")
            << QStringList {headerOnly, missing} << QByteArray()
            << noExamples("training", headerOnly) << 1;
    // What a run tells beyond the result line.
    const QString workedTest = data(QStringLiteral("worked-test.csv"));
    const QByteArray &predictions = workedPredictions;
    // Worked from the four predictions. For yes: predicted once and rightly, precision 1/1; 1 of 3
    // actual ones found, recall 1/3; f1 = 2 x 1 x 0.3333 / 1.3333 = 0.5. For no: 1 of 2
    // predictions right, recall 1/1, f1 = 2 x 0.5 / 1.5 = 0.6667. The unclassified row lowers the
    // recall of yes, since support counts it, but touches no precision.
    const QByteArray matrix("\n"
                            "actual\\predicted  no  yes  unclassified\n"
                            "no                 1    0             0\n"
                            "yes                1    1             1\n"
                            "\n"
                            "class  precision  recall      f1  support\n"
                            "no        0.5000  1.0000  0.6667        1\n"
                            "yes       1.0000  0.3333  0.5000        3\n");
    // With "-" the predictions share standard output with the result line and have to come before
    // it.
    QTest::newRow("predictions on standard output")
            << QStringList {QStringLiteral("--predictions=-"), worked, workedTest}
            << predictions + half << workedTree << 0;
    QTest::newRow("confusion matrix")
            << QStringList {QStringLiteral("--confusion-matrix"), worked, workedTest}
            << half + matrix << workedTree << 0;
    // The order on standard output is fixed: predictions, result line, matrix. The options are
    // given the other way round, which shows that their order does not matter.
    QTest::newRow("predictions and confusion matrix")
            << QStringList {QStringLiteral("--confusion-matrix"), QStringLiteral("--predictions=-"),
                            worked, workedTest}
            << predictions + half + matrix << workedTree << 0;
    // A class only the test file has comes after the training file's, predicted by none.
    // A class only the test file has comes after the training file's; "-" for 0/0.
    QTest::newRow("a class only the test file has")
            << QStringList {QStringLiteral("--confusion-matrix"), worked,
                            data(QStringLiteral("new-class-test.csv"))}
            << half
                    + "\n"
                      "actual\\predicted  no  yes  maybe  unclassified\n"
                      "no                 0    0      0             0\n"
                      "yes                0    1      0             0\n"
                      "maybe              1    0      0             0\n"
                      "\n"
                      "class  precision  recall      f1  support\n"
                      "no        0.0000       -  0.0000        0\n"
                      "yes       1.0000  1.0000  1.0000        1\n"
                      "maybe          -  0.0000  0.0000        1\n"
            << workedTree << 0;
    // The color node's majority among its two examples is a tie: "no", seen first.
    const QByteArray majorityPredictions("row,actual,predicted,outcome\n1,yes,yes,right\n"
                                         "2,yes,no,wrong\n3,no,no,right\n4,yes,no,wrong\n");
    // Row 2 gets "no" where it had no class before. The error stays at 50.00%, because an
    // unclassified row already counted as wrong.
    QTest::newRow("unknown values get the majority")
            << QStringList {QStringLiteral("--unknown=majority"), QStringLiteral("--predictions=-"),
                            worked, workedTest}
            << majorityPredictions + half << workedTree << 0;
    // The value may be an argument of its own instead of following "=", and "none" spells out the
    // default.
    QTest::newRow("unknown mode as the next argument")
            << QStringList {QStringLiteral("--unknown"), QStringLiteral("none"),
                            QStringLiteral("--predictions=-"), worked, workedTest}
            << predictions + half << workedTree << 0;
    // The prefix "--unknown=" is 10 characters long, so mid(10) is the value as the message quotes
    // it: "most" for the first, nothing for the second.
    for (const char *mode : {"--unknown=most", "--unknown="})
        QTest::addRow("%s", mode)
                << QStringList {QLatin1String(mode), worked, workedTest} << QByteArray()
                << errorLine(QStringLiteral("option '--unknown' takes none or majority, not '%1'")
                                     .arg(QLatin1String(mode).mid(10)))
                        + usage
                << 2;
    // Growth limits: a limited tree is the full tree cut there, each cut branch its examples'
    // majority (the color node's two examples tie: "no", seen first).
    const QByteArray quarter("Classfication Error = 75.00%\n");
    // `half` picks the expected result line. In the trees marked false the leaves are all "no";
    // test row 3 alone has that class, so 3 of 4 rows are wrong, 75.00%. A depth of 4000000000 is
    // more than a signed 32-bit number holds and still has to be taken, with the effect of no
    // limit.
    const struct
    {
        const char *name;
        QStringList options;
        const char *tree;
        bool half;
    } limits[] = {
            {"depth 1",
             {QStringLiteral("--max-depth=1")},
             "(shape (circle (no)) (square (no)))",
             false},
            {"depth 2, as the next argument",
             {QStringLiteral("--max-depth"), QStringLiteral("2")},
             "(shape (circle (color (red (no)))) (square (no)))",
             false},
            {"depth beyond the tree",
             {QStringLiteral("--max-depth=4000000000")},
             testsupport::workedTreeText(),
             true},
            {"a split of at least 3",
             {QStringLiteral("--min-split=3")},
             "(shape (circle (no)) (square (no)))",
             false},
            {"a split of at least 2",
             {QStringLiteral("--min-split"), QStringLiteral("2")},
             testsupport::workedTreeText(),
             true},
            {"both",
             {QStringLiteral("--min-split=2"), QStringLiteral("--max-depth=2")},
             "(shape (circle (color (red (no)))) (square (no)))",
             false},
    };
    // The tree is wrapped in quotes and a newline here, so the table can hold the bare text, the
    // shared worked tree among it.
    for (const auto &limit : limits)
        QTest::addRow("growth limit: %s", limit.name)
                << limit.options + QStringList {worked, workedTest} << (limit.half ? half : quarter)
                << QByteArray("\"") + limit.tree + QByteArray("\"\n") << 0;
    // Ten rows, five values for two options. Zero is refused and not read as "no limit"; a
    // fraction, a sign and an empty value are refused as well, and the message quotes the value as
    // it was given.
    for (const char *value : {"0", "-1", "2.5", "", "x"})
        for (const char *option : {"--max-depth", "--min-split"})
            QTest::addRow("%s=%s", option, value)
                    << QStringList {QLatin1String(option) + QLatin1Char('=') + QLatin1String(value),
                                    worked, workedTest}
                    << QByteArray()
                    << errorLine(QStringLiteral("option '%1' needs a whole number of at least 1, "
                                                "not '%2'")
                                         .arg(QLatin1String(option), QLatin1String(value)))
                            + usage
                    << 2;
    // Nothing follows the option, so the missing number is reported as an empty one. This comes
    // before any complaint about missing files.
    QTest::newRow("a growth limit without its number")
            << QStringList {QStringLiteral("--max-depth")} << QByteArray()
            << errorLine(QStringLiteral("option '--max-depth' needs a whole number of at least 1, "
                                        "not ''"))
                    + usage
            << 2;
    // What shapes the growth does not apply to a model's tree.
    for (const auto &[given, named] :
         {std::pair {"--min-split=2", "--min-split"}, std::pair {"--prune", "--prune"},
          std::pair {"--criterion=gain-ratio", "--criterion"},
          std::pair {"--choice=branch", "--choice"}})
        QTest::addRow("%s with a model", named)
                << QStringList {QLatin1String(given),
                                QStringLiteral("--load-model=")
                                        + data(QStringLiteral("models/worked.json")),
                                workedTest}
                << QByteArray()
                << errorLine(QStringLiteral("with --load-model, the tree is not grown: %1 does "
                                            "not apply")
                                     .arg(QLatin1String(named)))
                        + usage
                << 2;
    // Pruning (prune-train.csv): the y node's 7 examples (6 yes, 1 no) branch into a: 3 yes,
    // b: 3 yes, c: 1 no, whose leaves are estimated at 1.110118 + 1.110118 + 0.750000 =
    // 2.970236 errors (ErrorEstimate at 0.25); as one leaf of yes, 1 + 1.342016 = 2.342016, at
    // most 2.970236 + 0.1: the node becomes the leaf yes. The root's leaf (15 examples, 9 no)
    // would make 6 + 1.468628 errors, more than its branches' 1.272829 + 2.342016 + 0.1: kept.
    const QString pruneTrain = data(QStringLiteral("prune-train.csv"));
    // Three rows, one for each way through the tree: value p, value q with a y that leads to c,
    // and a value r of x that has no branch.
    const QString pruneTest = data(QStringLiteral("prune-test.csv"));
    // The tree as grown. The y node has a leaf of its own for the single "no" under c.
    const QByteArray unpruned("\"(x (p (no)) (q (y (a (yes)) (b (yes)) (c (no)))))\"\n");
    // The same tree once the y node has become the leaf "yes". Several rows below, one with
    // cross-validation, expect this line.
    const QByteArray pruned("\"(x (p (no)) (q (yes)))\"\n");
    // With the pruned tree row 2 is right and row 3, value r, remains unclassified: 1 of 3.
    // Unpruned, row 2 falls into the leaf of c and is wrong too, which makes 2 of 3, or 66.67%.
    const QByteArray third("Classfication Error = 33.33%\n");
    QTest::newRow("pruning: a subtree becomes a leaf")
            << QStringList {QStringLiteral("--prune"), pruneTrain, pruneTest} << third << pruned
            << 0;
    // 0.5 is the upper end of the accepted range and is itself accepted; the tree is pruned at the
    // same place as with the default.
    QTest::newRow("pruning: at the largest confidence") << QStringList {
            QStringLiteral("--prune"), QStringLiteral("--confidence=0.5"), pruneTrain,
            pruneTest} << third << pruned << 0;
    // The same files without --prune, so that the rows above are seen to differ through pruning
    // and not through the data.
    QTest::newRow("pruning: the unpruned tree")
            << QStringList {pruneTrain, pruneTest} << QByteArray("Classfication Error = 66.67%\n")
            << unpruned << 0;
    // Shares: the leaf no of 8 examples; the pruned leaf yes of the y node's 6 yes and 1 no; the
    // root's 9 no and 6 yes for the value r, which has no branch, given the root's majority.
    QTest::newRow("probabilities: at leaves and at the node a majority comes from")
            << QStringList {QStringLiteral("--prune"),
                            QStringLiteral("--unknown=majority"),
                            QStringLiteral("--probabilities"),
                            QStringLiteral("--predictions=-"),
                            pruneTrain,
                            pruneTest}
            << QByteArray("row,actual,predicted,outcome,p:no,p:yes\n"
                          "1,no,no,right,1.000000,0.000000\n"
                          "2,yes,yes,right,0.142857,0.857143\n"
                          "3,no,no,right,0.600000,0.400000\n"
                          "Classfication Error = 0.00%\n")
            << pruned << 0;
    // Row 3 has no class and so no shares, but its two commas remain, which keeps the number of
    // cells the same in all rows. Row 2 shows shares of 1 and 0 from a leaf of a single training
    // example.
    QTest::newRow("probabilities: an unclassified row's cells are empty")
            << QStringList {QStringLiteral("--probabilities"), QStringLiteral("--predictions=-"),
                            pruneTrain, pruneTest}
            << QByteArray("row,actual,predicted,outcome,p:no,p:yes\n"
                          "1,no,no,right,1.000000,0.000000\n"
                          "2,yes,no,wrong,1.000000,0.000000\n"
                          "3,no,,unclassified,,\n"
                          "Classfication Error = 66.67%\n")
            << unpruned << 0;
    // Three folds: fold 2 holds rows 3, 6 and 15 (the no of q) and 11, 14; its tree's q leaf
    // holds 4 yes. The other folds' q node (4 yes, 1 no) is pruned to yes: 1 no in 5.
    QByteArray folded("row,actual,predicted,outcome,p:no,p:yes\n");
    // Rows 1 to 8 have the value p, whose leaf holds nothing but "no" in whichever fold's tree, so
    // the shares are 1 and 0.
    for (int row = 1; row <= 8; ++row)
        folded += QByteArray::number(row) + ",no,no,right,1.000000,0.000000\n";
    // Rows 11 and 14 leave a remainder of 2 and lie in fold 2, whose tree was grown without the
    // "no" of row 15: shares 0 and 1. The trees for rows 9, 10, 12 and 13 did see it, 1 in 5,
    // hence 0.200000 and 0.800000.
    for (int row = 9; row <= 14; ++row)
        folded += QByteArray::number(row)
                + (row % 3 == 2 ? ",yes,yes,right,0.000000,1.000000\n"
                                : ",yes,yes,right,0.200000,0.800000\n");
    // Row 15 is judged by the one tree that was grown without it and is called yes with certainty.
    // It is the single error: 1 of 15 is 6.67%.
    folded += "15,no,yes,wrong,0.000000,1.000000\nClassfication Error = 6.67%\n";
    QTest::newRow("probabilities: out of fold")
            << QStringList {QStringLiteral("--prune"), QStringLiteral("--probabilities"),
                            QStringLiteral("--predictions=-"), QStringLiteral("-x3"), pruneTrain}
            << folded << pruned << 0;
    // 0 lies just outside the range, as the lower end is excluded. "1e-1" would be a value in
    // range, but the exponent form is refused, and so is a comma as decimal sign.
    for (const char *value : {"0", "0.6", "-0.1", "", "x", "1e-1", "0,25"})
        QTest::addRow("--confidence=%s", value)
                << QStringList {QStringLiteral("--prune"),
                                QStringLiteral("--confidence=") + QLatin1String(value), pruneTrain,
                                pruneTest}
                << QByteArray()
                << errorLine(QStringLiteral("option '--confidence' needs a number above 0 and at "
                                            "most 0.5, not '%1'")
                                     .arg(QLatin1String(value)))
                        + usage
                << 2;
    // 0.1 would be a good value; the message is about the option standing alone. It is refused
    // instead of being dropped without a word.
    QTest::newRow("--confidence without --prune")
            << QStringList {QStringLiteral("--confidence=0.1"), pruneTrain, pruneTest}
            << QByteArray()
            << errorLine(QStringLiteral("option '--confidence' applies only with --prune")) + usage
            << 2;
    // Shares are extra columns of the predictions, so without that output there is no place to
    // write them, and the command line is refused.
    QTest::newRow("--probabilities without --predictions")
            << QStringList {QStringLiteral("--probabilities"), pruneTrain, pruneTest}
            << QByteArray()
            << errorLine(QStringLiteral("option '--probabilities' applies only with "
                                        "--predictions"))
                    + usage
            << 2;
    // The criterion and the choice, on a fixture of 20 rows (each its own test row): yes for
    // rows 1-9 and 11, no for the others. quarter (a to d, five rows each) has gain 0.639 and
    // split information 2 (ratio 0.320); half (L: rows 1-10, R) 0.531 and 1 (ratio 0.531); parity
    // (x, y in turn) 0.029 (ratio 0.029). All are valid tests (3 values < 0.3 x 20); the average
    // gain is 0.400. By gain the root is quarter, by ratio half. By node, half's branches test
    // quarter, chosen over all rows (parity's 0.029 is below their average). By branch, L's own
    // rows give quarter and parity the same ratio (0.108 / 1): the leftmost, quarter; below it,
    // b's five rows allow no valid test (2 values are not fewer than 1.5): their majority.
    const QString ratioFile = data(QStringLiteral("gain-ratio.csv"));
    // `options` may be two words or one, and `tree` is the bare text, completed in the loop below.
    // The four trees differ from one another, so a criterion or choice that had no effect would be
    // noticed.
    const struct
    {
        const char *name;
        QStringList options;
        const char *tree;
    } choices[] = {
            {"by gain, by node (the defaults)",
             {QStringLiteral("--criterion=gain"), QStringLiteral("--choice=node")},
             "(quarter (a (yes)) (b (half (L (parity (y (yes)) (x (yes)))))) (c (half (R (parity "
             "(x (no)) (y (no)))))) (d (no)))"},
            {"by gain ratio",
             {QStringLiteral("--criterion=gain-ratio")},
             "(half (L (quarter (a (yes)) (b (parity (y (yes)) (x (yes)))))) (R (quarter (c "
             "(parity (x (no)) (y (no)))) (d (no)))))"},
            {"by branch",
             {QStringLiteral("--choice"), QStringLiteral("branch")},
             "(quarter (a (yes)) (b (parity (y (half (L (yes)))) (x (yes)))) (c (parity (x (half "
             "(R (no)))) (y (no)))) (d (no)))"},
            {"by gain ratio, by branch",
             {QStringLiteral("--criterion=gain-ratio"), QStringLiteral("--choice=branch")},
             "(half (L (quarter (a (yes)) (b (yes)))) (R (quarter (c (no)) (d (no)))))"},
    };
    // The file is its own test file. Whatever the tree, rows 1 to 10 come out as yes and 11 to 20
    // as no, so row 10 and row 11 are wrong: 2 of 20, 10.00%. The tree line alone tells the four
    // cases apart.
    for (const auto &choice : choices)
        QTest::addRow("choice: %s", choice.name)
                << choice.options + QStringList {ratioFile, ratioFile}
                << QByteArray("Classfication Error = 10.00%\n")
                << QByteArray("\"") + choice.tree + QByteArray("\"\n") << 0;
    // On the worked example, by branch: the circle branch chooses size over its own two rows. By
    // gain ratio no test of five rows is valid: the root by gain, its mixed branch a majority.
    QTest::newRow("choice: worked example by branch")
            << QStringList {QStringLiteral("--choice=branch"), worked, workedTest}
            << QByteArray("Classfication Error = 25.00%\n")
            << QByteArray("\"(shape (circle (size (big (no)) (small (yes)))) (square (no)))\"\n")
            << 0;
    // The whole worked tree shrinks to one test. The error is 75.00% because both leaves are "no".
    QTest::newRow("choice: worked example by gain ratio")
            << QStringList {QStringLiteral("--criterion=gain-ratio"), worked, workedTest} << quarter
            << QByteArray("\"(shape (circle (no)) (square (no)))\"\n") << 0;
    // `takes` is the list of accepted words as the message gives it. "Branch" is refused although
    // "branch" is accepted: the comparison minds the case.
    for (const auto &[option, value, takes] :
         {std::tuple {"--criterion", "ratio", "gain or gain-ratio"},
          std::tuple {"--criterion", "", "gain or gain-ratio"},
          std::tuple {"--choice", "nodes", "node or branch"},
          std::tuple {"--choice", "Branch", "node or branch"}})
        QTest::addRow("%s=%s", option, value)
                << QStringList {QLatin1String(option) + QLatin1Char('=') + QLatin1String(value),
                                worked, workedTest}
                << QByteArray()
                << errorLine(QStringLiteral("option '%1' takes %2, not '%3'")
                                     .arg(QLatin1String(option), QLatin1String(takes),
                                          QLatin1String(value)))
                        + usage
                << 2;
    // Cross-validation of one file: the tree of all its rows on standard error, the pooled
    // error of the folds on standard output (its rows and rule in crossValidationPoolsFoldRuns).
    QTest::newRow("cross-validation: 5 folds")
            << QStringList {QStringLiteral("-x"), QStringLiteral("5"), worked}
            << QByteArray("Classfication Error = 40.00%\n") << workedTree << 0;
    // The short form with its number attached, the long form with "=", and the long form with a
    // separate argument have to mean the same as "-x 5". The list given to the program is joined
    // with blanks for the row's name.
    for (const QStringList &spelled :
         {QStringList {QStringLiteral("-x5")}, QStringList {QStringLiteral("--cross-validate=5")},
          QStringList {QStringLiteral("--cross-validate"), QStringLiteral("5")}})
        QTest::addRow("cross-validation: %s", qPrintable(spelled.join(QLatin1Char(' '))))
                << spelled + QStringList {worked} << QByteArray("Classfication Error = 40.00%\n")
                << workedTree << 0;
    // Too many folds for any file is no number to take for another.
    const struct
    {
        // `bound` completes the words "of at" in the message, so it begins with "least" or "most".
        // 2147483648 is one past the largest accepted number, and the twenty digits of the last
        // row do not fit 64 bits either: both must be called too large and not wrap round to a
        // small number or pass for no number.
        const char *k, *bound;
    } badFolds[] = {{"1", "least 2"},
                    {"0", "least 2"},
                    {"two", "least 2"},
                    {"", "least 2"},
                    {"2.5", "least 2"},
                    {"2147483648", "most 2147483647"},
                    {"99999999999999999999", "most 2147483647"}};
    for (const auto &bad : badFolds)
        QTest::addRow("cross-validation: -x '%s'", bad.k)
                << QStringList {QStringLiteral("-x"), QLatin1String(bad.k), worked} << QByteArray()
                << errorLine(QStringLiteral("option '-x' needs a whole number of folds of at %1, "
                                            "not '%2'")
                                     .arg(QLatin1String(bad.bound), QLatin1String(bad.k)))
                        + usage
                << 2;
    // One less than the refused 2147483648, so the option is accepted. The failure comes later,
    // from counting the file's rows, and therefore has status 1 and no usage text.
    QTest::newRow("cross-validation: the most folds")
            << QStringList {QStringLiteral("-x2147483647"), worked} << QByteArray()
            << errorLine(QStringLiteral("training file '%1' has 5 examples, fewer than 2147483647 "
                                        "folds")
                                 .arg(worked))
            << 1;
    // Cross-validation takes its test rows from the training file, so a second file would have no
    // use and is refused instead of ignored.
    QTest::newRow("cross-validation: a second file")
            << QStringList {QStringLiteral("-x"), QStringLiteral("2"), worked, workedTest}
            << QByteArray()
            << errorLine(QStringLiteral("with -x, the training file is the only file")) + usage
            << 2;
    // The option is in order but no file is named: the plain usage text, without an error line.
    QTest::newRow("cross-validation: no file")
            << QStringList {QStringLiteral("-x"), QStringLiteral("2")} << QByteArray() << usage
            << 2;
    // With six folds for five rows one fold would be empty. Five folds, one row in each, are
    // accepted in the rows above, so this is the first number past the limit.
    QTest::newRow("cross-validation: more folds than rows")
            << QStringList {QStringLiteral("-x"), QStringLiteral("6"), worked} << QByteArray()
            << errorLine(QStringLiteral("training file '%1' has 5 examples, fewer than 6 folds")
                                 .arg(worked))
            << 1;
    // Folds need trees to be grown, and a loaded model brings a finished one. The message names
    // the option as it was spelled, -x.
    QTest::newRow("cross-validation: with a model")
            << QStringList {QStringLiteral("-x"), QStringLiteral("2"),
                            QStringLiteral("--load-model=")
                                    + data(QStringLiteral("models/worked.json")),
                            workedTest}
            << QByteArray()
            << errorLine(QStringLiteral("with --load-model, the tree is not grown: -x does not "
                                        "apply"))
                    + usage
            << 2;
    // The limit and the rule for unknown values apply to the folds' trees as well. The pooled
    // error is 1 of 5, and the tree line is the limited tree of all rows.
    QTest::newRow("cross-validation: limited, unknown values by majority")
            << QStringList {QStringLiteral("--max-depth=1"), QStringLiteral("--unknown=majority"),
                            QStringLiteral("-x"), QStringLiteral("2"), worked}
            << QByteArray("Classfication Error = 20.00%\n")
            << QByteArray("\"(shape (circle (no)) (square (no)))\"\n") << 0;
    // Model files: the committed one of the worked example replays its run; each fault of a
    // model is told with where it is.
    const auto model = [](const char *name) {
        // Gives the path of a file under models/; whether the file is a usable model is up to the
        // row.
        return data(QStringLiteral("models/") + QLatin1String(name));
    };
    QTest::newRow("a saved model replays its run")
            << QStringList {QStringLiteral("--load-model=") + model("worked.json"), workedTest}
            << half << workedTree << 0;
    // Version 2 gives the probabilities (worked-counts.json: the worked tree's counts); a root
    // pruned to a leaf is the whole tree; version 1 cannot give them. counts-ties.json has what
    // the program may write though a reader might doubt it: a leaf and a majority tied with
    // another class and named after the second, a root whose counts are not its branches' sum,
    // and a leaf whose counts add up to the most 64 bits hold.
    const QByteArray tiesTree = "\"(shape (circle (color (red (size (big (no)) (small (yes)))))) "
                                "(square (yes)))\"\n";
    // The header and the first row, which two of the rows below have in common. What follows
    // differs with the way the value without a branch is treated.
    const QByteArray tiesRows = "row,actual,predicted,outcome,p:no,p:yes\n"
                                "1,yes,yes,right,0.000000,1.000000\n";
    // `rows` is everything expected on standard output, the result line included. In the pruned
    // model the root is a leaf of 0.8 no and 0.2 yes, so all four rows get the same shares and 3
    // of 4 are wrong. In the model of ties, majority turns row 2 from unclassified into a right
    // yes, and the error falls from 75.00% to 50.00%.
    const struct
    {
        const char *name, *file;
        QByteArray rows, tree;
        QStringList options;
    } counted[] = {
            {"a model of version 2 gives probabilities",
             "worked-counts.json",
             "row,actual,predicted,outcome,p:no,p:yes\n1,yes,yes,right,0.000000,1.000000\n"
             "2,yes,,unclassified,,\n3,no,no,right,1.000000,0.000000\n"
             "4,yes,no,wrong,1.000000,0.000000\n"
                     + half,
             workedTree,
             {}},
            {"a model pruned to its root",
             "pruned-root.json",
             "row,actual,predicted,outcome,p:no,p:yes\n1,yes,no,wrong,0.800000,0.200000\n"
             "2,yes,no,wrong,0.800000,0.200000\n3,no,no,right,0.800000,0.200000\n"
             "4,yes,no,wrong,0.800000,0.200000\nClassfication Error = 75.00%\n",
             "\"(no)\"\n",
             {}},
            {"a model of ties and large counts",
             "counts-ties.json",
             tiesRows
                     + "2,yes,,unclassified,,\n3,no,yes,wrong,0.500000,0.500000\n"
                       "4,yes,no,wrong,1.000000,0.000000\nClassfication Error = 75.00%\n",
             tiesTree,
             {}},
            {"a model of ties, unknown values by majority",
             "counts-ties.json",
             tiesRows
                     + "2,yes,yes,right,0.500000,0.500000\n3,no,yes,wrong,0.500000,0.500000\n"
                       "4,yes,no,wrong,1.000000,0.000000\nClassfication Error = 50.00%\n",
             tiesTree,
             {QStringLiteral("--unknown=majority")}},
    };
    // The case's own options go before the test file, since an argument after the file would not
    // be read as an option.
    for (const auto &c : counted)
        QTest::newRow(c.name) << QStringList {QStringLiteral("--load-model=") + model(c.file),
                                              QStringLiteral("--probabilities"),
                                              QStringLiteral("--predictions=-")}
                        + c.options + QStringList {workedTest}
                              << c.rows << c.tree << 0;
    // Asked for no shares, a model with counts behaves like one without them: the predictions have
    // the usual four columns.
    QTest::newRow("a model of version 2 without probabilities")
            << QStringList {QStringLiteral("--load-model=") + model("worked-counts.json"),
                            QStringLiteral("--predictions=-"), workedTest}
            << predictions + half << workedTree << 0;
    // The model is sound and usable without --probabilities; what it lacks is the counts. The run
    // ends before anything is written to standard output, and the message says how to save a model
    // that has them.
    QTest::newRow("a model of version 1 refuses probabilities")
            << QStringList {QStringLiteral("--load-model=") + model("worked.json"),
                            QStringLiteral("--probabilities"), QStringLiteral("--predictions=-"),
                            workedTest}
            << QByteArray()
            << errorLine(QStringLiteral("model file '%1' holds no class counts for "
                                        "--probabilities (it is of version 1: save it with "
                                        "--probabilities or --prune)")
                                 .arg(model("worked.json")))
            << 1;
    // Nothing may appear on standard output, and no tree line on standard error: a model is judged
    // as a whole before any of it is used. modelThroughPipe_data() goes through the same table for
    // the streamed reader.
    for (const auto &fault : modelFaults)
        QTest::addRow("model %s", fault.file)
                << QStringList {QStringLiteral("--load-model=") + model(fault.file), workedTest}
                << QByteArray()
                << errorLine(QStringLiteral("model file '%1' is not a usable model: %2")
                                     .arg(model(fault.file), QLatin1String(fault.reason)))
                << 1;
    // A CSV file has no JSON value at its start, so the fault is at byte 0.
    QTest::newRow("a training file as a model")
            << QStringList {QStringLiteral("--load-model=") + workedTest, workedTest}
            << QByteArray()
            << errorLine(QStringLiteral("model file '%1' is not a usable model: it is not JSON: "
                                        "invalid value (at byte 0)")
                                 .arg(workedTest))
            << 1;
    // The same wording as for the training and test files, with "model" in its place.
    QTest::newRow("a directory as a model")
            << QStringList {QStringLiteral("--load-model=") + data(QStringLiteral("models")),
                            workedTest}
            << QByteArray() << cannotOpen("model", data(QStringLiteral("models")), "Is a directory")
            << 1;
    // /dev/zero has no end, so a reader that tried to take in the whole file would not come back.
    // It is refused by its kind, not by its content.
    QTest::newRow("a device as a model")
            << QStringList {QStringLiteral("--load-model=/dev/zero"), workedTest} << QByteArray()
            << errorLine(QStringLiteral("model file '/dev/zero' is not a usable model: it is a "
                                        "character device; a model is read from a file or a pipe"))
            << 1;
    // Lone surrogates of a UTF-16 file, in a value and a class, come back as they went.
    QTest::newRow("a model with lone surrogates")
            << QStringList {QStringLiteral("--load-model=") + model("lone-surrogates.json"),
                            data(QStringLiteral("lone-surrogate-test.csv"))}
            << QByteArray("Classfication Error = 33.33%\n")
            << QByteArray("\"(a (x\\uD800 (y\\uDC01)) (z (n)))\"\n") << 0;
    QTest::newRow("model file missing")
            << QStringList {QStringLiteral("--load-model=") + missing, workedTest} << QByteArray()
            << errorLine(QStringLiteral("cannot open model file '%1': No such file or directory")
                                 .arg(missing))
            << 1;
    // With a model there is no training file, so the single file is the test file. The two files
    // given here would be right without --load-model.
    QTest::newRow("a second file with a model")
            << QStringList {QStringLiteral("--load-model=") + model("worked.json"), worked,
                            workedTest}
            << QByteArray()
            << errorLine(QStringLiteral("with --load-model, the test file is the only file"))
                    + usage
            << 2;
    // The target is the committed fixture itself, so the refusal has to come before the model file
    // is opened for writing.
    QTest::newRow("the model over the training file")
            << QStringList {QStringLiteral("--save-model=") + worked, worked, workedTest}
            << QByteArray()
            << errorLine(QStringLiteral("the model file '%1' is the training file: it is not "
                                        "written over")
                                 .arg(worked))
                    + usage
            << 2;
    // Both option names have 12 characters, and left(12) cuts off the "=" of the second. The
    // number 1 stands twice in the text, and one arg() call fills both places.
    for (const char *bare : {"--save-model", "--load-model="})
        QTest::addRow("%s without a file", bare)
                << QStringList {QLatin1String(bare), worked, workedTest} << QByteArray()
                << errorLine(QStringLiteral("option '%1' needs a file: %1=FILE")
                                     .arg(QLatin1String(bare).left(12)))
                        + usage
                << 2;
    // With or without the "=", a missing file name gives the same message. The training file that
    // follows "--predictions" is not taken for its value.
    for (const char *bare : {"--predictions", "--predictions="})
        QTest::addRow("%s without a file", bare)
                << QStringList {QLatin1String(bare), worked, workedTest} << QByteArray()
                << errorLine(QStringLiteral(
                           "option '--predictions' needs a file: --predictions=FILE"))
                        + usage
                << 2;
    // As with the training file and the model, an input cannot also be an output. This is a
    // refusal of the command line: status 2, nothing read or written.
    QTest::newRow("predictions over the test file")
            << QStringList {QStringLiteral("--predictions=") + workedTest, worked, workedTest}
            << QByteArray()
            << errorLine(QStringLiteral("the predictions file '%1' is the test file: it is not "
                                        "written over")
                                 .arg(workedTest))
                    + usage
            << 2;
    // Neither the folder nor the file exists. The folder is not made, and the error is told
    // without a tree line, so it is met before the learning is reported.
    const QString noFolder = data(QStringLiteral("no-such-folder/p.csv"));
    QTest::newRow("predictions into a missing folder")
            << QStringList {QStringLiteral("--predictions=") + noFolder, worked, workedTest}
            << QByteArray()
            << errorLine(QStringLiteral("cannot write predictions file '%1': No such file or "
                                        "directory")
                                 .arg(noFolder))
            << 1;
    // The path is put together from literals by the compiler. The folder exists, so the error is
    // about its kind and not about a missing file.
    QTest::newRow("predictions into a folder")
            << QStringList {QStringLiteral("--predictions=" TEST_DATA_DIR), worked, workedTest}
            << QByteArray()
            << errorLine(QStringLiteral("cannot write predictions file '%1': Is a directory")
                                 .arg(QStringLiteral(TEST_DATA_DIR)))
            << 1;
    // Options and names after the second file change nothing: the output is that of the plain run.
    // The row also guards the "--ignored" argument against being reported as an unknown option.
    QTest::newRow("arguments after the two files ignored") << QStringList {
            worked, data(QStringLiteral("worked-test.csv")), QStringLiteral("--ignored"),
            QStringLiteral("more")} << half << workedTree << 0;

    // A device that ends at once gives the same messages as an empty regular file, for either
    // role.
    QTest::newRow("/dev/null training")
            << QStringList {QStringLiteral("/dev/null"), worked} << QByteArray()
            << noAttributeColumn(QStringLiteral("/dev/null")) << 1;
    QTest::newRow("/dev/null test")
            << QStringList {worked, QStringLiteral("/dev/null")} << QByteArray()
            << noExamples("test", QStringLiteral("/dev/null")) << 1;
    // The content is one header line whose bytes are mostly not valid text. It must be read
    // through, NUL bytes included, to the finding that no example follows.
    QTest::newRow("binary training")
            << QStringList {temp(QStringLiteral("binary.csv")), worked} << QByteArray()
            << noExamples("training", temp(QStringLiteral("binary.csv"))) << 1;
    QTest::newRow("binary test") << QStringList {worked, temp(QStringLiteral("binary.csv"))}
                                 << QByteArray()
                                 << noExamples("test", temp(QStringLiteral("binary.csv"))) << 1;
    const QString invalid = data(QStringLiteral("invalid-utf8.csv"));
    // A byte that is not valid UTF-8 becomes U+FFFD, ef bf bd in the output, and two such bytes
    // become two of them. The literal is split before "c (yes)" because the compiler would
    // otherwise read the c as a further digit of \xbd.
    QTest::newRow("invalid utf-8 decoded as replacement characters")
            << QStringList {invalid, invalid} << QByteArray("Classfication Error = 0.00%\n")
            << QByteArray("\"(a (ab\xef\xbf\xbd"
                          "c (yes)) (d (no)) (\xef\xbf\xbd\xef\xbf\xbd (no)))\"\n")
            << 0;
    // The same examples in other encodings give the tree and the error of the UTF-8 files, and the
    // output stays UTF-8.
    for (const char *encoding : {"utf16le", "utf16be", "utf32le"}) {
        QTest::addRow("%s with byte-order mark", encoding)
                << QStringList {data(QStringLiteral("worked-train-%1.csv")
                                             .arg(QLatin1String(encoding))),
                                data(QStringLiteral("worked-test-%1.csv")
                                             .arg(QLatin1String(encoding)))}
                << half << workedTree << 0;
    }
    // A lone carriage return does not end a line, so the whole file is its header and there are no
    // examples.
    const QString mac = data(QStringLiteral("mac-endings.csv"));
    QTest::newRow("classic mac line endings: one line")
            << QStringList {mac, worked} << QByteArray() << noExamples("training", mac) << 1;
    // The header line is there but empty, and splitting an empty line gives one empty field, too
    // few for an attribute column.
    const QString newline = data(QStringLiteral("only-newline.csv"));
    QTest::newRow("only a newline")
            << QStringList {newline, worked} << QByteArray() << noAttributeColumn(newline) << 1;
    QTest::newRow("only a newline as test")
            << QStringList {worked, newline} << QByteArray() << noExamples("test", newline) << 1;
    // The 500,000 fields are all header. The row shows that a line of this length is read to its
    // end and then reported like any other file without examples.
    QTest::newRow("50 MB line") << QStringList {temp(QStringLiteral("long-line.csv")), worked}
                                << QByteArray()
                                << noExamples("training", temp(QStringLiteral("long-line.csv")))
                                << 1;
    // Three rows under 100,001 columns. The columns tie in gain, and the first one wins.
    QTest::newRow("100,000 columns")
            << QStringList {temp(QStringLiteral("wide.csv")), temp(QStringLiteral("wide.csv"))}
            << QByteArray("Classfication Error = 0.00%\n")
            << QByteArray("\"(a0 (x (yes)) (y (no)))\"\n") << 0;
    // The rows that share their attribute values disagree on the class, so the tree runs out of
    // attributes and ends in a majority. That leaf is right for half of the rows.
    const QString contradictory = data(QStringLiteral("contradictory.csv"));
    QTest::newRow("every row contradicted") << QStringList {contradictory, contradictory} << half
                                            << QByteArray("\"(a (x (b (p (yes)))))\"\n") << 0;
    // Fields past the header's are not an error in a test file, while a training line with too few
    // fields is one.
    QTest::newRow("test rows longer than the header")
            << QStringList {worked, data(QStringLiteral("more-fields-test.csv"))}
            << QByteArray("Classfication Error = 0.00%\n") << workedTree << 0;
    QTest::newRow("names with blanks and non-ascii letters")
            << QStringList {temp(QStringLiteral(u"tr\u00e4ning mit Leerzeichen.csv")),
                            temp(QStringLiteral(u"pr\u00fcfung \u0161.csv"))}
            << half << workedTree << 0;
    // One path for both roles is accepted, as both are read and neither is written.
    QTest::newRow("both files the same")
            << QStringList {worked, worked} << QByteArray("Classfication Error = 0.00%\n")
            << workedTree << 0;
    // The line is built level by level: "(a1 (v0 (a2 (v0 " and so on. Each level leaves two
    // parentheses open, so after the leaf "(c0)" come 2 x 5,000 = 10,000 closing ones.
    QByteArray chainTree("\"");
    for (int a = 1; a <= 5000; ++a)
        chainTree += "(a" + QByteArray::number(a) + " (v0 ";
    chainTree += "(c0)" + QByteArray(2 * 5000, ')') + "\"\n";
    // The depth is the point of this row: growing, printing, walking and freeing the tree must all
    // cope with 5,000 levels.
    QTest::newRow("chain of 5,000 levels")
            << QStringList {temp(QStringLiteral("chain.csv")), temp(QStringLiteral("chain.csv"))}
            << QByteArray("Classfication Error = 75.00%\n") << chainTree << 0;
}

// The first comparison leaves the number of threads to the program and the hash key to chance. The
// two that follow fix both, with the smallest and the largest seed that is accepted, so a result
// that depends on either differs from the row's text.
void TestCli::endToEnd()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    QFETCH(int, status);
    compare(args, out, err, status);
    // Neither threads nor hash keys change anything a run prints, errors included.
    compare(QStringList {QStringLiteral("--threads=1")} + args, out, err, status, "0");
    // --threads goes in front because options after the files are not read. For error rows this
    // also shows that a valid option before the faulty one does not change the message.
    compare(QStringList {QStringLiteral("--threads=3")} + args, out, err, status,
            "18446744073709551615");
}

void TestCli::binaryIsDeterministic()
{
    // Random bytes, line ends included: whatever comes out, it comes out the same every time,
    // either as a result or as one error line.
    QRandomGenerator rng(11);
    // Even rounds draw from all 256 byte values. Odd ones draw from the eight characters from the
    // comma to the digit 3, which gives many short fields and no line end.
    for (int k = 0; k < 4; ++k) {
        QByteArray bytes(3000 + k * 1000, '\0');
        for (char &c : bytes)
            c = char(rng.bounded(k % 2 ? 8 : 256) + (k % 2 ? ',' : 0));
        const QString name = QStringLiteral("random%1.csv").arg(k);
        make(name, bytes);
        // Two runs of the same command. Unless the environment fixes the seed, each has a hash key
        // of its own, so an order taken from a hash table would show as a difference.
        const Run first = run({temp(name), temp(name)});
        const Run second = run({temp(name), temp(name)});
        QCOMPARE(second.out, first.out);
        QCOMPARE(second.err, first.err);
        QCOMPARE(second.status, first.status);
        // Whatever the bytes are, the program has to end by itself; -1, a crash or a timeout, is
        // not accepted.
        QVERIFY(first.status == 0 || first.status == 1);
        // One line in either case: the tree or the error. A line end within a value or name must
        // not reach the stream as it is.
        QCOMPARE(first.err.count('\n'), 1);
        if (first.status == 1) {
            QVERIFY(first.out.isEmpty());
            QVERIFY(first.err.startsWith("decisiontree: "));
        } else {
            QVERIFY(first.out.startsWith("Classfication Error = "));
        }
    }
}

// The test file may be a pipe, which has no size and cannot be read twice. The test process plays
// the writer, so the program is started here and not through run(), which would wait for its end
// before anything was written.
void TestCli::fifoTestFile()
{
    const QString fifo = temp(QStringLiteral("test.fifo"));
    // encodeName() gives the name in the bytes the file system uses, as the C function needs them.
    QCOMPARE(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QProcess p;
    p.start(QStringLiteral(DECISIONTREE_BIN), {data(QStringLiteral("worked-train.csv")), fifo});
    QVERIFY(p.waitForStarted());
    {
        // Blocks until the program opens its end.
        QFile writer(fifo);
        QVERIFY(writer.open(QIODevice::WriteOnly));
        QFile source(data(QStringLiteral("worked-test.csv")));
        QVERIFY(source.open(QIODevice::ReadOnly));
        writer.write(source.readAll());
    }
    // The block above has ended, and with it `writer`, which closed the pipe. That close is the
    // end of file the program waits for; with the writer still open this wait would run into its
    // limit.
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.readAllStandardOutput(), QByteArray("Classfication Error = 50.00%\n"));
    QCOMPARE(p.readAllStandardError(), workedTree);
    QCOMPARE(p.exitCode(), 0);
}

// Permissions do not keep root from reading, so the test has no meaning there and is skipped.
void TestCli::unreadableFile()
{
    if (geteuid() == 0)
        QSKIP("running as root, which reads any file");
    const QString locked = temp(QStringLiteral("locked.csv"));
    make(QStringLiteral("locked.csv"), "a,label\nx,yes\n");
    // Mode 0 takes the right to read from the owner too, and the owner is who runs the program
    // here. The folder is still writable, so the file can be removed at the end.
    QCOMPARE(chmod(QFile::encodeName(locked).constData(), 0), 0);
    compare({locked, data(QStringLiteral("worked-test.csv"))}, QByteArray(),
            cannotOpen("training", locked, "Permission denied"), 1);
}

// Three kinds of content, plain ASCII, valid UTF-8 and invalid UTF-8, are combined with four
// settings of the locale.
void TestCli::locale_data()
{
    QTest::addColumn<QString>("train");
    QTest::addColumn<QString>("test");
    QTest::addColumn<QString>("locale");
    const QString utf8 = data(QStringLiteral("invalid-utf8.csv"));
    // Written in place and not kept as a fixture: German words and a euro sign in names and
    // values. The literal is broken after \x9f because the letter e that follows is a hexadecimal
    // digit.
    QFile f(temp(QStringLiteral("utf8.csv")));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("farbe,gr\xc3\xb6\xc3\x9f"
            "e,klasse\ngr\xc3\xbcn,\xe2\x82\xac,ja\nrot,\xc3\x9f,nein\n");
    f.close();
    // The empty QString stands for no locale variable at all and is shown as "unset" in the row's
    // name.
    const QStringList locales {QStringLiteral("C"), QStringLiteral("C.UTF-8"),
                               QStringLiteral("POSIX"), QString()};
    for (const QString &l : locales) {
        const QByteArray name = l.isEmpty() ? QByteArray("unset") : l.toLatin1();
        QTest::addRow("ascii, %s", name.constData())
                << data(QStringLiteral("worked-train.csv"))
                << data(QStringLiteral("worked-test.csv")) << l;
        QTest::addRow("utf-8, %s", name.constData())
                << temp(QStringLiteral("utf8.csv")) << temp(QStringLiteral("utf8.csv")) << l;
        QTest::addRow("invalid utf-8, %s", name.constData()) << utf8 << utf8 << l;
    }
}

// The decoding of files and the bytes printed may not depend on the locale. The reference is a run
// with no locale variable set, and the run with one has to match it byte for byte.
void TestCli::locale()
{
    QFETCH(QString, train);
    QFETCH(QString, test);
    QFETCH(QString, locale);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // keys() returns a list of its own, so removing entries while going through it is allowed.
    // Variables left from the tester's session would otherwise make both runs alike for the wrong
    // reason.
    for (const QString &key : env.keys())
        if (key == QLatin1String("LANG") || key == QLatin1String("LANGUAGE")
            || key.startsWith(QLatin1String("LC_")))
            env.remove(key);
    const Run unset = run({train, test}, env);
    QCOMPARE(unset.status, 0);
    // LC_ALL takes precedence over LANG and the other LC_ variables, so this one entry settles the
    // locale.
    if (!locale.isEmpty())
        env.insert(QStringLiteral("LC_ALL"), locale);
    const Run r = run({train, test}, env);
    QCOMPARE(r.out, unset.out);
    QCOMPARE(r.err, unset.err);
    QCOMPARE(r.status, 0);
}

void TestCli::shell_data()
{
    // `out` ending in "..." is matched as a prefix.
    QTest::addColumn<QByteArray>("script");
    // Standard output of the whole script, so what cat, ls and echo print after the program
    // belongs to it.
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");
    // The script's status. Where a script goes on after the program it is that of the last
    // command, mostly 0, and the program's own appears as "rc=" in `out`.
    QTest::addColumn<int>("status");

    const QByteArray half("Classfication Error = 50.00%\n");
    // Begins with a blank so that it can follow the program's name or an option directly. The
    // quotes are for the shell, as the paths may contain blanks.
    const QByteArray files(" \"$DATA/worked-train.csv\" \"$DATA/worked-test.csv\"");
    const QByteArray missing = ": No such file or directory\n";
    // Like errorLine(), but for text that is written out in full in the row.
    const auto error = [&](const char *line) {
        return QByteArray("decisiontree: ") + line + '\n';
    };

    // The command line's grammar.
    QTest::newRow("--help") << QByteArray("\"$DT\" --help") << usage + "Learns..." << QByteArray()
                            << 0;
    QTest::newRow("-h before files")
            << "\"$DT\" -h" + files << usage + "Learns..." << QByteArray() << 0;
    // --help is honoured although an unknown option stands before it. The options are therefore
    // looked through for it before the others are judged.
    QTest::newRow("--help wins over an unknown option")
            << QByteArray("\"$DT\" --frobnicate --help x") << usage + "Learns..." << QByteArray()
            << 0;
    // The text after "Qt " depends on the library in use and is left to the prefix match.
    QTest::newRow("--version") << QByteArray("\"$DT\" --version")
                               << QByteArray("decisiontree " DECISIONTREE_VERSION "\nQt ...")
                               << QByteArray() << 0;
    QTest::newRow("unknown short option")
            << "\"$DT\" -q" + files << QByteArray() << error("unknown option '-q'") + usage << 2;
    QTest::newRow("unknown long option") << "\"$DT\" --frobnicate" + files << QByteArray()
                                         << error("unknown option '--frobnicate'") + usage << 2;
    // A list of training files, and comparing hosts' copies, are for MPI ranks only: one process
    // reads one training file.
    QTest::newRow("--shards off ranks") << "\"$DT\" --shards=list" + files << QByteArray()
                                        << error("unknown option '--shards=list'") + usage << 2;
    QTest::newRow("--no-copy-check off ranks")
            << "\"$DT\" --no-copy-check" + files << QByteArray()
            << error("unknown option '--no-copy-check'") + usage << 2;
    // After "--" a name that begins with a dash is a file. The script changes into $TMP so that
    // the bare name, without a folder before it, is what the program gets.
    QTest::newRow("-- ends the options")
            << QByteArray("cp \"$DATA/worked-train.csv\" \"$TMP/-name.csv\" && cd \"$TMP\" && "
                          "\"$DT\" -- -name.csv \"$DATA/worked-test.csv\"")
            << half << workedTree << 0;
    QTest::newRow("./-name") << QByteArray("cp \"$DATA/worked-train.csv\" \"$TMP/-name.csv\" && "
                                           "cd \"$TMP\" && \"$DT\" ./-name.csv "
                                           "\"$DATA/worked-test.csv\"")
                             << half << workedTree << 0;
    // --help stands after both files here and is ignored like any other argument there, in
    // contrast to the rows above.
    QTest::newRow("options come before the files")
            << "\"$DT\"" + files + " --help" << half << workedTree << 0;
    // Whatever follows the two files is not read: no file is written, no folds are made (the
    // plain run's 50%, not cross-validation's 40%), and the help says so.
    QTest::newRow("--predictions after the files is ignored")
            << "cd \"$TMP\" && \"$DT\"" + files + " --predictions=after.csv && ! test -e after.csv"
            << half << workedTree << 0;
    // The plain run's 50%, so the folds were not made.
    QTest::newRow("-x after the files is ignored")
            << "\"$DT\"" + files + " -x 5" << half << workedTree << 0;
    // grep -x asks for the whole line and -A1 adds the one after it, so a new wording or line
    // break in this part of the help has to be repeated here.
    QTest::newRow("the help says where options go")
            << QByteArray("\"$DT\" --help | grep -A1 -x 'Options come before the files. After "
                          "TRAINING_FILE TEST_FILE anything more is'")
            << QByteArray("Options come before the files. After TRAINING_FILE TEST_FILE anything "
                          "more is\nignored, an option too; the forms of one file refuse a second "
                          "argument. Every\n")
            << QByteArray() << 0;
    QTest::newRow("training file from standard input")
            << QByteArray("\"$DT\" - \"$DATA/worked-test.csv\" < \"$DATA/worked-train.csv\"")
            << half << workedTree << 0;
    QTest::newRow("test file from standard input")
            << QByteArray("\"$DT\" \"$DATA/worked-train.csv\" - < \"$DATA/worked-test.csv\"")
            << half << workedTree << 0;
    // head takes the first four bytes, "shap", so the header the program sees starts with "e", and
    // that is the root's name in the tree. The program has to read on from where the descriptor
    // stands; reopening the file or reading from its start would give "shape".
    QTest::newRow("standard input partly read already")
            << QByteArray("{ head -c 4 >/dev/null; \"$DT\" - \"$DATA/worked-test.csv\"; } "
                          "< \"$DATA/worked-train.csv\"")
            << half
            << QByteArray("\"(e (circle (color (red (size (big (no)) (small (yes)))))) "
                          "(square (no)))\"\n")
            << 0;
    // The first "-" would use up the stream and leave nothing for the second, so this is refused
    // on the command line, before any reading.
    QTest::newRow("standard input twice")
            << QByteArray("\"$DT\" - - < /dev/null") << QByteArray()
            << error("standard input ('-') can be only one of the two files") + usage << 2;
    // 0 and 100000 are accepted as numbers of threads, and the option may be repeated. The output
    // is the same each time, as the number of threads has no influence on it.
    for (const char *threads :
         {"-j 2", "-j2", "--threads=3", "--threads 1", "--threads=0", "-j 100000", "-j 1 -j 4"})
        QTest::addRow("threads: %s", threads)
                << "\"$DT\" " + QByteArray(threads) + files << half << workedTree << 0;
    QTest::newRow("threads: not a number")
            << "\"$DT\" --threads=abc" + files << QByteArray()
            << error("option '--threads' needs a whole number of threads, not 'abc'") + usage << 2;
    // The argument after -j is taken as its value even though it starts with a dash, so the
    // message is about the number and not about an unknown option "-1".
    QTest::newRow("threads: negative")
            << "\"$DT\" -j -1" + files << QByteArray()
            << error("option '-j' needs a whole number of threads, not '-1'") + usage << 2;
    QTest::newRow("threads: no value")
            << QByteArray("\"$DT\" -j") << QByteArray()
            << error("option '-j' needs a whole number of threads, not ''") + usage << 2;

    // Paths are opened by their bytes and quoted in messages as a shell would take them back.
    QTest::newRow("path not valid UTF-8")
            << QByteArray("p=$(printf \"$TMP/t\\377.csv\") && cp \"$DATA/worked-train.csv\" \"$p\" "
                          "&& \"$DT\" \"$p\" \"$DATA/worked-test.csv\"")
            << half << workedTree << 0;
    // Bytes that are not valid text are shown as octal escapes in the shell's $'...' form, so the
    // quoted name can be pasted back into a shell. The second file, x, does not exist, but the
    // training file is told first.
    QTest::newRow("missing path not valid UTF-8")
            << QByteArray("\"$DT\" \"$(printf 'no\\377.csv')\" x") << QByteArray()
            << "decisiontree: cannot open training file 'no'$'\\377''.csv'" + missing << 1;
    // The path would colour the terminal if it were printed raw. The escape byte appears as \033
    // between quoted pieces; the name starts with one, so the quoting begins with an empty pair.
    QTest::newRow("escape sequences in a path")
            << QByteArray("\"$DT\" \"$(printf '\\033[31mRED\\033[0m')\" x") << QByteArray()
            << "decisiontree: cannot open training file ''$'\\033''[31mRED'$'\\033''[0m'" + missing
            << 1;
    QTest::newRow("newline in a path")
            << QByteArray("\"$DT\" \"$(printf 'a\\nb.csv')\" x") << QByteArray()
            << "decisiontree: cannot open training file 'a'$'\\n''b.csv'" + missing << 1;
    // A single quote cannot stand within single quotes, so the quoted text is closed, an escaped
    // quote added, and a new quoted part opened.
    QTest::newRow("quote in a path")
            << QByteArray("\"$DT\" \"it's.csv\" x") << QByteArray()
            << "decisiontree: cannot open training file 'it'\\''s.csv'" + missing << 1;
    // An empty path is shown as two quotes and not as nothing, so that the message can still be
    // understood.
    QTest::newRow("empty path") << QByteArray("\"$DT\" '' x") << QByteArray()
                                << "decisiontree: cannot open training file ''" + missing << 1;
    // Qt takes a file name that begins with a colon for one of the resources built into a program.
    // A user's file of that name must be opened from the disk all the same.
    QTest::newRow("path starting with a colon")
            << QByteArray("cp \"$DATA/worked-train.csv\" \"$TMP/:train.csv\" && cd \"$TMP\" && "
                          "\"$DT\" :train.csv \"$DATA/worked-test.csv\"")
            << half << workedTree << 0;
    // /dev/zero has no end. If the test file were read before the training file had been checked,
    // this run would not get to its message.
    QTest::newRow("training file checked before the test file is read")
            << QByteArray("\"$DT\" \"$DATA/only-class.csv\" /dev/zero") << QByteArray()
            << error("training file '" TEST_DATA_DIR "/only-class.csv' has no attribute column: "
                     "its header has fewer than two fields")
            << 1;

    // The tree is one of the two outputs: losing it is a failure.
    QTest::newRow("standard error closed")
            << "\"$DT\"" + files + " 2>&-" << half << QByteArray() << 1;
    // /dev/full accepts being opened and fails each write for lack of space. The result line still
    // appears, but the status is 1 since the tree was lost.
    QTest::newRow("standard error full")
            << "\"$DT\"" + files + " 2>/dev/full" << half << QByteArray() << 1;
    // A long tree line is written beside the walk where there are threads. It still comes
    // before the result line, even to a reader that takes its time (the line is longer than
    // the pipe holds), and its failure still counts.
    const QByteArray ids = "awk 'BEGIN { print \"id,class\"; for (i = 0; i < 200000; i++) "
                           "print \"id\" i \",c\" i % 3 }' >\"$TMP/ids.csv\" && "
                           "\"$DT\" -j3 \"$TMP/ids.csv\" \"$TMP/ids.csv\"";
    // The status is that of tail, the last command of the pipe. The half second lets the pipe fill
    // up while nobody reads, and tail keeps the last line, which must be the result and not a part
    // of the tree.
    QTest::newRow("a long tree on threads, to a slow reader")
            << ids + " 2>&1 | (sleep 0.5; tail -n 1)" << QByteArray("Classfication Error = 0.00%\n")
            << QByteArray() << 0;
    // The write may fail on a thread other than the one that prints the result, and the failure
    // still has to reach the exit status.
    QTest::newRow("standard error full, a long tree on threads")
            << ids + " 2>/dev/full" << QByteArray("Classfication Error = 0.00%\n") << QByteArray()
            << 1;
    // Here the user has asked for no tree, so its absence is no loss and the status is 0, unlike
    // the closed and full streams above.
    QTest::newRow("logging rules switch the tree off")
            << "QT_LOGGING_RULES='*.debug=false' \"$DT\"" + files << half << QByteArray() << 0;
    // The variable is set inside the script, after shellRun() has removed any inherited one.
    QTest::newRow("message pattern") << "QT_MESSAGE_PATTERN='[%{type}] %{message}' \"$DT\"" + files
                                     << half << "[debug] " + workedTree << 0;

#ifndef DECISIONTREE_SANITIZED
    // Allocations that fail (a sanitizer's own reservations need more than this limit).
    QTest::newRow("out of memory reading the training file")
            << QByteArray("ulimit -v 400000 && \"$DT\" /dev/zero \"$DATA/worked-test.csv\"")
            << QByteArray() << error("out of memory while reading the training file '/dev/zero'")
            << 1;
    // ulimit -v counts in units of 1024 bytes, so the limit is about 400 MB. The device is
    // endless, so memory has to run out, and the message names the step and the file.
    QTest::newRow("out of memory reading the test file")
            << QByteArray("ulimit -v 400000 && \"$DT\" \"$DATA/worked-train.csv\" /dev/zero")
            << QByteArray() << error("out of memory while reading the test file '/dev/zero'") << 1;
    // Regular files, read side by side: each file's failure is told in its turn.
    QTest::newRow("out of memory reading a regular test file")
            << QByteArray("cd \"$TMP\" && truncate -s 600M zeros.csv && ulimit -v 400000 && "
                          "\"$DT\" \"$DATA/worked-train.csv\" zeros.csv")
            << QByteArray() << error("out of memory while reading the test file 'zeros.csv'") << 1;
    // Both files fail on their own, perhaps at the same time, and the training file's message is
    // the one printed, whichever failed first.
    QTest::newRow("out of memory reading both regular files")
            << QByteArray("cd \"$TMP\" && truncate -s 600M zeros.csv && cp zeros.csv more.csv && "
                          "ulimit -v 400000 && \"$DT\" zeros.csv more.csv")
            << QByteArray() << error("out of memory while reading the training file 'zeros.csv'")
            << 1;
#endif

    // What a run leaves of the files it names, seen once it ends.
    const QByteArray &rows = workedPredictions;
    // A symlink stays; what it leads to is written, a descriptor through the descriptor.
    QTest::newRow("symlink to a regular file")
            << "echo old >real.csv && ln -s real.csv link.csv && \"$DT\" --predictions=link.csv"
                    + files + " && test -L link.csv && cat real.csv && ls -A"
            << half + rows + "link.csv\nreal.csv\n"
            << workedTree << 0;
    // The link points to a file that does not exist yet. The file is made where the link leads, in
    // sub, and the link itself is not replaced by it.
    QTest::newRow("symlink to a file yet to be made")
            << "mkdir sub && ln -s sub/new.csv link.csv && \"$DT\" --predictions=link.csv" + files
                    + " && test -L link.csv && cat sub/new.csv"
            << half + rows << workedTree << 0;
    // The link leads to the process's own standard output. The rows must go through that
    // descriptor and stay in order with the result line; a new file renamed into place would
    // separate the two.
    QTest::newRow("symlink to standard output on a regular file")
            << "ln -s /proc/self/fd/1 out && \"$DT\" --predictions=out" + files
                    + " >o.txt && test -L out && cat o.txt"
            << rows + half << workedTree << 0;
    // The first run writes the model to descriptor 3, which the shell has opened on m.json. The
    // second run loads it, which proves the file whole, and so the tree and the result line appear
    // twice.
    QTest::newRow("symlink to another descriptor")
            << "ln -s /dev/fd/3 out && \"$DT\" --save-model=out" + files
                    + " 3>m.json && test -L out && \"$DT\" --load-model=m.json "
                      "\"$DATA/worked-test.csv\""
            << half + half << workedTree + workedTree << 0;
    QTest::newRow("predictions to standard output on a regular file")
            << "\"$DT\" --predictions=-" + files + " >o.txt && cat o.txt" << rows + half
            << workedTree << 0;
    // Both streams share one file and one position in it. The tree, the rows and the result line
    // have to appear in that order, none written over another.
    QTest::newRow("predictions to standard output, with standard error, on a regular file")
            << "\"$DT\" --predictions=-" + files + " >o.txt 2>&1 && cat o.txt"
            << workedTree + rows + half << QByteArray() << 0;

    // A run that fails leaves every file as it was, whatever failed.
    QTest::newRow("standard output full")
            << "echo old >P.csv && echo old >M.json && \"$DT\" --predictions=P.csv "
               "--save-model=M.json"
                    + files + " >/dev/full; echo \"rc=$?\"; cat P.csv M.json; ls -A"
            << QByteArray("rc=1\nold\nold\nM.json\nP.csv\n")
            << workedTree + error("cannot write the result to standard output") << 0;
    // ls -A lists hidden names too and prints nothing here: the model was not put in place, and no
    // temporary file remained.
    QTest::newRow("standard output closed")
            << "\"$DT\" --save-model=M.json" + files + " >&-; echo \"rc=$?\"; ls -A"
            << QByteArray("rc=1\n")
            << workedTree + error("cannot write the result to standard output") << 0;
    // The device is written directly and fails. The model, which could have been written, keeps
    // its old content, since the run as a whole has failed.
    QTest::newRow("predictions to a full device")
            << "echo old >M.json && \"$DT\" --predictions=/dev/full --save-model=M.json" + files
                    + "; echo \"rc=$?\"; cat M.json; ls -A"
            << QByteArray("rc=1\nold\nM.json\n")
            << workedTree
                    + error("cannot write predictions file '/dev/full': No space left on device")
            << 0;
    // Losing the tree fails the run after the result line is out. The old predictions stay, and
    // the new model does not appear in the listing.
    QTest::newRow("standard error full, with files")
            << "echo old >P.csv && \"$DT\" --predictions=P.csv --save-model=M.json" + files
                    + " 2>/dev/full; echo \"rc=$?\"; cat P.csv; ls -A"
            << half + "rc=1\nold\nP.csv\n"
            << QByteArray() << 0;
    // The same rule for each output alone, with no earlier file of that name: after the failure
    // the folder is empty.
    for (const char *option : {"--predictions=P.csv", "--save-model=M.json"})
        QTest::addRow("standard error closed, %s", option)
                << "\"$DT\" " + QByteArray(option) + files + " 2>&-; echo \"rc=$?\"; ls -A"
                << half + "rc=1\n"
                << QByteArray() << 0;
    // "<&-" closes descriptor 0 before the program starts, so "-" has nothing to read from. The
    // error is the system's for a closed descriptor, and not an empty file's.
    QTest::newRow("standard input closed")
            << QByteArray("\"$DT\" - \"$DATA/worked-test.csv\" <&-") << QByteArray()
            << error("cannot open training file '-': Bad file descriptor") << 1;
    // Standard input's file is an input like one named by its path.
    QTest::newRow("standard input's file as an output")
            << QByteArray("cp \"$DATA/worked-train.csv\" R.csv && \"$DT\" --predictions=R.csv - "
                          "\"$DATA/worked-test.csv\" <R.csv; echo \"rc=$?\"; "
                          "cmp R.csv \"$DATA/worked-train.csv\" && echo same")
            << QByteArray("rc=2\nsame\n")
            << error("the predictions file 'R.csv' is the training file: it is not written over")
                    + usage
            << 0;

    // One file for two outputs is refused however it is spelled; a device takes both.
    const QByteArray oneFile = error("the predictions and the model cannot go to one file") + usage;
    // The file does not exist yet, so it cannot be recognised by looking at it; the spellings are
    // a dot, a detour through x, an absolute path and a link to the same folder. The listing shows
    // that the refusal came before any file was made.
    for (const char *spelling : {"./new", "x/../new", "\"$TMP/new\"", "here/new"})
        QTest::addRow("one file yet to be made: new and %s", spelling)
                << "mkdir x && ln -s . here && \"$DT\" --predictions=new --save-model="
                        + QByteArray(spelling) + files + "; echo \"rc=$?\"; ls -A"
                << QByteArray("rc=2\nhere\nx\n") << oneFile << 0;
    // "-" and a link to descriptor 1 are the same place. Two outputs mixed in one stream could not
    // be told apart again.
    QTest::newRow("standard output twice")
            << "ln -s /dev/fd/1 out && \"$DT\" --predictions=- --save-model=out" + files
            << QByteArray() << oneFile << 2;
    // What goes to /dev/null is lost in any case, so using it for both outputs does no harm and is
    // allowed.
    QTest::newRow("/dev/null for both")
            << "\"$DT\" --predictions=/dev/null --save-model=/dev/null" + files << half
            << workedTree << 0;
    // The shell makes M.json for the redirection before the program starts. Renaming a model over
    // it would take the result line with the old file, hence the refusal; the file is left empty.
    QTest::newRow("the model in standard output's file")
            << "\"$DT\" --save-model=M.json" + files + " >M.json; echo \"rc=$?\"; cat M.json"
            << QByteArray("rc=2\n")
            << error("the model and standard output cannot go to one file") + usage << 0;
    // The error line itself goes into P.csv, because that is where standard error leads. The
    // script then prints the file, which puts the message on standard output, after the status.
    QTest::newRow("the predictions in standard error's file")
            << "\"$DT\" --predictions=P.csv" + files + " 2>P.csv; echo \"rc=$?\"; cat P.csv"
            << "rc=2\n" + error("the predictions and standard error cannot go to one file") + usage
            << QByteArray() << 0;
}

// The program's hash seed is not fixed here, so the scripts run with whatever the environment
// gives.
void TestCli::shell()
{
    QFETCH(QByteArray, script);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    QFETCH(int, status);
    // Each script runs in a folder of its own, $TMP.
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // The script follows "cd && ", so plain names in it, and its ls -A, refer to a folder that was
    // empty when the script began.
    const Run r = shellRun("cd \"$TMP\" && " + script, folder.path());
    QCOMPARE(r.err, err);
    // The three dots are taken off, and the rest has to be the beginning of the output. On a
    // failure the whole output is shown, since QVERIFY2 would otherwise say only that a condition
    // was false.
    if (out.endsWith("..."))
        QVERIFY2(r.out.startsWith(out.chopped(3)), r.out.constData());
    else
        QCOMPARE(r.out, out);
    QCOMPARE(r.status, status);
}

// What rename() permits depends on the folder, not on the file it replaces. These rows hold the
// program to the rights over the file itself, and they need a second user, here 65534, to show it.
void TestCli::replacedOnlyAsAWriterMay_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");
    // The inputs are read from $TMP and not from $DATA, because the other user may have no access
    // to the source tree.
    const QByteArray files(" \"$TMP/worked-train.csv\" \"$TMP/worked-test.csv\"");
    // Runs the program with another user and group and without supplementary groups; what the
    // script does before it, such as chown, is still done by root.
    const QByteArray nobody("setpriv --reuid=65534 --regid=65534 --clear-groups \"$DT\"");
    // A file its user may not write is not replaced, though the folder would let a rename do it.
    QTest::newRow("a file the user may not write")
            << "echo old >ro.csv && chown 65534 ro.csv && chmod 444 ro.csv && " + nobody
                    + " --predictions=ro.csv" + files + "; echo \"rc=$?\"; cat ro.csv"
            << QByteArray("rc=1\nold\n")
            << QByteArray("decisiontree: cannot write predictions file 'ro.csv': Permission "
                          "denied\n");
    // In a sticky folder only the owners may rename over another's file: told before the run,
    // not after the model is in place.
    QTest::newRow("another's file in a sticky folder")
            << "mkdir -m 1777 st && echo old >st/f.csv && chmod 666 st/f.csv && echo oldm >m.json"
               " && chmod 666 m.json && "
                    + nobody + " --predictions=st/f.csv --save-model=m.json" + files
                    + "; echo \"rc=$?\"; cat st/f.csv m.json"
            << QByteArray("rc=1\nold\noldm\n")
            << QByteArray("decisiontree: cannot write predictions file 'st/f.csv': Operation not "
                          "permitted\n");
    // Root replaces a file that belongs to someone else. The new file has to keep the user, the
    // group and the mode 640 of the old one; a freshly made file would belong to root.
    QTest::newRow("the owner kept")
            << "echo old >p.csv && chown 65534:65534 p.csv && chmod 640 p.csv && \"$DT\" "
               "--predictions=p.csv"
                    + files + " >/dev/null 2>&1; stat -c '%u %g %a' p.csv"
            << QByteArray("65534 65534 640\n") << QByteArray();
}

void TestCli::replacedOnlyAsAWriterMay()
{
    if (::geteuid() != 0)
        QSKIP("runs the program as another user, which needs root");
    // Another user cannot read ThreadSanitizer's suppressions in a clone only root may enter.
    if (qEnvironmentVariableIsSet("TSAN_OPTIONS"))
        QSKIP("ThreadSanitizer's suppressions file may be unreadable to user 65534");
    QFETCH(QByteArray, script);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // QFileDevice's permissions are hexadecimal digits for owner, user, group and others, so
    // 0x7777 allows everything to all of them. QTemporaryDir makes its folder for the owner alone,
    // and user 65534 could not even enter it.
    QVERIFY(QFile::setPermissions(folder.path(), QFileDevice::Permissions(0x7777)));
    for (const char *name : {"worked-train.csv", "worked-test.csv"})
        QVERIFY(QFile::copy(QStringLiteral(TEST_DATA_DIR "/") + QLatin1String(name),
                            folder.filePath(QLatin1String(name))));
    // The status is not compared: the scripts print the program's own where it matters, and the
    // third one is about the file's attributes.
    const Run r = shellRun("cd \"$TMP\" && " + script, folder.path());
    QCOMPARE(r.err, err);
    QCOMPARE(r.out, out);
}

// One run on a single thread is the reference, and runs with other numbers of threads have to
// repeat its bytes.
void TestCli::sameBytesWithAnyThreads()
{
    // Large enough that nodes are counted and test rows walked in blocks on several threads:
    // over 10 attributes, a quarter more rows than a node needs to be counted so, the class a
    // noisy rule over three of them.
    const int rows = int(Thresholds::ParallelWork * 5 / 4 / 10);
    // A fixed seed, so the table, and with it the tree, is the same in each run of the test.
    QRandomGenerator rng(11);
    QByteArray text = "a0,a1,a2,a3,a4,a5,a6,a7,a8,a9,class\n";
    text.reserve(rows * 32);
    for (int r = 0; r < rows; ++r) {
        int v[10];
        for (int &x : v) {
            x = int(rng.bounded(4));
            text += 'v';
            text += char('0' + x);
            text += ',';
        }
        // For about one row in 20 the class is drawn at random. For the others it follows from
        // attributes 0, 3 and 7: with values 1, 2 and 3, for example, (1 + 4 + 3) % 3 = 2, class
        // c2. The noise keeps branches mixed, so the tree goes on growing past the three
        // attributes of the rule.
        const int rule = rng.bounded(20) == 0 ? int(rng.bounded(3)) : (v[0] + 2 * v[3] + v[7]) % 3;
        text += 'c';
        text += char('0' + rule);
        text += '\n';
    }
    make(QStringLiteral("large.csv"), text);
    const QString large = temp(QStringLiteral("large.csv"));
    const Run one = run({QStringLiteral("--threads=1"), large, large});
    QCOMPARE(one.status, 0);
    // Makes sure that there is a tree with an attribute at its root; if the reference were an
    // error message, the comparisons below could agree without testing anything.
    QVERIFY(one.err.startsWith("\"(a"));
    for (const char *threads : {"-j2", "-j3", "-j8", "-j0"}) {
        const Run many = run({QLatin1String(threads), large, large});
        QCOMPARE(many.out, one.out);
        QCOMPARE(many.err, one.err);
        QCOMPARE(many.status, 0);
    }
    // The predictions and the matrix too, whose rows the walk notes from several threads.
    const QStringList reports {QStringLiteral("--predictions=-"),
                               QStringLiteral("--confusion-matrix"), large, large};
    const Run onePredicted = run(QStringList {QStringLiteral("-j1")} + reports);
    // There is one line per row besides the header, the result and the matrix, so the predictions
    // were really printed.
    QVERIFY(onePredicted.out.count('\n') > rows);
    // The result line is the same with and without the reports, and the matrix follows it after a
    // blank line.
    QVERIFY(onePredicted.out.contains(one.out + "\nactual\\predicted"));
    const Run manyPredicted = run(QStringList {QStringLiteral("-j8")} + reports);
    QCOMPARE(manyPredicted.out, onePredicted.out);
}

// The run that writes to standard output serves as the reference for the run that writes to a
// file.
void TestCli::predictionsFile()
{
    // A file of its own holds what standard output would, is made with the usual permissions,
    // and replaces an earlier one only once whole: a run that fails leaves the earlier one as
    // it was, and no temporary file behind.
    const QString worked = data(QStringLiteral("worked-train.csv"));
    const QString test = data(QStringLiteral("worked-test.csv"));
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString target = folder.filePath(QStringLiteral("p.csv"));
    const Run toStdout = run({QStringLiteral("--predictions=-"), worked, test});
    const Run toFile = run({QStringLiteral("--predictions=") + target, worked, test});
    QCOMPARE(toFile.status, 0);
    QCOMPARE(toFile.out, QByteArray("Classfication Error = 50.00%\n"));
    QFile written(target);
    QVERIFY(written.open(QIODevice::ReadOnly));
    // What the file holds, followed by the result line, is what "--predictions=-" prints in one
    // piece.
    QCOMPARE(written.readAll() + toFile.out, toStdout.out);
    // The mask can be read only by setting it, so it is set to 0 and put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat info;
    QCOMPARE(::stat(QFile::encodeName(target).constData(), &info), 0);
    // With the common mask 022 this is 0644. A temporary file made by mkstemp() would have 0600,
    // so the rights have to be set before it takes the target's place.
    QCOMPARE(info.st_mode & 0777, 0666 & ~mask);
    written.close();

    // Both runs fail on the training file, one because it is missing and the other because it has
    // no examples. By then an output named on the command line may have been opened, and the
    // earlier file must not have been touched.
    for (const QStringList &failing :
         {QStringList {data(QStringLiteral("no-such-file.csv")), test},
          QStringList {data(QStringLiteral("header-only.csv")), test}}) {
        const Run failed = run(QStringList {QStringLiteral("--predictions=") + target} + failing);
        QCOMPARE(failed.status, 1);
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(written.readAll() + toFile.out, toStdout.out);
        written.close();
        // QDir::Hidden includes names that begin with a dot, so a temporary file left behind under
        // such a name would be found as well.
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList {QStringLiteral("p.csv")});
    }
}

void TestCli::signalRemovesTemporaryFiles_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGHUP") << SIGHUP;
    QTest::newRow("SIGPIPE") << SIGPIPE;
}

void TestCli::signalRemovesTemporaryFiles()
{
    // A run stopped while it reads leaves no temporary file beside its targets, and ends by the
    // signal that stopped it. The training file is a FIFO that this test keeps open and never
    // writes, so the run waits in its read once both outputs are open.
    QFETCH(int, signal);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString fifo = folder.filePath(QStringLiteral("fifo.csv"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Opening for reading and writing does not wait for a partner on Linux, and the test then
    // counts as a writer: the program's open succeeds and its read waits without reaching an end
    // of file. O_CLOEXEC keeps the descriptor out of the program.
    const int writer = ::open(QFile::encodeName(fifo).constData(), O_RDWR | O_CLOEXEC);
    QVERIFY(writer >= 0);
    QProcess p;
    p.start(QStringLiteral(DECISIONTREE_BIN),
            {QStringLiteral("--predictions=") + folder.filePath(QStringLiteral("p.csv")),
             QStringLiteral("--save-model=") + folder.filePath(QStringLiteral("m.json")), fifo,
             data(QStringLiteral("worked-test.csv"))});
    QVERIFY(p.waitForStarted());
    // QDir::System is needed for the FIFO to be listed, and QDir::Hidden for temporary names that
    // begin with a dot.
    const auto files = [&folder] {
        return QDir(folder.path(), QString(), QDir::Name, QDir::Files | QDir::Hidden | QDir::System)
                .entryList();
    };
    // Three entries are the FIFO and one temporary file for each output. A signal sent earlier
    // could arrive before the files exist, and the test would then pass without testing the
    // clean-up.
    QTRY_COMPARE_WITH_TIMEOUT(files().size(), 3, 60000);
    QVERIFY(::kill(pid_t(p.processId()), signal) == 0);
    // The outcome is kept and checked only after the descriptor is closed, because a failing
    // QVERIFY returns from the function at once.
    const bool finished = p.waitForFinished(60000);
    ::close(writer);
    QVERIFY(finished);
    // Qt reports an end by a signal as CrashExit, with the signal's number as the exit code on
    // Unix. A handler that removed the files and then called exit() would be a normal exit and
    // fail here.
    QCOMPARE(p.exitStatus(), QProcess::CrashExit);
    QCOMPARE(p.exitCode(), signal);
    // The FIFO is all that remains: no temporary file, and no p.csv or m.json either, since the
    // run was not complete.
    QCOMPARE(files(), QStringList {QStringLiteral("fifo.csv")});
}

void TestCli::modelRoundTrip_data()
{
    QTest::addColumn<QString>("train");
    QTest::addColumn<QString>("test");
    for (const char *name : {"worked", "play-tennis", "contact-lenses", "vote", "zoo"})
        QTest::newRow(name) << QStringLiteral(EXAMPLES_DIR "/%1-train.csv").arg(QLatin1String(name))
                            << QStringLiteral(EXAMPLES_DIR "/%1-test.csv").arg(QLatin1String(name));
    // Fixtures chosen for what a model has to carry unchanged: other line ends and encodings,
    // escapes, repeated column names, a byte-order mark, contradictory rows, many classes and lone
    // surrogates.
    const struct
    {
        const char *train, *test;
    } fixtures[] = {
            {"crlf-train.csv", "crlf-test.csv"},
            {"third-train.csv", "third-test.csv"},
            {"worked-train-utf16le.csv", "worked-test-utf16le.csv"},
            {"tab-quote.csv", "tab-quote.csv"},
            {"duplicate-names.csv", "duplicate-names.csv"},
            {"bom-utf8.csv", "bom-utf8.csv"},
            {"contradictory.csv", "contradictory.csv"},
            {"bom-260-classes/train.csv", "bom-260-classes/test.csv"},
            {"lone-surrogate-train.csv", "lone-surrogate-test.csv"},
    };
    for (const auto &f : fixtures)
        QTest::newRow(f.train) << data(QLatin1String(f.train)) << data(QLatin1String(f.test));
    // The file from initTestCase(): its model is nested 5,000 tests deep.
    QTest::newRow("chain of 5,000 levels")
            << temp(QStringLiteral("chain.csv")) << temp(QStringLiteral("chain.csv"));
}

void TestCli::modelRoundTrip()
{
    // A run from a saved model prints what the run that saved it printed, byte for byte, with
    // every output and on any number of threads.
    QFETCH(QString, train);
    QFETCH(QString, test);
    // One path for both rounds; the second run that saves replaces the model of the first.
    const QString saved = temp(QStringLiteral("round-trip.json"));
    const QStringList outputs {QStringLiteral("--predictions=-"),
                               QStringLiteral("--confusion-matrix"),
                               QStringLiteral("--unknown=majority")};
    // A limited tree's model holds the limited tree, and replays its run.
    const QStringList limited {QStringLiteral("--max-depth=3"), QStringLiteral("--min-split=4")};
    for (const char *threads : {"-j1", "-j3"}) {
        // The first round saves the full tree and the second the limited one. The limits are given
        // when the model is saved but not when it is loaded, where they would be refused.
        const QStringList growth = QLatin1String(threads) == "-j3" ? limited : QStringList();
        const Run original
                = run(QStringList {QLatin1String(threads), QStringLiteral("--save-model=") + saved}
                      + outputs + growth + QStringList {train, test});
        QCOMPARE(original.status, 0);
        // A model saved with one number of threads is loaded with both, so four combinations are
        // compared in each row.
        for (const char *again : {"-j1", "-j3"}) {
            const Run replayed = run(
                    QStringList {QLatin1String(again), QStringLiteral("--load-model=") + saved}
                    + outputs + QStringList {test});
            // Standard error holds the tree line, so this compares the loaded tree with the grown
            // one as text, before the predictions made from it.
            QCOMPARE(replayed.err, original.err);
            QCOMPARE(replayed.out, original.out);
            QCOMPARE(replayed.status, original.status);
        }
        // Without the outputs too: the plain result line.
        const Run plain
                = run(QStringList {QLatin1String(threads)} + growth + QStringList {train, test});
        // Loaded without any other option, neither the number of threads nor the rule for unknown
        // values: the model must not have taken these from the run that saved it.
        const Run plainReplay = run({QStringLiteral("--load-model=") + saved, test});
        QCOMPARE(plainReplay.out, plain.out);
        QCOMPARE(plainReplay.err, plain.err);
    }
}

void TestCli::modelThroughPipe_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("err");
    QTest::addColumn<int>("status");
    // The reasons, byte offsets included, are the ones endToEnd_data() expects for regular files;
    // just the file's name in the message is different.
    for (const auto &fault : modelFaults)
        QTest::newRow(fault.file) << QByteArray(fault.file)
                                  << errorLine(QStringLiteral("model file '/dev/stdin' is not a "
                                                              "usable model: %1")
                                                       .arg(QLatin1String(fault.reason)))
                                  << 1;
    QTest::newRow("lone-surrogates.json")
            << QByteArray("lone-surrogates.json")
            << QByteArray("\"(a (x\\uD800 (y\\uDC01)) (z (n)))\"\n") << 0;
}

void TestCli::modelThroughPipe()
{
    // A model from a pipe is read on one thread, streamed, not mapped in parts: it is taken or
    // refused as the same file is when regular.
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, err);
    QFETCH(int, status);
    // The surrogate model has columns of its own and needs the test file that belongs to it. For
    // the others the worked example's will do, since they are refused before it counts.
    const QByteArray test
            = file.startsWith("lone-") ? "lone-surrogate-test.csv" : "worked-test.csv";
    // cat makes standard input a pipe even though the model is a regular file, and "<" would not.
    // The status is that of the last command in the pipe, the program.
    const Run r = shellRun("cat \"$DATA/models/" + file
                                   + "\" | \"$DT\" --load-model=/dev/stdin \"$DATA/" + test + '"',
                           dir.path());
    QCOMPARE(r.err, err);
    QCOMPARE(r.status, status);
}

// Models too large for a limit on the address space, by a single long string or by the number of
// nodes, from a file and from a pipe.
void TestCli::modelOutOfMemory_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QByteArray>("err");
    // A model of one attribute node whose value goes on for hundreds of megabytes: the reader's
    // stack outgrows the limit. Threads are two, which the limit leaves room for.
    const QByteArray head = "printf '%s' '{\"format\":\"decisiontree-model\",\"version\":1,"
                            "\"columns\":[\"a\",\"b\",\"cls\"],\"classes\":[\"y\",\"n\"],"
                            "\"nodes\":[[0,0,\"'";
    // prlimit counts in bytes, so this is 400 MB. If the program hung, timeout would end it with
    // status 124, which is not the 1 expected below.
    const QByteArray limited = "timeout 120 prlimit --as=400000000 \"$DT\" -j2 ";
    // The value is 200 million letters a, and the text after it completes the model, so the file
    // is valid JSON and memory is the only obstacle. The status is kept in s while the large file
    // is removed.
    QTest::newRow("a long value in a regular file")
            << "{ " + head
                    + "; head -c 200000000 /dev/zero | tr '\\0' a; printf '\"],0]}\\n'; } "
                      ">long.json && "
                    + limited + "--load-model=long.json t.csv; s=$?; rm -f long.json; exit $s"
            << QByteArray("decisiontree: out of memory while reading the model file 'long.json'\n");
    // `yes` goes on until the program ends and the pipe breaks. The complaints this may cause in
    // the writing commands are dropped, so that standard error holds the program's line alone.
    QTest::newRow("an endless value on a pipe")
            << "{ " + head + "; yes aaaaaaaaaaaaaaa | tr -d '\\n'; } 2>/dev/null | " + limited
                    + "--load-model=/dev/stdin t.csv"
            << QByteArray("decisiontree: out of memory while reading the model file "
                          "'/dev/stdin'\n");
    // Two million nodes, more than the limit leaves room for on one thread.
    QTest::newRow("a long chain on a pipe") << QByteArray(
            "awk 'BEGIN { printf \"{\\\"format\\\":\\\"decisiontree-model\\\",\"; "
            "printf \"\\\"version\\\":1,\\\"columns\\\":[\\\"a\\\",\\\"b\\\",\\\"cls\\\"],\"; "
            "printf \"\\\"classes\\\":[\\\"y\\\",\\\"n\\\"],\\\"nodes\\\":[\\n\"; "
            "for (i = 0; i < 2000000; i++) print \"[0,0,\\\"x\\\"],\"; print \"1\\n]}\" }' "
            "| timeout 120 prlimit --as=150000000 \"$DT\" -j1 --load-model=/dev/stdin t.csv")
                                            << QByteArray("decisiontree: out of memory while "
                                                          "reading the model file "
                                                          "'/dev/stdin'\n");
}

void TestCli::modelOutOfMemory()
{
    // Under a limit on the address space, every allocation of the model's reader that fails is
    // the one-line message naming the step and the file, status 1: no signal, no hang.
#ifdef DECISIONTREE_SANITIZED
    QSKIP("a sanitizer's own reservations need more address space than these limits");
#endif
    QFETCH(QByteArray, script);
    QFETCH(QByteArray, err);
    // A small test file with the columns the models name. It is in order, so the message can only
    // be about the model.
    const Run r = shellRun("cd \"$TMP\" && printf 'a,b,cls\\nx,p,n\\nz,p,y\\n' >t.csv && " + script,
                           dir.path());
    QCOMPARE(r.err, err);
    QCOMPARE(r.out, QByteArray());
    // A signal or a timeout would give another number, so 1 stands for a controlled end.
    QCOMPARE(r.status, 1);
}

void TestCli::confusionMatrixOfManyClasses()
{
    // 2,500 classes make a matrix of 6.25 million cells, nearly all 0: written a line at a time
    // from the cells met, it fits a limit that the whole table as text did not (450 MB).
#ifdef DECISIONTREE_SANITIZED
    QSKIP("a sanitizer's own reservations need more address space than this limit");
#endif
    const Run r = shellRun("cd \"$TMP\" && awk 'BEGIN { print \"a,cls\"; "
                           "for (i = 0; i < 2500; i++) print \"x,c\" i }' >many.csv && "
                           "timeout 120 prlimit --as=250000000 \"$DT\" -j1 --confusion-matrix "
                           "many.csv many.csv >m.txt; s=$?; wc -l <m.txt; sed -n '3p;2503p' m.txt "
                           "| cut -c1-40; exit $s",
                           dir.path());
    // All rows share the single value x, so there is one leaf for 2,500 classes that occur once
    // each, and the first, c0, wins the tie. The last class's row therefore has its 1 under c0.
    QCOMPARE(r.err, QByteArray("\"(a (x (c0)))\"\n"));
    // The result line, a blank, the matrix's 2,501 lines, a blank, the measures' 2,501.
    QCOMPARE(r.out,
             QByteArray("5005\n"
                        "actual\\predicted  c0  c1  c2  c3  c4  c5\n"
                        "c2499              1   0   0   0   0   0\n"));
    QCOMPARE(r.status, 0);
}

void TestCli::probabilitiesOfManyClasses()
{
    // 5,000 rows of 5,000 classes give predictions of 25 million shares, 225 MB of text: written
    // a round of blocks at a time, they fit a limit that the whole text did not.
#ifdef DECISIONTREE_SANITIZED
    QSKIP("a sanitizer's own reservations need more address space than this limit");
#endif
    // The rows are spread over three values, and no class occurs twice. Each leaf takes the first
    // class it saw, k0, k1 or k2, so 3 of 5,000 rows are right: 4,997 wrong ones are 99.94%. The
    // predictions go to /dev/null, as their memory and not their text is tested here.
    const Run r
            = shellRun("cd \"$TMP\" && awk 'BEGIN { print \"v,k\"; "
                       "for (i = 0; i < 5000; i++) print \"v\" (i % 3) \",k\" i }' >many.csv && "
                       "timeout 120 prlimit --as=250000000 \"$DT\" -j1 --probabilities "
                       "--predictions=/dev/null many.csv many.csv",
                       dir.path());
    QCOMPARE(r.err, QByteArray("\"(v (v0 (k0)) (v1 (k1)) (v2 (k2)))\"\n"));
    QCOMPARE(r.out, QByteArray("Classfication Error = 99.94%\n"));
    QCOMPARE(r.status, 0);
}

void TestCli::crossValidationPoolsFoldRuns_data()
{
    QTest::addColumn<QString>("train");
    QTest::addColumn<int>("folds");
    // Five examples with three numbers of folds each, 15 rows.
    for (const char *name : {"worked", "play-tennis", "contact-lenses", "vote", "zoo"})
        for (int folds : {2, 3, 5})
            QTest::addRow("%s, %d folds", name, folds)
                    << QStringLiteral(EXAMPLES_DIR "/%1-train.csv").arg(QLatin1String(name))
                    << folds;
    QTest::newRow("vote, 10 folds") << QStringLiteral(EXAMPLES_DIR "/vote-train.csv") << 10;
    // Generated: classes of uneven sizes, values that tie, 4,000 rows.
    QRandomGenerator rng(17);
    QByteArray text = "a,b,c,d,e,class\n";
    // The class is k0 to k3 by the rule (a + b x c) % 4, or, for one row in ten, k0 to k4 at
    // random. So k4 comes from the noise alone and is rare, which makes the dealing of classes to
    // folds uneven.
    for (int r = 0; r < 4000; ++r) {
        const int a = int(rng.bounded(4)), b = int(rng.bounded(3)), c = int(rng.bounded(6));
        const int noise = int(rng.bounded(10));
        text += QByteArray::number(a) + ",v" + QByteArray::number(b) + ",w" + QByteArray::number(c)
                + "," + QByteArray::number(int(rng.bounded(2))) + ",x"
                + QByteArray::number(int(rng.bounded(30))) + ","
                + (noise == 0 ? "k" + QByteArray::number(int(rng.bounded(5)))
                              : "k" + QByteArray::number((a + b * c) % 4))
                + "\n";
    }
    make(QStringLiteral("generated-cv.csv"), text);
    QTest::newRow("generated, 10 folds") << temp(QStringLiteral("generated-cv.csv")) << 10;
    // Many of its classes have few rows, so some may be missing from a fold's training rows
    // altogether.
    QTest::newRow("the bundled case of 260 classes, 3 folds")
            << data(QStringLiteral("bom-260-classes/train.csv")) << 3;
}

void TestCli::crossValidationPoolsFoldRuns()
{
    // The folds by their rule, written as files: a plain run on each, and the wrong rows of all
    // of them pooled, are what -x K prints, with the out-of-fold predictions in file order; the
    // tree line is the one of all rows.
    QFETCH(QString, train);
    QFETCH(int, folds);
    QFile f(train);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // Split at line feeds only, so a carriage return stays with its line and is written back with
    // it. The fold files then have the line ends of the original.
    QList<QByteArray> lines = f.readAll().split('\n');
    // The newline at the end of the file leaves an empty piece after it, which is not a row.
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    const QByteArray header = lines.takeFirst();
    // The class is what follows the last comma. The carriage return has to go, or the last row of
    // a file that ends without one would count as a class of its own.
    const auto classOf = [](QByteArray line) {
        if (line.endsWith('\r'))
            line.chop(1);
        return line.mid(line.lastIndexOf(',') + 1);
    };
    QList<QByteArray> order; // the classes in order of first appearance
    QHash<QByteArray, QVector<int>> rowsOf;
    // Notes the classes in the order they first appear, since a hash does not keep an order, and
    // under each class its rows in file order.
    for (int i = 0; i < lines.size(); ++i) {
        const QByteArray c = classOf(lines[i]);
        if (!rowsOf.contains(c))
            order.append(c);
        rowsOf[c].append(i);
    }
    QVector<int> foldOf(lines.size());
    int next = 0;
    // The counter runs on from one class to the next. With 2 folds and classes A in rows 0, 2, 3
    // and B in rows 1, 4, the rows are dealt in the order 0, 2, 3, 1, 4 and get folds 0, 1, 0, 1,
    // 0. A class is thus spread as evenly as possible, and fold sizes differ by at most one.
    for (const QByteArray &c : order)
        for (int i : rowsOf[c])
            foldOf[i] = next++ % folds;
    // A map sorted by row number, since the rows come in fold by fold and are printed in file
    // order.
    QMap<int, QByteArray> expected; // row number -> its prediction line
    int wrong = 0;
    for (int fold = 0; fold < folds; ++fold) {
        // Both files get the original header, with its byte-order mark if it has one.
        QByteArray in = header + '\n', out = header + '\n';
        QVector<int> rows;
        // Rows of the fold go to the test file and the others to the training file, in their
        // original order. The order matters, because ties between classes and values go to the one
        // seen first.
        for (int i = 0; i < lines.size(); ++i) {
            (foldOf[i] == fold ? in : out) += lines[i] + '\n';
            if (foldOf[i] == fold)
                rows.append(i);
        }
        make(QStringLiteral("fold-train.csv"), out);
        make(QStringLiteral("fold-test.csv"), in);
        const Run plain
                = run({QStringLiteral("--predictions=-"), temp(QStringLiteral("fold-train.csv")),
                       temp(QStringLiteral("fold-test.csv"))});
        QCOMPARE(plain.status, 0);
        QList<QByteArray> predicted = plain.out.split('\n');
        QCOMPARE(predicted.size(), rows.size() + 3); // the header, the result line, the end
        for (int k = 0; k < rows.size(); ++k) {
            const QByteArray line = predicted[k + 1];
            const QByteArray rest = line.mid(line.indexOf(','));
            expected.insert(rows[k], QByteArray::number(rows[k] + 1) + rest);
            // Anything but "right" is an error, so an unclassified row counts as well as a wrong
            // one.
            wrong += !line.endsWith(",right");
        }
    }
    QByteArray predictions = "row,actual,predicted,outcome\n";
    for (const QByteArray &line : expected)
        predictions += line + '\n';
    // The wrong rows of all folds are divided by all rows. Averaging the folds' own percentages
    // would give another figure where folds differ in size.
    const QByteArray result = QByteArray("Classfication Error = ")
            + QByteArray::number(double(wrong) * 100.0 / double(lines.size()), 'f', 2) + "%\n";
    // Trained and tested on the whole file: its standard error is the tree of all rows, which
    // cross-validation has to print as well.
    const Run whole = run({train, train});
    for (const char *threads : {"-j1", "-j3"}) {
        const Run validated
                = run({QLatin1String(threads), QStringLiteral("-x"), QString::number(folds),
                       QStringLiteral("--predictions=-"), train});
        QCOMPARE(validated.status, 0);
        QCOMPARE(validated.out, predictions + result);
        QCOMPARE(validated.err, whole.err);
    }
    // Its model holds the tree of all rows.
    const QString model = temp(QStringLiteral("cv.json"));
    QCOMPARE(run({QStringLiteral("-x2"), QStringLiteral("--save-model=") + model, train}).status, 0);
    // The loaded model is tested on the training file, like `whole`, so the two agree only if the
    // saved tree is the one grown from all rows and not a fold's.
    const Run replayed = run({QStringLiteral("--load-model=") + model, train});
    QCOMPARE(replayed.out, whole.out);
    QCOMPARE(replayed.err, whole.err);
}

void TestCli::treeTooLargeToLog()
{
    // A tree whose line is longer than one message can hold: without a model the run fails;
    // with one the model is written, one line says where it is, and the run goes on, as a run
    // from that model does. The test lowers the limit so that the worked tree is too long.
    QProcessEnvironment limited = QProcessEnvironment::systemEnvironment();
    // 40 characters are fewer than the worked tree's text has, so this small example takes the
    // path of a very large tree.
    limited.insert(QStringLiteral("DECISIONTREE_LOG_LIMIT"), QStringLiteral("40"));
    const QString train = QStringLiteral(EXAMPLES_DIR "/worked-train.csv");
    const QString test = QStringLiteral(EXAMPLES_DIR "/worked-test.csv");
    const Run unsaved = run({train, test}, limited);
    QCOMPARE(unsaved.status, 1);
    QCOMPARE(unsaved.out, QByteArray());
    // The length in the message is an upper bound that the program works out itself. It is
    // captured and not fixed here, and the second message has to repeat the same number.
    const QRegularExpression tooLarge(QStringLiteral(
            "^decisiontree: the tree is too large to write: its line would hold up to (\\d+) "
            "characters, more than the 40 one message can hold\n$"));
    const QRegularExpressionMatch told = tooLarge.match(QString::fromUtf8(unsaved.err));
    QVERIFY2(told.hasMatch(), unsaved.err.constData());

    const QString model = temp(QStringLiteral("too-large.json"));
    const QStringList outputs {QStringLiteral("--predictions=-"),
                               QStringLiteral("--save-model=") + model};
    // The reference, without the limit: its predictions and its model are what the limited run has
    // to reproduce.
    const Run full = run(outputs + QStringList {train, test});
    // Moves the reference model aside, because the next run saves under the same name. Without
    // this the final comparison would read one file twice.
    QFile::rename(model, model + QStringLiteral(".full"));
    const Run saved = run(outputs + QStringList {train, test}, limited);
    const QByteArray note = errorLine(
            QStringLiteral("the tree is too large to log (its line would hold up to %1 "
                           "characters, more than the 40 one message can hold): it is in the "
                           "model file '%2'")
                    .arg(told.captured(1), model));
    // The tree is not lost, as the model file holds it, so the status is 0, in contrast to the run
    // without a model.
    QCOMPARE(saved.status, 0);
    QCOMPARE(saved.err, note);
    QCOMPARE(saved.out, full.out);
    QFile written(model), whole(model + QStringLiteral(".full"));
    QVERIFY(written.open(QIODevice::ReadOnly) && whole.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), whole.readAll());

    // The run from the model has the same tree to log and the same limit, so it prints the same
    // note, naming the file it was loaded from.
    const QStringList replay {QStringLiteral("--predictions=-"),
                              QStringLiteral("--load-model=") + model, test};
    const Run replayed = run(replay, limited);
    QCOMPARE(replayed.status, 0);
    QCOMPARE(replayed.err, note);
    QCOMPARE(replayed.out, full.out);
    // Without the limit the loaded model prints the complete tree line, so the file really holds
    // what the note promised.
    QCOMPARE(run(replay).err, full.err);
}

// The accepted values are decimal digits up to the largest 64-bit number, 18446744073709551615.
// The row "too large" is that number plus one, which must be refused and not wrap round to 0.
void TestCli::hashSeedVariable_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("usable");
    QTest::newRow("zero") << QByteArray("0") << true;
    QTest::newRow("leading zeros") << QByteArray("0042") << true;
    QTest::newRow("largest") << QByteArray("18446744073709551615") << true;
    QTest::newRow("empty, as unset") << QByteArray("") << true;
    QTest::newRow("too large") << QByteArray("18446744073709551616") << false;
    QTest::newRow("negative") << QByteArray("-1") << false;
    QTest::newRow("blank before") << QByteArray(" 1") << false;
    QTest::newRow("not a number") << QByteArray("random") << false;
}

// A usable seed changes nothing in the output. A bad one ends the run with status 2 before a file
// is read, and without the usage text, since the command line itself is in order.
void TestCli::hashSeedVariable()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, usable);
    const QString worked = data(QStringLiteral("worked-train.csv"));
    const QString test = data(QStringLiteral("worked-test.csv"));
    if (usable) {
        compare({worked, test}, "Classfication Error = 50.00%\n", workedTree, 0, value.constData());
        return;
    }
    compare({worked, test}, QByteArray(),
            errorLine(QStringLiteral("DECISIONTREE_HASH_SEED must be a whole number from 0 to "
                                     "18446744073709551615")),
            2, value.constData());
}

void TestCli::bundledCaseUnderManyKeys()
{
    // 260 classes and columns that mix short and long values, with a byte-order mark: under some
    // keys a dictionary is keyed anew while it fills (8, 172 and 239 of 1..300 do), which once
    // gave a value a second code. Every key, on any threads, gives the one right output.
    const QString train = data(QStringLiteral("bom-260-classes/train.csv"));
    const QString test = data(QStringLiteral("bom-260-classes/test.csv"));
    const Run first = run({QStringLiteral("-j1"), train, test});
    QCOMPARE(first.out, QByteArray("Classfication Error = 49.20%\n"));
    // The tree line is too long to write out here, so a digest stands for it. The runs below
    // compare with the line itself and show a difference in full.
    QCOMPARE(QCryptographicHash::hash(first.err, QCryptographicHash::Md5).toHex(),
             QByteArray("bcf43810323411ff79c6f5bd6148f2c9"));
    // The three keys named above come first, and the loop fills the list up to 50. Unsigned
    // multiplication wraps at 64 bits, so any k gives a valid seed; k = 0 gives 1.
    QVector<quint64> keys {8, 172, 239};
    for (quint64 k = 0; keys.size() < 50; ++k)
        keys.append(k * 0x9e3779b97f4a7c15ull + 1);
    for (int i = 0; i < keys.size(); ++i) {
        const QByteArray seed = QByteArray::number(keys[i]);
        // Goes round through -j1 to -j4, so keys and numbers of threads are mixed without running
        // every combination.
        const QString threads = QStringLiteral("-j%1").arg(i % 4 + 1);
        compare({threads, train, test}, first.out, first.err, 0, seed.constData());
    }
}

// Three kinds of value, one plain, one with letters of two bytes and one with a quote that is
// escaped in the tree, are each combined with four patterns.
void TestCli::longMessagePattern_data()
{
    QTest::addColumn<QByteArray>("value"); // the ID column's values, before the row number
    QTest::addColumn<QByteArray>("pattern");
    QTest::addColumn<QByteArray>("line"); // %1 for the tree line, without its newline

    const struct
    {
        const char *name, *value;
    } texts[] = {{"plain", "id"}, {"accented", "\xc3\xa9t\xc3\xa9"}, {"quoted", "a\"b"}};
    for (const auto &text : texts) {
        // Returns the row with its first column already filled, so the lines below add only the
        // pattern and the expected text.
        const auto row = [&](const char *what) -> QTestData & {
            return QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(QLatin1String(text.name),
                                                                         QLatin1String(what))))
                    << QByteArray(text.value);
        };
        row("around it") << QByteArray("[%{type}] %{message} <%{category}>")
                         << QByteArray("[debug] %1 <default>\n");
        // The message is wanted twice, so a long line has to be kept, or written again, after its
        // first use.
        row("twice") << QByteArray("%{message}|%{message}") << QByteArray("%1|%1\n");
        row("not at all") << QByteArray("no tree") << QByteArray("no tree\n");
        // The tree is a debug message, so a pattern for warnings leaves nothing at all, not even
        // an empty line.
        row("only for warnings") << QByteArray("%{if-warning}%{message}%{endif}") << QByteArray();
    }
}

// Qt's message pattern has to be honoured for very long lines as well. The expected text is made
// from a run without a pattern.
void TestCli::longMessagePattern()
{
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, pattern);
    QFETCH(QByteArray, line);
    // An ID column of 20,000 values: the tree line runs to a few hundred thousand characters.
    QByteArray text = "id,class\n";
    for (int r = 0; r < 20000; ++r)
        text += value + QByteArray::number(r) + ",c" + QByteArray::number(r % 3) + "\n";
    make(QStringLiteral("ids.csv"), text);
    const QString ids = temp(QStringLiteral("ids.csv"));
    const Run plain = run({ids, ids});
    QCOMPARE(plain.status, 0);
    // Guards the premise of the test: if the line became short, the handling of long ones would no
    // longer be reached.
    QVERIFY(plain.err.size() > 200000);
    QVERIFY(plain.err.startsWith("\"(id "));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_MESSAGE_PATTERN"), QString::fromUtf8(pattern));
    // Started here and not through run(), which removes QT_MESSAGE_PATTERN from the environment.
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(DECISIONTREE_BIN), {ids, ids});
    QVERIFY(p.waitForFinished(120000));
    QCOMPARE(p.exitCode(), 0);
    QCOMPARE(p.readAllStandardOutput(), plain.out);
    // The tree line goes in without its newline, because the pattern's own text may follow it.
    // replace() fills every %1, so the row "twice" gets the line two times, and the rows without a
    // %1 stay as they are.
    QCOMPARE(p.readAllStandardError(), line.replace("%1", plain.err.chopped(1)));
}

// The main function without a graphical application, so no display is needed. The include after it
// brings in the generated code for the Q_OBJECT class, which has to be compiled here because the
// class is declared in this source and not in a header.
QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
