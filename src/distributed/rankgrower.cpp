#include "distributed/rankgrower.h"

#include "data/codedstore.h"
#include "distributed/ranks.h"
#include "distributed/treebytes.h"
#include "learn/gaincriterion.h"
#include "learn/grower.h"
#include "platform/parallel.h"
#include "tree.h"

#include <QElapsedTimer>
#include <QVector>

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>

namespace {

constexpr quint64 Unseen = std::numeric_limits<quint64>::max();
// Counters of one pass at most (each a count and a first row): the nodes of a level are
// counted in batches of about this many.
constexpr size_t BatchCounters = size_t(1) << 22;
// Rows per rank of a node grown on one rank: its rows then cost less to send than another
// level of counters (doc/performance.md).
constexpr quint64 HandOffRowsPerRank = 1500;
quint64 handOffOverride = Unseen;
int failingRank = -1; // for tests: the rank that runs out of memory at its first count
// What a rank says when its memory runs out, as one process says it.
const QString outOfMemory()
{
    return QStringLiteral("out of memory while growing the tree");
}
// Counting on several threads: blocks of at least this many rows, and at most this many
// counters over all blocks.
constexpr qint64 RowsPerBlock = 1 << 15;
constexpr size_t BlockCounters = size_t(1) << 24;

// The counters of one column of one node: per (value, class) a count and the first row (of
// all) at which it was met.
struct Block
{
    const quint64 *count, *first;
    quint32 values, classes;

    const quint64 *countOf(quint32 v) const { return count + size_t(v) * classes; }
    const quint64 *firstOf(quint32 v) const { return first + size_t(v) * classes; }
    quint64 rowsOf(quint32 v) const
    {
        return std::accumulate(countOf(v), countOf(v) + classes, quint64(0));
    }
    quint64 firstRowOf(quint32 v) const
    {
        return *std::min_element(firstOf(v), firstOf(v) + classes);
    }
    // Per class, its count over every value and its first row: the classes of the node (every
    // row of a node has a value in every column it counts).
    void classTotals(std::vector<quint64> &total, std::vector<quint64> &first) const
    {
        total.assign(classes, 0);
        first.assign(classes, Unseen);
        for (quint32 v = 0; v < values; ++v)
            for (quint32 k = 0; k < classes; ++k) {
                total[k] += countOf(v)[k];
                first[k] = std::min(first[k], firstOf(v)[k]);
            }
    }
    // Per value, its rows and its first row.
    void valueTotals(std::vector<quint64> &size, std::vector<quint64> &first) const
    {
        size.resize(values);
        first.resize(values);
        for (quint32 v = 0; v < values; ++v) {
            size[v] = rowsOf(v);
            first[v] = firstRowOf(v);
        }
    }
};

// The entries of counts[0..n) that are not zero, in the order of their first rows: the order
// in which values or classes first appear among a node's examples.
std::vector<quint32> metInOrder(const quint64 *count, const quint64 *first, quint32 n)
{
    std::vector<quint32> met;
    for (quint32 k = 0; k < n; ++k)
        if (count[k] != 0)
            met.push_back(k);
    std::sort(met.begin(), met.end(), [&](quint32 a, quint32 b) { return first[a] < first[b]; });
    return met;
}

// The entropy of a set of examples from its class counters, classes in order of appearance.
double entropyOf(const quint64 *count, const quint64 *first, quint32 classes, quint64 total)
{
    double h = 0.0;
    for (quint32 k : metInOrder(count, first, classes))
        h = GainCriterion::addClassWide(h, count[k], total);
    return h;
}

// The most frequent class of a set (ties: the one seen first).
quint32 majorityOf(const quint64 *count, const quint64 *first, quint32 classes)
{
    const std::vector<quint32> met = metInOrder(count, first, classes);
    quint32 best = met.front();
    for (quint32 k : met)
        if (count[k] > count[best])
            best = k;
    return best;
}

} // namespace

// A node whose rows are still spread over the ranks.
struct OpenNode
{
    int attribute;
    std::vector<int> path; // the attributes tested from the root down, its own last
    Tree *node; // on the first rank
};

// A node whose rows go to one rank, which grows its subtree.
struct HandedNode
{
    int attribute;
    std::vector<int> above; // the path above it
    Tree *branch; // on the first rank, where the subtree goes; null for the root
    quint64 rows;
    int owner = 0;
};

// The grower proper: this rank's rows, which node each belongs to, and the levels' counters.
class RankGrower::Impl
{
public:
    Impl(const CodedStore &rows, quint64 firstRow, QStringList header, Limits limits,
         bool keepMajorities);

    Tree *grow();
    std::vector<Level> levels;

private:
    // One pass's counters: per node of the batch, per column counted, where its block starts.
    struct Pass
    {
        std::vector<std::vector<int>> columns;
        std::vector<std::vector<size_t>> base;
        std::vector<quint64> count, first;
    };
    // What one level decided for one of its nodes' rows, per value of its attribute: the open
    // node of the next level (>= 0), a handed node (-2 - its index), or none (-1).
    using Routes = std::vector<int>;

    void addColumn(Pass &pass, size_t node, int column) const;
    Block blockOf(const Pass &pass, size_t node, size_t k) const;
    void count(Pass &pass, const std::vector<int> &slotOf) const;
    void countRows(const Pass &pass, const std::vector<int> &slotOf, int lo, int hi,
                   std::vector<quint64> &count, std::vector<quint64> &first) const;
    std::vector<int> candidates(const std::vector<int> &path) const;
    int choose(const Pass &pass, size_t node, size_t fromColumn) const;
    Routes decide(const Pass &pass, size_t node, const OpenNode &open, std::vector<OpenNode> &next,
                  std::vector<HandedNode> &handed) const;
    Tree *leafOf(quint32 classCode) const;
    void growLevel(std::vector<OpenNode> &open);
    void handOff(std::vector<HandedNode> &handed, const std::vector<int> &handedOf, Tree *&root);
    std::vector<int> batch(Pass &pass, const std::vector<OpenNode> &open, size_t from,
                           size_t &to) const;
    std::vector<int> moveRows(const std::vector<OpenNode> &open, const std::vector<Routes> &routes);
    void placeSubtrees(const std::vector<HandedNode> &handed, std::vector<QByteArray> &subtrees,
                       Tree *&root);
    size_t roundEnd(const std::vector<HandedNode> &handed, size_t from) const;
    void handOffRound(const std::vector<HandedNode> &handed, size_t from, size_t to,
                      const std::vector<int> &handedOf, Tree *&root);
    std::vector<QByteArray> rowsFor(const std::vector<HandedNode> &handed,
                                    const std::vector<int> &handedOf, size_t from, size_t to) const;
    std::vector<QByteArray> growHanded(const std::vector<HandedNode> &handed,
                                       const std::vector<QByteArray> &received, size_t from,
                                       size_t to) const;
    QByteArray growOne(const HandedNode &node, quint32 index,
                       const std::vector<const char *> &records) const;
    size_t codeBytes() const;

    const CodedStore &rows;
    const quint64 firstRow;
    const QStringList header;
    const int width;
    const quint32 classes;
    const Limits limits;
    const bool keepMajorities;
    const bool writes; // the first rank, which builds the tree
    const quint64 handOffRows;
    std::vector<int> nodeOf; // per row of this rank: its open node, -1 for none
    TreeBytes::Strings strings; // the texts of subtrees taken, each kept once
    Tree *root = nullptr;
};

Block RankGrower::Impl::blockOf(const Pass &pass, size_t node, size_t k) const
{
    const size_t at = pass.base[node][k];
    return {pass.count.data() + at, pass.first.data() + at,
            quint32(rows.valueCount(pass.columns[node][k])), classes};
}

RankGrower::Impl::Impl(const CodedStore &rows, quint64 firstRow, QStringList header, Limits limits,
                       bool keepMajorities)
    : rows(rows),
      firstRow(firstRow),
      header(header),
      width(std::max(0, int(header.size()) - 1)),
      classes(quint32(rows.classValueCount())),
      limits(limits),
      keepMajorities(keepMajorities),
      writes(Ranks::isFirst()),
      handOffRows(handOffOverride != Unseen ? handOffOverride
                                            : HandOffRowsPerRank * quint64(Ranks::size()))
{ }

void RankGrower::Impl::addColumn(Pass &pass, size_t node, int column) const
{
    pass.columns[node].push_back(column);
    pass.base[node].push_back(pass.count.size());
    pass.count.resize(pass.count.size() + size_t(rows.valueCount(column)) * classes, 0);
}

// Counts this rank's rows of each node of the pass (slotOf: a row's node's place in the pass,
// -1 for none) in blocks of rows on several threads, each into counters of its own, then sums
// the counts and takes the least first rows, over the blocks and then over the ranks.
void RankGrower::Impl::count(Pass &pass, const std::vector<int> &slotOf) const
{
    const size_t cells = pass.count.size();
    const int blocks = int(
            std::clamp<qint64>(std::min<qint64>(rows.rows() / RowsPerBlock,
                                                qint64(BlockCounters / std::max<size_t>(cells, 1))),
                               1, Parallel::threads()));
    Ranks::together(outOfMemory(), [&] {
        if (Ranks::rank() == failingRank)
            throw std::bad_alloc();
        std::vector<std::vector<quint64>> counts(static_cast<size_t>(blocks)),
                firsts(static_cast<size_t>(blocks));
        Parallel::run(blocks, [&](int b) {
            counts[size_t(b)].assign(cells, 0);
            firsts[size_t(b)].assign(cells, Unseen);
            countRows(pass, slotOf, int(Parallel::blockStart(rows.rows(), b, blocks)),
                      int(Parallel::blockStart(rows.rows(), b + 1, blocks)), counts[size_t(b)],
                      firsts[size_t(b)]);
        });
        // Blocks are in row order: the first block that met a counter has its first row.
        pass.count = std::move(counts[0]);
        pass.first = std::move(firsts[0]);
        for (size_t b = 1; b < size_t(blocks); ++b)
            for (size_t k = 0; k < cells; ++k) {
                pass.count[k] += counts[b][k];
                pass.first[k] = std::min(pass.first[k], firsts[b][k]);
            }
    });
    Ranks::sum(pass.count);
    Ranks::minimum(pass.first);
}

void RankGrower::Impl::countRows(const Pass &pass, const std::vector<int> &slotOf, int lo, int hi,
                                 std::vector<quint64> &count, std::vector<quint64> &first) const
{
    const bool bytes = rows.oneByteEach() && rows.isMatrix(width);
    for (int i = lo; i < hi; ++i) {
        const int slot = slotOf[size_t(i)];
        if (slot < 0)
            continue;
        const quint64 row = firstRow + quint64(i);
        const quint32 c = rows.classCodeOf(i);
        const std::vector<int> &columns = pass.columns[size_t(slot)];
        const std::vector<size_t> &base = pass.base[size_t(slot)];
        const quint8 *codes = bytes ? rows.rowBytes(i) : nullptr;
        for (size_t k = 0; k < columns.size(); ++k) {
            const quint32 v = codes ? codes[columns[k]] : rows.codeAt(i, columns[k]);
            if (v == NoValue)
                continue;
            const size_t cell = base[k] + size_t(v) * classes + c;
            if (count[cell]++ == 0)
                first[cell] = row;
        }
    }
}

std::vector<int> RankGrower::Impl::candidates(const std::vector<int> &path) const
{
    std::vector<bool> onPath(size_t(width), false);
    for (int a : path)
        onPath[size_t(a)] = true;
    std::vector<int> out;
    for (int a = 0; a < width; ++a)
        if (!onPath[size_t(a)])
            out.push_back(a);
    return out;
}

// The attribute of highest gain over the node's examples among the columns counted from
// `fromColumn` on (increasing positions); -1 when there are none.
int RankGrower::Impl::choose(const Pass &pass, size_t node, size_t fromColumn) const
{
    const std::vector<int> &columns = pass.columns[node];
    if (fromColumn >= columns.size())
        return -1;
    std::vector<quint64> total, first;
    blockOf(pass, node, 0).classTotals(total, first);
    const quint64 n = std::accumulate(total.begin(), total.end(), quint64(0));
    const double h = entropyOf(total.data(), first.data(), classes, n);
    GainCriterion::Choice choice;
    for (size_t k = fromColumn; k < columns.size(); ++k) {
        const Block b = blockOf(pass, node, k);
        std::vector<quint64> rowsOfValue, firstOfValue;
        b.valueTotals(rowsOfValue, firstOfValue);
        double r = 0.0;
        for (quint32 v : metInOrder(rowsOfValue.data(), firstOfValue.data(), b.values))
            r = GainCriterion::addSubsetWide(
                    r, entropyOf(b.countOf(v), b.firstOf(v), classes, rowsOfValue[v]),
                    rowsOfValue[v], n);
        choice.offer(columns[k], GainCriterion::gain(h, r));
    }
    return choice.best;
}

Tree *RankGrower::Impl::leafOf(quint32 classCode) const
{
    return new Tree(rows.classValueAt(classCode), Tree::ValueNode);
}

// The node's branches, their leaves and the nodes below them, as DecisionTree::subTree makes
// them (column 0 of the pass is the node's attribute, the others its candidates).
RankGrower::Impl::Routes RankGrower::Impl::decide(const Pass &pass, size_t node,
                                                  const OpenNode &open, std::vector<OpenNode> &next,
                                                  std::vector<HandedNode> &handed) const
{
    const int a = open.attribute;
    const Block b = blockOf(pass, node, 0);
    Routes routes(b.values, -1);
    std::vector<quint64> size, firstRowOf;
    b.valueTotals(size, firstRowOf);
    bool anyMixed = false;
    for (quint32 v = 0; v < b.values; ++v)
        anyMixed = anyMixed
                || std::count_if(b.countOf(v), b.countOf(v) + classes, [](quint64 c) { return c; })
                        > 1;
    if (writes && keepMajorities) {
        std::vector<quint64> total, first;
        b.classTotals(total, first);
        open.node->setMajority(int(majorityOf(total.data(), first.data(), classes)));
    }
    // A node below this one would be the (depth + 2)th test on its path.
    const int depth = int(open.path.size()) - 1;
    const bool deeper = limits.maxDepth == 0 || depth + 2 <= limits.maxDepth;
    const int chosen = anyMixed && deeper ? choose(pass, node, 1) : -1;
    for (quint32 v : metInOrder(size.data(), firstRowOf.data(), b.values)) {
        const std::vector<quint32> met = metInOrder(b.countOf(v), b.firstOf(v), classes);
        Tree *branch = nullptr;
        if (writes) {
            branch = new Tree(rows.valueAt(a, v), Tree::ValueNode);
            open.node->addChild(branch);
        }
        if (met.size() == 1) {
            if (writes)
                branch->addChild(leafOf(met.front()));
        } else if (chosen < 0 || size[v] < quint64(std::max(0, limits.minSplit))) {
            if (writes)
                branch->addChild(leafOf(majorityOf(b.countOf(v), b.firstOf(v), classes)));
        } else if (size[v] <= handOffRows) {
            routes[v] = -2 - int(handed.size());
            handed.push_back({chosen, open.path, branch, size[v]});
        } else {
            Tree *child = nullptr;
            if (writes) {
                child = new Tree(header[chosen], Tree::AttributeNode);
                child->setposition(chosen);
                branch->addChild(child);
            }
            std::vector<int> path = open.path;
            path.push_back(chosen);
            routes[v] = int(next.size());
            next.push_back({chosen, path, child});
        }
    }
    return routes;
}

Tree *RankGrower::Impl::grow()
{
    if (width < 1)
        return nullptr;
    // The root's attribute, over every row, from every column.
    Pass pass;
    pass.columns.resize(1);
    pass.base.resize(1);
    for (int c = 0; c < width; ++c)
        addColumn(pass, 0, c);
    nodeOf.assign(size_t(rows.rows()), 0);
    count(pass, nodeOf);
    const int a = choose(pass, 0, 0);
    // A small table is grown whole on one rank.
    if (const quint64 all = Ranks::sum(quint64(rows.rows())); all <= handOffRows) {
        std::vector<HandedNode> handed {{a, {}, nullptr, all}};
        handOff(handed, std::vector<int>(size_t(rows.rows()), 0), root);
        return root;
    }
    if (writes) {
        root = new Tree(header[a], Tree::AttributeNode);
        root->setposition(a);
    }
    std::vector<OpenNode> open {{a, {a}, root}};
    while (!open.empty())
        growLevel(open);
    return root;
}

// Counts and decides every open node, moves the rows on to the next level's nodes and hands
// off the small ones; `open` becomes the next level's.
void RankGrower::Impl::growLevel(std::vector<OpenNode> &open)
{
    QElapsedTimer clock;
    clock.start();
    Level level;
    std::vector<OpenNode> next;
    std::vector<HandedNode> handed;
    std::vector<Routes> routes(open.size());
    for (size_t from = 0; from < open.size();) {
        Pass pass;
        std::vector<int> rowSlot;
        size_t to = from;
        Ranks::together(outOfMemory(), [&] { rowSlot = batch(pass, open, from, to); });
        count(pass, rowSlot);
        level.counters += pass.count.size();
        Ranks::together(outOfMemory(), [&] {
            for (size_t j = from; j < to; ++j)
                routes[j] = decide(pass, j - from, open[j], next, handed);
        });
        from = to;
    }
    std::vector<int> handedOf;
    Ranks::together(outOfMemory(), [&] { handedOf = moveRows(open, routes); });
    level.nodes = open.size();
    level.handedOff = handed.size();
    handOff(handed, handedOf, root);
    level.seconds = double(clock.nsecsElapsed()) / 1e9;
    levels.push_back(level);
    open = std::move(next);
}

// The pass over the open nodes from `from` on, as many as fit its counters (`to`: the first left
// out), and the pass's node for each row (-1 for none).
std::vector<int> RankGrower::Impl::batch(Pass &pass, const std::vector<OpenNode> &open, size_t from,
                                         size_t &to) const
{
    for (to = from; to < open.size() && (to == from || pass.count.size() < BatchCounters); ++to) {
        const size_t slot = pass.columns.size();
        pass.columns.emplace_back();
        pass.base.emplace_back();
        addColumn(pass, slot, open[to].attribute);
        for (int c : candidates(open[to].path))
            addColumn(pass, slot, c);
    }
    std::vector<int> rowSlot(size_t(rows.rows()), -1);
    for (size_t i = 0; i < rowSlot.size(); ++i)
        if (nodeOf[i] >= 0 && size_t(nodeOf[i]) >= from && size_t(nodeOf[i]) < to)
            rowSlot[i] = nodeOf[i] - int(from);
    return rowSlot;
}

// Each row moves on to its node of the next level (nodeOf), or to none; the handed node of each
// row (-1 for none).
std::vector<int> RankGrower::Impl::moveRows(const std::vector<OpenNode> &open,
                                            const std::vector<Routes> &routes)
{
    std::vector<int> handedOf(nodeOf.size(), -1);
    for (size_t i = 0; i < nodeOf.size(); ++i) {
        const int j = nodeOf[i];
        if (j < 0)
            continue;
        const int route = routes[size_t(j)][rows.codeAt(int(i), open[size_t(j)].attribute)];
        nodeOf[i] = route >= 0 ? route : -1;
        if (route <= -2)
            handedOf[i] = -2 - route;
    }
    return handedOf;
}

// Each handed node goes to the rank with the fewest handed rows so far (the largest nodes
// first); each rank grows its nodes and sends their subtrees to the first rank, which puts them
// in place (at `root` for a handed root).
void RankGrower::Impl::handOff(std::vector<HandedNode> &handed, const std::vector<int> &handedOf,
                               Tree *&root)
{
    if (handed.empty())
        return;
    std::vector<size_t> bySize(handed.size());
    std::iota(bySize.begin(), bySize.end(), size_t(0));
    std::stable_sort(bySize.begin(), bySize.end(),
                     [&](size_t x, size_t y) { return handed[x].rows > handed[y].rows; });
    std::vector<quint64> load(size_t(Ranks::size()), 0);
    for (size_t h : bySize) {
        const auto least = std::min_element(load.begin(), load.end());
        handed[h].owner = int(least - load.begin());
        *least += handed[h].rows;
    }
    for (size_t from = 0; from < handed.size();) {
        const size_t to = roundEnd(handed, from);
        handOffRound(handed, from, to, handedOf, root);
        from = to;
    }
}

// The end of the round of handed nodes from `from` on: as many nodes, in order, as keep every
// owner's rows within one message from each rank (at least one node).
size_t RankGrower::Impl::roundEnd(const std::vector<HandedNode> &handed, size_t from) const
{
    const quint64 recordBytes = sizeof(quint32) + (quint64(width) + 1) * codeBytes();
    std::vector<quint64> bytes(static_cast<size_t>(Ranks::size()), 0);
    size_t to = from;
    for (; to < handed.size(); ++to) {
        quint64 &owned = bytes[size_t(handed[to].owner)];
        if (to > from && owned + handed[to].rows * recordBytes > quint64(Ranks::messageBytes()))
            break;
        owned += handed[to].rows * recordBytes;
    }
    return to;
}

// Hands off nodes [from, to): their rows to their owners, their subtrees, in as many rounds of
// messages as their size needs, to the first rank.
void RankGrower::Impl::handOffRound(const std::vector<HandedNode> &handed, size_t from, size_t to,
                                    const std::vector<int> &handedOf, Tree *&root)
{
    std::vector<QByteArray> grown;
    {
        std::vector<QByteArray> sent;
        Ranks::together(outOfMemory(), [&] { sent = rowsFor(handed, handedOf, from, to); });
        const std::vector<QByteArray> received = Ranks::exchange(sent);
        sent.clear();
        Ranks::together(outOfMemory(), [&] { grown = growHanded(handed, received, from, to); });
    }
    const quint64 rounds = Ranks::maximum(quint64(grown.size()));
    for (quint64 k = 0; k < rounds; ++k) {
        std::vector<QByteArray> subtrees
                = Ranks::gatherToFirst(k < grown.size() ? grown[k] : QByteArray());
        if (k < grown.size())
            grown[k] = QByteArray();
        Ranks::together(outOfMemory(), [&] { placeSubtrees(handed, subtrees, root); });
    }
}

// Each rank's bytes are let go once their nodes are made: the tree grows as they shrink.
void RankGrower::Impl::placeSubtrees(const std::vector<HandedNode> &handed,
                                     std::vector<QByteArray> &subtrees, Tree *&root)
{
    for (QByteArray &bytes : subtrees) {
        for (qsizetype at = 0; at < bytes.size();) {
            quint32 h;
            std::memcpy(&h, bytes.constData() + at, sizeof h);
            at += qsizetype(sizeof h);
            Tree *subtree = TreeBytes::take(bytes, at, strings);
            if (handed[h].branch)
                handed[h].branch->addChild(subtree);
            else
                root = subtree;
        }
        bytes = QByteArray();
    }
}

// Bytes per code of a row sent to another rank: as few as the widest dictionary needs.
size_t RankGrower::Impl::codeBytes() const
{
    quint64 most = classes;
    for (int c = 0; c < width; ++c)
        most = std::max<quint64>(most, quint64(rows.valueCount(c)));
    return most <= 256 ? 1 : most <= 65536 ? 2 : 4;
}

// Per rank, this rank's rows of the nodes it owns, in row order: each its node's index, then
// its attribute codes and its class code in codeBytes() bytes each.
std::vector<QByteArray> RankGrower::Impl::rowsFor(const std::vector<HandedNode> &handed,
                                                  const std::vector<int> &handedOf, size_t from,
                                                  size_t to) const
{
    const size_t w = codeBytes();
    std::vector<QByteArray> out(static_cast<size_t>(Ranks::size()));
    QByteArray record(int(sizeof(quint32) + (size_t(width) + 1) * w), Qt::Uninitialized);
    for (int i = 0; i < rows.rows(); ++i) {
        const int h = handedOf[size_t(i)];
        if (h < int(from) || h >= int(to))
            continue;
        char *p = record.data();
        const quint32 index = quint32(h);
        std::memcpy(p, &index, sizeof index);
        p += sizeof index;
        for (int c = 0; c <= width; ++c, p += w) {
            const quint32 code = c < width ? rows.codeAt(i, c) : rows.classCodeOf(i);
            std::memcpy(p, &code, w); // the low bytes, on this little-endian machine and its peers
        }
        out[size_t(handed[size_t(h)].owner)].append(record);
    }
    return out;
}

// The subtree of handed node `node` from its rows' records, as its index, then its bytes.
QByteArray RankGrower::Impl::growOne(const HandedNode &node, quint32 index,
                                     const std::vector<const char *> &records) const
{
    const size_t w = codeBytes();
    CodedStore store = CodedStore::sharing(rows);
    store.expect(records.size() * size_t(width), records.size());
    std::vector<quint32> codes(size_t(width) + 1);
    for (const char *record : records) {
        for (size_t c = 0; c < codes.size(); ++c) {
            codes[c] = 0;
            std::memcpy(&codes[c], record + sizeof(quint32) + c * w, w);
        }
        store.putRow(codes.data(), size_t(width), codes.back());
    }
    store.finish();
    QVector<int> above;
    for (int u : node.above)
        above.append(u);
    Grower grower(store, header, above);
    grower.keepMajorities(keepMajorities);
    const int depth = int(above.size());
    grower.limitGrowth(limits.maxDepth > 0 ? limits.maxDepth - depth : 0, limits.minSplit);
    const std::unique_ptr<Tree> subtree(grower.grow(node.attribute));
    QByteArray out(reinterpret_cast<const char *>(&index), int(sizeof index));
    TreeBytes::append(out, *subtree);
    return out;
}

// Grows the subtrees of the nodes this rank owns from the rows every rank sent (in rank order,
// and so in file order); their bytes in the nodes' order.
std::vector<QByteArray> RankGrower::Impl::growHanded(const std::vector<HandedNode> &handed,
                                                     const std::vector<QByteArray> &received,
                                                     size_t from, size_t to) const
{
    const size_t recordBytes = sizeof(quint32) + (size_t(width) + 1) * codeBytes();
    std::vector<std::vector<const char *>> rowsOf(handed.size());
    for (const QByteArray &bytes : received)
        for (qsizetype at = 0; at < bytes.size(); at += qsizetype(recordBytes)) {
            quint32 h;
            std::memcpy(&h, bytes.constData() + at, sizeof h);
            rowsOf[h].push_back(bytes.constData() + at);
        }
    // One after another: each grower has the threads to itself. The subtrees go in messages of
    // at most Ranks::messageBytes() (but for a subtree larger alone).
    std::vector<QByteArray> out(1);
    for (size_t h = from; h < to; ++h) {
        if (handed[h].owner != Ranks::rank())
            continue;
        const QByteArray subtree = growOne(handed[h], quint32(h), rowsOf[h]);
        rowsOf[h] = {};
        if (!out.back().isEmpty() && out.back().size() + subtree.size() > Ranks::messageBytes())
            out.emplace_back();
        out.back().append(subtree);
    }
    if (out.back().isEmpty())
        out.pop_back();
    return out;
}

RankGrower::RankGrower(const CodedStore &rows, quint64 firstRow, QStringList header, Limits limits,
                       bool keepMajorities)
    : impl(std::make_unique<Impl>(rows, firstRow, header, limits, keepMajorities))
{ }

RankGrower::~RankGrower() = default;

Tree *RankGrower::grow()
{
    return impl->grow();
}

void RankGrower::setHandOffRows(quint64 rows)
{
    handOffOverride = rows;
}

void RankGrower::setFailingRank(int rank)
{
    failingRank = rank;
}

const std::vector<RankGrower::Level> &RankGrower::levels() const
{
    return impl->levels;
}
