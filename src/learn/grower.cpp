#include "learn/grower_p.h"

#include "learn/gaincriterion.h"
#include "platform/parallel.h"
#include "tree.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

using namespace GrowerDetail;

namespace {

// Copies a packed row of n bytes with moves of a fixed size, two overlapping ones, instead of a
// call to memcpy for the few bytes of each row.
inline void copyRow(quint8 *to, const quint8 *from, size_t n)
{
    if (n >= 16 && n <= 32) {
        std::memcpy(to, from, 16);
        std::memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8 && n < 16) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4 && n < 8) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else {
        std::memcpy(to, from, n);
    }
}

} // namespace

Grower::Grower(const CodedStore &store, QStringList header, const QVector<int> &used)
    : store(store),
      header(header),
      width(std::max(0, int(header.size()) - 1)),
      classCount(quint32(store.classValueCount())),
      onPath(size_t(width), 0),
      valueCounts(size_t(width), 0),
      placement(std::make_shared<Placement>()),
      branches(std::make_unique<BranchScan>()),
      counters(std::make_unique<Sweep>(classCount)),
      scratch(std::make_unique<Scratch>())
{
    scratch->keepsRoom = true;
    for (int u : used)
        if (u >= 0 && u < width)
            ++onPath[size_t(u)];
    for (int a = 0; a < width; ++a)
        valueCounts[size_t(a)] = store.valueCount(a);
    const std::vector<int> packedPositions = choosePacked();
    Placement &p = *placement;
    p.places = size_t(store.rows());
    // With every attribute packed, the packed columns are the positions themselves, and rows of
    // one-byte codes, all whole, are the packed rows already.
    placeClasses();
    if (p.stride == size_t(width) && store.isMatrix(width)) {
        p.packed = store.rowBytes(0);
        p.borrowed = true;
    } else {
        placeRows();
        packRows(packedPositions);
    }
    sizeScratch();
}

// How many blocks of places the placement is filled in, on several threads.
int Grower::fillBlocks(size_t places)
{
    return std::max(1, int(places / (size_t(MinCountRows) * 4)));
}

// Every example's class at its own place, in dataset order, in blocks on several threads.
void Grower::placeClasses()
{
    Placement &p = *placement;
    p.ownClasses.reset(new quint32[p.places]);
    const int blocks = fillBlocks(p.places);
    Parallel::run(blocks, [&](int b) {
        const size_t end = size_t(Parallel::blockStart(qint64(p.places), b + 1, blocks));
        for (size_t i = size_t(Parallel::blockStart(qint64(p.places), b, blocks)); i < end; ++i)
            p.ownClasses[i] = store.classCodeOf(int(i));
    });
    p.classes = p.ownClasses.get();
}

// Every example's row number at its own place.
void Grower::placeRows()
{
    Placement &p = *placement;
    p.rows.resize(p.places);
    for (size_t i = 0; i < p.places; ++i)
        p.rows[i] = quint32(i);
}

// The attributes kept one byte a place, in position order.
std::vector<int> Grower::choosePacked()
{
    Placement &p = *placement;
    std::vector<int> packedPositions;
    p.packedColumn.assign(size_t(width), -1);
    for (int a = 0; a < width; ++a) {
        p.maxValues = std::max(p.maxValues, valueCounts[size_t(a)]);
        if (valueCounts[size_t(a)] <= PackedValues) {
            p.packedColumn[size_t(a)] = int(packedPositions.size());
            packedPositions.push_back(a);
            p.widestColumn
                    = std::max(p.widestColumn, size_t(valueCounts[size_t(a)] + 1) * classCount);
        }
    }
    p.stride = packedPositions.size();
    return packedPositions;
}

// The packed bytes of every place, in blocks of rows on several threads.
void Grower::packRows(const std::vector<int> &packedPositions)
{
    Placement &p = *placement;
    const size_t n = p.places;
    p.ownPacked.reset(new quint8[n * p.stride]);
    p.packed = p.ownPacked.get();
    // With every attribute packed, the packed columns are the positions themselves, and a full
    // row of one-byte codes is its packed row already.
    const bool identity = p.stride == size_t(width);
    const int blocks = p.stride == 0 ? 0 : fillBlocks(n);
    Parallel::run(blocks, [&](int b) {
        const size_t first = size_t(Parallel::blockStart(qint64(n), b, blocks));
        const size_t end = size_t(Parallel::blockStart(qint64(n), b + 1, blocks));
        for (size_t r = first; r < end; ++r) {
            quint8 *out = p.ownPacked.get() + r * p.stride;
            if (identity && store.oneByteEach() && store.rowSize(int(r)) >= width) {
                std::memcpy(out, store.rowBytes(int(r)), p.stride);
                continue;
            }
            for (size_t k = 0; k < p.stride; ++k) {
                const int a = packedPositions[k];
                const quint32 code = store.codeAt(int(r), a);
                out[k] = quint8(code == NoValue ? quint32(valueCounts[size_t(a)]) : code);
            }
        }
    });
    // Row numbers are read only for attributes that are not packed.
    if (identity) {
        p.rows.clear();
        p.rows.shrink_to_fit();
    }
}

// A grower for pending subtrees, on a thread of its own: it shares the placement (each
// subtree's places are its alone) and keeps its scratch from one subtree to the next.
Grower::Grower(const Grower &parent)
    : store(parent.store),
      header(parent.header),
      width(parent.width),
      classCount(parent.classCount),
      valueCounts(parent.valueCounts),
      placement(parent.placement),
      branches(std::make_unique<BranchScan>()),
      counters(std::make_unique<Sweep>(classCount)),
      scratch(std::make_unique<Scratch>()),
      nested(true)
{
    sizeScratch();
}

// Takes up a subtree set aside by another grower, from the path above it.
void Grower::begin(const Task &task)
{
    path = task.path;
    onPath = task.onPath;
    pending.push_back(task.item);
}

Grower::~Grower() = default;

void Grower::sizeScratch()
{
    const size_t values = size_t(placement->maxValues) + 1;
    BranchScan &b = *branches;
    b.exampleCount.assign(values, 0);
    b.start.assign(values, 0);
    b.firstClass.assign(values, 0);
    b.mixed.assign(values, 0);
    b.nextOf.assign(values, Unknown);
    b.classCount.assign(classCount, 0);
    counters->valueCount.assign(values, 0);
    counters->valueStart.assign(values, 0);
    // Only packed attributes are counted densely: their codes fit a byte.
    counters->valueEntropy.assign(std::min(values, size_t(PackedValues) + 1), 0.0);
}

void Grower::candidates(std::vector<int> &cands) const
{
    cands.clear();
    for (int a = 0; a < width; ++a)
        if (onPath[size_t(a)] == 0)
            cands.push_back(a);
}

int Grower::best(const std::vector<int> &cands, const std::vector<double> &gains)
{
    GainCriterion::Choice choice;
    for (size_t k = 0; k < cands.size(); ++k)
        choice.offer(cands[k], gains[k]);
    return choice.best;
}

std::shared_ptr<Grower::Ranking> Grower::rank(const std::vector<int> &cands,
                                              const std::vector<double> &gains)
{
    std::vector<size_t> index(cands.size());
    for (size_t k = 0; k < index.size(); ++k)
        index[k] = k;
    std::sort(index.begin(), index.end(), [&](size_t l, size_t r) {
        return GainCriterion::prefers(gains[l], cands[l], gains[r], cands[r]);
    });
    auto ranking = std::make_shared<Ranking>();
    ranking->order.reserve(index.size());
    for (size_t k : index)
        ranking->order.push_back(cands[k]);
    return ranking;
}

int Grower::advance(Ranking &ranking) const
{
    while (ranking.cursor < ranking.order.size() && onPath[size_t(ranking.order[ranking.cursor])])
        ++ranking.cursor;
    return ranking.cursor < ranking.order.size() ? ranking.order[ranking.cursor] : -1;
}

int Grower::chooseRoot()
{
    if (header.size() < 2)
        return -1;
    std::vector<int> &cands = counters->cands;
    candidates(cands);
    const std::vector<double> &gains = sweep(0, int(placement->places), cands);
    rootRanking = rank(cands, gains);
    return best(cands, gains);
}

Tree *Grower::grow(int index)
{
    Tree *root = new Tree(header[index], Tree::AttributeNode);
    root->setposition(index);
    // The root's examples are all examples, those chooseRoot() ranked.
    pending.push_back({root, index, 0, int(placement->places), 0, rootRanking});
    drain();
    return root;
}

// Growers for tasks, each taken for one task at a time and then kept for the next, so that its
// scratch and its copies of the strings serve many tasks.
struct Grower::Spares
{
    std::mutex lock;
    std::vector<std::unique_ptr<Grower>> idle;

    std::unique_ptr<Grower> take(const Grower &parent, size_t keptRows)
    {
        {
            const std::lock_guard<std::mutex> hold(lock);
            if (!idle.empty()) {
                std::unique_ptr<Grower> grower = std::move(idle.back());
                idle.pop_back();
                return grower;
            }
        }
        std::unique_ptr<Grower> made(new Grower(parent));
        made->scratch->kept = keptRows;
        return made;
    }
    void give(std::unique_ptr<Grower> grower)
    {
        const std::lock_guard<std::mutex> hold(lock);
        idle.push_back(std::move(grower));
    }
};

// What the growers of one drain share: its spare growers, its tasks, and how many examples the
// branches set aside for other threads may still hold.
struct Grower::Spawn
{
    Spawn(const Grower &parent, int places)
        : parent(parent),
          // Tasks small enough that every thread gets several, however few the examples.
          largest(std::max(MinTaskRows, places / (4 * Parallel::threads()))),
          branchRows(Parallel::threads() > 1 ? 4 * largest : 0),
          room(places / 8)
    { }
    // A branch's examples, held from the start of its task to its end: the scratch of the large
    // nodes of all branches away at once stays within an eighth of the examples'.
    bool reserve(int rows)
    {
        const std::lock_guard<std::mutex> hold(lock);
        if (rows > room)
            return false;
        room -= rows;
        return true;
    }
    void release(int rows)
    {
        const std::lock_guard<std::mutex> hold(lock);
        room += rows;
    }

    const Grower &parent; // what spare growers are made from
    const int largest; // subtrees of up to this many examples are grown as tasks
    const int branchRows; // larger ones up to this many may go to other threads, node by node
    std::mutex lock;
    int room; // examples that branches away may still hold
    Spares spares;
    Parallel::Group group; // waits for its tasks before `spares` goes
};

// Builds every pending node. Subtrees of a middling size are set aside as tasks, each grown by a
// grower of its own on another thread as soon as one is free, and somewhat larger branches too,
// their grower setting aside their own subtrees in turn, while this grower goes on with the
// large nodes: tasks read and write only their own places and their own nodes, so the tree is
// the same whatever runs them and whenever.
void Grower::drain()
{
    if (nested) {
        while (!pending.empty())
            process(takePending());
        return;
    }
    Spawn spawn(*this, int(placement->places));
    growFrom(spawn);
    scratch->giveBack(); // while the tasks, which have scratch of their own, still run
    spawn.group.wait();
}

// Builds the pending nodes, setting aside subtrees and branches as `spawn` allows.
void Grower::growFrom(Spawn &spawn)
{
    while (!pending.empty()) {
        Item item = takePending();
        const int rows = item.hi - item.lo;
        if (rows >= MinTaskRows && rows <= spawn.largest)
            setAside(spawn, std::move(item), false);
        else if (rows > spawn.largest && rows <= spawn.branchRows && spawn.reserve(rows))
            setAside(spawn, std::move(item), true);
        else
            process(std::move(item));
    }
}

// Hands the subtree of `item` to a task: grown whole, or as a branch, setting aside its own.
void Grower::setAside(Spawn &spawn, Item item, bool branch)
{
    leavePath(item.depth);
    const int rows = item.hi - item.lo;
    const auto task = std::make_shared<Task>(Task {std::move(item), path, onPath});
    spawn.group.start([&spawn, task, branch, rows] {
        std::unique_ptr<Grower> grower = spawn.spares.take(
                spawn.parent, std::max(Scratch::KeptRows, size_t(spawn.largest)));
        grower->begin(*task);
        if (branch) {
            struct Held
            {
                Spawn &spawn;
                int rows;
                ~Held() { spawn.release(rows); }
            } held {spawn, rows};
            grower->process(grower->takePending()); // its own node, not set aside again
            grower->growFrom(spawn);
        } else {
            grower->drain();
        }
        spawn.spares.give(std::move(grower));
    });
}

// The next pending node. A task's grower first takes up the blocks of the first grower's large
// nodes, if any wait for threads: they are on the run's critical path.
Grower::Item Grower::takePending()
{
    if (nested)
        Parallel::help();
    Item item = std::move(pending.back());
    pending.pop_back();
    return item;
}

// The path becomes the one above a node at `depth`.
void Grower::leavePath(int depth)
{
    while (path.size() > size_t(depth)) {
        --onPath[size_t(path.back())];
        path.pop_back();
    }
}

// The path becomes the one above a node at `depth`, then takes the node's own attribute.
void Grower::enterPath(int depth, int attribute)
{
    leavePath(depth);
    path.push_back(attribute);
    ++onPath[size_t(attribute)];
}

void Grower::process(Item item)
{
    enterPath(item.depth, item.attribute);
    scanBranches(item.lo, item.hi, item.attribute);
    bool anyMixed = false;
    for (quint32 v : branches->order)
        anyMixed = anyMixed || branches->mixed[v];
    int next = -1;
    std::shared_ptr<Ranking> ranking = std::move(item.ranking);
    if (anyMixed) {
        next = chooseNext(item, ranking);
        // Leaves need no partition, nor does a single branch that holds every example: its
        // places are in order already.
        if (!holdsAll(item.lo, item.hi))
            partition(item.lo, item.hi, item.attribute);
    }
    addBranches(item, next, ranking);
    for (quint32 v : branches->order) {
        branches->exampleCount[v] = 0;
        branches->nextOf[v] = Unknown;
    }
    branches->childrenChosen = false;
}

// The branches of a node testing attribute a: values in order of first appearance, each with its
// count and whether its examples mix classes. Rows without a value here belong to no branch.
void Grower::scanBranches(int lo, int hi, int a)
{
    BranchScan &b = *branches;
    b.order.clear();
    const size_t values = size_t(valueCounts[size_t(a)]) + 1;
    const int blocks = blocksFor(lo, hi, values);
    if (blocks == 1) {
        scanBlock(lo, hi, a, b);
        return;
    }
    // A large node: each block of places scanned on its own, then the scans merged in block
    // order, so that a value's first block holds its first example.
    std::vector<BranchScan> parts(static_cast<size_t>(blocks));
    Parallel::run(blocks, [&](int k) {
        BranchScan &part = parts[size_t(k)];
        part.exampleCount.assign(values, 0);
        part.firstClass.assign(values, 0);
        part.mixed.assign(values, 0);
        scanBlock(blockFirst(lo, hi, k, blocks), blockFirst(lo, hi, k + 1, blocks), a, part);
    });
    for (const BranchScan &part : parts) {
        for (quint32 v : part.order) {
            if (b.exampleCount[v] == 0) {
                b.order.push_back(v);
                b.firstClass[v] = part.firstClass[v];
                b.mixed[v] = part.mixed[v];
            } else if (part.mixed[v] || part.firstClass[v] != b.firstClass[v]) {
                b.mixed[v] = 1;
            }
            b.exampleCount[v] += part.exampleCount[v];
        }
    }
}

// scanBranches() of places [lo, hi) into `b`, whose counts start at zero.
void Grower::scanBlock(int lo, int hi, int a, BranchScan &b) const
{
    const Placement &p = *placement;
    // Raw pointers: the stores could alias the vectors' own. Whether a value's classes mix is
    // kept without a branch, which would be a guess that fails wherever they do.
    quint32 *const count = b.exampleCount.data();
    quint32 *const first = b.firstClass.data();
    char *const mixed = b.mixed.data();
    const quint32 *const classes = p.classes;
    forEachCode(lo, hi, a, [&](int i, quint32 v) {
        const quint32 c = classes[size_t(i)];
        if (count[v]++ == 0) {
            b.order.push_back(v);
            first[v] = c;
            mixed[v] = 0;
        } else {
            mixed[v] |= char(first[v] != c);
        }
    });
}

// How many blocks of places a node is scanned and moved in, on several threads: one for a
// small node, and on a task's grower, which has a thread of its own. A block that keeps a table
// of `table` entries (one per value of the node's attribute) has at least as many places, so
// that an ID-like attribute's tables do not outgrow its rows.
int Grower::blocksFor(int lo, int hi, size_t table) const
{
    if (nested || hi - lo < 2 * MinCountRows)
        return 1;
    const int rows = hi - lo;
    const int byTable = table == 0 ? rows : int(size_t(rows) / table);
    return std::max(1, std::min({Parallel::threads(), rows / MinCountRows, byTable}));
}

int Grower::blockFirst(int lo, int hi, int block, int blocks)
{
    return lo + int(Parallel::blockStart(hi - lo, block, blocks));
}

// The attribute every splitting branch of the node at [lo, hi) tests next, chosen over the
// node's own examples; -1 when every attribute is on the path. A node whose one branch holds all
// its examples keeps its ranking for the node below, which chooses over the same examples. A
// node whose choice its parent did not make makes its children's too where it can, in the same
// pass over its rows (sweepTwoLevels): so every other level of such nodes counts no rows.
int Grower::chooseNext(const Item &item, std::shared_ptr<Ranking> &ranking)
{
    if (ranking)
        return advance(*ranking);
    const bool all = holdsAll(item.lo, item.hi);
    if (item.next != Unknown && !all)
        return item.next;
    std::vector<int> &cands = counters->cands;
    candidates(cands);
    const bool children = item.next == Unknown && !all
            && countsTwoLevels(item.lo, item.hi, item.attribute, cands);
    const std::vector<double> &gains = children
            ? sweepTwoLevels(item.lo, item.hi, item.attribute, cands)
            : sweep(item.lo, item.hi, cands);
    if (all)
        ranking = rank(cands, gains);
    const int next = best(cands, gains);
    if (children)
        chooseForChildren(cands, next);
    return next;
}

// Whether the node at [lo, hi) has one branch, holding all of its examples.
bool Grower::holdsAll(int lo, int hi) const
{
    const BranchScan &b = *branches;
    return b.order.size() == 1 && b.exampleCount[b.order[0]] == quint32(hi - lo);
}

void Grower::addBranches(const Item &item, int next, const std::shared_ptr<Ranking> &ranking)
{
    const BranchScan &b = *branches;
    const size_t firstPending = pending.size();
    int start = item.lo;
    for (quint32 v : b.order) {
        const int count = int(b.exampleCount[v]);
        Tree *branch = new Tree(valueString(item.attribute, v), Tree::ValueNode);
        item.node->addChild(branch);
        if (!b.mixed[v]) {
            branch->addChild(new Tree(classString(b.firstClass[v]), Tree::ValueNode));
        } else if (next < 0) {
            const quint32 c = majority(start, start + count);
            branch->addChild(new Tree(classString(c), Tree::ValueNode));
        } else {
            Tree *child = new Tree(header[next], Tree::AttributeNode);
            child->setposition(next);
            branch->addChild(child);
            pending.push_back({child, next, start, start + count, item.depth + 1,
                               count == item.hi - item.lo ? ranking : nullptr,
                               b.childrenChosen ? b.nextOf[v] : Unknown});
        }
        start += count;
    }
    // The first branch is taken first: nodes are then made in the order the text lists them,
    // so that the walks that write it and code it go forward through memory.
    std::reverse(pending.begin() + qptrdiff(firstPending), pending.end());
}

namespace {

// `shared`, or on a task's grower, its own copy of it in `local` (a new one on first use).
const QString &localCopy(const QString &shared, std::vector<QString> &local, quint32 code,
                         size_t codes)
{
    if (shared.isEmpty())
        return shared;
    if (local.size() <= code)
        local.resize(std::min(codes, std::max(size_t(code) + 1, local.size() * 2)));
    QString &own = local[code];
    if (own.isNull())
        own = QString(shared.constData(), shared.size());
    return own;
}

} // namespace

const QString &Grower::valueString(int a, quint32 code)
{
    const QString &shared = store.valueAt(a, code);
    if (!nested)
        return shared;
    if (localValues.empty())
        localValues.resize(size_t(width));
    return localCopy(shared, localValues[size_t(a)], code, size_t(valueCounts[size_t(a)]));
}

const QString &Grower::classString(quint32 code)
{
    const QString &shared = store.classValueAt(code);
    return nested ? localCopy(shared, localClasses, code, classCount) : shared;
}

// Moves the node's examples into branch order (the order of BranchScan::order, dataset order
// within each branch); examples without a value (for attribute a, the node's) go last.
void Grower::partition(int lo, int hi, int a)
{
    Placement &p = *placement;
    const BranchScan &b = *branches;
    size_t kept = 0;
    for (quint32 v : b.order)
        kept += b.exampleCount[v];
    const size_t stride = p.stride;
    if (p.borrowed) {
        // The first move: straight from the store's rows into the placement's own.
        std::unique_ptr<quint32[]> classes(new quint32[p.places]);
        p.ownPacked.reset(new quint8[p.places * stride]);
        // Every node covers all places until the first move; any others stay as they stand.
        const size_t from = size_t(hi);
        std::copy_n(p.classes, size_t(lo), classes.get());
        std::copy_n(p.classes + from, p.places - from, classes.get() + from);
        std::memcpy(p.ownPacked.get(), p.packed, size_t(lo) * stride);
        std::memcpy(p.ownPacked.get() + from * stride, p.packed + from * stride,
                    (p.places - from) * stride);
        spread(lo, hi, a, classes.get() + lo, p.ownPacked.get() + size_t(lo) * stride, nullptr);
        p.ownClasses = std::move(classes);
        p.classes = p.ownClasses.get();
        p.packed = p.ownPacked.get();
        p.borrowed = false;
        return;
    }
    Scratch &s = *scratch;
    s.reserve(size_t(hi - lo), stride);
    quint32 *rows = p.rows.empty() ? nullptr : s.rows;
    spread(lo, hi, a, s.classes, s.packed, rows);
    const int blocks = blocksFor(lo, hi);
    Parallel::run(blocks, [&](int k) {
        const size_t first = size_t(Parallel::blockStart(qint64(kept), k, blocks));
        const size_t n = size_t(Parallel::blockStart(qint64(kept), k + 1, blocks)) - first;
        if (rows)
            std::copy_n(rows + first, n, p.rows.begin() + lo + qint64(first));
        std::copy_n(s.classes + first, n, p.ownClasses.get() + lo + first);
        std::memcpy(p.ownPacked.get() + (size_t(lo) + first) * stride, s.packed + first * stride,
                    n * stride);
    });
    s.release();
}

// Writes places [lo, hi) in branch order (BranchScan::order, dataset order within each branch)
// to `classes`, `packed` and, when given, `rows`, each from its first entry. A large node is
// moved in blocks on several threads, each block's share of a branch placed after the shares of
// the blocks before it.
void Grower::spread(int lo, int hi, int a, quint32 *classes, quint8 *packed, quint32 *rows)
{
    BranchScan &b = *branches;
    const size_t values = size_t(valueCounts[size_t(a)]) + 1;
    const int blocks = blocksFor(lo, hi, values);
    if (blocks == 1) {
        quint32 offset = 0;
        for (quint32 v : b.order) {
            b.start[v] = offset;
            offset += b.exampleCount[v];
        }
        move(lo, hi, a, b.start.data(), classes, packed, rows);
        return;
    }
    std::vector<std::vector<quint32>> start(size_t(blocks), std::vector<quint32>(values, 0));
    Parallel::run(blocks, [&](int k) {
        std::vector<quint32> &count = start[size_t(k)];
        forEachCode(blockFirst(lo, hi, k, blocks), blockFirst(lo, hi, k + 1, blocks), a,
                    [&](int, quint32 v) { ++count[v]; });
    });
    quint32 offset = 0;
    for (quint32 v : b.order) {
        for (std::vector<quint32> &own : start) {
            const quint32 n = own[v];
            own[v] = offset;
            offset += n;
        }
    }
    Parallel::run(blocks, [&](int k) {
        move(blockFirst(lo, hi, k, blocks), blockFirst(lo, hi, k + 1, blocks), a,
             start[size_t(k)].data(), classes, packed, rows);
    });
}

// Writes the places of [lo, hi) that have a value v of attribute a at start[v]++.
void Grower::move(int lo, int hi, int a, quint32 *start, quint32 *classes, quint8 *packed,
                  quint32 *rows) const
{
    const Placement &p = *placement;
    const size_t stride = p.stride;
    forEachCode(lo, hi, a, [&](int i, quint32 v) {
        const quint32 at = start[v]++;
        if (rows)
            rows[at] = p.rows[size_t(i)];
        classes[at] = p.classes[size_t(i)];
        if (stride > 0)
            copyRow(packed + size_t(at) * stride, p.packed + size_t(i) * stride, stride);
    });
}

// BranchScan's class tally = the count of each class among places [lo, hi), classOrder = the
// classes in order of first appearance; the caller sets the counts back to zero.
void Grower::tally(int lo, int hi)
{
    BranchScan &b = *branches;
    b.classOrder.clear();
    for (int i = lo; i < hi; ++i) {
        const quint32 c = placement->classes[size_t(i)];
        if (b.classCount[c]++ == 0)
            b.classOrder.push_back(c);
    }
}

double Grower::nodeEntropy(int lo, int hi)
{
    tally(lo, hi);
    return talliedEntropy(hi - lo);
}

// The entropy of `rows` rows from BranchScan's class tally, which it sets back to zero.
double Grower::talliedEntropy(int rows)
{
    BranchScan &b = *branches;
    double h = 0.0;
    for (quint32 c : b.classOrder) {
        h = GainCriterion::addClass(h, b.classCount[c], quint32(rows));
        b.classCount[c] = 0;
    }
    return h;
}

quint32 Grower::majority(int lo, int hi)
{
    tally(lo, hi);
    BranchScan &b = *branches;
    quint32 bestClass = b.classOrder.front(); // ties go to the class that appears first
    for (quint32 c : b.classOrder)
        if (b.classCount[c] > b.classCount[bestClass])
            bestClass = c;
    for (quint32 c : b.classOrder)
        b.classCount[c] = 0;
    return bestClass;
}
