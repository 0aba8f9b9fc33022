#include "grower.h"

#include "discretedataset.h"
#include "gaincriterion.h"
#include "parallel.h"
#include "tree.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace {

// Attributes with at most this many values are also kept one byte per row place; the byte after
// the last code stands for NoValue.
constexpr int PackedValues = 255;
// (attribute, value, class) counters one dense pass may use at once.
constexpr size_t Budget = size_t(1) << 16;
// A node is counted on several threads from this many row-attribute counts on, in blocks of at
// least this many rows.
constexpr size_t ParallelWork = size_t(1) << 21;
constexpr int MinCountRows = 1 << 15;
// A node of at most this many rows meets most of its counters for the first time late among
// them: it is counted and logged in one pass rather than two.
constexpr int FusedRows = 1 << 11;
static_assert(Budget <= (size_t(1) << 16), "CounterIndex splits indexes below 2^16");
// Subtrees of fewer examples than this are grown where they are met, not as tasks; a task costs
// a few microseconds, a subtree of this many examples some hundreds.
constexpr int MinTaskRows = 1 << 8;
// An Item's `next` before it is known.
constexpr int Unknown = -2;
// A node of more rows than this, whose choice its parent did not make, makes its children's in
// the same pass over its rows. In smaller nodes the logs of first appearances are about as long
// as the rows, and adding them up child by child costs more than the pass it saves.
constexpr int MinTwoLevelRows = 1 << 8;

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

// Takes a dense pass's counter index, value * classes + class, apart by a multiplication instead
// of a division: exact while index * classes < 2^32, which indexes below the budget (at most
// 2^16, and so at most 2^15 classes) ensure.
class CounterIndex
{
public:
    // No classes: no rows either, so no index to take apart.
    explicit CounterIndex(quint32 classes)
        : classes(classes), inverse(classes == 0 ? 0 : ((quint64(1) << 32) + classes - 1) / classes)
    { }
    quint32 value(quint32 index) const { return quint32((quint64(index) * inverse) >> 32); }
    quint32 classOf(quint32 index) const { return index - value(index) * classes; }

private:
    quint32 classes;
    quint64 inverse; // 2^32 / classes, rounded up
};

} // namespace

// The candidates of one choice over one set of examples, best first. When a node's single branch
// holds all of its examples, the choice below it is made over the same examples, so it is the
// next entry here that is not yet on the path.
struct Grower::Ranking
{
    std::vector<int> order;
    size_t cursor = 0;
};

// A node waiting to be built: its attribute and the places of its examples.
struct Grower::Item
{
    Tree *node;
    int attribute;
    int lo, hi; // places [lo, hi) hold the node's examples, in dataset order
    int depth; // attributes on the path above this node
    std::shared_ptr<Ranking> ranking; // for these very examples, or null
    int next = Unknown; // what chooseNext() gives for these examples, when the parent found it
};

// A subtree set aside to be grown by a grower of its own: its node and the path above it.
struct Grower::Task
{
    Item item;
    std::vector<int> path;
    std::vector<int> onPath;
};

// The examples in node order: every node's examples are one range of places, kept in dataset
// order, and the data a sweep reads lies in that same order, so that sweeps read memory in
// sequence.
struct Grower::Placement
{
    int maxValues = 0; // the most values of any attribute
    size_t places = 0;
    std::vector<quint32> rows; // dataset row at each place; empty when every attribute is packed
    const quint32 *classes = nullptr; // its class code
    std::vector<int> packedColumn; // position -> column of `packed`, or -1
    size_t stride = 0; // packed columns
    size_t widestColumn = 0; // the most (value, class) counters of any packed attribute
    const quint8 *packed = nullptr; // place after place, one byte per packed attribute
    // What `classes` and `packed` point at. Until a partition first moves places, `packed` may
    // be the store's own rows, when those are laid out so already (every attribute packed, every
    // row whole): that partition then writes the placement's own copy, so the examples are never
    // held twice.
    std::unique_ptr<quint32[]> ownClasses;
    std::unique_ptr<quint8[]> ownPacked;
    bool borrowed = false;

    // The learner's copy of the examples is the largest memory given back before the tree's
    // text is made: on several threads.
    ~Placement()
    {
        // In one pass over the threads.
        try {
            std::vector<MemoryBlock> blocks;
            if (ownPacked)
                blocks.emplace_back(ownPacked.get(), places * stride);
            if (ownClasses)
                blocks.emplace_back(ownClasses.get(), places * sizeof(quint32));
            if (!rows.empty())
                blocks.emplace_back(rows.data(), places * sizeof(quint32));
            discardPages(blocks);
        } catch (const std::bad_alloc &) { } // the frees alone give them back
    }
};

// One grower's room to move a node's places through, indexed from the node's first place,
// grown to the largest node it has moved (a buffer of its own, so the memory goes back to the
// system, not to a thread's heap) and given back as `release` and `giveBack` say.
// Written before it is read, so never zeroed: room that a move does not touch costs nothing.
// In small pages where several threads run, whatever the system's policy: their huge-page
// faults, many at once, wait on each other (paired on 15 threads, the 10M cases took 0.78-0.93
// times as long in small pages).
struct Grower::Scratch
{
    static constexpr size_t KeptRows = size_t(1) << 16;
    ByteBuffer buffer; // rows, then classes, then packed
    quint32 *rows = nullptr, *classes = nullptr;
    quint8 *packed = nullptr;
    size_t room = 0; // places each array holds

    // The first grower's large nodes come one after another, each moved through the pages the
    // one before faulted in, so it keeps its room until they are done (giveBack). A task's
    // grower keeps room for `kept` places: at least KeptRows, and the growers of all threads
    // together about one task's, so that many threads do not each hold the room of their
    // largest move.
    bool keepsRoom = false;
    size_t kept = KeptRows;

    void reserve(size_t places, size_t stride)
    {
        if (places <= room)
            return;
        // Room to keep is mapped whole the first time: grown node by node, each growth would
        // be a mapping whose pages are faulted in anew.
        const size_t size = keepsRoom || places > kept ? places : kept;
        buffer.reallocate(0); // nothing to keep
        buffer.reallocate(
                size * (2 * sizeof(quint32) + stride),
                Parallel::threads() > 1 ? ByteBuffer::SmallPages : ByteBuffer::SystemPages);
        rows = reinterpret_cast<quint32 *>(buffer.data());
        classes = rows + size;
        packed = reinterpret_cast<quint8 *>(classes + size);
        room = size;
    }
    void release()
    {
        if (!keepsRoom && room > kept)
            giveBack();
    }
    void giveBack()
    {
        buffer.reallocate(0);
        rows = classes = nullptr;
        packed = nullptr;
        room = 0;
    }
};

// What a node learns of its own attribute: per value, how many of its examples have it, the
// class of the first, whether their classes mix, and where its branch starts in a partition;
// and per class, a tally.
struct Grower::BranchScan
{
    std::vector<quint32> exampleCount, start, firstClass;
    std::vector<char> mixed;
    std::vector<quint32> order; // the values met, in order of first appearance
    std::vector<quint32> classCount, classOrder;
    // Per value, the attribute its branch's node tests next, when the node's sweep found them
    // (`childrenChosen`).
    std::vector<int> nextOf;
    bool childrenChosen = false;
};

// Where each of m packed attributes keeps its (value, class) counters in one dense pass. When
// most packed attributes are candidates, every packed column is counted, each into a table of the
// same size: the loop then needs no per-attribute lookups, and the tables of the attributes on
// the path are simply ignored.
struct Grower::DenseLayout
{
    std::vector<size_t> column, base;
    size_t cells = 0;
    bool everyColumn = false;
    // Counters kept per value of the node's own attribute (packed column splitColumn, `split`
    // values with NoValue's): a row's counter is at (value * classes + class) * split + its
    // own value. 1: one set of counters.
    quint32 split = 1;
    size_t splitColumn = 0;
};

// The counters of a gain sweep. Dense pass: a counter per (attribute, value, class) in two banks
// (alternate rows), and per attribute the log of its counters in the order they first left zero.
// Per value, for one attribute at a time: its subset's size and entropy (and where its rows go
// when they are bucketed). The split of a counter's index into value and class, worked out once.
struct Grower::Sweep
{
    explicit Sweep(quint32 classes) : index(classes) { }

    const CounterIndex index;
    std::vector<quint32> counts, oddCounts, firstSeen;
    std::vector<quint8> met;
    std::vector<quint32> valueCount, valueStart, valueOrder;
    std::vector<double> valueEntropy;
    // One sweep's candidates, gains, layout and log lengths, kept from sweep to sweep: the many
    // small nodes then ask the heap for nothing.
    std::vector<int> cands;
    std::vector<double> gains;
    DenseLayout layout;
    std::vector<size_t> logLength;
    // A sweep over two levels: per row, its class and the node's own value (class * split +
    // value); the log of one attribute sorted by the node's value; per child (a mixed branch),
    // its rows, entropy and remainders; per value, its child or -1.
    std::vector<quint32> rowKey, childRows, childValue;
    std::vector<size_t> childLength;
    std::vector<quint8> splits, metValue;
    std::vector<quint32> childValues;
    std::vector<double> childEntropy, childRest;
    std::vector<int> childOf;
    size_t widest = 0;
};

Grower::Grower(const DiscreteDataset &data, const QVector<int> &used)
    : store(data.store()),
      header(data.getheader()),
      width(std::max(0, data.features())),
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
          keptRows(std::max(Scratch::KeptRows, size_t(largest / Parallel::threads()))),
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
    const size_t keptRows; // the room a task's grower keeps from one node to the next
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
        std::unique_ptr<Grower> grower = spawn.spares.take(spawn.parent, spawn.keptRows);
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

// Calls visit(i, v) for each place i of [lo, hi), in order, that has a value v of attribute a:
// straight from the packed bytes when a is packed.
template<typename Visit>
void Grower::forEachCode(int lo, int hi, int a, Visit visit) const
{
    const Placement &p = *placement;
    const int column = p.packedColumn[size_t(a)];
    if (column >= 0) {
        const quint8 *cell = p.packed + size_t(column);
        const quint32 missing = quint32(valueCounts[size_t(a)]);
        for (int i = lo; i < hi; ++i) {
            const quint32 v = cell[size_t(i) * p.stride];
            if (v != missing)
                visit(i, v);
        }
        return;
    }
    for (int i = lo; i < hi; ++i) {
        const quint32 v = store.codeAt(int(p.rows[size_t(i)]), a);
        if (v != NoValue)
            visit(i, v);
    }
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

size_t Grower::cellsOf(int a) const
{
    return size_t(valueCounts[size_t(a)] + 1) * classCount;
}

// A dense pass pays for every counter of its attributes, however few rows the node has; a node
// whose rows are fewer than that buckets its rows instead, at a cost of its rows alone.
bool Grower::countsDensely(int a, int rows) const
{
    return placement->packedColumn[size_t(a)] >= 0 && cellsOf(a) <= Budget
            && cellsOf(a) <= size_t(rows) * 4;
}

// Each candidate's remainder (the weighted entropy of its subsets), then its gain. The node's own
// entropy comes from the first dense pass's counters when there is one, or else from its rows.
const std::vector<double> &Grower::sweep(int lo, int hi, const std::vector<int> &cands)
{
    std::vector<double> &rest = counters->gains; // remainders, then gains
    rest.assign(cands.size(), 0.0);
    double h = 0.0;
    bool entropyKnown = false;
    size_t k = 0;
    while (k < cands.size()) {
        if (!countsDensely(cands[k], hi - lo)) {
            rest[k] = bucketRemainder(lo, hi, cands[k]);
            ++k;
            continue;
        }
        // As many packed attributes as fit the counters, in one pass over the rows.
        size_t last = k + 1, total = cellsOf(cands[k]);
        while (last < cands.size() && countsDensely(cands[last], hi - lo)
               && total + cellsOf(cands[last]) <= Budget) {
            total += cellsOf(cands[last]);
            ++last;
        }
        double *const entropy = entropyKnown ? nullptr : &h;
        denseRemainders(lo, hi, cands.data() + k, last - k, rest.data() + k, entropy);
        entropyKnown = true;
        k = last;
    }
    if (!entropyKnown)
        h = nodeEntropy(lo, hi);
    for (double &r : rest)
        r = GainCriterion::gain(h, r);
    return rest;
}

const Grower::DenseLayout &Grower::layOut(const int *cands, size_t m)
{
    const Placement &p = *placement;
    Sweep &s = *counters;
    DenseLayout &layout = s.layout;
    layout.cells = 0;
    layout.split = 1;
    layout.everyColumn = p.stride * p.widestColumn <= Budget && m * 2 >= p.stride;
    layout.column.resize(m);
    layout.base.resize(m);
    for (size_t j = 0; j < m; ++j) {
        layout.column[j] = size_t(p.packedColumn[size_t(cands[j])]);
        layout.base[j] = layout.everyColumn ? layout.column[j] * p.widestColumn : layout.cells;
        layout.cells += cellsOf(cands[j]);
    }
    if (layout.everyColumn)
        layout.cells = p.stride * p.widestColumn;
    if (s.counts.size() < layout.cells) {
        s.counts.resize(layout.cells, 0);
        s.oddCounts.resize(layout.cells, 0);
        s.firstSeen.resize(layout.cells + 1, 0); // see countAndLog()
        s.met.resize(layout.cells, 0);
    }
    return layout;
}

// Remainders of m packed attributes in one pass over the rows: count, find the order in which the
// counters first left zero, and add up each attribute's subsets in that order. With `entropy`,
// also the node's entropy, from the first attribute's counters.
void Grower::denseRemainders(int lo, int hi, const int *cands, size_t m, double *rest,
                             double *entropy)
{
    const DenseLayout &layout = layOut(cands, m);
    const bool fused = hi - lo <= FusedRows;
    if (!fused)
        countDense(lo, hi, layout);
    const std::vector<size_t> &logLength
            = fused ? countAndLog(lo, hi, layout) : logFirstSeen(lo, hi, layout);
    if (entropy)
        *entropy = entropyFromLog(hi - lo, layout.base[0], logLength[0]);
    for (size_t j = 0; j < m; ++j)
        rest[j] = remainderFromLog(hi - lo, cands[j], layout.base[j], logLength[j]);
}

// The part of a row's counters that is the same for every attribute: its class, and when the
// counters are kept per value of the node's own attribute, that value.
inline quint32 Grower::counterKey(const DenseLayout &layout, quint32 c, const quint8 *row)
{
    return layout.split == 1 ? c : c * layout.split + row[layout.splitColumn];
}

// Counts the rows [lo, hi) into `counts` and `odd` (adding to what they hold), with nothing but
// increments in the loop. Neighbouring rows often meet the same counter; alternate rows count
// into the second bank so that they don't wait on each other.
void Grower::countRows(int lo, int hi, const DenseLayout &layout, quint32 *counts,
                       quint32 *odd) const
{
    const Placement &p = *placement;
    const quint32 k = classCount;
    const size_t stride = p.stride;
    const size_t m = layout.column.size();
    const quint8 *matrix = p.packed;
    const quint32 *classes = p.classes;
    const size_t *base = layout.base.data();
    const size_t *column = layout.column.data();
    int i = lo;
    if (layout.everyColumn) {
        const size_t table = p.widestColumn;
        for (; i + 1 < hi; i += 2) {
            const quint32 c0 = classes[size_t(i)], c1 = classes[size_t(i) + 1];
            const quint8 *row0 = matrix + size_t(i) * stride;
            const quint8 *row1 = row0 + stride;
            for (size_t j = 0; j < stride; ++j) {
                ++counts[j * table + quint32(row0[j]) * k + c0];
                ++odd[j * table + quint32(row1[j]) * k + c1];
            }
        }
    } else {
        const quint32 scale = k * layout.split;
        for (; i + 1 < hi; i += 2) {
            const quint8 *row0 = matrix + size_t(i) * stride;
            const quint8 *row1 = row0 + stride;
            const quint32 key0 = counterKey(layout, classes[size_t(i)], row0);
            const quint32 key1 = counterKey(layout, classes[size_t(i) + 1], row1);
            for (size_t j = 0; j < m; ++j) {
                ++counts[base[j] + quint32(row0[column[j]]) * scale + key0];
                ++odd[base[j] + quint32(row1[column[j]]) * scale + key1];
            }
        }
    }
    if (i < hi) {
        const quint8 *row = matrix + size_t(i) * stride;
        const quint32 key = counterKey(layout, classes[size_t(i)], row);
        for (size_t j = 0; j < m; ++j)
            ++counts[base[j] + quint32(row[column[j]]) * k * layout.split + key];
    }
}

// The counters of the rows [lo, hi). A large node is counted in blocks of rows on several
// threads, each into counters of its own, then summed: counts are whole numbers, so the sum is
// the same however the rows are cut.
void Grower::countDense(int lo, int hi, const DenseLayout &layout)
{
    const Placement &p = *placement;
    Sweep &s = *counters;
    const size_t cells = layout.cells;
    quint32 *counts = s.counts.data();
    const size_t work = size_t(hi - lo) * layout.column.size();
    const int blocks = work < ParallelWork || nested
            ? 1
            : std::max(1, std::min(Parallel::threads(), (hi - lo) / MinCountRows));
    if (blocks == 1) {
        quint32 *odd = s.oddCounts.data();
        countRows(lo, hi, layout, counts, odd);
        for (size_t t = 0; t < cells; ++t) {
            counts[t] += odd[t];
            odd[t] = 0;
        }
    } else {
        // Two banks a block.
        std::vector<quint32> banks(size_t(blocks) * 2 * cells, 0);
        Parallel::run(blocks, [&](int b) {
            quint32 *own = banks.data() + size_t(b) * 2 * cells;
            countRows(lo + int(Parallel::blockStart(hi - lo, b, blocks)),
                      lo + int(Parallel::blockStart(hi - lo, b + 1, blocks)), layout, own,
                      own + cells);
        });
        for (size_t bank = 0; bank < size_t(blocks) * 2; ++bank)
            for (size_t t = 0; t < cells; ++t)
                counts[t] += banks[bank * cells + t];
    }
    // Tables of columns that are not candidates were counted too; they start from zero again.
    if (layout.everyColumn) {
        std::vector<char> candidate(p.stride, 0);
        for (size_t column : layout.column)
            candidate[column] = 1;
        for (size_t col = 0; col < p.stride; ++col)
            if (!candidate[col])
                std::fill_n(counts + col * p.widestColumn, p.widestColumn, 0u);
    }
}

// Logs each counter when it first leaves zero, from the first row on until every counter that
// did has been met (most often within the first few rows). Per attribute, the log then holds the
// values in order of first appearance and, within each value, its classes in order of first
// appearance: the order in which the subsets and their classes add their terms. Returns the
// length of each attribute's log, which starts at its counters' base.
const std::vector<size_t> &Grower::logFirstSeen(int lo, int hi, const DenseLayout &layout)
{
    const Placement &p = *placement;
    Sweep &s = *counters;
    const size_t m = layout.column.size();
    std::vector<size_t> &logLength = s.logLength;
    logLength.assign(m, 0);
    size_t remaining = 0;
    for (size_t t = 0; t < layout.cells; ++t)
        remaining += s.counts[t] != 0;
    // Raw pointers: stores through a byte pointer could alias the vectors' own.
    quint8 *met = s.met.data();
    quint32 *log = s.firstSeen.data();
    const size_t *base = layout.base.data();
    const size_t *column = layout.column.data();
    const quint32 *classes = p.classes;
    const quint8 *matrix = p.packed;
    const quint32 scale = classCount * layout.split;
    for (int i = lo; i < hi && remaining > 0; ++i) {
        const quint8 *row = matrix + size_t(i) * p.stride;
        const quint32 key = counterKey(layout, classes[size_t(i)], row);
        for (size_t j = 0; j < m; ++j) {
            const quint32 cell = quint32(row[column[j]]) * scale + key;
            if (!met[base[j] + cell]) {
                met[base[j] + cell] = 1;
                log[base[j] + logLength[j]++] = cell;
                --remaining;
            }
        }
    }
    return logLength;
}

// countDense() and logFirstSeen() of a small node in one pass, one attribute after another: every
// row writes its counter's index to the log, which keeps it only when the counter was zero. (A
// branch there would be a wrong guess at most first appearances, which come late among a few
// hundred rows.) Once all of an attribute's counters are met, the writes land one past its own,
// on the next attribute's log before that is begun, or on the slot after the last. Only the
// candidates' counters are touched.
const std::vector<size_t> &Grower::countAndLog(int lo, int hi, const DenseLayout &layout)
{
    const Placement &p = *placement;
    Sweep &s = *counters;
    const size_t m = layout.column.size();
    std::vector<size_t> &logLength = s.logLength;
    logLength.assign(m, 0);
    if (lo == hi)
        return logLength; // no rows, and maybe no packed rows to point into
    const quint32 k = classCount;
    const size_t stride = p.stride;
    const quint32 *classes = p.classes;
    for (size_t j = 0; j < m; ++j) {
        // Raw pointers: the stores of counters could alias the vectors' own.
        quint32 *count = s.counts.data() + layout.base[j];
        quint32 *log = s.firstSeen.data() + layout.base[j];
        const quint8 *code = p.packed + layout.column[j] + size_t(lo) * stride;
        size_t length = 0;
        int i = lo;
        for (; i + 1 < hi; i += 2, code += 2 * stride) {
            const quint32 first = quint32(code[0]) * k + classes[size_t(i)];
            const quint32 second = quint32(code[stride]) * k + classes[size_t(i) + 1];
            const quint32 before = count[first]++;
            log[length] = first;
            length += before == 0;
            const quint32 after = count[second]++;
            log[length] = second;
            length += after == 0;
        }
        if (i < hi) {
            const quint32 last = quint32(code[0]) * k + classes[size_t(i)];
            log[length] = last;
            length += count[last]++ == 0;
        }
        logLength[j] = length;
    }
    return logLength;
}

// The node's entropy from one attribute's counters at `base` and their log: every row meets one
// of them (those without a value too), and the first of a class's counters to be logged is met
// on the class's first row, so the log holds the classes in order of first appearance.
double Grower::entropyFromLog(int rows, size_t base, size_t length)
{
    const Sweep &s = *counters;
    BranchScan &b = *branches;
    const quint32 *entries = s.firstSeen.data() + base;
    const quint32 *count = s.counts.data() + base;
    const CounterIndex &index = s.index;
    b.classOrder.clear();
    for (size_t t = 0; t < length; ++t) {
        const quint32 c = index.classOf(entries[t]);
        if (b.classCount[c] == 0)
            b.classOrder.push_back(c);
        b.classCount[c] += count[entries[t]];
    }
    return talliedEntropy(rows);
}

// The remainder of attribute a from its counters at `base` and their log of first appearance;
// sets the counters it read back to zero.
double Grower::remainderFromLog(int rows, int a, size_t base, size_t length)
{
    Sweep &s = *counters;
    const quint32 *entries = s.firstSeen.data() + base;
    quint32 *count = s.counts.data() + base;
    const CounterIndex &index = s.index;
    const quint32 missing = quint32(valueCounts[size_t(a)]);
    // Each value's size first, then the terms of its classes in the log's order, which within a
    // value is the order in which its classes first appear.
    s.valueOrder.clear();
    for (size_t t = 0; t < length; ++t) {
        const quint32 v = index.value(entries[t]);
        if (v == missing)
            continue;
        if (s.valueCount[v] == 0)
            s.valueOrder.push_back(v);
        s.valueCount[v] += count[entries[t]];
    }
    for (size_t t = 0; t < length; ++t) {
        const quint32 v = index.value(entries[t]);
        if (v != missing)
            s.valueEntropy[v] = GainCriterion::addClass(s.valueEntropy[v], count[entries[t]],
                                                        s.valueCount[v]);
        count[entries[t]] = 0;
        s.met[base + entries[t]] = 0;
    }
    double r = 0.0;
    for (quint32 v : s.valueOrder) {
        r = GainCriterion::addSubset(r, s.valueEntropy[v], s.valueCount[v], quint32(rows));
        s.valueCount[v] = 0;
        s.valueEntropy[v] = 0.0;
    }
    return r;
}

// Whether one pass over the rows of the node at [lo, hi), testing a, is to count its children's
// examples too: a node of more than MinTwoLevelRows rows whose own attribute and candidates are
// all packed, and whose counters, kept per value of its own attribute, fit the budget.
bool Grower::countsTwoLevels(int lo, int hi, int a, const std::vector<int> &cands) const
{
    const Placement &p = *placement;
    if (hi - lo <= MinTwoLevelRows || cands.empty() || p.packedColumn[size_t(a)] < 0)
        return false;
    size_t cells = 0, widest = 0;
    for (int c : cands) {
        if (p.packedColumn[size_t(c)] < 0)
            return false;
        cells += cellsOf(c);
        widest = std::max(widest, cellsOf(c));
    }
    return cells * size_t(valueCounts[size_t(a)] + 1) + widest <= Budget;
}

// sweep() of a node testing a, whose counters are kept per value of a: each candidate's
// counters for the node are the sums over its values, those of a child (a mixed branch) its
// value's alone. They are kept for chooseForChildren().
const std::vector<double> &Grower::sweepTwoLevels(int lo, int hi, int a,
                                                  const std::vector<int> &cands)
{
    Sweep &s = *counters;
    const BranchScan &b = *branches;
    const size_t m = cands.size();
    const size_t split = size_t(valueCounts[size_t(a)]) + 1;
    s.childOf.assign(split, -1);
    s.childRows.clear();
    s.childValue.clear();
    for (quint32 v : b.order) {
        if (b.mixed[v]) {
            s.childOf[v] = int(s.childValue.size());
            s.childValue.push_back(v);
            s.childRows.push_back(b.exampleCount[v]);
        }
    }
    // Per candidate, its counters times the values of a; after them, room for one candidate's
    // counters of the node and of each child, where each set of them is added up in turn.
    DenseLayout &layout = s.layout;
    layout.everyColumn = false;
    layout.cells = 0;
    layout.column.resize(m);
    layout.base.resize(m);
    s.widest = 0;
    for (size_t j = 0; j < m; ++j) {
        layout.column[j] = size_t(placement->packedColumn[size_t(cands[j])]);
        layout.base[j] = layout.cells;
        layout.cells += cellsOf(cands[j]) * split;
        s.widest = std::max(s.widest, cellsOf(cands[j]));
    }
    const size_t needed = layout.cells + (s.childValue.size() + 1) * s.widest;
    if (s.counts.size() < needed) {
        s.counts.resize(needed, 0);
        s.oddCounts.resize(needed, 0);
        s.firstSeen.resize(needed + 1, 0);
        s.met.resize(needed, 0);
    }
    layout.split = quint32(split);
    layout.splitColumn = size_t(placement->packedColumn[size_t(a)]);
    if (hi - lo <= FusedRows) {
        countByValue(lo, hi, a, layout);
    } else {
        countDense(lo, hi, layout);
        logFirstSeen(lo, hi, layout);
    }
    std::vector<double> &rest = s.gains; // remainders, then gains
    rest.assign(m, 0.0);
    double h = 0.0;
    for (size_t j = 0; j < m; ++j)
        rest[j] = nodeRemainder(hi - lo, j, cands[j], j == 0 ? &h : nullptr);
    for (double &r : rest)
        r = GainCriterion::gain(h, r);
    return rest;
}

// countAndLog() of counters kept per value of the node's attribute a: a row's counter is at
// (value * classes + class) * split + its value of a.
void Grower::countByValue(int lo, int hi, int a, const DenseLayout &layout)
{
    const Placement &p = *placement;
    Sweep &s = *counters;
    const size_t m = layout.column.size();
    const size_t stride = p.stride;
    const quint32 split = quint32(valueCounts[size_t(a)]) + 1;
    const quint32 scale = classCount * split;
    s.rowKey.resize(size_t(hi - lo));
    quint32 *key = s.rowKey.data();
    const quint8 *own = p.packed + size_t(p.packedColumn[size_t(a)]) + size_t(lo) * stride;
    for (int i = 0; i < hi - lo; ++i)
        key[i] = p.classes[size_t(lo + i)] * split + own[size_t(i) * stride];
    s.logLength.assign(m, 0);
    for (size_t j = 0; j < m; ++j) {
        // Raw pointers: the stores of counters could alias the vectors' own.
        quint32 *count = s.counts.data() + layout.base[j];
        quint32 *log = s.firstSeen.data() + layout.base[j];
        const quint8 *code = p.packed + layout.column[j] + size_t(lo) * stride;
        size_t length = 0;
        for (int i = 0; i < hi - lo; ++i, code += stride) {
            const quint32 cell = quint32(code[0]) * scale + key[i];
            const quint32 before = count[cell]++;
            log[length] = cell;
            length += before == 0;
        }
        s.logLength[j] = length;
    }
}

// Candidate j's (attribute c's) remainder over the node, and with `entropy`, the node's
// entropy: its counters summed over the values of the node's attribute, in the room after the
// layout's. The first appearance of a counter over all values is its first among them in the
// log.
double Grower::nodeRemainder(int rows, size_t j, int c, double *entropy)
{
    Sweep &s = *counters;
    const CounterIndex byValue {quint32(s.childOf.size())};
    const size_t room = s.layout.cells;
    const quint32 *count = s.counts.data() + s.layout.base[j];
    const quint32 *entries = s.firstSeen.data() + s.layout.base[j];
    quint32 *sum = s.counts.data() + room;
    quint32 *sumLog = s.firstSeen.data() + room;
    size_t n = 0;
    for (size_t t = 0; t < s.logLength[j]; ++t) {
        const quint32 cell = byValue.value(entries[t]);
        sumLog[n] = cell;
        n += sum[cell] == 0;
        sum[cell] += count[entries[t]];
    }
    if (entropy)
        *entropy = entropyFromLog(rows, room, n);
    return remainderFromLog(rows, c, room, n);
}

// Each child's choice over its own examples, among the node's candidates but `next`, which
// the children test: for the children that split further (some value of `next` among their
// examples has mixed classes), from their counters gathered in the log's order, each child's
// in a room of its own. Clears every counter of the sweep.
void Grower::chooseForChildren(const std::vector<int> &cands, int next)
{
    Sweep &s = *counters;
    BranchScan &b = *branches;
    const DenseLayout &layout = s.layout;
    const size_t m = cands.size(), children = s.childValue.size();
    const CounterIndex byValue {quint32(s.childOf.size())};
    const size_t tested = size_t(std::find(cands.begin(), cands.end(), next) - cands.begin());
    // Which children split further: a value of `next` met twice among a child's counters. One
    // whose examples all have the same value of `next` chooses over them itself: its one branch
    // keeps the ranking of that choice.
    const quint32 values = quint32(valueCounts[size_t(next)]);
    s.splits.assign(children, 0);
    s.childValues.assign(children, 0);
    s.metValue.assign(children * size_t(values + 1), 0);
    for (size_t t = 0; t < s.logLength[tested]; ++t) {
        const quint32 e = s.firstSeen[layout.base[tested] + t];
        const int child = s.childOf[byValue.classOf(e)];
        if (child < 0)
            continue;
        const quint32 u = s.index.value(byValue.value(e));
        quint8 &seen = s.metValue[size_t(child) * (values + 1) + u];
        s.splits[size_t(child)] |= quint8(seen & (u != values));
        s.childValues[size_t(child)] += seen == 0;
        seen = 1;
    }
    for (size_t child = 0; child < children; ++child)
        if (s.childValues[child] == 1 && !s.metValue[child * (values + 1) + values])
            s.splits[child] = 0;
    s.childLength.resize(children);
    s.childEntropy.resize(children);
    s.childRest.resize(children * m);
    for (size_t j = 0; j < m; ++j) {
        quint32 *count = s.counts.data() + layout.base[j];
        quint8 *met = s.met.data() + layout.base[j];
        const quint32 *entries = s.firstSeen.data() + layout.base[j];
        // `next` is no candidate of the children; the first candidate gives their entropies.
        const bool gathers = j != tested || j == 0;
        std::fill(s.childLength.begin(), s.childLength.end(), 0);
        for (size_t t = 0; t < s.logLength[j]; ++t) {
            const quint32 e = entries[t];
            const int child = s.childOf[byValue.classOf(e)];
            if (gathers && child >= 0 && s.splits[size_t(child)]) {
                const size_t at = layout.cells + size_t(child + 1) * s.widest;
                const quint32 cell = byValue.value(e);
                s.counts[at + cell] = count[e];
                s.firstSeen[at + s.childLength[size_t(child)]++] = cell;
            }
            count[e] = 0;
            met[e] = 0;
        }
        for (size_t child = 0; gathers && child < children; ++child) {
            if (!s.splits[child])
                continue;
            const size_t at = layout.cells + (child + 1) * s.widest;
            const int rows = int(s.childRows[child]);
            if (j == 0)
                s.childEntropy[child] = entropyFromLog(rows, at, s.childLength[child]);
            s.childRest[child * m + j] = remainderFromLog(rows, cands[j], at, s.childLength[child]);
        }
    }
    for (size_t child = 0; child < children; ++child) {
        if (!s.splits[child])
            continue;
        GainCriterion::Choice choice;
        for (size_t j = 0; j < m; ++j)
            if (j != tested)
                choice.offer(cands[j],
                             GainCriterion::gain(s.childEntropy[child], s.childRest[child * m + j]));
        b.nextOf[s.childValue[child]] = choice.best;
    }
    b.childrenChosen = true;
}

// The remainder of one attribute that the dense pass does not count: the rows' classes are
// bucketed by value, then each bucket is counted on its own.
double Grower::bucketRemainder(int lo, int hi, int a)
{
    // The node's partition runs after its sweep, so the scratch is free here.
    Scratch &room = *scratch;
    room.reserve(size_t(hi - lo), placement->stride);
    quint32 *classes = room.classes;
    Sweep &s = *counters;
    BranchScan &b = *branches;
    s.valueOrder.clear();
    forEachCode(lo, hi, a, [&](int, quint32 v) {
        if (s.valueCount[v]++ == 0)
            s.valueOrder.push_back(v);
    });
    quint32 offset = 0;
    for (quint32 v : s.valueOrder) {
        s.valueStart[v] = offset;
        offset += s.valueCount[v];
    }
    forEachCode(lo, hi, a, [&](int i, quint32 v) {
        classes[s.valueStart[v]++] = placement->classes[size_t(i)];
    });
    double r = 0.0;
    quint32 begin = 0;
    for (quint32 v : s.valueOrder) {
        const quint32 size = s.valueCount[v];
        b.classOrder.clear();
        for (quint32 i = begin; i < begin + size; ++i)
            if (b.classCount[classes[i]]++ == 0)
                b.classOrder.push_back(classes[i]);
        double e = 0.0;
        for (quint32 c : b.classOrder) {
            e = GainCriterion::addClass(e, b.classCount[c], size);
            b.classCount[c] = 0;
        }
        r = GainCriterion::addSubset(r, e, size, quint32(hi - lo));
        begin += size;
        s.valueCount[v] = 0;
    }
    room.release();
    return r;
}
