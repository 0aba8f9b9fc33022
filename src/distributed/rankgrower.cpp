#include "distributed/rankgrower.h"

#include "data/codedstore.h"
#include "data/rowbytes.h"
#include "distributed/growthprobe.h"
#include "distributed/ranks.h"
#include "distributed/treebytes.h"
#include "learn/grower.h"
#include "learn/nodeclasses.h"
#include "learn/nodecounts.h"
#include "platform/parallel.h"
#include "tree.h"

#include <QElapsedTimer>
#include <QVector>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <utility>

namespace {

// Counters of one pass at most (each a count and a first row): the nodes of a level are
// counted in batches of about this many.
constexpr size_t BatchCounters = size_t(1) << 22;
// Rows per rank of a node grown on one rank: its rows then cost less to send and to grow there,
// beside the rank's other nodes, than the levels of counters below it (doc/performance.md).
constexpr quint64 HandOffRowsPerRank = 60000;
// Growing a handed node's subtree costs about this many times making its nodes from bytes on
// the first rank, which makes them all (doc/performance.md).
constexpr quint64 PlacingShare = 12;
// Rows of a block coded for the hand-off on one thread.
constexpr int CodingBlockRows = 1 << 16;
// What a rank says when its memory runs out, as one process says it.
const QString outOfMemory()
{
    return QStringLiteral("out of memory while growing the tree");
}

} // namespace

// A node whose rows are still spread over the ranks. By branch, a child's attribute is chosen
// over its own rows once they are counted: until then it is ByBranch, with the path above it
// and no node, and it may turn out a leaf (attribute None).
struct OpenNode
{
    int attribute;
    std::vector<int> path; // the attributes tested from the root down, its own last
    Tree *node; // on the first rank
    Tree *branch = nullptr; // where a node still to be chosen goes, on the first rank
};

// A node whose rows go to one rank, which grows its subtree (by branch, of its own choice:
// ByBranch).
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
    Impl(const CodedStore &rows, quint64 firstRow, QStringList header, NodeDecision::Rules rules,
         bool keepMajorities, bool keepClasses, GrowthProbe *probe);

    Tree *grow();
    std::unique_ptr<NodeClasses> takeClasses() { return std::move(counts); }

private:
    // Where one node's rows go on, per value of its attribute: the open node of the next level
    // or the handed node they join, -1 for none.
    struct Routes
    {
        std::vector<int> open, handed;
    };

    void addColumns(NodeCounts &counts, size_t node, const std::vector<int> &columns) const;
    void count(NodeCounts &counts, const std::vector<int> &slotOf) const;
    std::vector<int> candidates(const std::vector<int> &path) const;
    Routes decide(const NodeCounts &counts, size_t node, OpenNode &open,
                  std::vector<OpenNode> &next, std::vector<HandedNode> &handed) const;
    size_t chooseOwn(const NodeCounts &counts, size_t node, OpenNode &open) const;
    Tree *branchOf(Tree *node, int attribute, const NodeDecision::Outcome &branch,
                   const ColumnCounts &column) const;
    void noteCounts(Tree *node, const ColumnCounts &column, const quint32 *value = nullptr) const;
    void adoptCounts(Tree *subtree, const NodeClasses &kept) const;
    Tree *childOf(Tree *branch, int attribute) const;
    void growLevel(std::vector<OpenNode> &open);
    void handOff(std::vector<HandedNode> &handed, const std::vector<int> &handedOf, Tree *&root);
    std::vector<int> batch(NodeCounts &counts, const std::vector<OpenNode> &open, size_t from,
                           size_t &to) const;
    std::vector<int> moveRows(const std::vector<OpenNode> &open, const std::vector<Routes> &routes);
    void placeSubtrees(const std::vector<HandedNode> &handed, QByteArray &bytes, Tree *&root);
    static void place(const HandedNode &node, Tree *subtree, Tree *&root);
    size_t roundEnd(const std::vector<HandedNode> &handed, size_t from) const;
    void handOffRound(const std::vector<HandedNode> &handed, size_t from, size_t to,
                      const std::vector<int> &handedOf, Tree *&root);
    std::vector<QByteArray> rowsFor(const std::vector<HandedNode> &handed,
                                    const std::vector<int> &handedOf, size_t from, size_t to) const;
    void growHanded(const std::vector<HandedNode> &handed, const std::vector<QByteArray> &received,
                    size_t from, size_t to, Tree *&root);
    std::unique_ptr<Tree> growOne(const HandedNode &node, const std::vector<const char *> &records,
                                  std::unique_ptr<NodeClasses> &kept) const;
    static std::vector<size_t> largestFirst(const std::vector<HandedNode> &handed,
                                            std::vector<size_t> nodes);
    std::vector<std::vector<const char *>> recordsOf(const std::vector<QByteArray> &received,
                                                     size_t nodes) const;

    class Outgoing;
    class Incoming;

    const CodedStore &rows;
    const quint64 firstRow;
    const QStringList header;
    const int width;
    const quint32 classes;
    const NodeDecision::Rules rules;
    const bool keepMajorities;
    const bool keepsClasses;
    const RowBytes coding; // of the rows handed off
    const bool writes; // the first rank, which builds the tree
    GrowthProbe *const probe; // or null
    const quint64 handOffRows;
    std::vector<int> nodeOf; // per row of this rank: its open node, -1 for none
    std::unique_ptr<NodeClasses> counts; // the tree's, on the first rank with keepsClasses
    Tree *root = nullptr;
    GrowthProbe::HandOff spent; // by the hand-offs so far
};

// On a rank but the first: the subtrees grown, as bytes, each after its node's index and its
// size, until the caller's thread sends them to the first rank (in messages of at most
// Ranks::messageBytes(), but for a subtree larger alone); the end of them once destroyed.
class RankGrower::Impl::Outgoing
{
public:
    explicit Outgoing(bool first)
    {
        if (!first)
            toFirst.emplace();
    }
    // On any thread.
    void add(quint32 index, const Tree &subtree, const NodeClasses *counts)
    {
        QByteArray bytes(8, Qt::Uninitialized);
        TreeBytes::append(bytes, subtree, counts);
        const quint32 head[] = {index, quint32(bytes.size() - 8)};
        std::memcpy(bytes.data(), head, sizeof head);
        const std::lock_guard<std::mutex> hold(lock);
        grown.push_back(std::move(bytes));
    }
    // On the caller's thread.
    void send()
    {
        std::vector<QByteArray> taken;
        {
            const std::lock_guard<std::mutex> hold(lock);
            taken.swap(grown);
        }
        QByteArray message;
        for (QByteArray &subtree : taken) {
            if (!message.isEmpty() && message.size() + subtree.size() > Ranks::messageBytes())
                toFirst->send(std::exchange(message, QByteArray()));
            message.append(std::exchange(subtree, QByteArray()));
        }
        if (!message.isEmpty())
            toFirst->send(std::move(message));
    }

private:
    std::mutex lock;
    std::vector<QByteArray> grown; // not sent yet
    std::optional<Ranks::ToFirst> toFirst;
};

// On the first rank: the subtrees the other ranks send, put in place as they arrive; the rest
// taken and dropped once destroyed, if growth stopped before them, so that no rank waits.
class RankGrower::Impl::Incoming
{
public:
    Incoming(Impl &grower, const std::vector<HandedNode> &handed, Tree *&root)
        : grower(grower), handed(handed), root(root), open(grower.writes ? Ranks::size() - 1 : 0)
    { }
    ~Incoming()
    {
        QByteArray dropped;
        while (open > 0)
            if (Ranks::takeSent(dropped, true) && dropped.isEmpty())
                --open;
    }
    Incoming(const Incoming &) = delete;
    Incoming &operator=(const Incoming &) = delete;

    // Those that have arrived; with `wait`, all of them.
    void take(bool wait)
    {
        QByteArray bytes;
        while (open > 0 && Ranks::takeSent(bytes, wait)) {
            if (bytes.isEmpty())
                --open;
            else
                grower.placeSubtrees(handed, bytes, root);
        }
    }

private:
    Impl &grower;
    const std::vector<HandedNode> &handed;
    Tree *&root;
    int open; // ranks whose end has not arrived
};

RankGrower::Impl::Impl(const CodedStore &rows, quint64 firstRow, QStringList header,
                       NodeDecision::Rules rules, bool keepMajorities, bool keepClasses,
                       GrowthProbe *probe)
    : rows(rows),
      firstRow(firstRow),
      header(header),
      width(std::max(0, int(header.size()) - 1)),
      classes(quint32(rows.classValueCount())),
      rules(rules),
      keepMajorities(keepMajorities || keepClasses),
      keepsClasses(keepClasses),
      coding {RowBytes::widthFor(rows, width)},
      writes(Ranks::isFirst()),
      probe(probe),
      handOffRows(probe && probe->handOffRows != GrowthProbe::Default
                          ? probe->handOffRows
                          : HandOffRowsPerRank * quint64(Ranks::size())),
      counts(writes && keepClasses ? std::make_unique<NodeClasses>(classes) : nullptr)
{ }

void RankGrower::Impl::addColumns(NodeCounts &counts, size_t node,
                                  const std::vector<int> &columns) const
{
    for (int c : columns)
        counts.addColumn(node, c, quint32(rows.valueCount(c)));
}

// The ranks' side of counting: each rank counts its own rows of each node (slotOf: a row's
// node in `counts`, -1 for none), then one sum and one minimum over the ranks give every rank
// the counters of all rows.
void RankGrower::Impl::count(NodeCounts &counts, const std::vector<int> &slotOf) const
{
    Ranks::together(outOfMemory(), [&] {
        if (probe && Ranks::rank() == probe->failingRank && !probe->failsHandingOff)
            throw std::bad_alloc();
        counts.countLocally(rows, width, firstRow, slotOf);
    });
    Ranks::sum(counts.count);
    Ranks::minimum(counts.first);
}

std::vector<int> RankGrower::Impl::candidates(const std::vector<int> &path) const
{
    std::vector<int> onPath(size_t(width), 0);
    for (int a : path)
        ++onPath[size_t(a)];
    std::vector<int> out;
    NodeDecision::candidates(onPath, out);
    return out;
}

// On the first rank, the branch of `node` (testing `attribute`) that `branch` decided, with
// its leaf if it has one (its counts those of its value in `column`); null on the others.
Tree *RankGrower::Impl::branchOf(Tree *node, int attribute, const NodeDecision::Outcome &branch,
                                 const ColumnCounts &column) const
{
    if (!writes)
        return nullptr;
    Tree *made = new Tree(rows.valueAt(attribute, branch.value), Tree::ValueNode);
    node->addChild(made);
    if (branch.kind != NodeDecision::Branch::Child) {
        made->addChild(new Tree(rows.classValueAt(branch.leafClass), Tree::ValueNode));
        noteCounts(made->getChild(0), column, &branch.value);
    }
    return made;
}

// On the first rank with class counts kept, `node`'s: those of `column`'s value `*value`, or
// without one, of all its values (a node's rows, each with a value in the column).
void RankGrower::Impl::noteCounts(Tree *node, const ColumnCounts &column, const quint32 *value) const
{
    if (!counts)
        return;
    quint64 *to = counts->add(node);
    for (quint32 v = value ? *value : 0; v < (value ? *value + 1 : column.values); ++v)
        for (quint32 c = 0; c < classes; ++c)
            to[c] += column.countOf(v)[c];
}

// On the first rank with class counts kept, the counts of a subtree it grew itself, numbered by
// its own grower's `kept`, numbered anew among the tree's (a branch holds its node's number).
void RankGrower::Impl::adoptCounts(Tree *node, const NodeClasses &kept) const
{
    const bool counted = node->getType() == Tree::AttributeNode || node->nchildren() == 0;
    const quint64 *own = counted ? kept.of(node) : nullptr;
    for (int i = 0; i < node->nchildren(); ++i)
        adoptCounts(node->getChild(i), kept);
    if (own)
        std::memcpy(counts->add(node), own, classes * sizeof(quint64));
}

// On the first rank, the node below `branch` that tests `attribute`; null on the others.
Tree *RankGrower::Impl::childOf(Tree *branch, int attribute) const
{
    if (!writes)
        return nullptr;
    Tree *child = new Tree(header[attribute], Tree::AttributeNode);
    child->setposition(attribute);
    branch->addChild(child);
    return child;
}

// By branch, the attribute of a node still to be chosen, over its rows (node `node` of
// `counts`, its candidates' columns): the column of its own, or on a leaf of its most frequent
// class, none (the node's attribute None). Otherwise column 0, the node's own.
size_t RankGrower::Impl::chooseOwn(const NodeCounts &counts, size_t node, OpenNode &open) const
{
    if (open.attribute != NodeDecision::ByBranch)
        return 0;
    const std::vector<int> &columns = counts.nodes[node].columns;
    open.attribute = counts.best(node, 0, rules.criterion);
    if (open.attribute == NodeDecision::None) {
        const ColumnCounts first = counts.column(node, 0);
        if (writes) {
            open.branch->addChild(new Tree(rows.classValueAt(first.majority()), Tree::ValueNode));
            noteCounts(open.branch->getChild(0), first);
        }
        return columns.size();
    }
    open.path.push_back(open.attribute);
    open.node = childOf(open.branch, open.attribute);
    return size_t(std::find(columns.begin(), columns.end(), open.attribute) - columns.begin());
}

// Node `open`'s branches as its counters (node `node` of `counts`) decide them; a child goes to
// the next level, or to one rank when it is small enough.
RankGrower::Impl::Routes RankGrower::Impl::decide(const NodeCounts &counts, size_t node,
                                                  OpenNode &open, std::vector<OpenNode> &next,
                                                  std::vector<HandedNode> &handed) const
{
    const size_t own = chooseOwn(counts, node, open);
    if (own == counts.nodes[node].columns.size())
        return {};
    const NodeDecision::Decision made
            = NodeDecision::decide(counts, node, own, int(open.path.size()) - 1, rules);
    const ColumnCounts column = counts.column(node, own);
    Routes routes {std::vector<int>(column.values, -1), std::vector<int>(column.values, -1)};
    if (writes && keepMajorities)
        open.node->setMajority(int(made.majority));
    for (const NodeDecision::Outcome &b : made.branches) {
        Tree *branch = branchOf(open.node, open.attribute, b, column);
        if (b.kind != NodeDecision::Branch::Child)
            continue;
        if (b.rows <= handOffRows) {
            routes.handed[b.value] = int(handed.size());
            handed.push_back({made.next, open.path, branch, b.rows});
            continue;
        }
        routes.open[b.value] = int(next.size());
        if (made.next == NodeDecision::ByBranch) {
            next.push_back({made.next, open.path, nullptr, branch});
            continue;
        }
        std::vector<int> path = open.path;
        path.push_back(made.next);
        next.push_back({made.next, path, childOf(branch, made.next)});
    }
    noteCounts(open.node, column);
    return routes;
}

Tree *RankGrower::Impl::grow()
{
    if (width < 1)
        return nullptr;
    // The root's attribute, over every row, from every column.
    NodeCounts counts(classes);
    std::vector<int> all(static_cast<size_t>(width));
    std::iota(all.begin(), all.end(), 0);
    addColumns(counts, counts.addNode(), all);
    nodeOf.assign(size_t(rows.rows()), 0);
    count(counts, nodeOf);
    const int a = NodeDecision::rootChoice(counts.best(0, 0, rules.criterion), counts.best(0, 0));
    // A small table is grown whole on one rank.
    if (const quint64 total = Ranks::sum(quint64(rows.rows())); total <= handOffRows) {
        std::vector<HandedNode> handed {{a, {}, nullptr, total}};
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
    GrowthProbe::Level level;
    std::vector<OpenNode> next;
    std::vector<HandedNode> handed;
    std::vector<Routes> routes(open.size());
    for (size_t from = 0; from < open.size();) {
        NodeCounts counts(classes);
        std::vector<int> rowSlot;
        size_t to = from;
        Ranks::together(outOfMemory(), [&] { rowSlot = batch(counts, open, from, to); });
        count(counts, rowSlot);
        level.counters += counts.count.size();
        Ranks::together(outOfMemory(), [&] {
            for (size_t j = from; j < to; ++j)
                routes[j] = decide(counts, j - from, open[j], next, handed);
        });
        from = to;
    }
    std::vector<int> handedOf;
    Ranks::together(outOfMemory(), [&] { handedOf = moveRows(open, routes); });
    level.nodes = open.size();
    level.handedOff = handed.size();
    const qint64 handingAt = clock.nsecsElapsed();
    handOff(handed, handedOf, root);
    level.handOffSeconds = double(clock.nsecsElapsed() - handingAt) / 1e9;
    level.seconds = double(clock.nsecsElapsed()) / 1e9;
    if (probe)
        probe->levels.push_back(level);
    open = std::move(next);
}

// The counters of the open nodes from `from` on, as many as fit one pass (`to`: the first left
// out), and each row's node among them (-1 for none).
std::vector<int> RankGrower::Impl::batch(NodeCounts &counts, const std::vector<OpenNode> &open,
                                         size_t from, size_t &to) const
{
    for (to = from; to < open.size() && (to == from || counts.count.size() < BatchCounters); ++to) {
        // A node still to be chosen counts only its candidates, its own among them.
        const size_t slot = counts.addNode();
        if (open[to].attribute != NodeDecision::ByBranch)
            addColumns(counts, slot, {open[to].attribute});
        addColumns(counts, slot, candidates(open[to].path));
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
        const Routes &to = routes[size_t(j)];
        if (to.open.empty()) { // a leaf
            nodeOf[i] = -1;
            continue;
        }
        const quint32 v = rows.codeAt(int(i), open[size_t(j)].attribute);
        nodeOf[i] = to.open[v];
        handedOf[i] = to.handed[v];
    }
    return handedOf;
}

// Each handed node goes to the rank with the least work so far (the largest nodes first): its
// rows, and on the first rank, which makes every subtree's nodes, a share of the rows of the
// nodes it hands to the others. Each rank grows its nodes and sends their subtrees to the first
// rank as they are grown, which puts them in place (at `root` for a handed root).
void RankGrower::Impl::handOff(std::vector<HandedNode> &handed, const std::vector<int> &handedOf,
                               Tree *&root)
{
    if (handed.empty())
        return;
    std::vector<size_t> all(handed.size());
    std::iota(all.begin(), all.end(), size_t(0));
    std::vector<quint64> load(size_t(Ranks::size()), 0);
    for (size_t h : largestFirst(handed, std::move(all))) {
        const auto least = std::min_element(load.begin(), load.end());
        handed[h].owner = int(least - load.begin());
        *least += handed[h].rows;
        if (handed[h].owner != 0)
            load[0] += handed[h].rows / PlacingShare;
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
    const quint64 recordBytes = quint64(coding.bytesOf(width));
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

// Hands off nodes [from, to): their rows to their owners, their subtrees to the first rank.
void RankGrower::Impl::handOffRound(const std::vector<HandedNode> &handed, size_t from, size_t to,
                                    const std::vector<int> &handedOf, Tree *&root)
{
    QElapsedTimer clock;
    clock.start();
    const auto lap = [&clock](double &seconds) {
        seconds += double(clock.nsecsElapsed()) / 1e9;
        clock.restart();
    };
    std::vector<QByteArray> received;
    {
        std::vector<QByteArray> sent;
        Ranks::together(outOfMemory(), [&] { sent = rowsFor(handed, handedOf, from, to); });
        lap(spent.rows);
        received = Ranks::exchange(sent);
    }
    lap(spent.exchange);
    const double grownBefore = spent.grow;
    Ranks::together(outOfMemory(), [&] { growHanded(handed, received, from, to, root); });
    // The rest of the subtrees' wait after this rank's own growth.
    lap(spent.gather);
    spent.gather -= spent.grow - grownBefore;
    if (probe)
        probe->handOff = spent;
}

// Makes the subtrees in `bytes` (each after its node's index and its size) and puts each in
// place, on several threads, each into its own branch; the bytes are let go once their nodes are
// made: the tree grows as they shrink.
void RankGrower::Impl::placeSubtrees(const std::vector<HandedNode> &handed, QByteArray &bytes,
                                     Tree *&root)
{
    QElapsedTimer clock;
    clock.start();
    std::vector<std::pair<quint32, qsizetype>> starts; // each subtree's node and bytes
    for (qsizetype at = 0; at < bytes.size();) {
        const char *p = bytes.constData() + at;
        const quint32 h = RowBytes::take(p, 4);
        const quint32 size = RowBytes::take(p, 4);
        starts.emplace_back(h, at + 8);
        at += 8 + qsizetype(size);
    }
    const int blocks = int(std::min<size_t>(starts.size(), size_t(4 * Parallel::threads())));
    Parallel::run(blocks, [&](int b) {
        TreeBytes::Strings strings; // the texts this block took, each kept once
        const size_t end = size_t(Parallel::blockStart(qint64(starts.size()), b + 1, blocks));
        for (size_t k = size_t(Parallel::blockStart(qint64(starts.size()), b, blocks)); k < end;
             ++k) {
            qsizetype at = starts[k].second;
            place(handed[starts[k].first], TreeBytes::take(bytes, at, strings, counts.get()), root);
        }
    });
    bytes = QByteArray();
    spent.place += double(clock.nsecsElapsed()) / 1e9;
}

// On the first rank, a handed node's subtree in its branch, or as the root.
void RankGrower::Impl::place(const HandedNode &node, Tree *subtree, Tree *&root)
{
    if (node.branch)
        node.branch->addChild(subtree);
    else
        root = subtree;
}

// Per rank, this rank's rows of the nodes it owns, node by node, each node's in row order, each
// tagged with its node's index: so the owner reads each node's rows from each rank in one run.
// Coded in blocks of rows on several threads, each block's rows of a node after the previous
// block's.
std::vector<QByteArray> RankGrower::Impl::rowsFor(const std::vector<HandedNode> &handed,
                                                  const std::vector<int> &handedOf, size_t from,
                                                  size_t to) const
{
    const size_t nodes = to - from;
    const qsizetype recordBytes = qsizetype(coding.bytesOf(width));
    const int blocks = std::max(1, std::min(Parallel::threads(), rows.rows() / CodingBlockRows));
    const auto slotOf = [&](int i) {
        const int h = handedOf[size_t(i)];
        return h < int(from) || h >= int(to) ? -1 : h - int(from);
    };
    const auto eachRow = [&](int b, const auto &step) {
        for (int i = int(Parallel::blockStart(rows.rows(), b, blocks));
             i < int(Parallel::blockStart(rows.rows(), b + 1, blocks)); ++i)
            if (const int slot = slotOf(i); slot >= 0)
                step(i, size_t(b) * nodes + size_t(slot));
    };
    // Per block and node, its rows' bytes, then where they start in their owner's bytes.
    std::vector<qsizetype> at(size_t(blocks) * nodes, 0);
    Parallel::run(blocks, [&](int b) { eachRow(b, [&](int, size_t k) { at[k] += recordBytes; }); });
    std::vector<qsizetype> total(size_t(Ranks::size()), 0);
    for (size_t slot = 0; slot < nodes; ++slot)
        for (size_t b = 0; b < size_t(blocks); ++b) {
            qsizetype &owned = total[size_t(handed[from + slot].owner)];
            owned += std::exchange(at[b * nodes + slot], owned);
        }
    std::vector<QByteArray> out(total.size());
    for (size_t r = 0; r < out.size(); ++r)
        out[r] = QByteArray(total[r], Qt::Uninitialized);
    Parallel::run(blocks, [&](int b) {
        eachRow(b, [&](int i, size_t k) {
            const HandedNode &node = handed[from + k % nodes];
            char *p = out[size_t(node.owner)].data() + at[k];
            coding.putRow(p, quint32(handedOf[size_t(i)]), rows, i, width);
            at[k] += recordBytes;
        });
    });
    return out;
}

// The subtree of handed node `node` from its rows' records.
std::unique_ptr<Tree> RankGrower::Impl::growOne(const HandedNode &node,
                                                const std::vector<const char *> &records,
                                                std::unique_ptr<NodeClasses> &kept) const
{
    CodedStore store = CodedStore::sharing(rows);
    store.expect(records.size() * size_t(width), records.size());
    std::vector<quint32> codes(static_cast<size_t>(width));
    for (const char *record : records) {
        const char *p = record + 4;
        const quint32 c = coding.takeCodes(p, codes);
        store.putRow(codes.data(), size_t(width), c);
    }
    store.finish();
    QVector<int> above;
    for (int u : node.above)
        above.append(u);
    Grower grower(store, header, above);
    grower.keepMajorities(keepMajorities);
    grower.keepClasses(keepsClasses);
    const int depth = int(above.size());
    NodeDecision::Rules below = rules;
    below.maxDepth = rules.maxDepth > 0 ? rules.maxDepth - depth : 0;
    grower.setRules(below);
    std::unique_ptr<Tree> subtree(node.attribute == NodeDecision::ByBranch
                                          ? grower.growChosen()
                                          : grower.grow(node.attribute));
    kept = grower.takeClasses();
    return subtree;
}

// Handed nodes `nodes`, the largest first (in their order among equals).
std::vector<size_t> RankGrower::Impl::largestFirst(const std::vector<HandedNode> &handed,
                                                   std::vector<size_t> nodes)
{
    std::stable_sort(nodes.begin(), nodes.end(),
                     [&](size_t x, size_t y) { return handed[x].rows > handed[y].rows; });
    return nodes;
}

// Per handed node, its records among those `received` (of `nodes` handed nodes), in order.
std::vector<std::vector<const char *>> RankGrower::Impl::recordsOf(
        const std::vector<QByteArray> &received, size_t nodes) const
{
    const qsizetype recordBytes = qsizetype(coding.bytesOf(width));
    std::vector<std::vector<const char *>> out(nodes);
    for (const QByteArray &bytes : received)
        for (const char *at = bytes.constData(); at < bytes.constData() + bytes.size();
             at += recordBytes) {
            const char *p = at;
            out[RowBytes::take(p, 4)].push_back(at);
        }
    return out;
}

// Grows the nodes this rank owns from the rows every rank sent (in rank order, and so in file
// order), side by side on the rank's threads, the largest first: one small node alone gives its
// threads too little to do. The first rank puts its own subtrees in place and, between two of
// them, those the others sent; the others send theirs as they are grown, so that the first rank
// makes their nodes while they still grow. Every MPI call is on this (the caller's) thread.
void RankGrower::Impl::growHanded(const std::vector<HandedNode> &handed,
                                  const std::vector<QByteArray> &received, size_t from, size_t to,
                                  Tree *&root)
{
    std::vector<std::vector<const char *>> rowsOf = recordsOf(received, handed.size());
    std::vector<size_t> owned;
    for (size_t h = from; h < to; ++h)
        if (handed[h].owner == Ranks::rank())
            owned.push_back(h);
    owned = largestFirst(handed, std::move(owned));
    Outgoing outgoing(writes);
    Incoming incoming(*this, handed, root);
    const std::thread::id caller = std::this_thread::get_id();
    QElapsedTimer clock;
    clock.start();
    Parallel::run(int(owned.size()), [&](int k) {
        const size_t h = owned[size_t(k)];
        std::unique_ptr<NodeClasses> kept;
        std::unique_ptr<Tree> subtree = growOne(handed[h], rowsOf[h], kept);
        rowsOf[h] = {};
        if (probe && Ranks::rank() == probe->failingRank && probe->failsHandingOff)
            throw std::bad_alloc();
        if (writes && counts)
            adoptCounts(subtree.get(), *kept);
        if (writes)
            place(handed[h], subtree.release(), root);
        else
            outgoing.add(quint32(h), *subtree, kept.get());
        if (std::this_thread::get_id() == caller) {
            outgoing.send();
            incoming.take(false);
        }
    });
    spent.grow += double(clock.nsecsElapsed()) / 1e9;
    outgoing.send();
    incoming.take(true);
}

RankGrower::RankGrower(const CodedStore &rows, quint64 firstRow, QStringList header,
                       NodeDecision::Rules rules, bool keepMajorities, bool keepClasses,
                       GrowthProbe *probe)
    : impl(std::make_unique<Impl>(rows, firstRow, header, rules, keepMajorities, keepClasses, probe))
{ }

RankGrower::~RankGrower() = default;

Tree *RankGrower::grow()
{
    return impl->grow();
}

std::unique_ptr<NodeClasses> RankGrower::takeClasses()
{
    return impl->takeClasses();
}
