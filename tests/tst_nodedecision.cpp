/*
 * Checks how a tree node is decided from its counters, and how rows are dealt to cross-validation
 * folds when a table comes in pieces. The branch and depth rules are tested alone on small cases,
 * the order of first appearance on counters filled in by hand. CountedGrowth then joins the same
 * decisions into whole trees, recursing from the root with a node's rows and the attributes on its
 * path, and the result must read the same as the tree DecisionTree grows. The random tables come
 * from fixed seeds, so a failing case can be repeated.
 */
#include "cli/crossvalidation.h"
#include "data/codedstore.h"
#include "decisiontree.h"
#include "discretedataset.h"
#include "learn/nodecounts.h"
#include "learn/nodedecision.h"
#include "tree.h"

#include <QRandomGenerator>
#include <QtTest>

#include <memory>
#include <numeric>

namespace {

// A table of `rows` random examples over `width` attributes of up to `values` values each and
// up to `classes` classes; the class leans on the first two attributes, so trees grow deep.
DiscreteDataset randomTable(quint32 seed, int rows, int width, int values, int classes)
{
    // The seed fixes the table only together with the order of the draws: a row's fields from left
    // to right, then its class. Adding or moving a draw changes the rows after it.
    QRandomGenerator random(seed);
    QStringList header;
    for (int a = 0; a < width; ++a)
        header << QStringLiteral("a%1").arg(a);
    header << QStringLiteral("class");
    QVector<QStringList> x;
    QStringList y;
    for (int i = 0; i < rows; ++i) {
        QStringList fields;
        for (int a = 0; a < width; ++a)
            fields << QStringLiteral("v%1").arg(random.bounded(values));
        // Reads only the last digit of a value's name, so the sum is that of the codes as long as
        // values is at most 10. The index width > 1 is 1, or 0 when there is just one attribute.
        const int lean = (fields[0].back().digitValue() + fields[width > 1].back().digitValue());
        // About one row in four takes a random class, the others follow the lean: fields v2 and v1
        // with 2 classes give 3 % 2, class c1. The noise leaves branches mixed, so that majorities
        // and limits come into play.
        const int c = random.bounded(4) == 0 ? random.bounded(classes) : lean % classes;
        x.append(fields);
        y.append(QStringLiteral("c%1").arg(c));
    }
    return DiscreteDataset(header, x, y);
}

// The tree the ranks' growth makes, here on one process: each node counted whole through
// NodeCounts (its attribute, then its candidates) and decided by NodeDecision::decide.
class CountedGrowth
{
public:
    // Keeps a reference to the dataset's store, so the dataset must outlive this object. The last
    // header column is the class, hence one attribute fewer than columns.
    CountedGrowth(const DiscreteDataset &data, NodeDecision::Rules rules)
        : store(data.store()), header(data.getheader()), width(int(header.size()) - 1), rules(rules)
    { }

    std::unique_ptr<Tree> grow()
    {
        NodeCounts root(quint32(store.classValueCount()));
        std::vector<int> all(static_cast<size_t>(width));
        std::iota(all.begin(), all.end(), 0);
        addColumns(root, all);
        // Slot 0 for every row: the whole table belongs to the one node. In countRows, rows
        // outside the node have slot -1.
        root.countLocally(store, width, 0, std::vector<int>(size_t(store.rows()), 0));
        // Gain ratio may find no valid test and give -1, so the choice under the default criterion
        // is passed as well. The result indexes the header at once and must be a column.
        const int a = NodeDecision::rootChoice(root.best(0, 0, rules.criterion), root.best(0, 0));
        auto tree = std::make_unique<Tree>(header[a], Tree::AttributeNode);
        std::vector<int> rows(size_t(store.rows()));
        std::iota(rows.begin(), rows.end(), 0);
        // The path starts with the root's own attribute, which makes the root's depth 0 in
        // decideAndGrow.
        growNode(tree.get(), a, {a}, rows);
        return tree;
    }

private:
    void addColumns(NodeCounts &counts, const std::vector<int> &columns) const
    {
        // Only the first call adds the node. A second call appends its columns to the same node,
        // behind those already there.
        const size_t node = counts.nodes.empty() ? counts.addNode() : 0;
        for (int c : columns)
            counts.addColumn(node, c, quint32(store.valueCount(c)));
    }

    // Counters of `rows`: the node's attribute `a` (unless it is still to be chosen: ByBranch),
    // then the candidates not on `path`.
    NodeCounts countRows(int a, const std::vector<int> &path, const std::vector<int> &rows) const
    {
        NodeCounts counts(quint32(store.classValueCount()));
        std::vector<int> onPath(size_t(width), 0), candidates;
        for (int u : path)
            ++onPath[size_t(u)];
        NodeDecision::candidates(onPath, candidates);
        // The node's own attribute goes in first, so it is column 0 of the node, which growNode
        // relies on when it passes 0 as the own column.
        if (a != NodeDecision::ByBranch)
            addColumns(counts, {a});
        addColumns(counts, candidates);
        std::vector<int> slotOf(size_t(store.rows()), -1);
        for (int i : rows)
            slotOf[size_t(i)] = 0;
        counts.countLocally(store, width, 0, slotOf);
        return counts;
    }

    void growNode(Tree *node, int a, const std::vector<int> &path, const std::vector<int> &rows)
    {
        decideAndGrow(node, a, 0, countRows(a, path, rows), path, rows);
    }

    // By branch: the attribute chosen over the branch's own rows (its column among the
    // candidates'), or a leaf of their majority.
    void chooseAndGrow(Tree *branch, const std::vector<int> &above, const std::vector<int> &rows)
    {
        const NodeCounts counts = countRows(NodeDecision::ByBranch, above, rows);
        const int a = counts.best(0, 0, rules.criterion);
        if (a < 0) {
            // Each row has one value in every column, so the class totals are the same whichever
            // column they are summed over, and the first one will do.
            branch->addChild(
                    new Tree(store.classValueAt(counts.column(0, 0).majority()), Tree::ValueNode));
            return;
        }
        const std::vector<int> &columns = counts.nodes[0].columns;
        // The chosen attribute was counted among the candidates, so its place in the list is
        // looked up. The same counters then serve to decide the child, without a second count of
        // the rows.
        const size_t own = size_t(std::find(columns.begin(), columns.end(), a) - columns.begin());
        Tree *child = new Tree(header[a], Tree::AttributeNode);
        branch->addChild(child);
        std::vector<int> path = above;
        path.push_back(a);
        decideAndGrow(child, a, own, counts, path, rows);
    }

    void decideAndGrow(Tree *node, int a, size_t own, const NodeCounts &counts,
                       const std::vector<int> &path, const std::vector<int> &rows)
    {
        // The path includes the node's own attribute, so the depth is one less than its length: a
        // path of 3 attributes is a node at depth 2.
        const NodeDecision::Decision made
                = NodeDecision::decide(counts, 0, own, int(path.size()) - 1, rules);
        // Branches are added in the order the decision lists them. That order shows in the tree's
        // text, which the test compares.
        for (const NodeDecision::Outcome &b : made.branches) {
            Tree *branch = new Tree(store.valueAt(a, b.value), Tree::ValueNode);
            node->addChild(branch);
            if (b.kind != NodeDecision::Branch::Child) {
                branch->addChild(new Tree(store.classValueAt(b.leafClass), Tree::ValueNode));
                continue;
            }
            std::vector<int> below, deeper = path;
            for (int i : rows)
                if (store.codeAt(i, a) == b.value)
                    below.push_back(i);
            // The path goes on without a new attribute, as this branch has yet to choose one;
            // chooseAndGrow appends it.
            if (made.next == NodeDecision::ByBranch) {
                chooseAndGrow(branch, path, below);
                continue;
            }
            // Here one attribute was chosen for the whole node, so all its Child branches test the
            // same one, each counted anew over its own rows.
            Tree *child = new Tree(header[made.next], Tree::AttributeNode);
            branch->addChild(child);
            deeper.push_back(made.next);
            growNode(child, made.next, deeper, below);
        }
    }

    const CodedStore &store;
    // Must stay declared before width, which is computed from it: members are initialised in order
    // of declaration.
    const QStringList header;
    const int width;
    const NodeDecision::Rules rules;
};

} // namespace

// Qt Test pairs a slot with the one of the same name ending in _data and runs it once for each row
// added there, so the two must be renamed together.
class TestNodeDecision : public QObject
{
    Q_OBJECT

private slots:
    void branchRules_data();
    void branchRules();
    void depthRule_data();
    void depthRule();
    void countedGrowthMatchesGrower_data();
    void countedGrowthMatchesGrower();
    void firstAppearanceByFirstRow();
    void foldsDealtOverParts_data();
    void foldsDealtOverParts();
};

void TestNodeDecision::branchRules_data()
{
    QTest::addColumn<bool>("mixed");
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("next");
    QTest::addColumn<int>("minSplit");
    QTest::addColumn<int>("expected");
    // The kinds travel as int, so the column needs no metatype declaration for the enum.
    const int one = int(NodeDecision::Branch::OneClass);
    const int majority = int(NodeDecision::Branch::Majority);
    const int child = int(NodeDecision::Branch::Child);
    QTest::newRow("one class, though the node chose") << false << 10 << 3 << 0 << one;
    QTest::newRow("one class below the split limit") << false << 1 << 3 << 5 << one;
    QTest::newRow("mixed, no choice") << true << 10 << -1 << 0 << majority;
    QTest::newRow("mixed, one row short of the split") << true << 4 << 3 << 5 << majority;
    QTest::newRow("mixed, exactly the split") << true << 5 << 3 << 5 << child;
    QTest::newRow("mixed, no split limit") << true << 2 << 0 << 0 << child;
    QTest::newRow("mixed, negative split limit") << true << 2 << 0 << -3 << child;
}

void TestNodeDecision::branchRules()
{
    QFETCH(bool, mixed);
    QFETCH(int, rows);
    QFETCH(int, next);
    QFETCH(int, minSplit);
    QFETCH(int, expected);
    // Depth limit 0 means none, so only the split limit can act here.
    const NodeDecision::Rules rules {0, minSplit};
    QCOMPARE(int(NodeDecision::branchOf(mixed, quint64(rows), next, rules)), expected);
}

// A node at depth d is test d + 1 on its path, and its child would be test d + 2, which may not
// exceed the limit. With limit 5, depth 3 may choose a fifth test, but depth 4 may not choose a
// sixth.
void TestNodeDecision::depthRule_data()
{
    QTest::addColumn<bool>("anyMixed");
    QTest::addColumn<int>("depth");
    QTest::addColumn<int>("maxDepth");
    QTest::addColumn<bool>("expected");
    QTest::newRow("no mixed branch") << false << 0 << 0 << false;
    QTest::newRow("no depth limit") << true << 40 << 0 << true;
    QTest::newRow("root under depth 1") << true << 0 << 1 << false;
    QTest::newRow("root under depth 2") << true << 0 << 2 << true;
    QTest::newRow("last test allowed") << true << 3 << 5 << true;
    QTest::newRow("one past it") << true << 4 << 5 << false;
}

void TestNodeDecision::depthRule()
{
    QFETCH(bool, anyMixed);
    QFETCH(int, depth);
    QFETCH(int, maxDepth);
    QFETCH(bool, expected);
    QCOMPARE(NodeDecision::choosesNext(anyMixed, depth, {maxDepth, 0}), expected);
}

void TestNodeDecision::countedGrowthMatchesGrower_data()
{
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("values");
    QTest::addColumn<int>("classes");
    QTest::addColumn<int>("maxDepth");
    QTest::addColumn<int>("minSplit");
    QTest::addColumn<bool>("gainRatio");
    QTest::addColumn<bool>("byBranch");
    // The remainders mix the settings: seed 13 gives 521 rows, 5 attributes, 3 values, 3 classes,
    // depth limit 2 and no split limit, grown by branch on plain gain. Values stay at 5 or fewer,
    // within the single digit randomTable reads.
    for (quint32 seed = 1; seed <= 24; ++seed) {
        const int width = 2 + int(seed % 5), values = 2 + int(seed % 4);
        const int classes = 2 + int(seed % 3), rows = 40 + int(seed) * 37;
        const int maxDepth = seed % 4 == 1 ? 2 : seed % 4 == 2 ? 3 : 0;
        const int minSplit = seed % 3 == 0 ? 7 : 0;
        // Seeds past 12 grow by gain ratio, by branch, or both.
        const bool gainRatio = seed > 12 && seed % 3 != 1, byBranch = seed > 12 && seed % 3 != 2;
        QTest::addRow("seed %u: %d x %d, depth %d, split %d%s%s", seed, rows, width, maxDepth,
                      minSplit, gainRatio ? ", gain ratio" : "", byBranch ? ", by branch" : "")
                << seed << rows << width << values << classes << maxDepth << minSplit << gainRatio
                << byBranch;
    }
}

// The ranks decide from counters summed over them; the same counters of one process, decided
// the same way, must give Grower's tree to the byte.
void TestNodeDecision::countedGrowthMatchesGrower()
{
    QFETCH(quint32, seed);
    QFETCH(int, rows);
    QFETCH(int, width);
    QFETCH(int, values);
    QFETCH(int, classes);
    QFETCH(int, maxDepth);
    QFETCH(int, minSplit);
    QFETCH(bool, gainRatio);
    QFETCH(bool, byBranch);
    const NodeDecision::Rules rules {
            maxDepth, minSplit, gainRatio ? Criterion::GainRatio : Criterion::Gain,
            byBranch ? NodeDecision::Choice::Branch : NodeDecision::Choice::Node};
    DiscreteDataset data = randomTable(seed, rows, width, values, classes);
    DecisionTree learner(&data, nullptr);
    learner.setGrowthRules(rules);
    learner.grow();
    QVERIFY(learner.getroot());
    const std::unique_ptr<Tree> counted = CountedGrowth(data, rules).grow();
    QCOMPARE(counted->toString(), learner.getroot()->toString());
}

// Values, and classes within a value, come in order of their first rows, not of their codes;
// ties of the majority go to the class seen first.
void TestNodeDecision::firstAppearanceByFirstRow()
{
    NodeCounts counts(3);
    const size_t node = counts.addNode();
    counts.addColumn(node, 0, 2);
    // Value 1 first met at row 2, value 0 at row 5; value 1 holds classes 2 (first, row 2) and
    // 0 (row 4) twice each; value 0 class 1 alone.
    counts.count = {0, 3, 0, 2, 0, 2};
    counts.first = {NodeCounts::Unseen, 5, NodeCounts::Unseen, 4, NodeCounts::Unseen, 2};
    const ColumnCounts column = counts.column(node, 0);
    QCOMPARE(column.valuesInOrder(), (std::vector<quint32> {1, 0}));
    QCOMPARE(column.classesOf(1), (std::vector<quint32> {2, 0}));
    QCOMPARE(column.majorityOf(1), 2u);
    // Over both values the classes have 2, 3 and 2 rows, so class 1 wins without a tie.
    QCOMPARE(column.majority(), 1u);
    const NodeDecision::Decision made = NodeDecision::decide(counts, node, 0, 0, {});
    QCOMPARE(made.next, -1); // no candidate column
    QCOMPARE(made.branches.size(), size_t(2));
    QCOMPARE(made.branches[0].value, 1u);
    // Value 1 is mixed, but with no attribute left to test it ends in a leaf of its majority.
    QCOMPARE(int(made.branches[0].kind), int(NodeDecision::Branch::Majority));
    QCOMPARE(made.branches[0].leafClass, 2u);
    QCOMPARE(int(made.branches[1].kind), int(NodeDecision::Branch::OneClass));
    QCOMPARE(made.branches[1].leafClass, 1u);
}

void TestNodeDecision::foldsDealtOverParts_data()
{
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<int>("folds");
    QTest::addColumn<int>("parts");
    QTest::newRow("3 folds, 2 parts") << 3u << 3 << 2;
    QTest::newRow("5 folds, 3 parts") << 4u << 5 << 3;
    QTest::newRow("7 folds, 5 parts") << 5u << 7 << 5;
    QTest::newRow("2 folds, 1 part") << 6u << 2 << 1;
}

// The ranks deal each share's folds from the counters where its classes start; joined in order,
// the shares' folds are the folds of the whole.
void TestNodeDecision::foldsDealtOverParts()
{
    QFETCH(quint32, seed);
    QFETCH(int, folds);
    QFETCH(int, parts);
    const DiscreteDataset data = randomTable(seed, 211, 3, 3, 4);
    const std::vector<int> whole = foldsOf(data, folds);
    const CodedStore &store = data.store();
    // The second vector copies the first while that is still all zeros; it counts the rows of each
    // class in the parts already dealt.
    std::vector<quint64> total(size_t(store.classValueCount()), 0), before(total);
    for (int i = 0; i < store.rows(); ++i)
        ++total[store.classCodeOf(i)];
    std::vector<quint32> order(total.size());
    std::iota(order.begin(), order.end(), 0u); // codes are in order of first appearance
    std::vector<int> joined;
    for (int p = 0; p < parts; ++p) {
        std::vector<int> rows;
        // Each part ends where the next begins, so no row is lost or dealt twice: 211 rows in 3
        // parts are 0 to 69, 70 to 139 and 140 to 210.
        for (int i = store.rows() * p / parts; i < store.rows() * (p + 1) / parts; ++i)
            rows.push_back(i);
        const std::unique_ptr<DiscreteDataset> part(data.rowSubset(rows));
        // Starts come from the whole table's totals and are moved on by the rows of each class
        // dealt earlier. They are indexed by the whole table's class codes, so the part's store
        // must use the same codes.
        std::vector<quint64> start = classStarts(total, order);
        for (size_t c = 0; c < start.size(); ++c)
            start[c] += before[c];
        for (int f : dealFolds(part->store(), folds, start))
            joined.push_back(f);
        // Counted only after the part is dealt; done earlier, the part's own rows would shift its
        // starting counters.
        for (int i : rows)
            ++before[store.classCodeOf(i)];
    }
    QCOMPARE(joined, whole);
}

// Runs the tests under a QCoreApplication, without a GUI. The moc output is included below because
// the Q_OBJECT class is defined in a source file, not a header.
QTEST_GUILESS_MAIN(TestNodeDecision)
#include "tst_nodedecision.moc"
