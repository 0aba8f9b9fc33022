#ifndef GROWER_P_H
#define GROWER_P_H

// The grower's own types and limits, shared by its units (grower.cpp: placement, scheduling,
// partitions and nodes; gainsweep.cpp: the gain sweep).

#include "learn/grower.h"

#include "data/codedstore.h"
#include "platform/parallel.h"

#include <memory>
#include <vector>

namespace GrowerDetail {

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

} // namespace GrowerDetail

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
    // What chooseNext() gives for these examples, when the parent found it.
    int next = GrowerDetail::Unknown;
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
    // grower keeps room for `kept` places, the largest task's (at least KeptRows), so that its
    // tasks too move through pages already faulted in; the larger nodes of a branch it grows take
    // room of their own and give it back.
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
        buffer.reallocate(size * (2 * sizeof(quint32) + stride), ByteBuffer::ByThreadsAtOnce);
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
    size_t widest = 0; // the most counters of any one candidate (per value of the split)
};

// The counters of a gain sweep. Dense pass: a counter per (attribute, value, class) in two banks
// (alternate rows), and per attribute the log of its counters in the order they first left zero.
// Per value, for one attribute at a time: its subset's size and entropy (and where its rows go
// when they are bucketed). The split of a counter's index into value and class, worked out once.
struct Grower::Sweep
{
    explicit Sweep(quint32 classes) : index(classes) { }

    const GrowerDetail::CounterIndex index;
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
    // A small node's per-row part of its counters that every attribute shares (counterKey()).
    std::vector<quint32> rowKey;
    // A sweep over two levels (sweepTwoLevels()). Per child (a mixed branch): its value, its
    // rows, its log's length for the candidate at hand, whether it splits further, how many
    // values of the next attribute it meets and which, its entropy and its remainders (child x
    // candidate). Per value of the node's attribute: its child, or -1. The most counters of any
    // candidate (the layout's `widest`): the room each child's are added up in.
    std::vector<quint32> childValue, childRows;
    std::vector<size_t> childLength;
    std::vector<quint8> splits;
    std::vector<quint32> childValues;
    std::vector<quint8> metValue;
    std::vector<double> childEntropy, childRest;
    std::vector<int> childOf;
    // A counter's index kept per value taken apart: value() its set's, classOf() its value's.
    GrowerDetail::CounterIndex byValue {1};
};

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

#endif // GROWER_P_H
