#include "learn/placement.h"

#include "learn/thresholds.h"
#include "platform/parallel.h"

#include <algorithm>
#include <cstring>

using namespace Thresholds;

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

// How many blocks of places the placement is filled in, on several threads.
int fillBlocks(size_t places)
{
    return std::max(1, int(places / (size_t(MinCountRows) * 4)));
}

int blockFirst(int lo, int hi, int block, int blocks)
{
    return lo + int(Parallel::blockStart(hi - lo, block, blocks));
}

std::vector<int> valueCountsOf(const CodedStore &store, int width)
{
    std::vector<int> counts(size_t(width), 0);
    for (int a = 0; a < width; ++a)
        counts[size_t(a)] = store.valueCount(a);
    return counts;
}

} // namespace

void BranchScan::resize(size_t values)
{
    exampleCount.assign(values, 0);
    firstClass.assign(values, 0);
    start.clear(); // made by the first node moved by an attribute of that many values
    mixed.assign(values, 0);
}

bool BranchScan::anyMixed() const
{
    for (quint32 v : order)
        if (mixed[v])
            return true;
    return false;
}

bool BranchScan::holdsAll(int rows) const
{
    return order.size() == 1 && exampleCount[order[0]] == quint32(rows);
}

void BranchScan::clear()
{
    for (quint32 v : order)
        exampleCount[v] = 0;
    order.clear();
}

void Scratch::reserve(size_t places, size_t stride)
{
    if (places <= room)
        return;
    // Room to keep is mapped whole the first time: grown node by node, each growth would be a
    // mapping whose pages are faulted in anew.
    const size_t size = keepsRoom || places > kept ? places : kept;
    buffer.reallocate(0); // nothing to keep
    buffer.reallocate(size * (2 * sizeof(quint32) + stride));
    rows = reinterpret_cast<quint32 *>(buffer.data());
    classes = rows + size;
    packed = reinterpret_cast<quint8 *>(classes + size);
    room = size;
}

void Scratch::release()
{
    if (!keepsRoom && room > kept)
        giveBack();
}

void Scratch::giveBack()
{
    buffer.reallocate(0);
    rows = classes = nullptr;
    packed = nullptr;
    room = 0;
}

Placement::Placement(const CodedStore &store, int width)
    : store(store),
      valueCounts(valueCountsOf(store, width)),
      classCount(quint32(store.classValueCount())),
      places(size_t(store.rows()))
{
    const std::vector<int> packedPositions = choosePacked();
    placeClasses();
    // With every attribute packed, rows of one-byte codes, all whole, are the packed rows
    // already.
    if (stride == size_t(width) && store.isMatrix(width)) {
        packed = store.rowBytes(0);
        borrowed = true;
    } else {
        placeRows();
        packRows(packedPositions);
    }
}

Placement::~Placement()
{
    giveBack();
}

// The learner's copy of the examples is the largest memory given back before the tree's text is
// made: on several threads, in one pass over them.
void Placement::giveBack()
{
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
    ownPacked.reset();
    ownClasses.reset();
    std::vector<quint32>().swap(rows);
    classes = nullptr;
    packed = nullptr;
    borrowed = false;
}

// The attributes kept one byte a place, in position order.
std::vector<int> Placement::choosePacked()
{
    std::vector<int> packedPositions;
    packedColumn.assign(valueCounts.size(), -1);
    for (size_t a = 0; a < valueCounts.size(); ++a) {
        maxValues = std::max(maxValues, valueCounts[a]);
        if (valueCounts[a] <= PackedValues) {
            packedColumn[a] = int(packedPositions.size());
            packedPositions.push_back(int(a));
            widestColumn = std::max(widestColumn, size_t(valueCounts[a] + 1) * classCount);
        }
    }
    stride = packedPositions.size();
    return packedPositions;
}

// Every example's class at its own place, in dataset order, in blocks on several threads.
void Placement::placeClasses()
{
    ownClasses.reset(new quint32[places]);
    const int blocks = fillBlocks(places);
    Parallel::run(blocks, [&](int b) {
        const size_t end = size_t(Parallel::blockStart(qint64(places), b + 1, blocks));
        for (size_t i = size_t(Parallel::blockStart(qint64(places), b, blocks)); i < end; ++i)
            ownClasses[i] = store.classCodeOf(int(i));
    });
    classes = ownClasses.get();
}

// Every example's row number at its own place.
void Placement::placeRows()
{
    rows.resize(places);
    for (size_t i = 0; i < places; ++i)
        rows[i] = quint32(i);
}

// The packed bytes of every place, in blocks of rows on several threads.
void Placement::packRows(const std::vector<int> &packedPositions)
{
    const size_t width = valueCounts.size();
    ownPacked.reset(new quint8[places * stride]);
    packed = ownPacked.get();
    // With every attribute packed, the packed columns are the positions themselves, and a full
    // row of one-byte codes is its packed row already.
    const bool identity = stride == width;
    const int blocks = stride == 0 ? 0 : fillBlocks(places);
    Parallel::run(blocks, [&](int b) {
        const size_t first = size_t(Parallel::blockStart(qint64(places), b, blocks));
        const size_t end = size_t(Parallel::blockStart(qint64(places), b + 1, blocks));
        for (size_t r = first; r < end; ++r) {
            quint8 *out = ownPacked.get() + r * stride;
            if (identity && store.oneByteEach() && store.rowSize(int(r)) >= int(width)) {
                std::memcpy(out, store.rowBytes(int(r)), stride);
                continue;
            }
            for (size_t k = 0; k < stride; ++k) {
                const int a = packedPositions[k];
                const quint32 code = store.codeAt(int(r), a);
                out[k] = quint8(code == NoValue ? quint32(valueCounts[size_t(a)]) : code);
            }
        }
    });
    // Row numbers are read only for attributes that are not packed.
    if (identity) {
        rows.clear();
        rows.shrink_to_fit();
    }
}

int Placement::blocksFor(int lo, int hi, size_t table, bool alone)
{
    if (alone || hi - lo < 2 * MinCountRows)
        return 1;
    const int n = hi - lo;
    const int byTable = table == 0 ? n : int(size_t(n) / table);
    return std::max(1, std::min({Parallel::threads(), n / MinCountRows, byTable}));
}

void Placement::scan(int lo, int hi, int a, BranchScan &b, bool alone) const
{
    b.order.clear();
    const size_t values = size_t(valueCounts[size_t(a)]) + 1;
    const int blocks = blocksFor(lo, hi, values, alone);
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

// scan() of places [lo, hi) into `b`, whose counts start at zero.
void Placement::scanBlock(int lo, int hi, int a, BranchScan &b) const
{
    // Raw pointers: the stores could alias the vectors' own. Whether a value's classes mix is
    // kept without a branch, which would be a guess that fails wherever they do.
    quint32 *const count = b.exampleCount.data();
    quint32 *const first = b.firstClass.data();
    char *const mixed = b.mixed.data();
    const quint32 *const classOf = classes;
    forEachCode(lo, hi, a, [&](int i, quint32 v) {
        const quint32 c = classOf[size_t(i)];
        if (count[v]++ == 0) {
            b.order.push_back(v);
            first[v] = c;
            mixed[v] = 0;
        } else {
            mixed[v] |= char(first[v] != c);
        }
    });
}

void Placement::partition(int lo, int hi, int a, BranchScan &b, Scratch &scratch, bool alone)
{
    if (borrowed) {
        firstMove(lo, hi, a, b, alone);
        return;
    }
    size_t kept = 0;
    for (quint32 v : b.order)
        kept += b.exampleCount[v];
    scratch.reserve(size_t(hi - lo), stride);
    quint32 *const toRows = rows.empty() ? nullptr : scratch.rows;
    spread(lo, hi, a, b, scratch.classes, scratch.packed, toRows, alone);
    const int blocks = blocksFor(lo, hi, 0, alone);
    Parallel::run(blocks, [&](int k) {
        const size_t first = size_t(Parallel::blockStart(qint64(kept), k, blocks));
        const size_t n = size_t(Parallel::blockStart(qint64(kept), k + 1, blocks)) - first;
        if (toRows)
            std::copy_n(toRows + first, n, rows.begin() + lo + qint64(first));
        std::copy_n(scratch.classes + first, n, ownClasses.get() + lo + first);
        std::memcpy(ownPacked.get() + (size_t(lo) + first) * stride,
                    scratch.packed + first * stride, n * stride);
    });
    scratch.release();
}

// The first move, while `packed` is the store's rows: straight from them into the placement's
// own copy. Every node covers all places until then; any others stay as they stand.
void Placement::firstMove(int lo, int hi, int a, BranchScan &b, bool alone)
{
    std::unique_ptr<quint32[]> movedClasses(new quint32[places]);
    ownPacked.reset(new quint8[places * stride]);
    const size_t from = size_t(hi);
    std::copy_n(classes, size_t(lo), movedClasses.get());
    std::copy_n(classes + from, places - from, movedClasses.get() + from);
    std::memcpy(ownPacked.get(), packed, size_t(lo) * stride);
    std::memcpy(ownPacked.get() + from * stride, packed + from * stride, (places - from) * stride);
    spread(lo, hi, a, b, movedClasses.get() + lo, ownPacked.get() + size_t(lo) * stride, nullptr,
           alone);
    ownClasses = std::move(movedClasses);
    classes = ownClasses.get();
    packed = ownPacked.get();
    borrowed = false;
}

// Writes places [lo, hi) in branch order to `toClasses`, `toPacked` and, when given, `toRows`,
// each from its first entry. A large node is moved in blocks on several threads, each block's
// share of a branch placed after the shares of the blocks before it.
void Placement::spread(int lo, int hi, int a, BranchScan &b, quint32 *toClasses, quint8 *toPacked,
                       quint32 *toRows, bool alone) const
{
    const size_t values = size_t(valueCounts[size_t(a)]) + 1;
    const int blocks = blocksFor(lo, hi, values, alone);
    if (blocks == 1) {
        if (b.start.size() < values)
            b.start.resize(values);
        quint32 offset = 0;
        for (quint32 v : b.order) {
            b.start[v] = offset;
            offset += b.exampleCount[v];
        }
        move(lo, hi, a, b.start.data(), toClasses, toPacked, toRows);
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
             start[size_t(k)].data(), toClasses, toPacked, toRows);
    });
}

// Writes the places of [lo, hi) that have a value v of attribute a at start[v]++.
void Placement::move(int lo, int hi, int a, quint32 *start, quint32 *toClasses, quint8 *toPacked,
                     quint32 *toRows) const
{
    // Locals: the stores through byte pointers could otherwise alias the fields.
    const size_t n = stride;
    const quint32 *const fromRows = rows.data(), *const fromClasses = classes;
    const quint8 *const fromPacked = packed;
    forEachCode(lo, hi, a, [&](int i, quint32 v) {
        const quint32 at = start[v]++;
        if (toRows)
            toRows[at] = fromRows[size_t(i)];
        toClasses[at] = fromClasses[size_t(i)];
        if (n > 0)
            copyRow(toPacked + size_t(at) * n, fromPacked + size_t(i) * n, n);
    });
}
