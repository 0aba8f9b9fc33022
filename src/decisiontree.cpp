#include "decisiontree.h"

#include "discretedataset.h"
#include "tree.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {

// p log2 p for p = count / total, computed exactly as the entropy of a dataset computes each of
// its terms. Small totals are looked up: the table holds the very same products.
constexpr quint32 SmallTotal = 64;

double plogp(quint32 count, quint32 total)
{
    const double p = double(count) / double(total);
    return p * std::log2(p);
}

double term(quint32 count, quint32 total)
{
    static const std::vector<double> table = [] {
        std::vector<double> t((SmallTotal + 1) * (SmallTotal + 1), 0.0);
        for (quint32 n = 1; n <= SmallTotal; ++n)
            for (quint32 c = 1; c <= n; ++c)
                t[n * (SmallTotal + 1) + c] = plogp(c, n);
        return t;
    }();
    if (total <= SmallTotal)
        return table[total * (SmallTotal + 1) + count];
    return plogp(count, total);
}

// The candidates of one choice over one set of examples, best first: higher gain first, then
// lower position, which is the order in which the strict comparison of the gain sweep prefers
// them. When a node's single branch holds all of its examples, the choice below it is made over
// the same examples, so it is the next entry here that is not yet on the path.
struct Ranking
{
    std::vector<int> order;
    size_t cursor = 0;
};

// Grows a tree by the steps of subTree, over row indexes instead of subset copies: one stable
// partition per node, one gain sweep per node that has a branch to split (every branch of a node
// chooses over the node's own examples with the same path, so they all choose alike), and an
// explicit stack, so that chains thousands of levels deep need no deep recursion.
class Grower
{
public:
    Grower(const DiscreteDataset &data, const QVector<int> &used);

    // As featureWithHighestGain(used) over all examples; fills `ranking` for the node built on
    // the result, whose examples are the same.
    int chooseRoot(std::shared_ptr<Ranking> &ranking);
    Tree *grow(int index, std::shared_ptr<Ranking> ranking);

private:
    struct Item
    {
        Tree *node;
        int attribute;
        int lo, hi; // rows[lo, hi) are the node's examples, in dataset order
        int depth; // attributes on the path above this node
        std::shared_ptr<Ranking> ranking; // for these very examples, or null
    };

    void process(Item item);
    std::vector<int> candidates() const;
    std::vector<double> sweep(int lo, int hi, const std::vector<int> &cands);
    void denseGains(int lo, int hi, double h, const std::vector<int> &cands, size_t first,
                    size_t last, std::vector<double> &gains);
    double bucketGain(int lo, int hi, double h, int a);
    double nodeEntropy(int lo, int hi);
    quint32 majority(int lo, int hi);
    static int best(const std::vector<int> &cands, const std::vector<double> &gains);
    static std::shared_ptr<Ranking> rank(const std::vector<int> &cands,
                                         const std::vector<double> &gains);
    int advance(Ranking &ranking) const;

    bool hasValue(quint32 row, int a) const { return a < data.rowSize(int(row)); }
    quint32 code(quint32 row, int a) const { return data.rowCodes(int(row))[a]; }
    quint32 cls(quint32 row) const { return data.classCodeOf(int(row)); }

    // Cells of (attribute, value, class) counters one dense sweep may use at once.
    static constexpr size_t Budget = size_t(1) << 16;

    const DiscreteDataset &data;
    const QStringList header;
    const int width; // attribute positions 0 .. width - 1
    const quint32 classCount;
    std::vector<int> usedCount; // how often each position is on the path or was used before
    std::vector<int> path;
    std::vector<quint32> rows, scratch;
    std::vector<Item> stack;

    // Per value of one attribute.
    std::vector<quint32> valueRows, valueStart, valueFirstClass;
    std::vector<char> valueMixed;
    std::vector<quint32> valueOrder;
    // Per value, for the bucketed gain of one attribute.
    std::vector<quint32> bucketRows, bucketStart, bucketOrder;
    // Per class.
    std::vector<quint32> classRows, classOrder;
    // Dense sweep: per (candidate, value) and per (candidate, value, class).
    std::vector<quint32> cellValueRows, cellValueClasses, cellValueOrder;
    std::vector<quint32> cellRows, cellClassOrder;
};

Grower::Grower(const DiscreteDataset &data, const QVector<int> &used)
    : data(data),
      header(data.getheader()),
      width(std::max(0, data.features())),
      classCount(quint32(data.classValueCount())),
      usedCount(size_t(width), 0)
{
    for (int u : used)
        if (u >= 0 && u < width)
            ++usedCount[size_t(u)];
    const int n = data.getpoints();
    rows.resize(size_t(n));
    for (int i = 0; i < n; ++i)
        rows[size_t(i)] = quint32(i);
    scratch.resize(size_t(n));
    int maxValues = 0;
    for (int a = 0; a < width; ++a)
        maxValues = std::max(maxValues, data.valueCount(a));
    valueRows.assign(size_t(maxValues), 0);
    valueStart.assign(size_t(maxValues), 0);
    valueFirstClass.assign(size_t(maxValues), 0);
    valueMixed.assign(size_t(maxValues), 0);
    bucketRows.assign(size_t(maxValues), 0);
    bucketStart.assign(size_t(maxValues), 0);
    classRows.assign(classCount, 0);
}

std::vector<int> Grower::candidates() const
{
    std::vector<int> cands;
    for (int a = 0; a < width; ++a)
        if (usedCount[size_t(a)] == 0)
            cands.push_back(a);
    return cands;
}

int Grower::best(const std::vector<int> &cands, const std::vector<double> &gains)
{
    int best = -1;
    double bestGain = -1e100;
    for (size_t k = 0; k < cands.size(); ++k) {
        if (gains[k] > bestGain) {
            best = cands[k];
            bestGain = gains[k];
        } else if (cands[k] == 0) {
            best = 0;
            bestGain = gains[k];
        }
    }
    return best;
}

std::shared_ptr<Ranking> Grower::rank(const std::vector<int> &cands,
                                      const std::vector<double> &gains)
{
    std::vector<size_t> index(cands.size());
    for (size_t k = 0; k < index.size(); ++k)
        index[k] = k;
    // Candidates come in increasing position; a stable sort keeps that order among equal gains.
    std::stable_sort(index.begin(), index.end(),
                     [&](size_t l, size_t r) { return gains[l] > gains[r]; });
    auto ranking = std::make_shared<Ranking>();
    ranking->order.reserve(index.size());
    for (size_t k : index)
        ranking->order.push_back(cands[k]);
    return ranking;
}

int Grower::advance(Ranking &ranking) const
{
    while (ranking.cursor < ranking.order.size()
           && usedCount[size_t(ranking.order[ranking.cursor])] > 0)
        ++ranking.cursor;
    return ranking.cursor < ranking.order.size() ? ranking.order[ranking.cursor] : -1;
}

int Grower::chooseRoot(std::shared_ptr<Ranking> &ranking)
{
    if (header.size() < 2)
        return -1;
    const std::vector<int> cands = candidates();
    const std::vector<double> gains = sweep(0, int(rows.size()), cands);
    ranking = rank(cands, gains);
    return best(cands, gains);
}

Tree *Grower::grow(int index, std::shared_ptr<Ranking> ranking)
{
    Tree *root = new Tree(header[index], 1);
    root->setposition(index);
    stack.push_back({root, index, 0, int(rows.size()), 0, std::move(ranking)});
    while (!stack.empty()) {
        Item item = std::move(stack.back());
        stack.pop_back();
        process(std::move(item));
    }
    return root;
}

void Grower::process(Item item)
{
    while (path.size() > size_t(item.depth)) {
        --usedCount[size_t(path.back())];
        path.pop_back();
    }
    path.push_back(item.attribute);
    ++usedCount[size_t(item.attribute)];

    const int a = item.attribute;
    const int lo = item.lo, hi = item.hi;

    // The branches: values in order of first appearance, each with its count and whether its
    // examples mix classes. Rows without a value here belong to no branch.
    valueOrder.clear();
    for (int i = lo; i < hi; ++i) {
        const quint32 r = rows[size_t(i)];
        if (!hasValue(r, a))
            continue;
        const quint32 v = code(r, a);
        const quint32 c = cls(r);
        if (valueRows[v]++ == 0) {
            valueOrder.push_back(v);
            valueFirstClass[v] = c;
            valueMixed[v] = 0;
        } else if (valueFirstClass[v] != c) {
            valueMixed[v] = 1;
        }
    }
    bool anyMixed = false;
    for (quint32 v : valueOrder)
        anyMixed = anyMixed || valueMixed[v];

    // The attribute every splitting branch tests next, chosen over this node's examples.
    int next = -1;
    std::shared_ptr<Ranking> ranking = std::move(item.ranking);
    if (anyMixed) {
        if (ranking) {
            next = advance(*ranking);
        } else {
            const std::vector<int> cands = candidates();
            const std::vector<double> gains = sweep(lo, hi, cands);
            next = best(cands, gains);
            const bool fullBranch
                    = valueOrder.size() == 1 && valueRows[valueOrder[0]] == quint32(hi - lo);
            if (fullBranch)
                ranking = rank(cands, gains);
        }
    }

    // Stable partition of the rows by branch.
    quint32 offset = quint32(lo);
    for (quint32 v : valueOrder) {
        valueStart[v] = offset;
        offset += valueRows[v];
    }
    const quint32 kept = offset - quint32(lo);
    for (int i = lo; i < hi; ++i) {
        const quint32 r = rows[size_t(i)];
        if (hasValue(r, a))
            scratch[valueStart[code(r, a)]++] = r;
    }
    std::copy(scratch.begin() + lo, scratch.begin() + lo + kept, rows.begin() + lo);

    int start = lo;
    for (quint32 v : valueOrder) {
        const int count = int(valueRows[v]);
        Tree *branch = new Tree(data.valueAt(a, v), 2);
        item.node->addChild(branch);
        if (!valueMixed[v]) {
            branch->addChild(new Tree(data.classValueAt(valueFirstClass[v]), 2));
        } else if (next < 0) {
            // Every attribute is on the path and the examples still disagree.
            branch->addChild(new Tree(data.classValueAt(majority(start, start + count)), 2));
        } else {
            Tree *child = new Tree(header[next], 1);
            child->setposition(next);
            branch->addChild(child);
            stack.push_back({child, next, start, start + count, item.depth + 1,
                             count == hi - lo ? ranking : nullptr});
        }
        start += count;
    }
    for (quint32 v : valueOrder)
        valueRows[v] = 0;
}

double Grower::nodeEntropy(int lo, int hi)
{
    classOrder.clear();
    for (int i = lo; i < hi; ++i) {
        const quint32 c = cls(rows[size_t(i)]);
        if (classRows[c]++ == 0)
            classOrder.push_back(c);
    }
    const quint32 n = quint32(hi - lo);
    double h = 0.0;
    for (quint32 c : classOrder) {
        h = h - term(classRows[c], n);
        classRows[c] = 0;
    }
    return h;
}

quint32 Grower::majority(int lo, int hi)
{
    classOrder.clear();
    for (int i = lo; i < hi; ++i) {
        const quint32 c = cls(rows[size_t(i)]);
        if (classRows[c]++ == 0)
            classOrder.push_back(c);
    }
    // Ties go to the class that appears first.
    quint32 bestClass = classOrder.front();
    for (quint32 c : classOrder)
        if (classRows[c] > classRows[bestClass])
            bestClass = c;
    for (quint32 c : classOrder)
        classRows[c] = 0;
    return bestClass;
}

std::vector<double> Grower::sweep(int lo, int hi, const std::vector<int> &cands)
{
    std::vector<double> gains(cands.size(), 0.0);
    const double h = nodeEntropy(lo, hi);
    size_t k = 0;
    while (k < cands.size()) {
        const size_t cells = size_t(data.valueCount(cands[k])) * classCount;
        if (cells > Budget) {
            gains[k] = bucketGain(lo, hi, h, cands[k]);
            ++k;
            continue;
        }
        size_t last = k + 1, total = cells;
        while (last < cands.size()) {
            const size_t more = size_t(data.valueCount(cands[last])) * classCount;
            if (more > Budget || total + more > Budget)
                break;
            total += more;
            ++last;
        }
        denseGains(lo, hi, h, cands, k, last, gains);
        k = last;
    }
    return gains;
}

// Gains of cands[first, last) in one pass over the rows, with a counter per (attribute, value,
// class) and the order in which values, and classes within each value, first appear: the order
// in which the entropy of each subset and the sum over subsets add their terms.
void Grower::denseGains(int lo, int hi, double h, const std::vector<int> &cands, size_t first,
                        size_t last, std::vector<double> &gains)
{
    const size_t m = last - first;
    std::vector<size_t> valueBase(m), cellBase(m), orderLength(m, 0);
    size_t values = 0, cells = 0;
    for (size_t j = 0; j < m; ++j) {
        valueBase[j] = values;
        cellBase[j] = cells;
        values += size_t(data.valueCount(cands[first + j]));
        cells += size_t(data.valueCount(cands[first + j])) * classCount;
    }
    if (cellValueRows.size() < values) {
        cellValueRows.resize(values, 0);
        cellValueClasses.resize(values, 0);
        cellValueOrder.resize(values, 0);
    }
    if (cellRows.size() < cells) {
        cellRows.resize(cells, 0);
        cellClassOrder.resize(cells, 0);
    }
    const int *positions = cands.data() + first;
    const size_t k = classCount;

    for (int i = lo; i < hi; ++i) {
        const quint32 r = rows[size_t(i)];
        const quint32 c = cls(r);
        const int size = data.rowSize(int(r));
        const quint32 *codes = data.rowCodes(int(r));
        for (size_t j = 0; j < m; ++j) {
            const int a = positions[j];
            if (a >= size)
                continue;
            const quint32 v = codes[a];
            const size_t vi = valueBase[j] + v;
            if (cellValueRows[vi]++ == 0)
                cellValueOrder[valueBase[j] + orderLength[j]++] = v;
            const size_t ci = cellBase[j] + v * k;
            if (cellRows[ci + c]++ == 0)
                cellClassOrder[ci + cellValueClasses[vi]++] = c;
        }
    }

    const double n = double(hi - lo);
    for (size_t j = 0; j < m; ++j) {
        double g = h;
        if (orderLength[j] > 0) {
            double r = 0.0;
            for (size_t t = 0; t < orderLength[j]; ++t) {
                const quint32 v = cellValueOrder[valueBase[j] + t];
                const size_t vi = valueBase[j] + v;
                const size_t ci = cellBase[j] + v * k;
                const quint32 ns = cellValueRows[vi];
                double e = 0.0;
                for (quint32 u = 0; u < cellValueClasses[vi]; ++u) {
                    const quint32 c = cellClassOrder[ci + u];
                    e = e - term(cellRows[ci + c], ns);
                    cellRows[ci + c] = 0;
                }
                r = e * (double(ns) / n) + r;
                cellValueRows[vi] = 0;
                cellValueClasses[vi] = 0;
            }
            g = h - r;
        }
        gains[first + j] = g;
    }
}

// The gain of one attribute whose (value, class) counters would not fit the dense sweep: the
// rows' classes are bucketed by value, then each bucket is counted on its own.
double Grower::bucketGain(int lo, int hi, double h, int a)
{
    bucketOrder.clear();
    for (int i = lo; i < hi; ++i) {
        const quint32 r = rows[size_t(i)];
        if (!hasValue(r, a))
            continue;
        if (bucketRows[code(r, a)]++ == 0)
            bucketOrder.push_back(code(r, a));
    }
    if (bucketOrder.empty())
        return h;
    quint32 offset = quint32(lo);
    for (quint32 v : bucketOrder) {
        bucketStart[v] = offset;
        offset += bucketRows[v];
    }
    for (int i = lo; i < hi; ++i) {
        const quint32 r = rows[size_t(i)];
        if (hasValue(r, a))
            scratch[bucketStart[code(r, a)]++] = cls(r);
    }
    const double n = double(hi - lo);
    double r = 0.0;
    quint32 begin = quint32(lo);
    for (quint32 v : bucketOrder) {
        const quint32 ns = bucketRows[v];
        classOrder.clear();
        for (quint32 i = begin; i < begin + ns; ++i)
            if (classRows[scratch[i]]++ == 0)
                classOrder.push_back(scratch[i]);
        double e = 0.0;
        for (quint32 c : classOrder) {
            e = e - term(classRows[c], ns);
            classRows[c] = 0;
        }
        r = e * (double(ns) / n) + r;
        begin += ns;
        bucketRows[v] = 0;
    }
    return h - r;
}

// The end of a walk from `node`: the leaf it reaches, or null when some attribute node has no
// branch for the row's value, or the row has no value at the attribute's position.
const Tree *walk(const QStringList &row, const Tree *node, const DiscreteDataset *names)
{
    while (node) {
        if (node->isLeaf())
            return node;
        if (node->getType() == 2) {
            node = node->getChild(0);
            continue;
        }
        int f = node->getposition();
        if (f < 0 && names)
            f = names->getfeature(node->getvalue());
        if (f < 0 || f >= row.size())
            return nullptr;
        const QString &value = row[f];
        const Tree *next = nullptr;
        for (int i = 0; i < node->nchildren(); ++i) {
            if (node->getChild(i)->getvalue() == value) {
                next = node->getChild(i);
                break;
            }
        }
        node = next;
    }
    return nullptr;
}

// The tree recoded against the test set's dictionaries, so that each test row walks by integer
// codes: attribute nodes keep their branches sorted by code, leaves the code of their class
// among the test classes (-1 when no test example has it).
class CodedTree
{
public:
    CodedTree(const Tree *root, const DiscreteDataset &test, const DiscreteDataset *names);
    // True when the walk of test example i reaches a leaf of its own class.
    bool right(int i) const;

private:
    struct Node
    {
        int position = -1; // -1 for a leaf
        int classCode = -1;
        int firstEdge = 0, edgeCount = 0;
    };
    struct Edge
    {
        quint32 code;
        int node;
    };
    const DiscreteDataset &test;
    std::vector<Node> nodes;
    std::vector<Edge> edges;
};

CodedTree::CodedTree(const Tree *root, const DiscreteDataset &test, const DiscreteDataset *names)
    : test(test)
{
    if (!root)
        return;
    // Value nodes with a child are passed through, as the walk passes through them.
    auto settle = [](const Tree *t) {
        while (!t->isLeaf() && t->getType() == 2)
            t = t->getChild(0);
        return t;
    };
    std::vector<std::pair<const Tree *, int>> pending; // tree node, its coded node
    auto add = [&](const Tree *t) {
        const int id = int(nodes.size());
        nodes.emplace_back();
        if (t->isLeaf())
            nodes.back().classCode = test.classValueCode(QStringView(t->getvalue()));
        else
            pending.emplace_back(t, id);
        return id;
    };
    add(settle(root));
    while (!pending.empty()) {
        const auto [t, id] = pending.back();
        pending.pop_back();
        int f = t->getposition();
        if (f < 0 && names)
            f = names->getfeature(t->getvalue());
        std::vector<std::pair<quint32, const Tree *>> branches;
        if (f >= 0) {
            for (int i = 0; i < t->nchildren(); ++i) {
                const int c = test.valueCode(f, QStringView(t->getChild(i)->getvalue()));
                if (c >= 0)
                    branches.emplace_back(quint32(c), t->getChild(i));
            }
        }
        // The first branch of a value is the one a walk takes.
        std::stable_sort(branches.begin(), branches.end(),
                         [](const auto &l, const auto &r) { return l.first < r.first; });
        branches.erase(std::unique(branches.begin(), branches.end(),
                                   [](const auto &l, const auto &r) { return l.first == r.first; }),
                       branches.end());
        const int firstEdge = int(edges.size());
        for (const auto &[c, child] : branches)
            edges.push_back({c, -1});
        for (size_t j = 0; j < branches.size(); ++j)
            edges[size_t(firstEdge) + j].node = add(settle(branches[j].second));
        Node &node = nodes[size_t(id)];
        node.position = f < 0 ? std::numeric_limits<int>::max() : f;
        node.firstEdge = firstEdge;
        node.edgeCount = int(branches.size());
    }
}

bool CodedTree::right(int i) const
{
    if (nodes.empty())
        return false;
    const int size = test.rowSize(i);
    const quint32 *codes = test.rowCodes(i);
    const Node *node = &nodes[0];
    while (node->position >= 0) {
        if (node->position >= size)
            return false;
        const quint32 c = codes[node->position];
        const Edge *begin = edges.data() + node->firstEdge;
        const Edge *end = begin + node->edgeCount;
        const Edge *e = std::lower_bound(begin, end, c,
                                         [](const Edge &edge, quint32 v) { return edge.code < v; });
        if (e == end || e->code != c)
            return false;
        node = &nodes[size_t(e->node)];
    }
    return node->classCode >= 0 && quint32(node->classCode) == test.classCodeOf(i);
}

} // namespace

DecisionTree::DecisionTree(DiscreteDataset *trainSet, DiscreteDataset *testSet)
    : trainSet(trainSet), testSet(testSet)
{ }

DecisionTree::~DecisionTree()
{
    delete root;
}

void DecisionTree::train()
{
    delete root;
    root = nullptr;
    if (!trainSet)
        return;
    QVector<int> used;
    Grower grower(*trainSet, used);
    std::shared_ptr<Ranking> ranking;
    const int index = grower.chooseRoot(ranking);
    if (index < 0)
        return;
    used.append(index);
    root = grower.grow(index, std::move(ranking));
    root->print();
}

Tree *DecisionTree::subTree(QVector<int> &used, DiscreteDataset *data, int index)
{
    if (!data || index < 0 || index >= data->features())
        return nullptr;
    Grower grower(*data, used);
    used.append(index);
    return grower.grow(index, nullptr);
}

QString DecisionTree::followTree(QStringList row, Tree *node) const
{
    const Tree *leaf = walk(row, node, trainSet);
    return leaf ? leaf->getvalue() : QString();
}

QString DecisionTree::getClass(QStringList row) const
{
    return followTree(row, root);
}

double DecisionTree::getTestError() const
{
    if (!testSet)
        return 100.0;
    const CodedTree coded(root, *testSet, trainSet);
    int errors = 0;
    const int n = testSet->getpoints();
    for (int i = 0; i < n; ++i)
        if (!coded.right(i))
            ++errors;
    return double(errors) * 100.0 / double(n);
}
