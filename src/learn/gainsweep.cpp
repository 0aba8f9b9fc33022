#include "learn/grower_p.h"

#include "learn/gaincriterion.h"

#include <algorithm>

using namespace GrowerDetail;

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

// Where m candidates keep their counters in one pass: one set of them (a < 0), or a set per
// value of the node's attribute a; with room after them for `spare` more sets of the widest
// candidate's counters.
const Grower::DenseLayout &Grower::layOut(const int *cands, size_t m, int a, size_t spare)
{
    const Placement &p = *placement;
    Sweep &s = *counters;
    DenseLayout &layout = s.layout;
    layout.cells = 0;
    layout.split = a < 0 ? 1 : quint32(valueCounts[size_t(a)]) + 1;
    layout.splitColumn = a < 0 ? 0 : size_t(p.packedColumn[size_t(a)]);
    layout.widest = 0;
    layout.everyColumn = a < 0 && p.stride * p.widestColumn <= Budget && m * 2 >= p.stride;
    layout.column.resize(m);
    layout.base.resize(m);
    for (size_t j = 0; j < m; ++j) {
        layout.column[j] = size_t(p.packedColumn[size_t(cands[j])]);
        layout.base[j] = layout.everyColumn ? layout.column[j] * p.widestColumn : layout.cells;
        layout.cells += cellsOf(cands[j]) * layout.split;
        layout.widest = std::max(layout.widest, cellsOf(cands[j]));
    }
    if (layout.everyColumn)
        layout.cells = p.stride * p.widestColumn;
    const size_t needed = layout.cells + spare * layout.widest;
    if (s.counts.size() < needed) {
        s.counts.resize(needed, 0);
        s.oddCounts.resize(needed, 0);
        s.firstSeen.resize(needed + 1, 0); // see countAndLog()
        s.met.resize(needed, 0);
    }
    return layout;
}

// Remainders of m packed attributes in one pass over the rows: count, find the order in which the
// counters first left zero, and add up each attribute's subsets in that order. With `entropy`,
// also the node's entropy, from the first attribute's counters.
void Grower::denseRemainders(int lo, int hi, const int *cands, size_t m, double *rest,
                             double *entropy)
{
    const DenseLayout &layout = layOut(cands, m, -1, 0);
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
    const quint32 scale = classCount * layout.split;
    const size_t stride = p.stride;
    // Per row from lo, the part of its counters that every attribute shares (counterKey()).
    const quint32 *key = p.classes + lo;
    if (layout.split != 1) {
        s.rowKey.resize(size_t(hi - lo));
        for (int i = lo; i < hi; ++i)
            s.rowKey[size_t(i - lo)]
                    = counterKey(layout, p.classes[size_t(i)], p.packed + size_t(i) * stride);
        key = s.rowKey.data();
    }
    const size_t rows = size_t(hi - lo);
    for (size_t j = 0; j < m; ++j) {
        // Raw pointers: the stores of counters could alias the vectors' own.
        quint32 *count = s.counts.data() + layout.base[j];
        quint32 *log = s.firstSeen.data() + layout.base[j];
        const quint8 *code = p.packed + layout.column[j] + size_t(lo) * stride;
        size_t length = 0;
        size_t i = 0;
        for (; i + 1 < rows; i += 2, code += 2 * stride) {
            const quint32 first = quint32(code[0]) * scale + key[i];
            const quint32 second = quint32(code[stride]) * scale + key[i + 1];
            const quint32 before = count[first]++;
            log[length] = first;
            length += before == 0;
            const quint32 after = count[second]++;
            log[length] = second;
            length += after == 0;
        }
        if (i < rows) {
            const quint32 last = quint32(code[0]) * scale + key[i];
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
    const DenseLayout &layout = layOut(cands.data(), m, a, s.childValue.size() + 1);
    s.byValue = CounterIndex(layout.split);
    if (hi - lo <= FusedRows) {
        countAndLog(lo, hi, layout);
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

// Candidate j's (attribute c's) remainder over the node, and with `entropy`, the node's
// entropy: its counters summed over the values of the node's attribute, in the room after the
// layout's. The first appearance of a counter over all values is its first among them in the
// log.
double Grower::nodeRemainder(int rows, size_t j, int c, double *entropy)
{
    Sweep &s = *counters;
    const CounterIndex &byValue = s.byValue;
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
    const CounterIndex &byValue = s.byValue;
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
                const size_t at = layout.cells + size_t(child + 1) * s.layout.widest;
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
            const size_t at = layout.cells + (child + 1) * s.layout.widest;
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
