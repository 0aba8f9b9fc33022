/*
 * Checks how Tree stores its children, answers its accessors, builds its parenthesised text and
 * logs that text. Tests with several inputs take them as rows from a _data slot of the same name,
 * and the text ones compare against literals or a separately written recursive version. Trees are
 * built by hand from heap nodes, and a parent frees its children, so a test holds or deletes only
 * the root. The larger cases vary the thread count, go very deep, or make new nodes after deleting
 * old ones.
 */
#include "tree.h"

#include "platform/parallel.h"

#include "testsupport.h"

#include <QtTest>

#include <algorithm>
#include <memory>
#include <vector>

// Lets a test row hold a tree: column values are stored and fetched as copies through Qt's
// meta-type system, which rules out unique_ptr.
Q_DECLARE_METATYPE(std::shared_ptr<Tree>)

namespace {

// Makes a value node with one value child, so leafUnder("big", "no") reads as (big (no)). The
// caller owns the result until it passes it to addChild or a smart pointer.
Tree *leafUnder(const char *branch, const char *leaf)
{
    auto *b = new Tree(QString::fromUtf8(branch), Tree::ValueNode);
    b->addChild(new Tree(QString::fromUtf8(leaf), Tree::ValueNode));
    return b;
}

// The worked example's tree: shape -> circle -> color -> red -> size -> {big: no, small: yes};
// shape -> square -> no.
Tree *workedTree()
{
    // Built from the bottom up. Children keep the order in which they are added, so big must go in
    // before small for the text to match.
    auto *size = new Tree(QStringLiteral("size"), Tree::AttributeNode);
    size->addChild(leafUnder("big", "no"));
    size->addChild(leafUnder("small", "yes"));
    auto *red = new Tree(QStringLiteral("red"), Tree::ValueNode);
    red->addChild(size);
    auto *color = new Tree(QStringLiteral("color"), Tree::AttributeNode);
    color->addChild(red);
    auto *circle = new Tree(QStringLiteral("circle"), Tree::ValueNode);
    circle->addChild(color);
    auto *shape = new Tree(QStringLiteral("shape"), Tree::AttributeNode);
    shape->addChild(circle);
    shape->addChild(leafUnder("square", "no"));
    return shape;
}

// The text form by plain recursion, written apart from Tree's own.
QString plainText(const Tree *node)
{
    // Needs a non-null node, so it cannot be used on trees with null children. The recursion goes
    // as deep as the tree, which suits broadTree's few levels but not deepChain.
    QString text = QLatin1Char('(') + node->getvalue();
    for (int i = 0; i < node->nchildren(); ++i)
        text += QLatin1Char(' ') + plainText(node->getChild(i));
    return text + QLatin1Char(')');
}

// A root with `width` children, each a leaf or a subtree of its own depth and fan-out, with
// values of every length (the empty one too): wide enough for a text written in parts.
Tree *broadTree(int width, int depth)
{
    auto *root = new Tree(QStringLiteral("root"), Tree::AttributeNode);
    std::vector<std::pair<Tree *, int>> open {{root, depth}};
    int made = 0, visited = 0;
    while (!open.empty()) {
        // A copy rather than a reference, because pop_back and emplace_back below would invalidate
        // a reference into the vector.
        const auto [node, levels] = open.back();
        open.pop_back();
        // The root gets exactly width children; the other nodes cycle through 0, 2, 4, 1, 3 as
        // visited counts up. The shape is uneven yet the same on each run. A node with no levels
        // left stays a leaf whatever its number.
        const int children = node == root ? width : (visited++ * 7) % 5;
        for (int c = 0; c < children && levels > 0; ++c) {
            // Lengths run from 0 to 8 and start again, and the types alternate between 1 and 2.
            // The letters a to z need no escaping, which textInParts relies on when it checks the
            // logged message.
            auto *child = new Tree(QString(made++ % 9, QLatin1Char('a' + c % 26)), c % 2 + 1);
            node->addChild(child);
            open.emplace_back(child, levels - 1);
        }
    }
    return root;
}

} // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data only supplies the
// rows for the slot named before the suffix.
class TestTree : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void textForm_data();
    void textForm();
    void accessors();
    void isLeafIgnoresType_data();
    void isLeafIgnoresType();
    void nullChildrenCount();
    void reservedChildren_data();
    void reservedChildren();
    void printLogsQuotedText_data();
    void printLogsQuotedText();
    void printQuotesAsQtDoes();
    void textInParts_data();
    void textInParts();
    void deepChain();
    void nodesMadeAfterDeletes();
};

void TestTree::textForm_data()
{
    QTest::addColumn<std::shared_ptr<Tree>>("tree");
    QTest::addColumn<QString>("text");

    QTest::newRow("leaf") << std::make_shared<Tree>(QStringLiteral("yes"), Tree::ValueNode)
                          << QStringLiteral("(yes)");
    QTest::newRow("empty value") << std::make_shared<Tree>(QString(), Tree::ValueNode)
                                 << QStringLiteral("()");
    QTest::newRow("blank kept") << std::make_shared<Tree>(QStringLiteral("light blue"),
                                                          Tree::ValueNode)
                                << QStringLiteral("(light blue)");
    QTest::newRow("parentheses kept")
            << std::make_shared<Tree>(QStringLiteral("a (b) c"), Tree::ValueNode)
            << QStringLiteral("(a (b) c)");
    auto size = std::make_shared<Tree>(QStringLiteral("size"), Tree::AttributeNode);
    size->addChild(leafUnder("big", "no"));
    size->addChild(leafUnder("small", "yes"));
    QTest::newRow("attribute with two leaves")
            << size << QStringLiteral("(size (big (no)) (small (yes)))");
    auto attributeOnly = std::make_shared<Tree>(QStringLiteral("a"), Tree::AttributeNode);
    QTest::newRow("attribute without branches") << attributeOnly << QStringLiteral("(a)");
    QTest::newRow("worked example") << std::shared_ptr<Tree>(workedTree())
                                    << QString::fromUtf8(testsupport::workedTreeText());
}

void TestTree::textForm()
{
    QFETCH(std::shared_ptr<Tree>, tree);
    QFETCH(QString, text);
    QCOMPARE(tree->toString(), text);
}

void TestTree::accessors()
{
    std::unique_ptr<Tree> t(workedTree());
    QCOMPARE(t->getvalue(), QStringLiteral("shape"));
    QCOMPARE(t->getType(), int(Tree::AttributeNode));
    QCOMPARE(t->nchildren(), 2);
    QCOMPARE(t->getChild(1)->getvalue(), QStringLiteral("square"));
    QCOMPARE(t->getChild(1)->getType(), int(Tree::ValueNode));
    QCOMPARE(t->getChild(1)->getChild(0)->getvalue(), QStringLiteral("no"));
    // A new node's position is -1 until it is set. Setting it leaves the text form as it was, as
    // the last comparison shows.
    QCOMPARE(t->getposition(), -1);
    t->setposition(3);
    QCOMPARE(t->getposition(), 3);
    QCOMPARE(t->toString(), QString::fromUtf8(testsupport::workedTreeText()));
}

void TestTree::isLeafIgnoresType_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("children");
    QTest::newRow("attribute, no children") << 1 << 0;
    QTest::newRow("value, no children") << 2 << 0;
    QTest::newRow("attribute, children") << 1 << 2;
    QTest::newRow("value, one child") << 2 << 1;
    QTest::newRow("unknown type") << 7 << 0;
    QTest::newRow("value, many children") << 2 << 1000;
}

void TestTree::isLeafIgnoresType()
{
    QFETCH(int, type);
    QFETCH(int, children);
    Tree t(QStringLiteral("v"), type);
    for (int i = 0; i < children; ++i)
        t.addChild(new Tree(QString::number(i), Tree::ValueNode));
    QCOMPARE(t.nchildren(), children);
    // Only the child count decides: an attribute node without children is a leaf, and a value node
    // with one child is not. Type 7, which is neither kind, is kept as given.
    QCOMPARE(t.isLeaf(), children == 0);
    QCOMPARE(t.getType(), type);
    for (int i = 0; i < children; ++i)
        QCOMPARE(t.getChild(i)->getvalue(), QString::number(i));
}

void TestTree::nullChildrenCount()
{
    // A null child is a child like any other: counted, kept in its place, skipped when freed.
    Tree t(QStringLiteral("v"), Tree::ValueNode);
    t.addChild(nullptr);
    QCOMPARE(t.nchildren(), 1);
    QVERIFY(!t.isLeaf());
    QCOMPARE(t.getChild(0), nullptr);
    auto *second = new Tree(QStringLiteral("w"), Tree::ValueNode);
    t.addChild(second);
    t.addChild(nullptr);
    QCOMPARE(t.nchildren(), 3);
    QCOMPARE(t.getChild(1), second);
    QCOMPARE(t.getChild(2), nullptr);
}

void TestTree::reservedChildren_data()
{
    QTest::addColumn<int>("before"); // children added before the reservation
    QTest::addColumn<int>("reserved");
    QTest::addColumn<int>("after");
    QTest::newRow("exactly as reserved") << 0 << 5 << 5;
    QTest::newRow("fewer than reserved") << 0 << 6 << 3;
    QTest::newRow("more than reserved") << 0 << 3 << 7;
    // Here and in the next row the final count equals the reservation, 1 + 3 = 4 and 2 + 7 = 9,
    // with some children present before it was made.
    QTest::newRow("reserved beside a child in place") << 1 << 4 << 3;
    QTest::newRow("reserved beside a list") << 2 << 9 << 7;
    QTest::newRow("less than held") << 4 << 2 << 1;
    QTest::newRow("one") << 0 << 1 << 1;
    QTest::newRow("many") << 0 << 1000 << 1000;
}

void TestTree::reservedChildren()
{
    // The first child after a reservation goes into the list, not in its place (which would lose
    // the list: a leak the sanitizer build sees); past the reservation the list grows.
    QFETCH(int, before);
    QFETCH(int, reserved);
    QFETCH(int, after);
    Tree t(QStringLiteral("v"), Tree::AttributeNode);
    int made = 0;
    for (; made < before; ++made)
        t.addChild(new Tree(QString::number(made), Tree::ValueNode));
    // Reserving makes room but adds no child, so the count must still equal before. The values are
    // running numbers, so the last loop catches a child lost or moved by the change of storage.
    t.reserveChildren(size_t(reserved));
    QCOMPARE(t.nchildren(), before);
    for (; made < before + after; ++made)
        t.addChild(new Tree(QString::number(made), Tree::ValueNode));
    QCOMPARE(t.nchildren(), before + after);
    for (int i = 0; i < made; ++i)
        QCOMPARE(t.getChild(i)->getvalue(), QString::number(i));
}

void TestTree::printLogsQuotedText_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("message");
    QTest::newRow("plain") << QStringLiteral("yes") << QStringLiteral("\"(yes)\"");
    // Each quote and each backslash in the value gains a backslash in the message, while the outer
    // quotes and the parentheses stay bare.
    QTest::newRow("quote and backslash")
            << QStringLiteral("say \"hi\" \\o/") << QStringLiteral("\"(say \\\"hi\\\" \\\\o/)\"");
    QTest::newRow("tab") << QStringLiteral("a\tb") << QStringLiteral("\"(a\\tb)\"");
    QTest::newRow("non-ascii printable")
            << QStringLiteral(u"gr\u00fcn \u20ac") << QStringLiteral(u"\"(gr\u00fcn \u20ac)\"");
}

void TestTree::printLogsQuotedText()
{
    QFETCH(QString, value);
    QFETCH(QString, message);
    testsupport::LogCollector log;
    Tree(value, Tree::ValueNode).print();
    QCOMPARE(log.messages(), QStringList {message});
}

// The message is what qDebug() makes of the text, for each character up to U+02FF and at places
// across the runs in which the text is looked over for characters Qt's quoting changes.
void TestTree::printQuotesAsQtDoes()
{
    for (char16_t u = 0; u < 0x300; ++u) {
        // Positions within the value; the opening parenthesis shifts them by one in the text, so
        // 63 lands at index 64.
        for (int at : {0, 63, 64, 130}) {
            // The filler is itself a hex digit, so a character written as a hex escape is followed
            // by one that Qt has to keep apart from the escape.
            QString value(200, QLatin1Char('a'));
            value[at] = QChar(u);
            const Tree leaf(value, Tree::ValueNode);
            QStringList printed, quoted;
            {
                // Each collector lives in its own block, so the first is gone before the second
                // starts and each list holds the output of one call.
                testsupport::LogCollector log;
                leaf.print();
                printed = log.messages();
            }
            {
                testsupport::LogCollector log;
                qDebug() << leaf.toString();
                quoted = log.messages();
            }
            // On failure this names the character by its hex code, but not the position.
            QVERIFY2(printed == quoted, qPrintable(QString::number(u, 16)));
        }
    }
}

void TestTree::textInParts_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("depth");
    // Each thread count meets three shapes: many small subtrees under the root, a few deep ones,
    // and 400 bare leaves.
    for (int threads : {1, 2, 3, 8, 16}) {
        const QByteArray t = QByteArray::number(threads);
        QTest::newRow("wide root, " + t + " threads") << threads << 5000 << 3;
        QTest::newRow("narrow root, " + t + " threads") << threads << 3 << 9;
        QTest::newRow("root of leaves, " + t + " threads") << threads << 400 << 1;
    }
}

void TestTree::textInParts()
{
    QFETCH(int, threads);
    QFETCH(int, width);
    QFETCH(int, depth);
    std::unique_ptr<Tree> tree(broadTree(width, depth));
    const QString expected = plainText(tree.get());
    Parallel::setThreads(threads);
    const QString text = tree->toString();
    testsupport::LogCollector log;
    tree->print();
    // Put back before the comparisons, since a failing QCOMPARE returns at once and would leave
    // the thread count set for later tests.
    Parallel::setThreads(0);
    QCOMPARE(text, expected);
    // The list has one entry, so the text must arrive as a single message even when it was written
    // in parts.
    QCOMPARE(log.messages(), QStringList {QLatin1Char('"') + expected + QLatin1Char('"')});
}

void TestTree::deepChain()
{
    // Far deeper than a recursive walk could go on a default stack.
    constexpr int depth = 300000;
    auto *root = new Tree(QStringLiteral("a"), Tree::AttributeNode);
    Tree *at = root;
    for (int i = 0; i < depth; ++i) {
        auto *next = new Tree(QStringLiteral("v"), Tree::ValueNode);
        at->addChild(next);
        at = next;
    }
    const QString text = root->toString();
    // The root gives "(a)", 3 characters, and each further node adds " (v)", 4 more: 3 + 300000 *
    // 4 = 1200003. The text ends in depth + 1 closing parentheses, one for each node and the root.
    QCOMPARE(text.size(), 3 + depth * 4);
    QVERIFY(text.startsWith(QLatin1String("(a (v (v")));
    QVERIFY(text.endsWith(QLatin1String("(v") + QString(depth + 1, QLatin1Char(')'))));
    // Freeing has to cope with the same 300000 levels, so the destructor is under test here too.
    delete root;
}

void TestTree::nodesMadeAfterDeletes()
{
    // Trees made and deleted in turn, so that new nodes take the places of deleted ones: every
    // live tree keeps its own nodes.
    const auto expected = [](const QString &value) {
        QString text = QLatin1Char('(') + value;
        for (int c = 0; c < 50; ++c)
            text += QStringLiteral(" (%1)").arg(c);
        return text + QLatin1Char(')');
    };
    std::vector<std::unique_ptr<Tree>> trees;
    for (int round = 0; round < 4; ++round) {
        for (int t = 0; t < 300; ++t) {
            // Values are distinct across rounds, 0 to 299, then 1000 to 1299 and so on, so a tree
            // whose nodes were overwritten shows up in its text.
            trees.push_back(
                    std::make_unique<Tree>(QString::number(round * 1000 + t), Tree::AttributeNode));
            for (int c = 0; c < 50; ++c)
                trees.back()->addChild(new Tree(QString::number(c), Tree::ValueNode));
        }
        // Drops every second tree, starting at index 0 in even rounds and 1 in odd ones, which
        // leaves gaps among the live trees for the next round.
        for (size_t i = round % 2; i < trees.size(); i += 2)
            trees[i].reset();
        // Closes up the emptied slots, so the next round's indexes meet live trees only and the
        // final loop never dereferences a null pointer.
        trees.erase(std::remove(trees.begin(), trees.end(), nullptr), trees.end());
    }
    // The rounds leave 150, 225, 262 and finally 281 trees; the check keeps the loop below from
    // passing on an empty list.
    QVERIFY(trees.size() > 100);
    for (const std::unique_ptr<Tree> &tree : trees)
        QCOMPARE(tree->toString(), expected(tree->getvalue()));
}

// Runs the tests under a QCoreApplication, so no display is needed. The class with Q_OBJECT is
// defined in this source file, so its moc output has to be included after it.
QTEST_GUILESS_MAIN(TestTree)
#include "tst_tree.moc"
