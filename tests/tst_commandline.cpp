// The grammar of the arguments, read without running the program: what each spelling of each
// option sets, what is refused and in which words, and --help's text byte for byte; the manual
// pages, the README and the guide against the table of options, word for word.

#include "cli/commandline.h"
#include "cli/options.h"

#include <QFile>
#include <QtTest>

#include <vector>

namespace {

// What a parse gives, each field set away from its default named: a row's whole expectation in
// one string.
QByteArray described(const CommandLine &line)
{
    // The outcome itself is the index, so these names must stand in the order of the enumerators
    // of `outcome`; an enumerator added without a name here would read past the array.
    static const char *const outcomes[] = {"run", "help", "version", "usage error"};
    QByteArray text = outcomes[line.outcome];
    // Appends one " name=value" pair to the text. The value goes in as it is, so a value of "=p"
    // for predictions reads "predictions==p" in an expected string.
    const auto add = [&](const char *name, const QByteArray &value) {
        text += ' ';
        text += name;
        text += '=';
        text += value;
    };
    // The order of these two arrays fixes the order of the pairs, whatever the order of the
    // arguments. For "--shards=l --load-model=m t" the text has load=m before shards=l, so new
    // rows must name their fields in this order.
    const struct
    {
        const char *name;
        const QByteArray &value;
    } paths[] = {{"train", line.trainPath},
                 {"test", line.testPath},
                 {"predictions", line.predictionsPath},
                 {"save", line.saveModelPath},
                 {"load", line.loadModelPath},
                 {"shards", line.shardsPath}};
    // A path counts as set when it is not null, so one set to an empty but non-null value would
    // still show, as "name=" with nothing after it.
    for (const auto &path : paths)
        if (!path.value.isNull())
            add(path.name, path.value);
    const struct
    {
        const char *name;
        // Flags are held as numbers too, so that one loop serves both: a set flag shows as 1, as
        // in "matrix=1".
        int value;
    } numbers[] = {{"threads", line.threads},        {"folds", line.folds},
                   {"depth", line.maxDepth},         {"split", line.minSplit},
                   {"matrix", line.confusionMatrix}, {"majority", line.majorityForUnknown}};
    // Zero stands for "not given" and is left out. That is why "-j 1 -j 0 a b" expects no threads
    // at all: the later 0 puts the field back to its default.
    for (const auto &number : numbers)
        if (number.value != 0)
            add(number.name, QByteArray::number(number.value));
    // The error comes last and may be empty even for a usage error: a lone "a" gives just "usage
    // error", without a message.
    if (!line.error.isEmpty())
        add("error", line.error.toUtf8());
    return text;
}

// Builds a C-style argument vector from the strings and parses it, so the test goes through the
// parser's own entry point with the bytes a program would be given.
CommandLine parsed(const QStringList &args, bool onRanks)
{
    // The first entry takes the place of the program's name, which is argv[0] by convention. This
    // vector owns the bytes that argv points into, so it must live until the parse is done.
    std::vector<QByteArray> bytes {"decisiontree"};
    for (const QString &arg : args)
        bytes.push_back(arg.toUtf8());
    std::vector<const char *> argv;
    for (const QByteArray &arg : bytes)
        argv.push_back(arg.constData());
    // The count includes the program's name: "-j 2 a b" is passed as 5. No null pointer closes
    // argv here, so the parser has to go by the count.
    return CommandLine::parse(int(argv.size()), argv.data(), onRanks);
}

QByteArray fixture(const char *name)
{
    QFile file(QStringLiteral(TEST_DATA_DIR "/") + QLatin1String(name));
    // A file that cannot be opened gives an empty array rather than a failure at this point;
    // help() checks for that before it compares.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A manual page's options: per option a tagged paragraph, names bold and values italic.
QByteArray manualEntries(bool ranksOnly)
{
    QByteArray text;
    for (const Option &option : options()) {
        // Each option with manual text lands in exactly one of the two pages, chosen by
        // `ranksOnly`. An option without such text is passed over without a word, which is why
        // everyOptionDescribed() checks for its presence.
        if (!option.text.manual || option.ranksOnly != ranksOnly)
            continue;
        QByteArrayList names;
        // Hyphens are escaped because roff may otherwise set a plain one as a typographic hyphen,
        // which cannot be pasted into a shell. A form with the name --save-model, the joint = and
        // the value FILE would become \fB\-\-save\-model\fR=\fIfile\fR. The name is copied first,
        // since replace() changes the array it is called on.
        for (const Spelling &form : spellings(option, false))
            names.append("\\fB" + QByteArray(form.name).replace('-', "\\-") + "\\fR"
                         + (form.value.isEmpty()
                                    ? QByteArray()
                                    : form.joint + "\\fI" + form.value.toLower() + "\\fR"));
        // In roff, .TP takes the next line as the tag and what follows as the indented paragraph.
        // The names must therefore stay on one line, however many forms there are.
        text += ".TP\n" + names.join(", ") + '\n' + option.text.manual + '\n';
    }
    return text;
}

// A Markdown table of the options: the README's cells, or the guide's with every form of each.
QByteArray markdownTable(bool guide)
{
    QByteArray text = "| option | meaning |\n|---|---|\n";
    for (const Option &option : options()) {
        const char *cell = guide ? option.text.guide : option.text.readme;
        // A null cell leaves the option out of this document; everyOptionDescribed() holds which
        // options may do so.
        if (!cell)
            continue;
        QByteArrayList names;
        // The same flag that picks the cell also asks spellings() for the fuller list in the
        // guide. Unlike in the manual pages, the value keeps its case here.
        for (const Spelling &form : spellings(option, guide))
            names.append('`' + form.name + form.joint + form.value + '`');
        text += "| " + names.join(", ") + " | " + cell + " |\n";
    }
    return text;
}

// The lines of `document` between the line `begin` and the line `end`; null without them.
QByteArray between(const QByteArray &document, const QByteArray &begin, const QByteArray &end)
{
    // The newlines on both sides make the marker match as a whole line, not as a part of one. A
    // marker on the very first line of the document has no newline before it and is not found.
    const int from = document.indexOf('\n' + begin + '\n');
    // The search starts after the begin marker, so an end marker further up is ignored. Starting
    // just one byte on lets the newline that closes the begin line also open the end line, so two
    // adjacent markers give an empty text.
    const int to = document.indexOf('\n' + end + '\n', from + 1);
    if (from < 0 || to < 0)
        return QByteArray();
    // The 2 skips the newlines around the begin marker, and the length keeps the newline of the
    // last line. In "x\nB\nrow\nE\n" with markers B and E, `from` is 1, `to` is 7 and `start` is
    // 4, so the result is the 4 bytes "row\n".
    const int start = from + begin.size() + 2;
    return document.mid(start, to + 1 - start);
}

} // namespace

// Qt Test runs the private slots as tests, and a slot named with _data fills the table for the
// slot of the same name without it. The four pairs cover the parser, the help text, the documents
// built from the table of options, and the table itself.
class TestCommandLine : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parse_data();
    void parse();
    void help_data();
    void help();
    void documents_data();
    void documents();
    void everyOptionDescribed_data();
    void everyOptionDescribed();
};

void TestCommandLine::parse_data()
{
    QTest::addColumn<QString>("args"); // split at blanks
    QTest::addColumn<bool>("onRanks");
    QTest::addColumn<QByteArray>("expected");

    // Numbers that are too large are clamped rather than refused: 300 threads become 256, and a
    // depth of 4000000000 becomes 2147483647, the largest 32-bit int. The twenty-digit thread
    // count does not fit even 64 bits, so the parser has to clamp while it reads digits or notice
    // that a conversion failed.
    const struct
    {
        const char *args;
        // The same arguments can mean different things here: "--shards=l t" runs on ranks but is
        // an unknown option in one process.
        bool onRanks;
        // Written in the format of described(), so a field that is set without being named here
        // fails the row. Messages quote arguments as a shell would: --it's reads '--it'\''s',
        // where the quote is closed, an escaped one is added and the quote is opened again.
        const char *expected;
    } rows[] = {
            // Numbers: a short option with its value apart or joined, a long one with '=' or
            // apart; the last one given wins.
            {"-j 2 a b", false, "run train=a test=b threads=2"},
            {"-j2 a b", false, "run train=a test=b threads=2"},
            {"--threads=3 a b", false, "run train=a test=b threads=3"},
            {"--threads 4 a b", false, "run train=a test=b threads=4"},
            {"-j 007 a b", false, "run train=a test=b threads=7"},
            {"-j 300 a b", false, "run train=a test=b threads=256"},
            {"-j 99999999999999999999 a b", false, "run train=a test=b threads=256"},
            {"-j 1 -j 0 a b", false, "run train=a test=b"},
            {"-j 1 --threads=5 a b", false, "run train=a test=b threads=5"},
            {"-x 5 a", false, "run train=a folds=5"},
            {"-x5 a", false, "run train=a folds=5"},
            {"--cross-validate=5 a", false, "run train=a folds=5"},
            {"--cross-validate 5 a", false, "run train=a folds=5"},
            {"--max-depth=3 a b", false, "run train=a test=b depth=3"},
            {"--max-depth 3 a b", false, "run train=a test=b depth=3"},
            {"--max-depth=4000000000 a b", false, "run train=a test=b depth=2147483647"},
            {"--min-split=2 a b", false, "run train=a test=b split=2"},
            {"--min-split 2 a b", false, "run train=a test=b split=2"},
            // Numbers refused, each option by the name it was given as.
            {"-j", false, "usage error error=option '-j' needs a whole number of threads, not ''"},
            {"--threads", false,
             "usage error error=option '--threads' needs a whole number of threads, not ''"},
            {"-j=4 a b", false,
             "usage error error=option '-j' needs a whole number of threads, not '=4'"},
            {"-jx a b", false,
             "usage error error=option '-j' needs a whole number of threads, not 'x'"},
            {"--threads -- a b", false,
             "usage error error=option '--threads' needs a whole number of threads, not '--'"},
            {"-j +1 a b", false,
             "usage error error=option '-j' needs a whole number of threads, not '+1'"},
            {"-x 1 a", false,
             "usage error error=option '-x' needs a whole number of folds of at least 2, not '1'"},
            {"--cross-validate=0 a", false,
             "usage error error=option '--cross-validate' needs a whole number of folds of at "
             "least 2, not '0'"},
            {"-x", false,
             "usage error error=option '-x' needs a whole number of folds of at least 2, not ''"},
            {"-x=3 a", false,
             "usage error error=option '-x' needs a whole number of folds of at least 2, not '=3'"},
            {"--min-split=0 a b", false,
             "usage error error=option '--min-split' needs a whole number of at least 1, not '0'"},
            {"--min-split", false,
             "usage error error=option '--min-split' needs a whole number of at least 1, not ''"},
            {"--max-depth= a b", false,
             "usage error error=option '--max-depth' needs a whole number of at least 1, not ''"},
            // Files: only as --name=FILE, so a missing value never takes the next argument.
            {"--predictions=p a b", false, "run train=a test=b predictions=p"},
            {"--predictions==p a b", false, "run train=a test=b predictions==p"},
            {"--predictions=- a b", false, "run train=a test=b predictions=-"},
            {"--save-model=m a b", false, "run train=a test=b save=m"},
            {"--load-model=m t", false, "run test=t load=m"},
            {"--predictions p a b", false,
             "usage error error=option '--predictions' needs a file: --predictions=FILE"},
            {"--save-model= a b", false,
             "usage error error=option '--save-model' needs a file: --save-model=FILE"},
            {"--load-model t", false,
             "usage error error=option '--load-model' needs a file: --load-model=FILE"},
            // The shard list: only on ranks.
            {"--shards=l t", true, "run test=t shards=l"},
            {"--shards=l -x 3", true, "run shards=l folds=3"},
            {"--shards=l t", false, "usage error error=unknown option '--shards=l'"},
            {"--shards t", false, "usage error error=unknown option '--shards'"},
            {"--shards t", true, "usage error error=option '--shards' needs a file: --shards=FILE"},
            {"--shards=l t u", true,
             "usage error shards=l error=with --shards, the test file is the only file"},
            {"--shards=l -x 3 a", true,
             "usage error shards=l folds=3 error=with -x and --shards, the shard list names the "
             "only "
             "files"},
            {"--shards=l --load-model=m t", true,
             "usage error load=m shards=l error=with --load-model, the tree is not grown: "
             "--shards does not apply"},
            {"--shards=l -x 3 --load-model=m", true,
             "usage error load=m shards=l folds=3 error=with --load-model, the tree is not "
             "grown: -x does not apply"},
            // Flags and choices.
            {"--confusion-matrix a b", false, "run train=a test=b matrix=1"},
            {"--confusion-matrix=yes a b", false,
             "usage error error=unknown option '--confusion-matrix=yes'"},
            {"--unknown=majority a b", false, "run train=a test=b majority=1"},
            {"--unknown majority a b", false, "run train=a test=b majority=1"},
            {"--unknown=majority --unknown=none a b", false, "run train=a test=b"},
            {"--unknown=Majority a b", false,
             "usage error error=option '--unknown' takes none or majority, not 'Majority'"},
            {"--unknown", false,
             "usage error error=option '--unknown' takes none or majority, not ''"},
            // Help and version win wherever they stand among the options, help first.
            {"-h", false, "help"},
            {"--help a b", false, "help"},
            {"-q --help", false, "help"},
            {"--version -h", false, "help"},
            {"--help --version", false, "help"},
            {"-q --version", false, "version"},
            {"-j x --version a b", false, "version"},
            {"a b --help", false, "run train=a test=b"},
            {"-hx", false, "usage error error=unknown option '-hx'"},
            {"--help=1", false, "usage error error=unknown option '--help=1'"},
            {"--version=1", false, "usage error error=unknown option '--version=1'"},
            // Unknown options, the first fault told; no abbreviations.
            {"-q a b", false, "usage error error=unknown option '-q'"},
            {"--thread=2 a b", false, "usage error error=unknown option '--thread=2'"},
            {"--threadsx a b", false, "usage error error=unknown option '--threadsx'"},
            {"--max a b", false, "usage error error=unknown option '--max'"},
            {"-q --frobnicate a b", false, "usage error error=unknown option '-q'"},
            {"-x 1 -q a", false,
             "usage error error=option '-x' needs a whole number of folds of at least 2, not '1'"},
            {"--it's a b", false, "usage error error=unknown option '--it'\\''s'"},
            // Where the options end, and the files.
            {"-- -a b", false, "run train=-a test=b"},
            {"-- -- b", false, "run train=-- test=b"},
            {"- b", false, "run train=- test=b"},
            {"a b -q c", false, "run train=a test=b"},
            {"a", false, "usage error"},
            {"-j 2 --", false, "usage error threads=2"},
            {"- -", false,
             "usage error train=- test=- error=standard input ('-') can be only one of the two "
             "files"},
    };
    // Some arguments appear twice, once for each value of `onRanks`, and the suffix keeps their
    // row names apart. The values streamed in must have exactly the types of the columns, hence
    // the conversions.
    for (const auto &row : rows)
        QTest::addRow("%s%s", row.args, row.onRanks ? " (on ranks)" : "")
                << QString::fromUtf8(row.args) << row.onRanks << QByteArray(row.expected);
}

void TestCommandLine::parse()
{
    QFETCH(QString, args);
    QFETCH(bool, onRanks);
    QFETCH(QByteArray, expected);
    // Splitting keeps empty parts, so two blanks in a row would pass an empty argument, and an
    // argument that contains a blank cannot be written in a row.
    QCOMPARE(described(parsed(args.split(QLatin1Char(' ')), onRanks)), expected);
}

void TestCommandLine::help_data()
{
    QTest::addColumn<bool>("onRanks");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("one process") << false << fixture("help.txt");
    QTest::newRow("on ranks") << true << fixture("help-on-ranks.txt");
}

void TestCommandLine::help()
{
    QFETCH(bool, onRanks);
    QFETCH(QByteArray, expected);
    // Without this check a missing fixture would count as an expected text, and would even match
    // an empty help.
    QVERIFY(!expected.isEmpty());
    QCOMPARE(CommandLine::help(onRanks), expected);
}

void TestCommandLine::documents_data()
{
    // Paths are relative to the source directory. Each row builds its expected text from the table
    // of options, so a change there has to be carried over into the documents before this test
    // passes again.
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("the manual page")
            << QStringLiteral("doc/decisiontree.1.in") << manualEntries(false);
    QTest::newRow("the manual page of ranks")
            << QStringLiteral("doc/decisiontree-mpirun.1.in") << manualEntries(true);
    QTest::newRow("the README") << QStringLiteral("README.md") << markdownTable(false);
    QTest::newRow("the guide") << QStringLiteral("doc/guide.md") << markdownTable(true);
}

// Each document holds, between its markers, what the table says of the options, word for word.
void TestCommandLine::documents()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, expected);
    QFile document(QStringLiteral(SOURCE_DIR "/") + file);
    QVERIFY(document.open(QIODevice::ReadOnly));
    // The file's ending decides how the markers are written: as roff comments in the manual pages,
    // as HTML comments in the Markdown files.
    const bool manual = file.endsWith(QLatin1String(".1.in"));
    // This is part of the begin marker, which is matched as a whole line: rewording it in a
    // document or here alone makes between() return null, and the comparison fails.
    const QByteArray from = "src/cli/options.cpp, checked by make test";
    const QByteArray found = manual
            ? between(document.readAll(), ".\\\" options: from " + from, ".\\\" end of options")
            : between(document.readAll(), "<!-- options: from " + from + " -->",
                      "<!-- end of options -->");
    // Prints the expected text in full and unquoted, ready to be copied between the markers. It
    // must come before the QCOMPARE, which leaves the function when it fails.
    if (found != expected)
        qInfo().noquote() << "the table has, between the markers:\n" + QString::fromUtf8(expected);
    QCOMPARE(found, expected);
}

void TestCommandLine::everyOptionDescribed_data()
{
    QTest::addColumn<int>("index");
    int index = 0;
    // The row carries a position in the table, which the test looks up again, so options() must
    // give the same order on each call.
    for (const Option &option : options())
        QTest::newRow(option.longName) << index++;
}

// An option the help names is in the manual page (all but the end of the options, which its
// introduction tells), and an option of one process in the README and the guide too.
void TestCommandLine::everyOptionDescribed()
{
    QFETCH(int, index);
    // The reference is used after this statement, so the options must outlive whatever options()
    // returns.
    const Option &option = options().begin()[index];
    QVERIFY(option.text.help);
    // Equality checks both directions: a text that is missing fails, and so does one that is
    // present where it does not belong. A missing text would otherwise go unseen, because the
    // builders above skip null texts and the expected table would simply lack the option. For a
    // `ranksOnly` option, both the README and the guide text must be null.
    QCOMPARE(option.text.manual != nullptr, option.kind != Option::End);
    QCOMPARE(option.text.readme != nullptr, !option.ranksOnly);
    QCOMPARE(option.text.guide != nullptr, !option.ranksOnly);
}

// This main creates no application object, so tests added here must not need one, for example for
// an event loop.
QTEST_APPLESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
