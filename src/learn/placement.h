#ifndef PLACEMENT_H
#define PLACEMENT_H

#include "data/codedstore.h"
#include "platform/memory.h"

#include <memory>
#include <vector>

// What a node learns of its own attribute in one scan of its places: per value, how many of its
// examples have it, the class of the first and whether their classes mix; the values met, in
// order of first appearance; and where each branch starts while the node is partitioned (room
// made by the first partition that needs it: a node of many one-example branches, as an ID
// column's, is never partitioned).
struct BranchScan
{
    std::vector<quint32> exampleCount, firstClass, start;
    std::vector<char> mixed;
    std::vector<quint32> order;

    // Room for `values` values, every count zero.
    void resize(size_t values);
    // Whether some branch's examples mix classes.
    bool anyMixed() const;
    // Whether there is one branch, holding all `rows` examples.
    bool holdsAll(int rows) const;
    // Sets the counts of the values met back to zero.
    void clear();
};

// One grower's room to move a node's places through, indexed from the node's first place
// (`rows`, `classes`, `packed` one after another in one buffer). Grown to the largest node it
// has moved, and given back as `release` and `giveBack` say; written before it is read, so never
// zeroed: room that a move does not touch costs nothing.
struct Scratch
{
    ByteBuffer buffer;
    quint32 *rows = nullptr, *classes = nullptr;
    quint8 *packed = nullptr;
    size_t room = 0; // places each array holds
    // The first grower's large nodes come one after another, each moved through the pages the
    // one before faulted in, so it keeps its room until they are done (giveBack). A task's
    // grower keeps room for `kept` places, so that its tasks too move through pages already
    // faulted in; a larger node takes room of its own and gives it back (release).
    bool keepsRoom = false;
    size_t kept = 0;

    void reserve(size_t places, size_t stride);
    void release();
    void giveBack();
};

// The examples in node order: every node's examples are one range of places, kept in dataset
// order, and the data a sweep reads (each place's class and its packed attribute bytes) lies in
// that same order, so that sweeps read memory in sequence. Built from a coded store, then
// partitioned node by node; the growers of tasks share it, each working on its own places.
struct Placement
{
    Placement(const CodedStore &store, int width);
    ~Placement();
    // Gives back the copy of the examples; no place is read after, the sizes stay.
    void giveBack();
    Placement(const Placement &) = delete;
    Placement &operator=(const Placement &) = delete;

    // Calls visit(i, v) for each place i of [lo, hi), in order, that has a value v of attribute
    // a: straight from the packed bytes when a is packed.
    template<typename Visit>
    void forEachCode(int lo, int hi, int a, Visit visit) const;
    // The node at [lo, hi) testing a: its branches into `b`, whose counts are zero.
    void scan(int lo, int hi, int a, BranchScan &b, bool alone) const;
    // Moves the node's places into branch order (the order of `b`, dataset order within each
    // branch); places without a value of a go last. `alone`: on one thread.
    void partition(int lo, int hi, int a, BranchScan &b, Scratch &scratch, bool alone);
    // How many blocks a node of [lo, hi) is scanned and moved in: one for a small node or one
    // grown `alone`; a block that keeps a table of `table` entries has at least as many places,
    // so that an ID-like attribute's tables do not outgrow its rows.
    static int blocksFor(int lo, int hi, size_t table, bool alone);

    const CodedStore &store;
    const std::vector<int> valueCounts; // per attribute position, the size of its dictionary
    const quint32 classCount;
    int maxValues = 0; // the most values of any attribute
    size_t places = 0;
    std::vector<quint32> rows; // dataset row at each place; empty when every attribute is packed
    const quint32 *classes = nullptr; // its class code
    std::vector<int> packedColumn; // position -> column of `packed`, or -1
    size_t stride = 0; // packed columns
    size_t widestColumn = 0; // the most (value, class) counters of any packed attribute
    const quint8 *packed = nullptr; // place after place, one byte per packed attribute

private:
    std::vector<int> choosePacked();
    void placeClasses();
    void placeRows();
    void packRows(const std::vector<int> &packedPositions);
    void scanBlock(int lo, int hi, int a, BranchScan &b) const;
    void firstMove(int lo, int hi, int a, BranchScan &b, bool alone);
    void spread(int lo, int hi, int a, BranchScan &b, quint32 *toClasses, quint8 *toPacked,
                quint32 *toRows, bool alone) const;
    void move(int lo, int hi, int a, quint32 *start, quint32 *toClasses, quint8 *toPacked,
              quint32 *toRows) const;

    // What `classes` and `packed` point at. Until a partition first moves places, `packed` may
    // be the store's own rows, when those are laid out so already (every attribute packed, every
    // row whole): that partition then writes the placement's own copy, so the examples are never
    // held twice.
    std::unique_ptr<quint32[]> ownClasses;
    std::unique_ptr<quint8[]> ownPacked;
    bool borrowed = false;
};

template<typename Visit>
void Placement::forEachCode(int lo, int hi, int a, Visit visit) const
{
    const int column = packedColumn[size_t(a)];
    if (column >= 0) {
        const quint8 *cell = packed + size_t(column);
        const quint32 missing = quint32(valueCounts[size_t(a)]);
        for (int i = lo; i < hi; ++i) {
            const quint32 v = cell[size_t(i) * stride];
            if (v != missing)
                visit(i, v);
        }
        return;
    }
    for (int i = lo; i < hi; ++i) {
        const quint32 v = store.codeAt(int(rows[size_t(i)]), a);
        if (v != NoValue)
            visit(i, v);
    }
}

#endif // PLACEMENT_H
