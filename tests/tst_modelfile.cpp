#include "cli/modelfile.h"
#include "cli/outputfile.h"
#include "decisiontree.h"
#include "discretedataset.h"
#include "learn/nodeclasses.h"
#include "tree.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <sys/ioctl.h>
#include <unistd.h>

// A model file is read in parts, each from a line's start, on several threads; a file the parts
// cannot take is read again on one thread from start to end, which tells what is wrong. Whatever
// the parts' size, the parts take no file the reading on one thread refuses, make the same tree
// from what they take, and take every file the program writes.
class TestModelFile : public QObject
{
    Q_OBJECT

private slots:
    void partsReadAsOneThread_data();
    void partsReadAsOneThread();
    void surrogatesRoundTrip_data();
    void surrogatesRoundTrip();
    void escapesAcrossPipeReads_data();
    void escapesAcrossPipeReads();

private:
    QTemporaryDir folder;
};

namespace {

const QByteArray Head = "{\"format\":\"decisiontree-model\",\"version\":1,\n"
                        "\"columns\":[\"shape\",\"color\",\"size\",\"label\"],\n"
                        "\"classes\":[\"no\",\"yes\"],\n\"nodes\":[\n";

// Every node in the text's order: its type, value, position and majority, and its class counts
// where the model has them.
QStringList described(const Tree *root, const NodeClasses *counts = nullptr)
{
    QStringList out;
    std::vector<const Tree *> pending {root};
    while (!pending.empty()) {
        const Tree *node = pending.back();
        pending.pop_back();
        out.append(QStringLiteral("%1 %2 %3 %4")
                           .arg(node->getType())
                           .arg(node->getvalue())
                           .arg(node->getposition())
                           .arg(node->majority()));
        for (quint32 c = 0; counts && counts->of(node) && c < counts->classes(); ++c)
            out.back() += QStringLiteral(" %1").arg(counts->of(node)[c]);
        for (int i = node->nchildren() - 1; i >= 0; --i)
            pending.push_back(node->getChild(i));
    }
    return out;
}

// A model written from the tree a bundled example grows; pruned, with its counts (version 2).
QByteArray savedModel(const QString &train, const QString &path, bool pruned = false)
{
    DiscreteDataset trainSet(train);
    DiscreteDataset testSet(train);
    DecisionTree tree(&trainSet, &testSet);
    tree.setKeepMajorities(true);
    tree.setPruning(pruned ? 0.25 : 0.0);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    tree.train();
    QLoggingCategory::setFilterRules(QString());
    OutputFile out(path.toLocal8Bit());
    if (!writeModel(out, trainSet.getheader(), trainSet.getClass(), tree.getroot(),
                    tree.majorityClasses(), tree.classCounts())
        || !out.commit())
        return QByteArray();
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A model of one branch: the root tests column "a" and its branch `value` ends in `className`.
QByteArray oneBranchModel(const QString &value, const QString &className, const QString &path)
{
    Tree root(QStringLiteral("a"), Tree::AttributeNode);
    root.setposition(0);
    root.setMajority(0);
    auto *branch = new Tree(value, Tree::ValueNode);
    root.addChild(branch);
    branch->addChild(new Tree(className, Tree::ValueNode));
    OutputFile out(path.toLocal8Bit());
    if (!writeModel(out, {QStringLiteral("a"), QStringLiteral("cls")}, {className}, &root,
                    {className})
        || !out.commit())
        return QByteArray();
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

void TestModelFile::partsReadAsOneThread_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("inParts"); // whether the parts must take it, whatever their size
    const QByteArray worked = Head
            + "[0,0,\"circle\",\"square\"],\n[1,0,\"red\"],\n[2,0,\"big\",\"small\"],\n0,\n1,\n"
              "0\n]}\n";
    QTest::newRow("the worked example") << worked << true;
    QDir models(QStringLiteral(TEST_DATA_DIR "/models"));
    for (const QString &name : models.entryList({QStringLiteral("*.json")})) {
        QFile f(models.filePath(name));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QTest::newRow(qPrintable(QStringLiteral("fixture ") + name))
                << f.readAll()
                << (name == QLatin1String("worked.json")
                    || name == QLatin1String("worked-counts.json")
                    || name == QLatin1String("counts-ties.json"));
    }
    for (const char *name : {"vote", "zoo", "contact-lenses"}) {
        const QString path = folder.filePath(QLatin1String(name) + QStringLiteral(".json"));
        const QString train = QStringLiteral(EXAMPLES_DIR "/%1-train.csv").arg(QLatin1String(name));
        const QByteArray text = savedModel(train, path);
        QVERIFY(!text.isEmpty());
        QTest::newRow(name) << text << true;
        // Pruned, with each node's counts before the nodes: read by the header's reader.
        const QByteArray counted = savedModel(train, path, true);
        QVERIFY(counted.contains("\"version\":2,"));
        QTest::addRow("%s, pruned", name) << counted << true;
        QTest::addRow("%s, pruned, a count left out", name)
                << QByteArray(counted).replace("\n[", "\n[0,") << false;
        // Each fault where a part begins or ends.
        QTest::addRow("%s, a comma left out", name)
                << QByteArray(text).replace(",\n1", "\n1") << false;
        QTest::addRow("%s, a comma twice", name)
                << QByteArray(text).replace(",\n0", ",\n,0") << false;
        QTest::addRow("%s, a comma at the end", name)
                << QByteArray(text).replace("\n]}", ",\n]}") << false;
        QTest::addRow("%s, cut short", name) << text.left(text.size() * 2 / 3) << false;
    }
    const QByteArray crlf = QByteArray(worked).replace("\n", "\r\n");
    QTest::newRow("line ends CRLF") << crlf << true;
    QTest::newRow("one line") << QByteArray(worked).replace("\n", " ") << false;
    QTest::newRow("an entry over lines")
            << QByteArray(worked).replace("[1,0,", "[1,\n0\n,\n") << false;
    QTest::newRow("a line end inside a value")
            << QByteArray(worked).replace("\"circle\"", "\"cir\ncle\"") << false;
    QTest::newRow("a comma first") << QByteArray(worked).replace("[\n[0,0", "[\n,[0,0") << false;
    QTest::newRow("values not ASCII")
            << QByteArray(worked).replace("circle", "cercle \xc3\xa9t\xc3\xa9 \xe2\x82\xac")
            << true;
    QTest::newRow("a value not UTF-8")
            << QByteArray(worked).replace("circle", "cir\xc3(le") << false;
    QTest::newRow("a value escaped")
            << QByteArray(worked).replace("circle", "ci\\\"r\\u00e9\\ncle") << true;
    QTest::newRow("a node without its majority")
            << QByteArray(worked).replace("[1,0,", "[1,") << false;
    QTest::newRow("a node without its column") << QByteArray(worked).replace("[1,0,", "[") << false;
    QTest::newRow("a root without branches") << Head + "[0,1]\n]}\n" << true;
    QTest::newRow("a value as a number") << QByteArray(worked).replace("\"red\"", "5") << false;
    QTest::newRow("a node as an object")
            << QByteArray(worked).replace("[1,0,\"red\"]", "{\"column\":1}") << false;
    QTest::newRow("no nodes") << Head + "\n]}\n" << false;
    QTest::newRow("a leaf for a root") << Head + "0\n]}\n" << false;
    QTest::newRow("a member after the nodes")
            << QByteArray(worked).replace("\n]}", "\n],\"more\":1}") << false;
    QTest::newRow("something after the model") << worked + "{}" << false;
    QTest::newRow("a negative class") << QByteArray(worked).replace("\n1,", "\n-1,") << false;
    QTest::newRow("a class too large")
            << QByteArray(worked).replace("\n1,", "\n4294967296,") << false;
    QTest::newRow("a class as a string") << QByteArray(worked).replace("\n1,", "\n\"1\",") << false;
}

void TestModelFile::partsReadAsOneThread()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, inParts);
    const QString path = folder.filePath(QStringLiteral("model.json"));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(text), qint64(text.size()));
    }
    Model serial;
    QString serialProblem;
    bool opened = false;
    const bool serialRead = readModelSerially(path.toLocal8Bit(), serial, serialProblem, opened);
    QVERIFY(opened);
    QVERIFY(serialRead || !inParts);
    for (const qint64 partBytes : {qint64(1), qint64(7), qint64(64), ModelPartBytes}) {
        Model parts;
        const bool read = readModelInParts(path.toLocal8Bit(), parts, partBytes);
        QCOMPARE(read, read && serialRead);
        QCOMPARE(read || !inParts, true);
        if (!read) {
            QVERIFY(!parts.root && parts.columns.isEmpty());
            continue;
        }
        QCOMPARE(parts.columns, serial.columns);
        QCOMPARE(parts.classes, serial.classes);
        QCOMPARE(bool(parts.counts), bool(serial.counts));
        QCOMPARE(described(parts.root.get(), parts.counts.get()),
                 described(serial.root.get(), serial.counts.get()));
    }
}

void TestModelFile::surrogatesRoundTrip_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("written"); // what the file holds of it
    const QChar high(0xd800), low(0xdc01), otherHigh(0xdbff);
    QTest::newRow("a lone high surrogate") << QStringLiteral("x") + high << QByteArray("x\\ud800");
    QTest::newRow("a lone low surrogate") << low + QStringLiteral("y") << QByteArray("\\udc01y");
    QTest::newRow("a pair, then a lone high one")
            << QString(high) + low + otherHigh << QByteArray("\xf0\x90\x80\x81\\udbff");
    QTest::newRow("a lone high one before a pair")
            << QString(high) + high + low << QByteArray("\\ud800\xf0\x90\x80\x81");
    QTest::newRow("a low one before a high one")
            << QString(low) + high << QByteArray("\\udc01\\ud800");
    QTest::newRow("the text of an escape after a backslash")
            << QStringLiteral("\\ud800\\\\udc01") << QByteArray("\\\\ud800\\\\\\\\udc01");
    QTest::newRow("a backslash, then a lone surrogate")
            << QStringLiteral("\\") + high << QByteArray("\\\\\\ud800");
    // The reader on one thread takes the file in blocks of 64 KiB: an escape and the one after
    // it at every place across a block's end.
    const QString path = folder.filePath(QStringLiteral("measure.json"));
    const int head = oneBranchModel(QString(), QStringLiteral("y"), path).indexOf("[0,0,\"") + 6;
    for (int at = 65536 - 13; at <= 65536 + 1; ++at)
        QTest::addRow("escapes from byte %d", at) << QString(at - head, QLatin1Char('b')) + high
                        + high + low << QByteArray("\\ud800\xf0\x90\x80\x81\"");
}

void TestModelFile::surrogatesRoundTrip()
{
    // A value or class of a UTF-16 file may hold surrogates without their other half: each is
    // written as its escape and read back as itself, by either reader.
    QFETCH(QString, value);
    QFETCH(QByteArray, written);
    const QString className = value + QStringLiteral("c");
    const QString path = folder.filePath(QStringLiteral("surrogates.json"));
    const QByteArray text = oneBranchModel(value, className, path);
    QVERIFY2(text.contains(written), text.left(200).constData());
    Model serial;
    QString problem;
    bool opened = false;
    QVERIFY2(readModelSerially(path.toLocal8Bit(), serial, problem, opened), qPrintable(problem));
    Model model;
    QVERIFY2(readModel(path.toLocal8Bit(), model, problem, opened), qPrintable(problem));
    for (const Model *read : {&serial, &model}) {
        QCOMPARE(read->classes, QStringList {className});
        QCOMPARE(read->root->getChild(0)->getvalue(), value);
        QCOMPARE(read->root->getChild(0)->getChild(0)->getvalue(), className);
    }
}

namespace {

// Escapes of each kind the reader decodes: a pair, a lone high surrogate, an escaped backslash
// before the letters of an escape, a lone low surrogate.
const QByteArray Escaped = "a\\ud800\\udc01\\udbff\\\\ud800\\\\\\udc02";
const QString Unescaped = QStringLiteral("a") + QChar(0xd800) + QChar(0xdc01) + QChar(0xdbff)
        + QStringLiteral("\\ud800\\") + QChar(0xdc02);
const QByteArray EscapedModel
        = "{\"format\":\"decisiontree-model\",\"version\":1,\"columns\":[\"a\","
          "\"cls\"],\"classes\":[\"y\"],\"nodes\":[[0,0,\""
        + Escaped + "\"],0]}\n";

} // namespace

void TestModelFile::escapesAcrossPipeReads_data()
{
    QTest::addColumn<int>("cut");
    const int from = EscapedModel.indexOf(Escaped);
    for (int cut = from; cut <= from + Escaped.size(); ++cut)
        QTest::addRow("cut at byte %d", cut) << cut;
}

void TestModelFile::escapesAcrossPipeReads()
{
    // A pipe gives the streamed reader what has been written so far: the bytes up to `cut`,
    // read to the last, then the rest. Wherever the cut falls, the escapes decode the same.
    QFETCH(int, cut);
    int ends[2];
    QCOMPARE(::pipe(ends), 0);
    QCOMPARE(::write(ends[1], EscapedModel.constData(), size_t(cut)), ssize_t(cut));
    std::thread rest([&] {
        int waiting = 1;
        for (int tries = 0; tries < 10000 && waiting > 0; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (::ioctl(ends[0], FIONREAD, &waiting) != 0)
                break;
        }
        const qsizetype left = EscapedModel.size() - cut;
        const bool whole = ::write(ends[1], EscapedModel.constData() + cut, size_t(left)) == left;
        ::close(ends[1]);
        Q_UNUSED(whole); // a short write shows as a model cut short
    });
    Model model;
    QString problem;
    bool opened = false;
    const bool read
            = readModelSerially("/dev/fd/" + QByteArray::number(ends[0]), model, problem, opened);
    rest.join();
    ::close(ends[0]);
    QVERIFY2(read, qPrintable(problem));
    QCOMPARE(model.root->getChild(0)->getvalue(), Unescaped);
}

QTEST_GUILESS_MAIN(TestModelFile)
#include "tst_modelfile.moc"
