/*
 * Checks a table of text examples whose last column is the class: how it is read from CSV, cut
 * into subsets and scored by entropy and information gain. Most tests are data driven: a slot
 * ending in _data fills a table of cases, and the slot of the same name runs once for each row.
 * Expected tables are written in a compact text form that small helpers turn into string lists.
 * Loading is checked three ways: against a line-by-line reference reader, against the literal
 * expectation, and against itself when read in tiny blocks on several threads. Inline CSV content
 * goes to numbered files in a temporary directory shared by the tests.
 */
#include "data/csvreader.h"
#include "discretedataset.h"
#include "platform/parallel.h"

#include "reference.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using Rows = QVector<QStringList>;
// Lets Rows pass through QTest::addColumn and QFETCH, which carry values as meta types. The macro
// has to stand outside any namespace, hence its place above the helpers.
Q_DECLARE_METATYPE(Rows)

namespace {

// While it lives, files are read in blocks as small as a line, on `threads` threads.
struct BlockReading
{
    // Both settings are static, so they reach every reader in the process, not just one dataset.
    // The guard must therefore be built before the dataset that is to be read in blocks.
    explicit BlockReading(int threads)
    {
        Parallel::setThreads(threads);
        CsvReader::setMinBlockBytes(1);
    }
    // Runs even when a failed QCOMPARE returns early from the test, so the small blocks cannot
    // leak into the tests that follow.
    ~BlockReading()
    {
        Parallel::setThreads(0);
        CsvReader::setMinBlockBytes(CsvReader::DefaultMinBlockBytes);
    }
};

// TEST_DATA_DIR must be a string literal macro, since it is joined to "/" at compile time.
QString fixture(const char *name)
{
    return QStringLiteral(TEST_DATA_DIR "/") + QLatin1String(name);
}

QStringList list(const char *text)
{
    // "a|b|c" -> [a, b, c]; "" -> [] (use "|" alone for [""]).
    const QString s = QString::fromUtf8(text);
    // Splitting an empty string would give one empty field, not none, so the empty list needs its
    // own exit.
    if (s.isEmpty())
        return {};
    // Splitting "|" would give two empty fields. Two empty fields thus cannot be written in this
    // notation, and cases that need them spell out the list.
    if (s == QLatin1String("|"))
        return {QString()};
    // Empty parts are kept: "a||b" gives three fields, the middle one empty.
    return s.split(QLatin1Char('|'));
}

// Each text is one row in the notation of list(), so "" stands for a row without any attribute
// value, as a line holding nothing but its class produces.
Rows rows(std::initializer_list<const char *> texts)
{
    Rows r;
    for (const char *t : texts)
        r.append(list(t));
    return r;
}

// The three-argument form from compact text: header "a|b|label", rows "x|p|yes" (class last).
DiscreteDataset table(const char *header, std::initializer_list<const char *> lines)
{
    Rows x;
    QStringList y;
    for (const char *line : lines) {
        QStringList fields = list(line);
        // Taking the class off first leaves just the attributes in fields for the next line. A
        // line needs at least one field, because takeLast() must not be called on an empty list.
        y.append(fields.takeLast());
        x.append(fields);
    }
    return DiscreteDataset(list(header), x, y);
}

} // namespace

class TestDiscreteDataset : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test finds the tests as private slots. It runs initTestCase() before the others and pairs
    // a slot with its data by name, so a test and its _data slot must be renamed together.
    void initTestCase();
    void loading_data();
    void loading();
    void unopenable_data();
    void unopenable();
    void emptyFileIsOpenAndDistinct();
    void makeClassOrder();
    void threeArgumentConstructor();
    void getfeature();
    void entropy_data();
    void entropy();
    void gainsOfFixtures_data();
    void gainsOfFixtures();
    void singleValuedAttributeHasZeroGain();
    void highestGain_data();
    void highestGain();
    void noAttributeColumn();
    void subDataset_data();
    void subDataset();
    void enumerateValues_data();
    void enumerateValues();
    void shortRowsHaveNoValue();
    void droppedExamplesKeepTheHeaderAndValues();

private:
    // Removed with its content when the test object is destroyed.
    QTemporaryDir dir;
    QString write(const QByteArray &content);
    // Number of files written so far; it makes the next file name.
    int written = 0;
};

void TestDiscreteDataset::initTestCase()
{
    // A failure here keeps the remaining tests from running, so they may rely on the directory
    // being there.
    QVERIFY(dir.isValid());
}

QString TestDiscreteDataset::write(const QByteArray &content)
{
    // Counting up first gives f1.csv, f2.csv and so on. No file is overwritten, so a path returned
    // earlier keeps its content.
    const QString path = dir.filePath(QStringLiteral("f%1.csv").arg(++written));
    QFile f(path);
    // A short write counts as a failure too. The helper returns a path and cannot use QVERIFY,
    // which returns without a value, so it ends the whole run instead.
    if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
    // Leaving the function destroys f, which flushes and closes the file before the caller opens
    // it by path.
    return path;
}

void TestDiscreteDataset::loading_data()
{
    // Either a fixture file or inline content.
    QTest::addColumn<QString>("path");
    // Used when path is empty. If both are empty, the case is an empty file.
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("header");
    QTest::addColumn<Rows>("x");
    QTest::addColumn<QStringList>("y");
    // The distinct classes in order of first appearance, whereas y holds one class per example.
    QTest::addColumn<QStringList>("classes");

    QTest::newRow("worked example")
            << fixture("worked-train.csv") << QByteArray() << list("shape|color|size|label")
            << rows({"circle|red|big", "square|blue|small", "circle|red|small", "square|red|small",
                     "square|blue|small"})
            << list("no|no|yes|no|no") << list("no|yes");
    QTest::newRow("crlf") << fixture("crlf.csv") << QByteArray() << list("a|b|c")
                          << rows({"red|small", "blue|big"}) << list("yes|no") << list("yes|no");
    // The mark at the start of a file is not part of the first header name, which has to come out
    // as plain "name".
    QTest::newRow("utf-8 bom") << fixture("bom-utf8.csv") << QByteArray() << list("name|c")
                               << rows({"x"}) << list("yes") << list("yes");
    QTest::newRow("utf-16le bom") << fixture("bom-utf16le.csv") << QByteArray() << list("name|c")
                                  << rows({"x"}) << list("yes") << list("yes");
    QTest::newRow("empty line ends data")
            << fixture("empty-line-stop.csv") << QByteArray() << list("a|b|c")
            << rows({"red|small"}) << list("yes") << list("yes");
    // The header is then one empty name, which leaves zero attribute columns, yet each example
    // still keeps the value before its class.
    QTest::newRow("empty first line is the header")
            << fixture("empty-first-line.csv") << QByteArray() << list("|") << rows({"x", "y"})
            << list("yes|no") << list("yes|no");
    // The line end after the header does not start an example.
    QTest::newRow("header only") << QString() << QByteArray("a,b,c\n") << list("a|b|c") << Rows()
                                 << QStringList() << QStringList();
    QTest::newRow("no final newline") << QString() << QByteArray("a,b\nx,yes") << list("a|b")
                                      << rows({"x"}) << list("yes") << list("yes");
    QTest::newRow("empty file") << QString() << QByteArray() << list("|") << Rows() << QStringList()
                                << QStringList();
    // The line ",," is three empty fields, not an empty line, so it does not end the data. Its
    // class is the empty string, which counts as a class of its own.
    QTest::newRow("empty field kept")
            << QString() << QByteArray("a,b,c\nred,,yes\n,,\n") << list("a|b|c")
            << Rows {{"red", ""}, {"", ""}} << QStringList {"yes", ""} << QStringList {"yes", ""};
    // The last field is the class, so a lone field is the class and the row has no attribute
    // values.
    QTest::newRow("line without comma")
            << QString() << QByteArray("a,b,c\nlonely\n") << list("a|b|c") << rows({""})
            << list("lonely") << list("lonely");
    // Quotes are ordinary characters: the comma inside them still separates, giving three fields,
    // and the blanks around the values stay.
    QTest::newRow("no quoting, blanks kept")
            << QString() << QByteArray("a,b\n\"x, y\" ,z\n") << list("a|b") << rows({"\"x| y\" "})
            << list("z") << list("z");
    // Under a header of three names, a line of two fields gives one attribute and a line of five
    // gives four. The class is the last field of the line, not the field under the last header
    // name.
    QTest::newRow("rows not compared with header")
            << QString() << QByteArray("a,b,c\nx,yes\np,q,r,s,no\n") << list("a|b|c")
            << rows({"x", "p|q|r|s"}) << list("yes|no") << list("yes|no");
    // A line with one blank is not empty, so reading goes on. The blank becomes the class of an
    // example without attributes.
    QTest::newRow("blank line is an example")
            << QString() << QByteArray("a,b\n \nx,y\n") << list("a|b") << rows({"", "x"})
            << QStringList {" ", "y"} << QStringList {" ", "y"};
    QTest::newRow("case and blanks make classes")
            << QString() << QByteArray("a,c\n1,yes\n2,Yes\n3, yes\n4,yes\n") << list("a|c")
            << rows({"1", "2", "3", "4"}) << QStringList {"yes", "Yes", " yes", "yes"}
            << QStringList {"yes", "Yes", " yes"};
    // A carriage return is removed, not taken as a line end, so the whole file is one header line
    // and "c" runs into "x".
    QTest::newRow("bare carriage returns dropped")
            << QString() << QByteArray("a,c\rx,y\r") << list("a|cx|y") << Rows() << QStringList()
            << QStringList();
    QTest::newRow("utf-8 values") << QString()
                                  << QByteArray("f\xc3\xa4rg,c\ngr\xc3\xbcn,\xe2\x82\xac\n")
                                  << QStringList {QStringLiteral(u"f\u00e4rg"), QStringLiteral("c")}
                                  << Rows {{QStringLiteral(u"gr\u00fcn")}}
                                  << QStringList {QStringLiteral(u"\u20ac")}
                                  << QStringList {QStringLiteral(u"\u20ac")};
    // Longer than one read of the stream, so lines and fields span chunks.
    QByteArray big("a,b,c\n");
    Rows bigX;
    QStringList bigY;
    // The row number is part of the first value, so that column holds 60000 distinct values, while
    // the second column repeats 5 values and the class 3. The text comes close to a megabyte.
    for (int i = 0; i < 60000; ++i) {
        const QByteArray v = QByteArray::number(i % 977) + "-" + QByteArray::number(i);
        big += v + ",w" + QByteArray::number(i % 5) + ",k" + QByteArray::number(i % 3) + "\n";
        bigX.append({QString::fromLatin1(v), QStringLiteral("w%1").arg(i % 5)});
        bigY.append(QStringLiteral("k%1").arg(i % 3));
    }
    QTest::newRow("larger than a chunk")
            << QString() << big << list("a|b|c") << bigX << bigY << list("k0|k1|k2");
    // Read in pieces, ASCII ones first: values met again in a piece that needs decoding keep
    // their codes.
    QByteArray twice = big;
    // The second copy leaves out the header line, which would otherwise count as an example. Only
    // the last line holds bytes outside ASCII.
    twice += big.mid(big.indexOf('\n') + 1) + "\xc3\xa9,w1,k1\n";
    QTest::newRow("ASCII piece, then a decoded one")
            << QString() << twice << list("a|b|c")
            << bigX + bigX + Rows {{QStringLiteral(u"\u00e9"), QStringLiteral("w1")}}
            << bigY + bigY + list("k1") << list("k0|k1|k2");
    // Decoding as the stream decodes, wherever a block begins.
    QTest::newRow("byte-order mark after the first line")
            << QString() << QByteArray("a,c\n\xef\xbb\xbfx,y\n") << list("a|c")
            << Rows {{QStringLiteral(u"\ufeffx")}} << list("y") << list("y");
    // A sequence cut off by the end of the file leaves nothing behind, so the class is plain "y".
    // The next case has the same bytes before a line end, where each becomes a replacement
    // character.
    QTest::newRow("incomplete sequence at the very end")
            << QString() << QByteArray("a,c\nx,y\xe2\x82") << list("a|c") << rows({"x"})
            << list("y") << list("y");
    QTest::newRow("invalid bytes before a line end")
            << QString() << QByteArray("a,c\nx\xff,y\xe2\x82\nz,y\n") << list("a|c")
            << Rows {{QStringLiteral(u"x\ufffd")}, {QStringLiteral("z")}}
            << QStringList {QStringLiteral(u"y\ufffd\ufffd"), QStringLiteral("y")}
            << QStringList {QStringLiteral(u"y\ufffd\ufffd"), QStringLiteral("y")};
    // Without its carriage return the line is empty and ends the data, so "w,4" is not read
    // although it is well formed. In small blocks this stop can fall in a later block than the
    // first, and lines after it must still be left out.
    QTest::newRow("empty crlf line late in the file")
            << QString() << QByteArray("a,c\nx,1\ny,2\nz,3\n\r\nw,4\n") << list("a|c")
            << rows({"x", "y", "z"}) << list("1|2|3") << list("1|2|3");
    // The carriage return is dropped, but the unfinished lead byte before it still turns into a
    // replacement character in the header name.
    QTest::newRow("incomplete sequence at the end of the header")
            << QString() << QByteArray("a,b\xf0\r\nx,y\n")
            << QStringList {QStringLiteral("a"), QStringLiteral(u"b\ufffd")} << rows({"x"})
            << list("y") << list("y");
    // Lines of ASCII bytes only are read without decoding: the same values as decoded lines.
    const QString nul = QString(QChar(u'q')) + QChar(u'\0') + QChar(u'r');
    // The length is given because the text holds a NUL byte, at which a plain conversion would
    // stop: 4 + 4 + 5 + 5 + 6 = 24 bytes. The value "x" occurs both in a pure ASCII line and in a
    // line that needs decoding, and must be one and the same value.
    QTest::newRow("ASCII lines beside others")
            << QString() << QByteArray("a,c\nx,y\n\xc3\xa9,y\nx,\xc3\xa9\nq\0r,y\n", 24)
            << list("a|c")
            << Rows {{QStringLiteral("x")},
                     {QStringLiteral(u"\u00e9")},
                     {QStringLiteral("x")},
                     {nul}}
            << QStringList {QStringLiteral("y"), QStringLiteral("y"), QStringLiteral(u"\u00e9"),
                            QStringLiteral("y")}
            << QStringList {QStringLiteral("y"), QStringLiteral(u"\u00e9")};
    // One- and two-byte values, told apart by the byte after them, NUL bytes among them; and a
    // table wider than the columns whose short values the reader keeps at hand.
    const QString n1(1, QChar(u'\0')), n2(2, QChar(u'\0'));
    // One NUL and two NULs are different values, and neither equals an empty field. The length is
    // again explicit, 6 + 7 + 7 + 8 + 7 + 7 = 42 bytes, and must be adjusted with the text.
    QTest::newRow("one- and two-byte values with NUL bytes")
            << QString()
            << QByteArray("a,b,c\n\0\0,x,k\nx,\0\0,k\n\0\0,\0,\0\0\n\0,\0\0,k\nxy,x,k\n", 42)
            << list("a|b|c")
            << Rows {{n2, QStringLiteral("x")},
                     {QStringLiteral("x"), n2},
                     {n2, n1},
                     {n1, n2},
                     {QStringLiteral("xy"), QStringLiteral("x")}}
            << QStringList {QStringLiteral("k"), QStringLiteral("k"), n2, QStringLiteral("k"),
                            QStringLiteral("k")}
            << QStringList {QStringLiteral("k"), n2};
    QByteArray wide, wideLine;
    QStringList wideHeader, wideRow;
    // Even columns hold the two-byte value "w1" and odd ones the one-byte "v", so both lengths
    // occur in low and in high columns. The two examples differ in their class alone.
    for (int k = 0; k < 70; ++k) {
        wide += "c" + QByteArray::number(k) + ",";
        wideHeader.append(QStringLiteral("c%1").arg(k));
        wideLine += k % 2 ? "v," : "w1,";
        wideRow.append(k % 2 ? QStringLiteral("v") : QStringLiteral("w1"));
    }
    QTest::newRow("70 columns of short values")
            << QString() << wide + "class\n" + wideLine + "y\n" + wideLine + "z\n"
            << wideHeader + QStringList {QStringLiteral("class")} << Rows {wideRow, wideRow}
            << list("y|z") << list("y|z");
    // ASCII fields of every length from 1 to 40 bytes, so that their ends fall at every place of
    // the 16 bytes the reader looks at together, and some fields span several of them.
    QByteArray ragged("a,b,c\n");
    Rows raggedX;
    QStringList raggedY;
    // First fields have lengths 1 to 40, second ones 1 to 23 and classes 1 to 3. The first two
    // cycles share no factor, so no pair of lengths repeats within 400 rows. For i = 3 the lengths
    // are 4, 22 and 1.
    for (int i = 0; i < 400; ++i) {
        const QByteArray first(i % 40 + 1, char('a' + i % 26));
        const QByteArray second(i * 7 % 23 + 1, char('A' + i % 26));
        const QByteArray last = "k" + QByteArray(i % 3, 'x');
        ragged += first + "," + second + "," + last + "\n";
        raggedX.append({QString::fromLatin1(first), QString::fromLatin1(second)});
        raggedY.append(QString::fromLatin1(last));
    }
    QTest::newRow("fields ending at every place of a look")
            << QString() << ragged << list("a|b|c") << raggedX << raggedY << list("k|kx|kxx");
    // Dropping the carriage return before decoding would join e3 82 81 into one valid character.
    // The expected three replacement characters show that it breaks the sequence first.
    QTest::newRow("carriage return inside a byte sequence")
            << QString() << QByteArray("a,c\nx\xe3\x82\r\x81,y\n") << list("a|c")
            << Rows {{QStringLiteral(u"x\ufffd\ufffd\ufffd")}} << list("y") << list("y");
    // Unlike a sequence cut off by the end of the file alone, a byte follows the lead byte here,
    // so a replacement character is left.
    QTest::newRow("carriage return after a lead byte at the very end")
            << QString() << QByteArray("a,c\nx,y\xe3\r") << list("a|c") << rows({"x"})
            << QStringList {QStringLiteral(u"y\ufffd")} << QStringList {QStringLiteral(u"y\ufffd")};
    QTest::newRow("carriage returns inside values")
            << QString() << QByteArray("a,c\nx\ry,1\r\n") << list("a|c") << rows({"xy"})
            << list("1") << list("1");
}

void TestDiscreteDataset::loading()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, content);
    QFETCH(QStringList, header);
    QFETCH(Rows, x);
    QFETCH(QStringList, y);
    QFETCH(QStringList, classes);

    const QString file = path.isEmpty() ? write(content) : path;
    const DiscreteDataset d(file);
    QVERIFY(d.isOpen());
    // The loader reads exactly what reading line by line with the text stream gives.
    const reference::Table lines = reference::load(file);
    QCOMPARE(d.getheader(), lines.header);
    QCOMPARE(reference::rows(d), lines.x);
    QCOMPARE(reference::classes(d), lines.y);
    QCOMPARE(d.getheader(), header);
    // The last header name belongs to the class, so it is not counted as an attribute.
    QCOMPARE(d.features(), header.size() - 1);
    QCOMPARE(d.getpoints(), x.size());
    QCOMPARE(reference::rows(d), x);
    QCOMPARE(reference::classes(d), y);
    QCOMPARE(d.getClass(), classes);

    // Read in blocks of lines on several threads, each block as small as a line: the same table,
    // with the same codes (values in the same order of first appearance).
    for (int threads : {1, 2, 3, 7}) {
        // Lives to the end of the loop body, so it covers the loading of b. With one thread the
        // cutting into blocks is tested apart from the concurrency.
        BlockReading blocks(threads);
        const DiscreteDataset b(file);
        QCOMPARE(b.getheader(), d.getheader());
        QCOMPARE(reference::rows(b), reference::rows(d));
        QCOMPARE(reference::classes(b), reference::classes(d));
        QCOMPARE(b.getClass(), d.getClass());
        for (int k = 0; k < d.features(); ++k)
            QCOMPARE(b.enumerateValues(k), d.enumerateValues(k));
        // Comparing the numeric codes is stricter than comparing strings: blocks merged in another
        // order could give equal texts under different codes.
        QCOMPARE(b.store().classValueCount(), d.store().classValueCount());
        for (int i = 0; i < d.getpoints(); ++i)
            QCOMPARE(b.store().classCodeOf(i), d.store().classCodeOf(i));
    }
}

void TestDiscreteDataset::unopenable_data()
{
    QTest::addColumn<QString>("path");
    // write() makes only names such as f1.csv, so this name stays free in the directory.
    QTest::newRow("missing") << dir.filePath(QStringLiteral("no-such-file.csv"));
    QTest::newRow("directory") << dir.path();
}

void TestDiscreteDataset::unopenable()
{
    QFETCH(QString, path);
    // The answer must be -1 with and without a list of used attributes.
    QVector<int> used {0};
    const DiscreteDataset d(path);
    QVERIFY(!d.isOpen());
    QVERIFY(!d.errorString().isEmpty());
    QCOMPARE(d.getpoints(), 0);
    QVERIFY(d.getheader().isEmpty());
    QVERIFY(d.getClass().isEmpty());
    // No header was read, so the count is 0 - 1 = -1. An empty file that opens has one empty
    // header name and gives 0, which tells the two apart.
    QCOMPARE(d.features(), -1);
    QCOMPARE(d.featureWithHighestGain(), -1);
    QCOMPARE(d.featureWithHighestGain(used), -1);
    QCOMPARE(d.entropy(), 0.0);
}

void TestDiscreteDataset::emptyFileIsOpenAndDistinct()
{
    const DiscreteDataset d(write(QByteArray()));
    QVERIFY(d.isOpen());
    QVERIFY(d.errorString().isEmpty());
    QCOMPARE(d.getheader(), QStringList {QString()});
    QCOMPARE(d.features(), 0);
    QCOMPARE(d.featureWithHighestGain(), -1);
}

void TestDiscreteDataset::makeClassOrder()
{
    // The first appearances of b, a and c set the order; sorting would give a, b, c.
    const DiscreteDataset d(list("a|c"), rows({"1", "2", "3", "4", "5"}), list("b|a|b|c|a"));
    QCOMPARE(d.getClass(), list("b|a|c"));
    // Building the list again must replace it, not add the same classes a second time. The copy is
    // needed because d is const.
    DiscreteDataset again = d;
    again.makeClass();
    QCOMPARE(again.getClass(), list("b|a|c"));
}

void TestDiscreteDataset::threeArgumentConstructor()
{
    const DiscreteDataset d(list("a|b|label"), rows({"x|p", "y|q"}), list("no|no"));
    QCOMPARE(d.getpoints(), 2);
    QCOMPARE(d.getClass(), list("no"));
    QCOMPARE(d.getheader(), list("a|b|label"));
    QCOMPARE(d.getx(1), list("y|q"));
    QCOMPARE(d.gety(0), QStringLiteral("no"));
}

void TestDiscreteDataset::getfeature()
{
    // The name "a" stands twice and the first position wins. The class column can be found too, at
    // position 3, and case matters, so "A" is unknown. No examples are needed for the lookup.
    const DiscreteDataset d(list("a|b|a|label"), Rows(), QStringList());
    QCOMPARE(d.getfeature(QStringLiteral("a")), 0);
    QCOMPARE(d.getfeature(QStringLiteral("b")), 1);
    QCOMPARE(d.getfeature(QStringLiteral("label")), 3);
    QCOMPARE(d.getfeature(QStringLiteral("A")), -1);
    QCOMPARE(d.getfeature(QStringLiteral("zzz")), -1);
}

void TestDiscreteDataset::entropy_data()
{
    QTest::addColumn<QStringList>("y");
    QTest::addColumn<double>("expected");
    QTest::newRow("one class") << list("yes|yes|yes") << 0.0;
    QTest::newRow("two equal classes") << list("a|b|b|a") << 1.0;
    QTest::newRow("four equal classes") << list("a|b|c|d") << 2.0;
    QTest::newRow("no examples") << QStringList() << 0.0;
    // Four "no" and one "yes": -(0.8 * log2 0.8) - (0.2 * log2 0.2) = 0.2575 + 0.4644 = 0.7219.
    QTest::newRow("worked example") << list("no|no|yes|no|no") << 0.7219280948873623;
}

void TestDiscreteDataset::entropy()
{
    QFETCH(QStringList, y);
    QFETCH(double, expected);
    Rows x(y.size(), QStringList {QStringLiteral("v")});
    const DiscreteDataset d(list("a|c"), x, y);
    // QCOMPARE allows doubles a relative error, which shrinks to nothing when zero is expected, so
    // the cases of 0.0 demand an exact zero.
    QCOMPARE(d.entropy(), expected);
}

void TestDiscreteDataset::gainsOfFixtures_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<double>("entropy");
    QTest::addColumn<QVector<double>>("gains");
    QTest::addColumn<int>("best");
    QTest::addColumn<int>("bestWithoutIt");

    // For shape, the two circles are one "no" and one "yes" (entropy 1) and the three squares are
    // all "no" (entropy 0), so the gain is 0.721928 - 2/5 * 1 = 0.321928. With shape used, color
    // is next at 0.170951.
    QTest::newRow("worked example") << fixture("worked-train.csv") << 0.721928
                                    << QVector<double> {0.321928, 0.170951, 0.072906} << 0 << 1;
    // outlook, temperature, humidity, windy
    QTest::newRow("play tennis") << fixture("play-tennis.csv") << 0.940286
                                 << QVector<double> {0.246750, 0.029223, 0.151836, 0.048127} << 0
                                 << 2;
}

void TestDiscreteDataset::gainsOfFixtures()
{
    QFETCH(QString, file);
    QFETCH(double, entropy);
    QFETCH(QVector<double>, gains);
    QFETCH(int, best);
    QFETCH(int, bestWithoutIt);
    const DiscreteDataset d(file);
    QCOMPARE(d.features(), gains.size());
    // The expected figures are rounded to six decimals, so half a unit of the last place is the
    // allowed error.
    QVERIFY2(qAbs(d.entropy() - entropy) < 5e-7, qPrintable(QString::number(d.entropy())));
    for (int i = 0; i < gains.size(); ++i)
        QVERIFY2(qAbs(d.gain(i) - gains[i]) < 5e-7, qPrintable(QString::number(d.gain(i))));
    QCOMPARE(d.featureWithHighestGain(), best);
    QVector<int> used {best};
    QCOMPARE(d.featureWithHighestGain(used), bestWithoutIt);
    QCOMPARE(used, QVector<int> {best});
}

void TestDiscreteDataset::singleValuedAttributeHasZeroGain()
{
    // Column b has one value, so its only part is the whole set and the gain is zero. Column a
    // puts "yes" and "no" under x and "no" under y: 0.918 - 2/3 * 1 = 0.252.
    const DiscreteDataset mixed = table("a|b|label", {"x|p|yes", "y|p|no", "x|p|no"});
    QCOMPARE(mixed.gain(1), 0.0);
    QVERIFY(mixed.gain(0) > 0.0);
    // With a single class there is nothing to gain. All gains tie at zero, and the first attribute
    // is still chosen rather than -1.
    const DiscreteDataset pure = table("a|b|label", {"x|p|yes", "y|q|yes", "z|p|yes"});
    QCOMPARE(pure.entropy(), 0.0);
    QCOMPARE(pure.gain(0), 0.0);
    QCOMPARE(pure.gain(1), 0.0);
    QCOMPARE(pure.featureWithHighestGain(), 0);
}

void TestDiscreteDataset::highestGain_data()
{
    QTest::addColumn<QStringList>("header");
    QTest::addColumn<Rows>("x");
    QTest::addColumn<QStringList>("y");
    QTest::addColumn<QVector<int>>("used");
    QTest::addColumn<int>("expected");

    // Column k of each row; equal columns have bit-identical gains.
    const QStringList y = list("p|p|n|n|p|n");
    const Rows weakStrongStrong = rows({"a|x|x", "b|x|x", "a|y|y", "b|y|y", "b|x|x", "a|y|y"});
    const Rows equalPair = rows({"x|x", "x|x", "y|y", "y|y", "x|x", "y|y"});
    // The gains are 1, about 0.08 and about 0.46. For the last column, s is pure and t holds three
    // "n" and one "p": 1 - 4/6 * 0.811 = 0.459. The numbers in the case names show only the
    // ranking.
    const Rows perfectWeakMid = rows({"x|a|s", "x|b|s", "y|a|t", "y|b|t", "x|a|t", "y|b|t"});
    QTest::newRow("[0.5, 0.5] gives 0") << list("a|b|c") << equalPair << y << QVector<int>() << 0;
    QTest::newRow("[0.2, 0.9, 0.9] gives 1")
            << list("a|b|c|d") << weakStrongStrong << y << QVector<int>() << 1;
    QTest::newRow("used [0], [0.9, 0.2, 0.4] gives 2")
            << list("a|b|c|d") << perfectWeakMid << y << QVector<int> {0} << 2;
    QTest::newRow("unused form picks 0")
            << list("a|b|c|d") << perfectWeakMid << y << QVector<int>() << 0;
    // The answer is -1 only because no attribute is left to choose from; gains of zero do not
    // cause it, as the cases without examples show.
    QTest::newRow("all used gives -1")
            << list("a|b|c|d") << perfectWeakMid << y << QVector<int> {0, 1, 2} << -1;
    QTest::newRow("used in any order")
            << list("a|b|c|d") << perfectWeakMid << y << QVector<int> {2, 0} << 1;
    QTest::newRow("no examples gives 0")
            << list("a|b|c") << Rows() << QStringList() << QVector<int>() << 0;
    QTest::newRow("no examples, 0 used, gives 1")
            << list("a|b|c") << Rows() << QStringList() << QVector<int> {0} << 1;
}

void TestDiscreteDataset::highestGain()
{
    QFETCH(QStringList, header);
    QFETCH(Rows, x);
    QFETCH(QStringList, y);
    QFETCH(QVector<int>, used);
    QFETCH(int, expected);
    const DiscreteDataset d(header, x, y);
    // Copied before the call, so that any change made to the caller's list shows up afterwards.
    const QVector<int> before = used;
    QCOMPARE(d.featureWithHighestGain(used), expected);
    QCOMPARE(used, before);
    if (used.isEmpty())
        QCOMPARE(d.featureWithHighestGain(), expected);
}

void TestDiscreteDataset::noAttributeColumn()
{
    // Two examples of different classes, so there is entropy to reduce but no attribute to split
    // on.
    const DiscreteDataset onlyClass(list("label"), rows({"", ""}), list("a|b"));
    QVector<int> used;
    QCOMPARE(onlyClass.featureWithHighestGain(), -1);
    QCOMPARE(onlyClass.featureWithHighestGain(used), -1);
    QCOMPARE(onlyClass.features(), 0);
}

void TestDiscreteDataset::subDataset_data()
{
    // Subsets of the worked example, cut one after the other: "index=value" steps.
    QTest::addColumn<QStringList>("cuts");
    QTest::addColumn<Rows>("expected");
    QTest::addColumn<QStringList>("classes");

    QTest::newRow("by the first attribute")
            << list("0=circle") << rows({"circle|red|big", "circle|red|small"}) << list("no|yes");
    // The subset's class list comes from its own examples.
    QTest::newRow("pure subset") << list(
            "0=square") << rows({"square|blue|small", "square|red|small", "square|blue|small"})
                                 << list("no");
    QTest::newRow("by the last attribute") << list("2=small")
                                           << rows({"square|blue|small", "circle|red|small",
                                                    "square|red|small", "square|blue|small"})
                                           << list("no|yes");
    QTest::newRow("a subset of a subset")
            << list("0=circle|2=big") << rows({"circle|red|big"}) << list("no");
    // A cut that matches nothing gives a dataset with no rows and no classes, not a null pointer.
    // Its header is still the full one.
    QTest::newRow("a value the subset lacks") << list("0=circle|1=blue") << Rows() << list("");
    QTest::newRow("a value the file lacks") << list("1=green") << Rows() << list("");
}

void TestDiscreteDataset::subDataset()
{
    QFETCH(QStringList, cuts);
    QFETCH(Rows, expected);
    QFETCH(QStringList, classes);
    const DiscreteDataset d(fixture("worked-train.csv"));
    // Starts from a heap copy, so every step, the first included, can be replaced and freed in the
    // same way.
    std::unique_ptr<DiscreteDataset> subset(new DiscreteDataset(d));
    for (const QString &cut : qAsConst(cuts)) {
        const int index = cut.section(QLatin1Char('='), 0, 0).toInt();
        // The caller owns the returned pointer. The argument is evaluated before reset() frees the
        // previous subset, so the cut still reads a live parent. The result is used after that
        // parent is gone and must not depend on it. Section 1 onward takes everything after the
        // first "=".
        subset.reset(subset->subDataset(index, cut.section(QLatin1Char('='), 1)));
    }
    QCOMPARE(subset->getheader(), d.getheader());
    QCOMPARE(reference::rows(*subset), expected);
    QCOMPARE(subset->getClass(), classes);
    QCOMPARE(reference::classes(*subset).size(), expected.size());
    if (classes.size() == 1)
        QCOMPARE(subset->entropy(), 0.0);
}

void TestDiscreteDataset::enumerateValues_data()
{
    QTest::addColumn<QString>("cut");
    QTest::addColumn<int>("index");
    QTest::addColumn<QStringList>("values");

    // An empty cut means the whole file. Other cuts are values of the first attribute.
    QTest::newRow("whole file, first attribute") << QString() << 0 << list("circle|square");
    QTest::newRow("whole file, in order of first appearance") << QString() << 1 << list("red|blue");
    QTest::newRow("subset, its own values") << QStringLiteral("circle") << 2 << list("big|small");
    // The file also has blue in this column, but not among the circles, so the subset must not
    // list it.
    QTest::newRow("subset, one value") << QStringLiteral("circle") << 1 << list("red");
}

void TestDiscreteDataset::enumerateValues()
{
    QFETCH(QString, cut);
    QFETCH(int, index);
    QFETCH(QStringList, values);
    const DiscreteDataset d(fixture("worked-train.csv"));
    // Both branches give a heap object that the pointer owns, so the check below is the same for
    // the whole file and for a subset.
    std::unique_ptr<DiscreteDataset> subset(cut.isEmpty() ? new DiscreteDataset(d)
                                                          : d.subDataset(0, cut));
    QCOMPARE(subset->enumerateValues(index), values);
}

void TestDiscreteDataset::shortRowsHaveNoValue()
{
    // The second line has no value for b, and the last has only its class, "z". The classes yes,
    // no, no, z give an entropy of 1.5.
    const QString path = write("a,b,label\nx,p,yes\ny,no\nx,q,no\nz\n");
    const DiscreteDataset d(path);
    QCOMPARE(reference::rows(d), rows({"x|p", "y", "x|q", ""}));
    QCOMPARE(d.enumerateValues(1), list("p|q"));
    QCOMPARE(d.enumerateValues(0), list("x|y"));
    std::unique_ptr<DiscreteDataset> p(d.subDataset(1, QStringLiteral("p")));
    QCOMPARE(p->getpoints(), 1);
    QCOMPARE(p->getx(0), list("x|p"));
    // Rows without the value count in the whole but in no part: gain = H - (1/4 * 0 + 1/4 * 0).
    QCOMPARE(d.gain(1), d.entropy());
    QVERIFY(d.featureWithHighestGain() >= 0);
    // A position beyond every row has no values at all.
    QVERIFY(d.enumerateValues(5).isEmpty());
    // Without values there are no parts to subtract, so the gain equals the whole entropy, 1.5
    // here.
    QCOMPARE(d.gain(5), d.entropy());
}

void TestDiscreteDataset::droppedExamplesKeepTheHeaderAndValues()
{
    // What a trained learner still asks of its training set: the header's positions, the class
    // list and the values' codes. A value string lives on wherever it is shared.
    DiscreteDataset d(fixture("play-tennis.csv"));
    // Taken before the examples are dropped, to compare with afterwards. The first value must be
    // fetched now as well, since no row 0 is left later.
    const QStringList header = d.getheader(), classes = d.getClass();
    const QString first = d.getx(0).at(0);
    QVERIFY(d.getpoints() > 0);
    d.dropExamples();
    QCOMPARE(d.getpoints(), 0);
    QCOMPARE(d.store().rows(), 0);
    QCOMPARE(d.getheader(), header);
    QCOMPARE(d.getClass(), classes);
    QCOMPARE(d.getfeature(header.at(1)), 1);
    // Codes count from 0 in order of first appearance, so the value of the first example has code
    // 0, and the lookup must work without any rows.
    QCOMPARE(d.store().valueCode(0, first), 0);
    QCOMPARE(d.store().classValueCount(), classes.size());
    // The enumeration covers the values of the examples present, so it is empty although the codes
    // are kept. Entropy likewise falls to zero while the class list remains.
    QVERIFY(d.enumerateValues(0).isEmpty());
    QCOMPARE(d.entropy(), 0.0);
}

// Runs with a core application, so no display is needed. The moc output is included after it
// because the Q_OBJECT class is declared in a source file rather than a header.
QTEST_GUILESS_MAIN(TestDiscreteDataset)
#include "tst_discretedataset.moc"
