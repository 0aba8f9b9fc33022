#include "walk/codedtree.h"

#include "data/codedstore.h"
#include "platform/parallel.h"
#include "tree.h"

#include <algorithm>
#include <limits>
#include <numeric>

namespace {

// Fewer test rows than this are not worth a thread of their own.
constexpr int MinWalkRows = 1 << 13;
constexpr quint32 NoEdge = std::numeric_limits<quint32>::max();
// Branches of a node sorted by insertion, at most.
constexpr size_t FewBranches = 32;

// Value nodes with a child are passed through, as a walk passes through them.
const Tree *settle(const Tree *t)
{
    while (!t->isLeaf() && t->getType() == Tree::ValueNode)
        t = t->getChild(0);
    return t;
}

} // namespace

int testedPosition(const Tree *node, const QStringList &header)
{
    const int f = node->getposition();
    return f < 0 ? header.indexOf(node->getvalue()) : f;
}

// A range of the test rows that have reached one node.
struct CodedTree::Reach
{
    int part, node, lo, hi;
};

// The rows of a walk in node order, and the buffers one split writes before it reads them.
struct CodedTree::Walk
{
    // The walk of `rows`, at places 0 .. rows.size() - 1.
    explicit Walk(std::vector<quint32> walking)
        : rows(std::move(walking)), edgeOf(rows.size()), sorted(rows.size())
    { }
    std::vector<quint32> rows, edgeOf, sorted, start;
    std::vector<quint32> edgeAt; // a value's edge at the node being split, else NoEdge
    std::vector<Reach> pending;
    // When not empty, the walk stays in parts[0]: per part, the rows that enter it.
    std::vector<std::vector<quint32>> entered;
    // Where each row's leaf is noted, by row number (rows of other walks are never this one's).
    std::vector<const Tree *> *leafOfRow = nullptr;
    std::vector<const Tree *> *stopOfRow = nullptr; // and the fallback's node, when asked for
};

CodedTree::CodedTree(const Tree *root, const CodedStore &test, QStringList header, bool keepLeaves,
                     const Fallbacks *fallbacks)
    : test(test), header(header), keepLeaves(keepLeaves), fallbacks(fallbacks)
{
    if (!root)
        return;
    const int cells = test.rows() > 0 ? test.rowSize(0) : 0;
    if (test.isMatrix(cells)) {
        matrix = test.rowBytes(0);
        matrixCells = cells;
    }
    // Breadth first until as many subtrees wait as there are threads to code them several times
    // over; those are coded on their own. Node numbers don't change any walk's result.
    parts.emplace_back();
    Pending queue;
    add(settle(root), parts[0], queue);
    size_t head = 0;
    const size_t wanted = size_t(8 * Parallel::threads());
    while (head < queue.size() && queue.size() - head < wanted) {
        const auto [t, id] = queue[head++];
        addEdges(t, id, parts[0], queue);
    }
    const size_t waiting = queue.size() - head;
    partAt.assign(parts[0].nodes.size(), 0);
    parts.resize(1 + waiting);
    Parallel::run(int(waiting), [&](int i) {
        const auto [t, id] = queue[head + size_t(i)];
        Graph &part = parts[1 + size_t(i)];
        partAt[size_t(id)] = 1 + i;
        Pending pending;
        add(t, part, pending);
        while (!pending.empty()) {
            const auto [below, at] = pending.back();
            pending.pop_back();
            addEdges(below, at, part, pending);
        }
        part.shrink();
    });
}

// Each array at its size, its room given back while the other parts are coded: the parts
// together hold every node of a tree of millions, beside it.
void CodedTree::Graph::shrink()
{
    nodes.shrink_to_fit();
    edges.shrink_to_fit();
    std::vector<std::pair<quint32, const Tree *>>().swap(branches);
    trees.shrink_to_fit();
    fallback.shrink_to_fit();
    stopOf.shrink_to_fit();
}

CodedTree::~CodedTree()
{
    // The parts' arrays, of millions of nodes in all, given back on several threads rather than
    // one after another on one; where the threads cannot be had, by this thread alone.
    try {
        Parallel::run(int(parts.size()), [&](int i) { parts[size_t(i)] = Graph(); });
    } catch (...) { }
}

// A coded node for `t`; an attribute node waits in `pending` for its edges.
int CodedTree::add(const Tree *t, Graph &graph, Pending &pending) const
{
    const int id = int(graph.nodes.size());
    graph.nodes.emplace_back();
    if (keepLeaves)
        graph.trees.push_back(t);
    if (t->isLeaf())
        graph.nodes.back().classCode = test.classValueCode(t->valueView());
    else
        pending.emplace_back(t, id);
    return id;
}

void CodedTree::addEdges(const Tree *t, int id, Graph &graph, Pending &pending) const
{
    const int f = testedPosition(t, header);
    std::vector<std::pair<quint32, const Tree *>> &branches = graph.branches;
    branches.clear();
    if (f >= 0) {
        for (int i = 0; i < t->nchildren(); ++i) {
            const int c = test.valueCode(f, t->getChild(i)->valueView());
            if (c >= 0)
                branches.emplace_back(quint32(c), t->getChild(i));
        }
    }
    // The first branch of a value is the one a walk takes: sorted by code, stably. Most nodes
    // have a few branches, sorted by insertion; the library's sort, which takes a buffer from the
    // heap each time, only for many.
    const auto byCode = [](const auto &l, const auto &r) {
        return l.first < r.first;
    };
    if (branches.size() > FewBranches) {
        std::stable_sort(branches.begin(), branches.end(), byCode);
    } else {
        for (size_t i = 1; i < branches.size(); ++i) {
            const auto branch = branches[i];
            size_t at = i;
            for (; at > 0 && byCode(branch, branches[at - 1]); --at)
                branches[at] = branches[at - 1];
            branches[at] = branch;
        }
    }
    branches.erase(std::unique(branches.begin(), branches.end(),
                               [](const auto &l, const auto &r) { return l.first == r.first; }),
                   branches.end());
    const int firstEdge = int(graph.edges.size());
    for (const auto &branch : branches)
        graph.edges.push_back({branch.first, -1});
    for (size_t j = 0; j < branches.size(); ++j)
        graph.edges[size_t(firstEdge) + j].node = add(settle(branches[j].second), graph, pending);
    Node &node = graph.nodes[size_t(id)];
    node.position = f < 0 ? std::numeric_limits<int>::max() : f;
    node.firstEdge = firstEdge;
    node.edgeCount = int(branches.size());
    if (!fallbacks)
        return;
    const int majority = t->majority();
    if (majority < 0 || size_t(majority) >= fallbacks->size())
        return;
    const int leaf = add((*fallbacks)[size_t(majority)], graph, pending);
    graph.fallback.resize(graph.nodes.size(), -1);
    graph.fallback[size_t(id)] = leaf;
    if (keepLeaves) {
        graph.stopOf.resize(graph.nodes.size(), nullptr);
        graph.stopOf[size_t(leaf)] = t;
    }
}

// The fallback leaf of the attribute node at `at`, or -1.
int CodedTree::fallbackOf(const Reach &at) const
{
    const std::vector<int> &fallback = parts[size_t(at.part)].fallback;
    return size_t(at.node) < fallback.size() ? fallback[size_t(at.node)] : -1;
}

int CodedTree::wrong(std::vector<const Tree *> *leafOfRow,
                     std::vector<const Tree *> *stopOfRow) const
{
    const int n = test.rows();
    if (parts.empty())
        return n;
    // Blocks of rows walk the nodes near the root on their own. The rows that enter a subtree
    // coded on its own are then walked down it together, from every block at once, so that each
    // of its nodes splits its rows once however many blocks there are. The counts are whole
    // numbers, so any split of the rows gives the same sum.
    const int blocks = std::max({1, std::min(Parallel::threads(), n / MinWalkRows),
                                 int((qint64(n) + BlockRows - 1) / BlockRows)});
    std::vector<int> right(size_t(blocks) + parts.size(), 0);
    std::vector<std::vector<std::vector<quint32>>> entered(static_cast<size_t>(blocks));
    Parallel::run(blocks, [&](int b) {
        const int first = int(Parallel::blockStart(n, b, blocks));
        std::vector<quint32> rows(size_t(Parallel::blockStart(n, b + 1, blocks) - first));
        std::iota(rows.begin(), rows.end(), quint32(first));
        Walk walk(std::move(rows));
        walk.leafOfRow = leafOfRow;
        walk.stopOfRow = stopOfRow;
        walk.entered.resize(parts.size());
        right[size_t(b)] = rightIn(walk, {0, 0, 0, int(walk.rows.size())});
        entered[size_t(b)] = std::move(walk.entered);
    });
    Parallel::run(int(parts.size()) - 1, [&](int i) {
        const size_t part = size_t(i) + 1;
        size_t count = 0;
        for (const std::vector<std::vector<quint32>> &own : entered)
            count += own[part].size();
        if (count == 0)
            return; // no test row enters this part
        std::vector<quint32> rows;
        rows.reserve(count);
        for (std::vector<std::vector<quint32>> &own : entered) {
            rows.insert(rows.end(), own[part].begin(), own[part].end());
            std::vector<quint32>().swap(own[part]);
        }
        Walk walk(std::move(rows));
        walk.leafOfRow = leafOfRow;
        walk.stopOfRow = stopOfRow;
        right[size_t(blocks) + part] = rightIn(walk, {int(part), 0, 0, int(walk.rows.size())});
    });
    int total = 0;
    for (int r : right)
        total += r;
    return n - total;
}

// The test row's code at `position`; NoValue where it has none.
quint32 CodedTree::codeOf(quint32 row, int position) const
{
    if (!matrix)
        return test.codeAt(int(row), position);
    return position < matrixCells
            ? quint32(matrix[size_t(row) * size_t(matrixCells) + size_t(position)])
            : NoValue;
}

// The edge of `code` among a node's edges, sorted by code; `end` where there is none.
const CodedTree::Edge *CodedTree::edgeFor(const Edge *begin, const Edge *end, quint32 code)
{
    const Edge *found = std::lower_bound(begin, end, code,
                                         [](const Edge &edge, quint32 c) { return edge.code < c; });
    return found != end && found->code == code ? found : end;
}

// How many of the walk's rows, all at `from`, reach a leaf of their own class.
int CodedTree::rightIn(Walk &walk, const Reach &from) const
{
    // All rows walk down together, node by node, as the learner splits them: each node reads the
    // rows that reach it in order, instead of each row jumping through the whole tree.
    walk.pending.push_back(from);
    int right = 0;
    while (!walk.pending.empty()) {
        const Reach at = walk.pending.back();
        walk.pending.pop_back();
        if (at.part != from.part && !walk.entered.empty()) {
            std::vector<quint32> &into = walk.entered[size_t(at.part)];
            into.insert(into.end(), walk.rows.begin() + at.lo, walk.rows.begin() + at.hi);
            continue;
        }
        const Node &node = parts[size_t(at.part)].nodes[size_t(at.node)];
        if (node.position >= 0) {
            split(at, walk);
            continue;
        }
        for (int i = at.lo; walk.leafOfRow && i < at.hi; ++i)
            reached(walk, at, walk.rows[size_t(i)]);
        if (node.classCode >= 0) {
            for (int i = at.lo; i < at.hi; ++i)
                right += test.classCodeOf(int(walk.rows[size_t(i)])) == quint32(node.classCode);
        }
    }
    return right;
}

// Notes the leaf at `at` as `row`'s, when the walk notes leaves.
void CodedTree::reached(const Walk &walk, const Reach &at, quint32 row) const
{
    if (!walk.leafOfRow)
        return;
    const Graph &graph = parts[size_t(at.part)];
    (*walk.leafOfRow)[row] = graph.trees[size_t(at.node)];
    if (walk.stopOfRow && size_t(at.node) < graph.stopOf.size())
        (*walk.stopOfRow)[row] = graph.stopOf[size_t(at.node)];
}

// Moves the rows at an attribute node into the order of its edges and queues each edge's range.
// A row whose value has no edge, or that has no value there, ends its walk without a class.
void CodedTree::split(const Reach &at, Walk &walk) const
{
    const Node &node = parts[size_t(at.part)].nodes[size_t(at.node)];
    edgesOfRows(at, node, walk);
    sortByEdge(at, walk);
    followEdges(at, node, walk);
}

// Each row's edge at the node (walk.edgeOf; the node's edge count for none), and the count of
// rows on each edge e at walk.start[e + 1].
void CodedTree::edgesOfRows(const Reach &at, const Node &node, Walk &walk) const
{
    const Edge *begin = parts[size_t(at.part)].edges.data() + node.firstEdge;
    const Edge *end = begin + node.edgeCount;
    const quint32 none = quint32(node.edgeCount);
    std::vector<quint32> &start = walk.start;
    start.assign(size_t(node.edgeCount) + 2, 0);
    const int values = test.valueCount(node.position);
    // A node's rows are scattered over the test rows: the code of a row some places ahead is
    // asked for early, so that it has arrived when its turn comes (doc/performance.md, "walk
    // prefetch").
    constexpr int Ahead = 16;
    const bool inMatrix = matrix && node.position < matrixCells;
    const auto placeRows = [&](auto edgeOf) {
        for (int i = at.lo; i < at.hi; ++i) {
            if (inMatrix && i + Ahead < at.hi)
                __builtin_prefetch(matrix
                                   + size_t(walk.rows[size_t(i + Ahead)]) * size_t(matrixCells)
                                   + size_t(node.position));
            const quint32 e = edgeOf(codeOf(walk.rows[size_t(i)], node.position));
            walk.edgeOf[size_t(i)] = e;
            ++start[e + 1];
        }
    };
    if (values > TableValues) {
        placeRows([&](quint32 c) { return quint32(edgeFor(begin, end, c) - begin); });
        return;
    }
    // Codes past the table (NoValue) and values without an edge both go to `none`.
    std::vector<quint32> &edgeAt = walk.edgeAt;
    if (edgeAt.size() < size_t(values))
        edgeAt.resize(size_t(values), NoEdge);
    for (quint32 e = 0; e < none; ++e)
        edgeAt[begin[e].code] = e;
    placeRows([&](quint32 c) { return std::min(c < quint32(values) ? edgeAt[c] : NoEdge, none); });
    for (quint32 e = 0; e < none; ++e)
        edgeAt[begin[e].code] = NoEdge;
}

// The reach's rows in edge order, each edge's in the order they came; walk.start[e] then is
// where edge e + 1 begins.
void CodedTree::sortByEdge(const Reach &at, Walk &walk) const
{
    std::vector<quint32> &start = walk.start;
    for (size_t e = 1; e < start.size(); ++e)
        start[e] += start[e - 1];
    for (int i = at.lo; i < at.hi; ++i)
        walk.sorted[size_t(at.lo) + start[walk.edgeOf[size_t(i)]]++] = walk.rows[size_t(i)];
    std::copy(walk.sorted.begin() + at.lo, walk.sorted.begin() + at.hi, walk.rows.begin() + at.lo);
}

// A reach for each edge that rows took, in the part below it where it leads into one, and one
// for the rows without an edge where the node has a fallback leaf.
void CodedTree::followEdges(const Reach &at, const Node &node, Walk &walk) const
{
    const Edge *begin = parts[size_t(at.part)].edges.data() + node.firstEdge;
    int from = at.lo;
    for (int e = 0; e < node.edgeCount; ++e) {
        const int to = at.lo + int(walk.start[size_t(e)]);
        if (to > from) {
            const int below = at.part == 0 ? partAt[size_t(begin[e].node)] : 0;
            if (below > 0)
                walk.pending.push_back({below, 0, from, to});
            else
                walk.pending.push_back({at.part, begin[e].node, from, to});
        }
        from = to;
    }
    // The rows without an edge: to the node's fallback leaf, if it has one.
    const int leaf = fallbackOf(at);
    if (leaf >= 0 && from < at.hi)
        walk.pending.push_back({at.part, leaf, from, at.hi});
}
