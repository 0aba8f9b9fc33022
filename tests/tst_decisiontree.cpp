#include "data/csvreader.h"
#include "decisiontree.h"
#include "discretedataset.h"
#include "learn/grower.h"
#include "learn/nodeclasses.h"
#include "learn/pruning.h"
#include "learn/thresholds.h"
#include "platform/parallel.h"
#include "tree.h"
#include "walk/codedtree.h"

#include "reference.h"
#include "testsupport.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <memory>

namespace {

QStringList messages; // what the last trainedText() logged

// A dataset from CSV text, split as the loader splits a file: "a,b,label\nx,p,yes\n...".
DiscreteDataset csv(const QString &text)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    const QStringList header
            = lines.isEmpty() ? QStringList {QString()} : lines.takeFirst().split(QLatin1Char(','));
    QVector<QStringList> x;
    QStringList y;
    for (const QString &line : qAsConst(lines)) {
        QStringList fields = line.split(QLatin1Char(','));
        y.append(fields.takeLast());
        x.append(fields);
    }
    return DiscreteDataset(header, x, y);
}

DiscreteDataset csv(const char *text)
{
    return csv(QString::fromUtf8(text));
}

QStringList row(const char *text)
{
    return QString::fromUtf8(text).split(QLatin1Char(','));
}

// Trains quietly and returns the tree's text, or "<none>" when no tree was grown.
QString trainedText(DecisionTree &learner)
{
    {
        testsupport::LogCollector log;
        learner.train();
        messages = log.messages();
    }
    const QString text
            = learner.getroot() ? learner.getroot()->toString() : QStringLiteral("<none>");
    if (learner.getroot() && messages != QStringList {QLatin1Char('"') + text + QLatin1Char('"')})
        qWarning("train() logged %s", qPrintable(messages.join(QLatin1Char('|'))));
    return text;
}

// A random table: small value pools so that values repeat and rows contradict each other, the
// empty string among the values, sometimes a repeated column name.
QString randomCsv(QRandomGenerator &rng, int attributes, int rows, int valuesPerAttribute,
                  int classes, bool duplicateNames)
{
    QStringList header;
    for (int a = 0; a < attributes; ++a)
        header.append(duplicateNames && a % 2 ? QStringLiteral("a0") : QStringLiteral("a%1").arg(a));
    header.append(QStringLiteral("class"));
    QString text = header.join(QLatin1Char(',')) + QLatin1Char('\n');
    for (int r = 0; r < rows; ++r) {
        QStringList fields;
        for (int a = 0; a < attributes; ++a) {
            const int v = int(rng.bounded(quint32(valuesPerAttribute)));
            fields.append(v == 0 ? QString() : QStringLiteral("v%1").arg(v));
        }
        // Mostly a function of the first two attributes, so that trees have some shape.
        const int rule = (fields.value(0).size() + 2 * fields.value(1).size()) % classes;
        const bool noise = rng.bounded(5) == 0;
        fields.append(QStringLiteral("c%1").arg(noise ? int(rng.bounded(quint32(classes))) : rule));
        text += fields.join(QLatin1Char(',')) + QLatin1Char('\n');
    }
    return text;
}

// Rows of `attributes` attributes (the second a function of the first where the first is v0)
// whose class is mostly a sum of two attributes' values; some rows end early, without their last
// attributes, and take their class from the second attribute.
QString shapedCsv(QRandomGenerator &rng, int rows, int attributes)
{
    QStringList header;
    for (int a = 0; a < attributes; ++a)
        header.append(QStringLiteral("a%1").arg(a));
    QString text = header.join(QLatin1Char(',')) + QStringLiteral(",class\n");
    const int first = int(rng.bounded(quint32(attributes))), second = int(rng.bounded(2)) + 1;
    const int shortRows = 2 + int(rng.bounded(6)); // one row in so many
    for (int r = 0; r < rows; ++r) {
        QList<int> values;
        for (int a = 0; a < attributes; ++a)
            values.append(a == 1 && values[0] == 0 ? 0 : int(rng.bounded(a % 3 + 2)));
        int label = (values[first] + values[second]) % 3;
        if (rng.bounded(shortRows) == 0) {
            values.erase(values.end() - 1 - int(rng.bounded(2)), values.end());
            label = values[1];
        }
        if (rng.bounded(4) == 0)
            label = int(rng.bounded(3));
        QStringList fields;
        for (int v : values)
            fields.append(QStringLiteral("v%1").arg(v));
        fields.append(QStringLiteral("c%1").arg(label));
        text += fields.join(QLatin1Char(',')) + QLatin1Char('\n');
    }
    return text;
}

// Columns that mix values of up to four units, which the dictionaries pack into one key, with
// longer ones, which they hash: hex ids of 1 to 5 digits and numbers of 1 to 6, as real files'
// ids and amounts are; classes short and long. The class follows the small column and the id.
QString mixedLengthCsv(QRandomGenerator &rng, int rows)
{
    QString text = QStringLiteral("id,amount,small,class\n");
    for (int r = 0; r < rows; ++r) {
        const quint32 id = rng.bounded(1u << 20) >> (4 * rng.bounded(5));
        const quint32 amount = rng.bounded(1000000u) >> (3 * rng.bounded(6));
        const quint32 small = rng.bounded(4u);
        const quint32 label = (small + id % 3) % 5;
        text += QStringLiteral("%1,%2,s%3,%4\n")
                        .arg(id, 0, 16)
                        .arg(amount)
                        .arg(small)
                        .arg(label % 2 ? QStringLiteral("k%1").arg(label)
                                       : QStringLiteral("class-%1").arg(label));
    }
    return text;
}

// Each column's distinct values in order of first appearance, and the classes', as plainly as
// possible.
QVector<QStringList> distinctValues(const QString &text)
{
    QVector<QStringList> columns;
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (int i = 1; i < lines.size(); ++i) {
        const QStringList fields = lines[i].split(QLatin1Char(','));
        columns.resize(std::max(columns.size(), fields.size()));
        for (int k = 0; k < fields.size(); ++k)
            if (!columns[k].contains(fields[k]))
                columns[k].append(fields[k]);
    }
    return columns;
}

} // namespace

class TestDecisionTree : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void workedExample();
    void induction_data();
    void induction();
    void subTreeAppendsToUsed();
    void noAttributeColumnGivesNoTree();
    void predictions_data();
    void predictions();
    void duplicateColumnNames();
    void walkOfHandBuiltTree();
    void noClassIsNotAClass();
    void testErrorEdges();
    void retrainReplacesTree();
    void matchesReference_data();
    void matchesReference();
    void prunedMatchesReference_data() { matchesReference_data(); }
    void prunedMatchesReference();
    void sharesMatchReference_data() { matchesReference_data(); }
    void sharesMatchReference();
    void mixedLengthColumnsUnderManyKeys();
    void classCountsAcrossChunks_data();
    void classCountsAcrossChunks();
    void pruningHandsOverWhatItCuts_data();
    void pruningHandsOverWhatItCuts();
    void largeNodeClasses_data();
    void largeNodeClasses();
};

void TestDecisionTree::workedExample()
{
    DiscreteDataset train(QStringLiteral(TEST_DATA_DIR "/worked-train.csv"));
    DiscreteDataset test(QStringLiteral(TEST_DATA_DIR "/worked-test.csv"));
    DecisionTree learner(&train, &test);
    const QString worked = QString::fromUtf8(testsupport::workedTreeText());
    QCOMPARE(trainedText(learner), worked);
    QCOMPARE(messages, QStringList {QLatin1Char('"') + worked + QLatin1Char('"')});
    QCOMPARE(learner.getClass(row("circle,red,small")), QStringLiteral("yes"));
    QCOMPARE(learner.getClass(row("square,red,big")), QStringLiteral("no"));
    QCOMPARE(learner.getClass(row("circle,blue,small")), QString());
    QCOMPARE(learner.getClass(row("circle,red,big")), QStringLiteral("no"));
    QCOMPARE(learner.getTestError(), 50.0);
}

void TestDecisionTree::induction_data()
{
    QTest::addColumn<QString>("train");
    QTest::addColumn<QString>("tree");

    QTest::newRow("one class: root tests attribute 0")
            << QStringLiteral("a,b,label\nx,p,yes\ny,q,yes\nz,p,yes\n")
            << QStringLiteral("(a (x (yes)) (y (yes)) (z (yes)))");
    QTest::newRow("higher gain wins") << QStringLiteral("a,b,label\nx,p,yes\ny,p,no\nx,q,yes\n")
                                      << QStringLiteral("(a (x (yes)) (y (no)))");
    QTest::newRow("header only") << QStringLiteral("a,b,label\n") << QStringLiteral("(a)");
    QTest::newRow("single occurrence gets a branch")
            << QStringLiteral("a,label\nx,yes\nx,yes\nw,no\n")
            << QStringLiteral("(a (x (yes)) (w (no)))");
    QTest::newRow("no attribute left: majority")
            << QStringLiteral("a,label\nx,yes\nx,no\nx,no\ny,yes\n")
            << QStringLiteral("(a (x (no)) (y (yes)))");
    QTest::newRow("no attribute left: tie goes to first class")
            << QStringLiteral("a,label\nx,no\nx,yes\nx,yes\nx,no\n")
            << QStringLiteral("(a (x (no)))");
    QTest::newRow("contradiction deep in the tree")
            << QStringLiteral("a,b,label\nx,p,yes\nx,p,no\nx,q,yes\ny,p,no\n")
            << QStringLiteral("(a (x (b (p (yes)) (q (yes)))) (y (no)))");
    QTest::newRow("empty values are values") << QStringLiteral("a,label\n,yes\nx,no\n,yes\n")
                                             << QStringLiteral("(a ( (yes)) (x (no)))");
    // The test below a5 is chosen over a5's ten rows, where the remainders of a3, a4 and a6
    // differ only in their last bit: a4 leads by one unit in the last place of the gain, and
    // only with the node's entropy exact to the last bit.
    QTest::newRow("the node's entropy to the last bit")
            << QString::fromLatin1(R"(a0,a1,a2,a3,a4,a5,a6,a7,class
v1,v2,v4,v0,v3,v0,v0,v2,c0
v3,v4,v2,v2,v4,v0,v1,v1,c1
v2,v1,v1,v4,v2,v0,v4,v4,c0
v4,v4,v1,v2,v4,v4,v1,v4,c2
v4,v4,v4,v1,v2,v1,v0,v1,c2
v4,v4,v0,v3,v0,v1,v4,v0,c2
v4,v4,v2,v4,v3,v0,v2,v2,c2
v1,v2,v1,v0,v0,v2,v3,v1,c0
v4,v4,v3,v4,v4,v3,v0,v0,c2
v4,v4,v1,v1,v2,v2,v2,v1,c1
v4,v4,v2,v4,v1,v3,v2,v2,c2
v4,v4,v4,v0,v1,v0,v3,v0,c2
v4,v4,v2,v2,v2,v1,v4,v0,c0
v4,v4,v1,v2,v0,v4,v1,v1,c2
)")
            << QStringLiteral("(a0 (v1 (c0)) (v3 (c1)) (v2 (c0)) (v4 (a1 (v4 (a5 (v4 (c2)) (v1 "
                              "(a4 (v2 (a2 (v4 (c2)) (v2 (c0)))) (v0 (c2)))) (v0 (c2)) (v3 (c2)) "
                              "(v2 (c1)))))))");
    QTest::newRow("play tennis: next attribute over the node's examples")
            << QString::fromLatin1(R"(outlook,temperature,humidity,windy,play
sunny,hot,high,FALSE,no
sunny,hot,high,TRUE,no
overcast,hot,high,FALSE,yes
rainy,mild,high,FALSE,yes
rainy,cool,normal,FALSE,yes
rainy,cool,normal,TRUE,no
overcast,cool,normal,TRUE,yes
sunny,mild,high,FALSE,no
sunny,cool,normal,FALSE,yes
rainy,mild,normal,FALSE,yes
sunny,mild,normal,TRUE,yes
overcast,mild,high,TRUE,yes
overcast,hot,normal,FALSE,yes
rainy,mild,high,TRUE,no
)")
            << QStringLiteral(
                       "(outlook (sunny (humidity (high (no)) (normal (yes)))) (overcast (yes)) "
                       "(rainy (humidity (high (windy (FALSE (yes)) (TRUE (no)))) "
                       "(normal (windy (FALSE (yes)) (TRUE (no)))))))");
}

void TestDecisionTree::induction()
{
    QFETCH(QString, train);
    QFETCH(QString, tree);
    DiscreteDataset data = csv(train);
    DecisionTree learner(&data, &data);
    QCOMPARE(trainedText(learner), tree);
    std::unique_ptr<Tree> expected(reference::train(&data));
    QCOMPARE(expected->toString(), tree);
}

void TestDecisionTree::subTreeAppendsToUsed()
{
    DiscreteDataset data(QStringLiteral(TEST_DATA_DIR "/worked-train.csv"));
    DecisionTree learner(&data, &data);
    QVector<int> used;
    std::unique_ptr<Tree> t(learner.subTree(used, &data, 0));
    QCOMPARE(used, QVector<int> {0});
    QCOMPARE(t->toString(), QString::fromUtf8(testsupport::workedTreeText()));
    QCOMPARE(t->getposition(), 0);

    // Attributes already used are not chosen below.
    QVector<int> preset {1};
    std::unique_ptr<Tree> u(learner.subTree(preset, &data, 0));
    QCOMPARE(preset, (QVector<int> {1, 0}));
    QCOMPARE(u->toString(),
             QStringLiteral("(shape (circle (size (big (no)) (small (yes)))) (square (no)))"));
    QVector<int> none;
    QCOMPARE(learner.subTree(none, &data, 3), nullptr);
    QCOMPARE(learner.subTree(none, &data, -1), nullptr);
    QVERIFY(none.isEmpty());
}

void TestDecisionTree::noAttributeColumnGivesNoTree()
{
    DiscreteDataset onlyClass = csv("label\nyes\nno\n");
    DecisionTree learner(&onlyClass, &onlyClass);
    QCOMPARE(trainedText(learner), QStringLiteral("<none>"));
    QVERIFY(messages.isEmpty());
    QCOMPARE(learner.getClass(QStringList()), QString());
    QCOMPARE(learner.getTestError(), 100.0);
}

void TestDecisionTree::predictions_data()
{
    QTest::addColumn<QString>("train");
    QTest::addColumn<QString>("test");
    QTest::addColumn<QStringList>("predicted");
    QTest::addColumn<double>("error");

    const QString worked
            = QStringLiteral("shape,color,size,label\ncircle,red,big,no\nsquare,blue,small,no\n"
                             "circle,red,small,yes\nsquare,red,small,no\nsquare,blue,small,no\n");
    QTest::newRow("all right") << worked
                               << QStringLiteral("s,c,z,l\nsquare,x,y,no\ncircle,red,big,no\n")
                               << QStringList {QStringLiteral("no"), QStringLiteral("no")} << 0.0;
    QTest::newRow("one of three wrong")
            << QStringLiteral("a,label\nx,yes\ny,no\n")
            << QStringLiteral("a,label\nx,yes\ny,no\nz,no\n")
            << QStringList {QStringLiteral("yes"), QStringLiteral("no"), QString()} << 100.0 / 3.0;
    QTest::newRow("no match mid-tree ends the walk")
            << worked << QStringLiteral("a,b,c,l\ncircle,green,small,yes\n")
            << QStringList {QString()} << 100.0;
    QTest::newRow("test header ignored: read by training positions")
            << worked << QStringLiteral("size,shape,label\ncircle,red,small,yes\n")
            << QStringList {QStringLiteral("yes")} << 0.0;
    QTest::newRow("short test row matches no branch")
            << worked << QStringLiteral("shape,color,size,label\ncircle,red,yes\nsquare,no\nyes\n")
            << QStringList {QString(), QStringLiteral("no"), QString()} << 200.0 / 3.0;
    QTest::newRow("longer test row")
            << worked << QStringLiteral("shape,color,size,label\ncircle,red,small,extra,more,yes\n")
            << QStringList {QStringLiteral("yes")} << 0.0;
    QTest::newRow("root without branches predicts attribute 0's name")
            << QStringLiteral("a,b,label\n") << QStringLiteral("a,b,label\nx,y,a\nx,y,b\n")
            << QStringList {QStringLiteral("a"), QStringLiteral("a")} << 50.0;
    QTest::newRow("case-sensitive values")
            << QStringLiteral("a,label\nx,yes\nX,no\n") << QStringLiteral("a,label\nX,no\nx,Yes\n")
            << QStringList {QStringLiteral("no"), QStringLiteral("yes")} << 50.0;
}

void TestDecisionTree::predictions()
{
    QFETCH(QString, train);
    QFETCH(QString, test);
    QFETCH(QStringList, predicted);
    QFETCH(double, error);
    DiscreteDataset trainSet = csv(train);
    DiscreteDataset testSet = csv(test);
    DecisionTree learner(&trainSet, &testSet);
    trainedText(learner);
    QStringList got;
    for (int i = 0; i < testSet.getpoints(); ++i)
        got.append(learner.getClass(testSet.getx(i)));
    QCOMPARE(got, predicted);
    QCOMPARE(learner.getTestError(), error);
}

void TestDecisionTree::duplicateColumnNames()
{
    DiscreteDataset data = csv("a,a,label\nx,p,yes\nx,q,no\ny,p,no\n");
    DecisionTree learner(&data, &data);
    QCOMPARE(trainedText(learner), QStringLiteral("(a (x (a (p (yes)) (q (no)))) (y (no)))"));
    QCOMPARE(learner.getClass(row("x,p")), QStringLiteral("yes"));
    QCOMPARE(learner.getClass(row("x,q")), QStringLiteral("no"));
    QCOMPARE(learner.getClass(row("y,p")), QStringLiteral("no"));
    QCOMPARE(learner.getTestError(), 0.0);
}

void TestDecisionTree::walkOfHandBuiltTree()
{
    // Nodes without a recorded position are looked up by name in the training header; a value
    // node with a child passes the walk on to it whatever its number of children.
    DiscreteDataset data = csv("colour,size,label\nred,big,yes\n");
    DecisionTree learner(&data, &data);
    auto *root = new Tree(QStringLiteral("size"), Tree::AttributeNode);
    auto *big = new Tree(QStringLiteral("big"), Tree::ValueNode);
    auto *colour = new Tree(QStringLiteral("colour"), Tree::AttributeNode);
    auto *red = new Tree(QStringLiteral("red"), Tree::ValueNode);
    red->addChild(new Tree(QStringLiteral("yes"), Tree::ValueNode));
    red->addChild(new Tree(QStringLiteral("ignored"), Tree::ValueNode));
    colour->addChild(red);
    colour->addChild(new Tree(QStringLiteral("blue"), Tree::ValueNode));
    big->addChild(colour);
    root->addChild(big);
    auto *unknown = new Tree(QStringLiteral("nosuchcolumn"), Tree::AttributeNode);
    unknown->addChild(new Tree(QStringLiteral("big"), Tree::ValueNode));
    root->addChild(new Tree(QStringLiteral("small"), Tree::ValueNode));
    std::unique_ptr<Tree> owner(root);
    QCOMPARE(learner.followTree(row("red,big"), root), QStringLiteral("yes"));
    QCOMPARE(learner.followTree(row("blue,big"), root), QStringLiteral("blue"));
    QCOMPARE(learner.followTree(row("red,small"), root), QStringLiteral("small"));
    QCOMPARE(learner.followTree(row("red,huge"), root), QString());
    QCOMPARE(learner.followTree(row("red"), root), QString());
    QCOMPARE(learner.followTree(row("red,big"), nullptr), QString());
    std::unique_ptr<Tree> unknownOwner(unknown);
    QCOMPARE(learner.followTree(row("red,big"), unknown), QString());
}

void TestDecisionTree::noClassIsNotAClass()
{
    // The test example's own class is the empty string; a walk that finds no branch yields the
    // empty string too, but found no class and so is wrong.
    DiscreteDataset train = csv("a,label\nx,\ny,no\n");
    DiscreteDataset test = csv("a,label\nz,\nx,\n");
    DecisionTree learner(&train, &test);
    QCOMPARE(trainedText(learner), QStringLiteral("(a (x ()) (y (no)))"));
    QCOMPARE(learner.getClass(row("z")), QString());
    QCOMPARE(learner.getClass(row("x")), QString());
    QCOMPARE(learner.getTestError(), 50.0);
}

void TestDecisionTree::testErrorEdges()
{
    DiscreteDataset train = csv("a,label\nx,yes\n");
    DecisionTree noTest(&train, nullptr);
    trainedText(noTest);
    QCOMPARE(noTest.getTestError(), 100.0);

    DiscreteDataset empty = csv("a,label\n");
    DecisionTree emptyTest(&train, &empty);
    trainedText(emptyTest);
    QVERIFY(std::isnan(emptyTest.getTestError()));
}

void TestDecisionTree::retrainReplacesTree()
{
    DiscreteDataset data(QStringLiteral(TEST_DATA_DIR "/play-tennis.csv"));
    DecisionTree learner(&data, &data);
    const QString first = trainedText(learner);
    const QString second = trainedText(learner);
    QCOMPARE(second, first);
    QCOMPARE(learner.getTestError(), 0.0);
}

void TestDecisionTree::matchesReference_data()
{
    QTest::addColumn<QString>("train");
    QTest::addColumn<QString>("test");
    QTest::addColumn<bool>("manyPairs"); // more (value, class) pairs than a dense count takes
    QRandomGenerator rng(20261222);
    for (int k = 0; k < 300; ++k) {
        const int attributes = 1 + int(rng.bounded(6));
        const int rows = int(rng.bounded(k % 3 == 0 ? 200 : 40));
        const int values = 1 + int(rng.bounded(5));
        const int classes = 1 + int(rng.bounded(4));
        const bool duplicates = k % 7 == 0;
        QTest::addRow("random %d: %d x %d, %d values, %d classes", k, rows, attributes, values,
                      classes)
                << randomCsv(rng, attributes, rows, values, classes, duplicates)
                << randomCsv(rng, attributes, 1 + rows / 2, values + 1, classes, duplicates)
                << false;
    }
    // Nodes too large to be counted and logged in one pass: counted in one, logged in a second.
    const int large = 3 * Thresholds::FusedRows;
    for (int k = 0; k < 3; ++k) {
        QTest::addRow("large %d: %d x 6, %d values, 3 classes", k, large, 2 + k)
                << randomCsv(rng, 6, large, 2 + k, 3, false)
                << randomCsv(rng, 6, 1000, 3 + k, 3, false) << false;
    }
    // Nodes of hundreds of rows and more also choose for their children, from counters kept per
    // value of their own attribute: among the children, some whose examples all have one value
    // of the attribute they test, and rows without a value of the node's attribute, which
    // belong to no child.
    for (int k = 0; k < 40; ++k) {
        const int rows = Thresholds::MinTwoLevelRows + 40
                + int(rng.bounded(quint32(Thresholds::FusedRows + 1000)));
        const int attributes = 4 + k % 4;
        QTest::addRow("shaped %d: %d x %d, short rows", k, rows, attributes)
                << shapedCsv(rng, rows, attributes) << shapedCsv(rng, 300, attributes) << false;
    }
    // By gain ratio, only the first column is a valid test (the others have too many values for
    // the rows): the root tests it, and the choice for its branches, over a node large enough to
    // choose for its children too, finds none.
    for (int k = 0; k < 2; ++k) {
        const int rows = Thresholds::MinTwoLevelRows + 60 + 40 * k;
        QString train = QStringLiteral("a0,a1,a2,a3,class\n"), test = train;
        for (int i = 0; i < rows + 50; ++i) {
            const int first = int(rng.bounded(2));
            (i < rows ? train : test) += QStringLiteral("p%1,q%2,r%3,s%4,%5\n")
                                                 .arg(first)
                                                 .arg(rng.bounded(rows / 2))
                                                 .arg(rng.bounded(rows / 2))
                                                 .arg(rng.bounded(rows / 2))
                                                 .arg(rng.bounded(4) == 0 ? 1 - first : first);
        }
        QTest::addRow("one valid test %d: %d x 4", k, rows) << train << test << false;
    }
    // Columns in copies, so that every choice ties: at the root, in the root's ranking reused
    // below it, in a small node's sweep, in a node that chooses for its children, and in a
    // large node's; the lower position must win on each path.
    for (int rows : {60, 700, 5000}) {
        QString text = QStringLiteral("a0,a1,a2,a3,a4,a5,class\n");
        for (int r = 0; r < rows; ++r) {
            const int v0 = int(rng.bounded(3)), v2 = int(rng.bounded(3)), v4 = int(rng.bounded(2));
            const int label = rng.bounded(6) == 0 ? int(rng.bounded(3)) : (v0 + v2 * v4) % 3;
            text += QStringLiteral("v%1,v%1,w%2,w%2,u%3,u%3,c%4\n").arg(v0).arg(v2).arg(v4).arg(label);
        }
        QTest::addRow("copied columns: %d rows", rows) << text << text << false;
    }
    // Every counter of the last attribute met, those of rows without a value too (the short
    // rows): a small node's log is written past the attribute's last counter.
    const QString everyCounter = QStringLiteral("a,b,label\nx,p,yes\ny,p,no\nx,q,no\ny,q,yes\nyes\n"
                                                "no\nx,p,no\n");
    QTest::newRow("every counter met") << everyCounter << everyCounter << false;
    // A test column of more values than a walk's table of edges takes (CodedTree::TableValues):
    // its edges are searched. Its rows fill more of the walk's blocks than there are threads.
    // Known ids come in among unknown ones; some rows are too short to reach the second test.
    QString small = QStringLiteral("id,colour,class\n"), many = small;
    for (int r = 0; r < 300; ++r)
        small += QStringLiteral("i%1,c%2,k%3\n").arg(r % 40).arg(r % 7).arg((r % 40 % 5 + r % 7) % 3);
    // A third of the rows known ids, the rest each an id of its own.
    const int manyRows = 3 * std::max(CodedTree::TableValues, CodedTree::BlockRows) / 2 + 6000;
    for (int r = 0; r < manyRows; ++r) {
        const int id = r % 3 == 0 ? r % 40 : 40 + r;
        const QString colour = r % 4 == 0 ? QString() : QStringLiteral("c%1,").arg(r % 7);
        many += QStringLiteral("i%1,%2k%3\n").arg(id).arg(colour).arg((id % 5 + r % 7) % 3);
    }
    QTest::addRow("test column of %d values", 40 + manyRows - (manyRows + 2) / 3)
            << small << many << false;
    // Enough distinct (value, class) pairs that counting them densely would not pay: the learner
    // buckets such attributes instead, with the same result.
    QRandomGenerator pairs(7);
    QString text = QStringLiteral("id,coarse,fine,class\n");
    for (int r = 0; r < 700; ++r) {
        const int id = int(pairs.bounded(400));
        text += QStringLiteral("i%1,g%2,f%3,k%4\n")
                        .arg(id)
                        .arg(id % 3)
                        .arg(int(pairs.bounded(30)))
                        .arg(pairs.bounded(4) == 0 ? int(pairs.bounded(300)) : id % 290);
    }
    QTest::newRow("many values and classes") << text << text << true;
    // A column of more values than are packed, bucketed at the root, which chooses another, and
    // again below it, after the root gave its room for them back.
    QRandomGenerator below(11);
    QString wide = QStringLiteral("key,many,class\n");
    for (int r = 0; r < 2000; ++r) {
        const int key = int(below.bounded(3));
        const int label = below.bounded(10) == 0 ? int(below.bounded(3)) : key;
        wide += QStringLiteral("k%1,m%2,c%3\n")
                        .arg(key)
                        .arg(int(below.bounded(quint32(Thresholds::PackedValues) + 300)))
                        .arg(label);
    }
    QTest::newRow("unpacked column below the root") << wide << wide << false;
}

void TestDecisionTree::matchesReference()
{
    QFETCH(QString, train);
    QFETCH(QString, test);
    QFETCH(bool, manyPairs);
    DiscreteDataset trainSet = csv(train);
    DiscreteDataset testSet = csv(test);
    if (manyPairs)
        QVERIFY(size_t(trainSet.store().valueCount(0) * trainSet.store().classValueCount())
                > Thresholds::Budget);
    DecisionTree learner(&trainSet, &testSet);
    const QString text = trainedText(learner);
    std::unique_ptr<Tree> expected(reference::train(&trainSet));
    QCOMPARE(text, expected->toString());
    // The hash keys change nothing, whatever they are.
    for (quint64 secret : {0ull, 0x5eedull, ~0ull}) {
        const testsupport::Keying keying(secret, ValueDictionary::DefaultProbeLimit);
        DiscreteDataset keyedTrain = csv(train), keyedTest = csv(test);
        DecisionTree keyed(&keyedTrain, &keyedTest);
        QCOMPARE(trainedText(keyed), text);
        QCOMPARE(keyed.getTestError(), learner.getTestError());
    }
    for (int threads : {1, 3}) {
        Parallel::setThreads(threads);
        DecisionTree again(&trainSet, &testSet);
        const QString grown = trainedText(again);
        Parallel::setThreads(0);
        QCOMPARE(grown, text);
    }
    QCOMPARE(learner.getTestError(), reference::error(expected.get(), testSet));
    // A limited tree is the full tree cut where the limits say, each cut branch its examples'
    // majority; on any number of threads.
    for (const reference::Limits limits :
         {reference::Limits {1, 0}, reference::Limits {2, 0}, reference::Limits {4, 0},
          reference::Limits {0, 5}, reference::Limits {3, 60}}) {
        std::unique_ptr<Tree> cut(reference::train(&trainSet, nullptr, limits));
        for (int threads : {1, 3}) {
            Parallel::setThreads(threads);
            DecisionTree limited(&trainSet, &testSet);
            limited.setGrowthRules({limits.maxDepth, limits.minSplit});
            const QString grown = trainedText(limited);
            Parallel::setThreads(0);
            QCOMPARE(grown, cut->toString());
        }
    }
    // By gain ratio, by branch, or both, with and without limits: the plain learner's tree.
    for (const reference::Limits rules :
         {reference::Limits {0, 0, true, false}, reference::Limits {0, 0, false, true},
          reference::Limits {0, 0, true, true}, reference::Limits {3, 0, true, true},
          reference::Limits {0, 9, false, true}}) {
        std::unique_ptr<Tree> chosen(reference::train(&trainSet, nullptr, rules));
        const NodeDecision::Rules asked {
                rules.maxDepth, rules.minSplit,
                rules.gainRatio ? Criterion::GainRatio : Criterion::Gain,
                rules.byBranch ? NodeDecision::Choice::Branch : NodeDecision::Choice::Node};
        for (int threads : {1, 3}) {
            Parallel::setThreads(threads);
            DecisionTree grown(&trainSet, &testSet);
            grown.setGrowthRules(asked);
            const QString text = trainedText(grown);
            Parallel::setThreads(0);
            QCOMPARE(text, chosen->toString());
        }
    }
    // The public walk and the leaves the coded walk notes agree with the plain walk, on one
    // thread (a walk of several blocks in turn) and on several.
    std::vector<const Tree *> leaves;
    int errors = 0;
    for (int threads : {1, 3}) {
        Parallel::setThreads(threads);
        QCOMPARE(learner.getTestError(leaves), learner.getTestError());
        QCOMPARE(int(leaves.size()), testSet.getpoints());
        errors = 0;
        for (int i = 0; i < testSet.getpoints(); ++i) {
            const QStringList x = testSet.getx(i);
            const Tree *leaf = reference::leaf(expected.get(), x);
            QCOMPARE(learner.getClass(x), leaf ? leaf->getvalue() : QString());
            QCOMPARE(leaves[size_t(i)] ? leaves[size_t(i)]->getvalue() : QStringLiteral("<none>"),
                     leaf ? leaf->getvalue() : QStringLiteral("<none>"));
            errors += !leaf || leaf->getvalue() != testSet.gety(i);
        }
        QCOMPARE(learner.getTestError(), double(errors) * 100.0 / double(testSet.getpoints()));
    }
    Parallel::setThreads(0);

    // With each attribute node's majority for a value without a branch: the same tree, and
    // every walk as the plain one with majorities gives.
    reference::Majorities majorities;
    std::unique_ptr<Tree> withMajorities(reference::train(&trainSet, &majorities));
    DecisionTree majority(&trainSet, &testSet);
    majority.setMajorityForUnknown(true);
    QCOMPARE(trainedText(majority), text);
    leaves.clear();
    const double majorityError = majority.getTestError(leaves);
    QCOMPARE(majority.getTestError(), majorityError);
    errors = 0;
    for (int i = 0; i < testSet.getpoints(); ++i) {
        const QStringList x = testSet.getx(i);
        const QString expected = reference::predictionOf(withMajorities.get(), x, majorities);
        QCOMPARE(majority.getClass(x), expected == QLatin1String("<none>") ? QString() : expected);
        QCOMPARE(leaves[size_t(i)] ? leaves[size_t(i)]->getvalue() : QStringLiteral("<none>"),
                 expected);
        errors += expected != testSet.gety(i);
    }
    QCOMPARE(majorityError, double(errors) * 100.0 / double(testSet.getpoints()));
}

// The pruned tree is the reference's, pruned from subsets, at several confidences, on any
// number of threads, under limits too; counting classes alone changes no tree.
void TestDecisionTree::prunedMatchesReference()
{
    QFETCH(QString, train);
    QFETCH(QString, test);
    DiscreteDataset trainSet = csv(train);
    DiscreteDataset testSet = csv(test);
    DecisionTree plain(&trainSet, &testSet);
    const QString text = trainedText(plain);
    DecisionTree counted(&trainSet, &testSet);
    counted.setKeepClasses(true);
    QCOMPARE(trainedText(counted), text);
    if (!plain.getroot())
        return;
    for (const double confidence : {0.25, 0.05, 0.5}) {
        for (const reference::Limits limits : {reference::Limits {}, reference::Limits {3, 20}}) {
            std::unique_ptr<Tree> expected(reference::trainPruned(&trainSet, confidence, limits));
            for (int threads : {1, 3}) {
                Parallel::setThreads(threads);
                DecisionTree pruned(&trainSet, &testSet);
                pruned.setPruning(confidence);
                pruned.setGrowthRules({limits.maxDepth, limits.minSplit});
                const QString grown = trainedText(pruned);
                Parallel::setThreads(0);
                QCOMPARE(grown, expected->toString());
                QCOMPARE(pruned.getTestError(), reference::error(expected.get(), testSet));
            }
        }
    }
}

// Each test row's shares of the classes, from the counts of the node that classified it, are
// the reference's from the subsets of its path: at leaves, at attribute nodes that give their
// majority, in pruned trees.
void TestDecisionTree::sharesMatchReference()
{
    QFETCH(QString, train);
    QFETCH(QString, test);
    DiscreteDataset trainSet = csv(train);
    DiscreteDataset testSet = csv(test);
    // The reference makes the subsets of every row's path again: a sample of a large set's rows.
    const int checked = trainSet.getpoints() > 1000 ? 60 : testSet.getpoints();
    for (const bool majority : {false, true}) {
        for (const double confidence : {0.0, 0.25}) {
            DecisionTree learner(&trainSet, &testSet);
            learner.setKeepClasses(true);
            learner.setMajorityForUnknown(majority);
            learner.setPruning(confidence);
            trainedText(learner);
            if (!learner.getroot())
                return;
            std::vector<const Tree *> leaves;
            std::vector<const quint64 *> shares;
            learner.getTestError(leaves, &shares);
            QCOMPARE(int(shares.size()), testSet.getpoints());
            const quint32 classes = learner.classCounts()->classes();
            QCOMPARE(int(classes), trainSet.getClass().size());
            for (int i = 0; i < checked; ++i) {
                const QVector<double> expected
                        = reference::sharesOf(learner.getroot(), trainSet, testSet.getx(i),
                                              majority, trainSet.getClass());
                QVector<double> got;
                quint64 total = 0;
                for (quint32 c = 0; shares[size_t(i)] && c < classes; ++c)
                    total += shares[size_t(i)][c];
                for (quint32 c = 0; shares[size_t(i)] && c < classes; ++c)
                    got.append(double(shares[size_t(i)][c]) / double(total));
                QCOMPARE(got, expected);
            }
        }
    }
}

void TestDecisionTree::mixedLengthColumnsUnderManyKeys()
{
    // Under a probe limit of 1, the dictionaries of these columns are keyed anew many times while
    // they fill, as large columns are under an unlucky key: whatever the key, each value keeps
    // one code, so the values, the classes, the tree and the error are those of a plain read.
    QRandomGenerator rng(29);
    const QString train = mixedLengthCsv(rng, 6000), test = mixedLengthCsv(rng, 2000);
    const QVector<QStringList> values = distinctValues(train);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("train.csv")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(train.toUtf8());
    file.close();

    DiscreteDataset plainTrain = csv(train), plainTest = csv(test);
    DecisionTree plain(&plainTrain, &plainTest);
    const QString expected = trainedText(plain);
    const double expectedError = plain.getTestError();
    for (quint64 secret = 1; secret <= 12; ++secret) {
        const testsupport::Keying keying(secret, 1);
        CsvReader::setMinBlockBytes(4096);
        Parallel::setThreads(int(secret % 3) + 1);
        DiscreteDataset fromRows = csv(train), fromFile(file.fileName()), testSet = csv(test);
        Parallel::setThreads(0);
        CsvReader::setMinBlockBytes(CsvReader::DefaultMinBlockBytes);
        for (DiscreteDataset *d : {&fromRows, &fromFile}) {
            for (int k = 0; k < d->features(); ++k)
                QCOMPARE(d->enumerateValues(k), values[k]);
            QCOMPARE(d->getClass(), values.last());
            DecisionTree learner(d, &testSet);
            QCOMPARE(trainedText(learner), expected);
            QCOMPARE(learner.getTestError(), expectedError);
        }
    }
}

void TestDecisionTree::pruningHandsOverWhatItCuts_data()
{
    QTest::addColumn<QString>("train");
    QTest::addColumn<double>("confidence");
    QTest::addColumn<QString>("pruned");
    QTest::addColumn<QStringList>("cut");
    QTest::newRow("a subtree") << QStringLiteral("prune-train.csv") << 0.25
                               << QStringLiteral("(x (p (no)) (q (yes)))")
                               << QStringList {QStringLiteral("(y (a (yes)) (b (yes)) (c (no)))")};
    // Bottom up: each subtree cut holds the leaves made below it before.
    QTest::newRow("the root, after the nodes below it")
            << QStringLiteral("worked-train.csv") << 0.01 << QStringLiteral("(no)")
            << QStringList {QStringLiteral("(size (big (no)) (small (yes)))"),
                            QStringLiteral("(color (red (no)))"),
                            QStringLiteral("(shape (circle (no)) (square (no)))")};
    QTest::newRow("a subtree of two levels")
            << QStringLiteral("../../examples/contact-lenses-train.csv") << 0.5
            << QStringLiteral("(tear-prod-rate (reduced (none)) (normal (astigmatism (yes (hard)) "
                              "(no (soft)))))")
            << QStringList {QStringLiteral("(age (presbyopic (spectacle-prescrip (myope (none)) "
                                           "(hypermetrope (soft)))) (pre-presbyopic (soft)) "
                                           "(young (soft)))")};
}

// Pruning hands each subtree it replaces to its caller instead of freeing it: the tree pruned,
// and what was cut off, in the order it was cut.
void TestDecisionTree::pruningHandsOverWhatItCuts()
{
    QFETCH(QString, train);
    QFETCH(double, confidence);
    QFETCH(QString, pruned);
    QFETCH(QStringList, cut);
    DiscreteDataset trainSet(QStringLiteral(TEST_DATA_DIR "/") + train);
    Grower grower(trainSet.store(), trainSet.getheader(), {});
    grower.keepClasses(true);
    Tree *root = grower.grow(grower.chooseRoot());
    const std::unique_ptr<NodeClasses> counts = grower.takeClasses();
    QStringList byCode;
    for (int code = 0; code < trainSet.store().classValueCount(); ++code)
        byCode.append(trainSet.store().classValueAt(quint32(code)));
    std::vector<std::unique_ptr<Tree>> taken;
    Pruning::prune(root, *counts, confidence, byCode, taken);
    const std::unique_ptr<Tree> held(root);
    QCOMPARE(root->toString(), pruned);
    QStringList texts;
    for (const std::unique_ptr<Tree> &subtree : taken)
        texts.append(subtree->toString());
    QCOMPARE(texts, cut);
}

void TestDecisionTree::largeNodeClasses_data()
{
    QTest::addColumn<int>("threads");
    for (int threads : {1, 2, 4})
        QTest::addRow("%d threads", threads) << threads;
}

// The node q holds enough rows for its classes to be counted in blocks on several threads, and
// ties them: b first among its rows (a, of the lower code, is first in the file), a first in its
// second half. Its majority, which its one branch's leaf takes and a value without a branch is
// given, is b on any number of threads; the counts of the test rows' nodes, found in blocks too,
// are each their node's.
void TestDecisionTree::largeNodeClasses()
{
    QFETCH(int, threads);
    const int half = 2 * Thresholds::MinCountRows;
    QString train = QStringLiteral("x,y,class\np,u,a\n");
    for (int i = 0; i < 2 * half; ++i)
        train += (i % 2 == (i < half ? 0 : 1)) ? QStringLiteral("q,v,b\n")
                                               : QStringLiteral("q,v,a\n");
    QString test = QStringLiteral("x,y,class\n");
    for (int i = 0; i < half; ++i)
        test += QStringLiteral("q,v,a\nq,w,b\np,u,a\n");
    DiscreteDataset trainSet = csv(train), testSet = csv(test);
    Parallel::setThreads(threads);
    DecisionTree learner(&trainSet, &testSet);
    learner.setKeepClasses(true);
    learner.setMajorityForUnknown(true);
    const QString text = trainedText(learner);
    std::vector<const Tree *> leaves;
    std::vector<const quint64 *> shares;
    const double error = learner.getTestError(leaves, &shares);
    Parallel::setThreads(0);
    QCOMPARE(text, QStringLiteral("(x (p (a)) (q (y (v (b)))))"));
    QCOMPARE(error, 100.0 / 3.0);
    QCOMPARE(int(shares.size()), testSet.getpoints());
    const std::vector<quint64> q {quint64(half), quint64(half)}, p {1, 0};
    for (size_t i = 0; i < shares.size(); ++i) {
        QVERIFY(leaves[i] && shares[i]);
        QCOMPARE(leaves[i]->getvalue(), i % 3 == 2 ? QStringLiteral("a") : QStringLiteral("b"));
        QCOMPARE(std::vector<quint64>(shares[i], shares[i] + 2), i % 3 == 2 ? p : q);
    }
}

QTEST_GUILESS_MAIN(TestDecisionTree)
// Entries taken in blocks of a size that straddles the chunks' ends (their sizes double from a
// small first one, then stay) each keep their own counts, and a node finds its own.
void TestDecisionTree::classCountsAcrossChunks_data()
{
    QTest::addColumn<int>("block");
    for (const int block : {1, 3, 255, 256, 257, 1000, 70000})
        QTest::addRow("blocks of %d", block) << block;
}

void TestDecisionTree::classCountsAcrossChunks()
{
    QFETCH(int, block);
    constexpr quint32 classes = 2;
    NodeClasses counts(classes);
    int end = 0;
    while (end < 140000) { // past the doubling chunks and two of the largest
        QCOMPARE(counts.reserve(block), end);
        for (int n = end; n < end + block; ++n)
            for (quint32 c = 0; c < classes; ++c)
                counts.at(n)[c] = quint64(n) * classes + c;
        end += block;
    }
    int differ = 0;
    for (int n = 0; n < end; ++n)
        for (quint32 c = 0; c < classes; ++c)
            differ += counts.at(n)[c] != quint64(n) * classes + c;
    QCOMPARE(differ, 0);
    Tree leaf(QStringLiteral("x"), Tree::ValueNode);
    for (int n = 0; n < end; n += 997) {
        std::pair<int, int> one {n, n + 1};
        QCOMPARE(counts.add(&leaf, one), counts.at(n));
        QCOMPARE(counts.rowsOf(&leaf), quint64(n) * classes * 2 + 1);
    }
}

#include "tst_decisiontree.moc"
