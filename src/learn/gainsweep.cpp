#include "learn/gainsweep.h"

#include "learn/gaincriterion.h"
#include "learn/thresholds.h"
#include "platform/parallel.h"

#include <algorithm>

using namespace Thresholds;

GainSweep::GainSweep(const Placement &placement, bool alone)
    : placement(placement),
      alone(alone),
      classCount(placement.classCount),
      index(placement.classCount),
      tally(placement.classCount)
{
    // Only packed attributes are counted densely or in two levels: their codes fit a byte. The
    // room for more values, which only bucketing needs, is made when a node buckets them.
    const size_t packedValues = std::min(size_t(placement.maxValues), size_t(PackedValues)) + 1;
    valueCount.assign(packedValues, 0);
    valueEntropy.assign(packedValues, 0.0);
    childChoice.assign(packedValues, Unknown);
}

void GainSweep::giveBackBucketRoom()
{
    const size_t packedValues = valueEntropy.size();
    if (valueCount.size() <= packedValues)
        return;
    valueCount.resize(packedValues);
    valueCount.shrink_to_fit();
    std::vector<quint32>().swap(valueStart);
    std::vector<quint32>().swap(valueOrder);
}

size_t GainSweep::cellsOf(int a) const
{
    return size_t(placement.valueCounts[size_t(a)] + 1) * classCount;
}

// A dense pass pays for every counter of its attributes, however few rows the node has; a node
// whose rows are fewer than that buckets its rows instead, at a cost of its rows alone.
bool GainSweep::countsDensely(int a, int rows) const
{
    return placement.packedColumn[size_t(a)] >= 0 && cellsOf(a) <= Budget
            && cellsOf(a) <= size_t(rows) * CountersPerRow;
}

// Whether one pass over the rows of the node at [lo, hi), testing a, is to count its children's
// examples too: a node of more than MinTwoLevelRows rows whose own attribute and candidates are
// all packed, and whose counters, kept per value of its own attribute, fit the budget.
bool GainSweep::countsTwoLevels(int lo, int hi, int a, const std::vector<int> &cands) const
{
    if (hi - lo <= MinTwoLevelRows || cands.empty() || placement.packedColumn[size_t(a)] < 0)
        return false;
    size_t cells = 0, widest = 0;
    for (int c : cands) {
        if (placement.packedColumn[size_t(c)] < 0)
            return false;
        cells += cellsOf(c);
        widest = std::max(widest, cellsOf(c));
    }
    return cells * size_t(placement.valueCounts[size_t(a)] + 1) + widest <= Budget;
}

// A large node is counted in blocks of rows on several threads.
int GainSweep::countBlocks(int rows, size_t m) const
{
    if (size_t(rows) * m < ParallelWork || alone)
        return 1;
    return std::max(1, std::min(Parallel::threads(), rows / MinCountRows));
}

GainSweep::Plan GainSweep::plan(int lo, int hi, const std::vector<int> &cands,
                                const Node *node) const
{
    Plan plan;
    const int rows = hi - lo;
    plan.fused = rows <= FusedRows;
    if (node && countsTwoLevels(lo, hi, node->attribute, cands)) {
        plan.twoLevels = true;
        plan.runs.push_back({0, cands.size(), true, false, countBlocks(rows, cands.size())});
        return plan;
    }
    for (size_t k = 0; k < cands.size();) {
        if (!countsDensely(cands[k], rows)) {
            plan.runs.push_back({k, k + 1, false, false, 1});
            ++k;
            continue;
        }
        // As many packed attributes as fit the counters, in one pass over the rows. When most
        // packed attributes are in it, every packed column is counted, each into a table of the
        // same size: the loop then needs no per-attribute lookups.
        size_t last = k + 1, total = cellsOf(cands[k]);
        while (last < cands.size() && countsDensely(cands[last], rows)
               && total + cellsOf(cands[last]) <= Budget) {
            total += cellsOf(cands[last]);
            ++last;
        }
        const bool everyColumn = placement.stride * placement.widestColumn <= Budget
                && (last - k) * 2 >= placement.stride;
        plan.runs.push_back({k, last, true, everyColumn, countBlocks(rows, last - k)});
        k = last;
    }
    return plan;
}

GainSweep::Outcome GainSweep::choose(int lo, int hi, const std::vector<int> &cands,
                                     const Node *node, Scratch &scratch)
{
    for (quint32 v : childValue)
        childChoice[v] = Unknown;
    childValue.clear();
    const Plan how = plan(lo, hi, cands, node);
    if (how.twoLevels)
        sweepTwoLevels(lo, hi, *node, cands, how);
    else
        sweep(lo, hi, cands, how, scratch);
    const int best = pick(
            cands, cands.size(), [&](size_t k) { return gains[k]; }, shapes.data());
    if (how.twoLevels)
        chooseForChildren(cands, best);
    return {gains, shapes, best, how.twoLevels ? &childChoice : nullptr};
}

// The choice by the criterion among candidates `cands` but the one at `skip`: candidate j's gain
// gainOf(j), its split shapeOf[j].
template<typename GainOf>
int GainSweep::pick(const std::vector<int> &cands, size_t skip, GainOf gainOf,
                    const GainRatio::Shape *shapeOf)
{
    chooser.start(criterion);
    for (size_t j = 0; j < cands.size(); ++j)
        if (j != skip)
            chooser.offer(cands[j], gainOf(j), shapeOf ? shapeOf + j : nullptr);
    return chooser.best();
}

// By the gain ratio, the split of the values counted in valueOrder (valueCount) out of `rows`.
void GainSweep::weighValues(int rows)
{
    if (criterion == Criterion::Gain)
        return;
    GainRatio::ShapeTally<quint32> tally;
    for (quint32 v : valueOrder)
        tally.add(valueCount[v], quint32(rows));
    weighed = tally.shape(quint32(rows));
}

// Each candidate's remainder (the weighted entropy of its subsets), then its gain. The node's own
// entropy comes from the first dense pass's counters when there is one, or else from its rows.
void GainSweep::sweep(int lo, int hi, const std::vector<int> &cands, const Plan &plan,
                      Scratch &scratch)
{
    const int rows = hi - lo;
    gains.assign(cands.size(), 0.0);
    shapes.resize(cands.size());
    double h = 0.0;
    bool entropyKnown = false;
    for (const Run &run : plan.runs) {
        if (!run.dense) {
            gains[run.first] = bucketRemainder(lo, hi, cands[run.first], scratch);
            shapes[run.first] = weighed;
            continue;
        }
        const size_t m = run.last - run.first;
        const Layout &at = layOut(cands.data() + run.first, m, -1, 0, run.everyColumn);
        countAndLogged(lo, hi, at, plan.fused, run.blocks);
        if (!entropyKnown)
            h = entropyFromLog(rows, at.base[0], logLength[0]);
        entropyKnown = true;
        for (size_t j = 0; j < m; ++j) {
            gains[run.first + j]
                    = remainderFromLog(rows, cands[run.first + j], at.base[j], logLength[j]);
            shapes[run.first + j] = weighed;
        }
    }
    if (!entropyKnown)
        h = nodeEntropy(lo, hi);
    for (double &r : gains)
        r = GainCriterion::gain(h, r);
}

// The counters of [lo, hi) in `layout` and their log of first appearances (logLength): in one
// pass for a small node, or counted (in `blocks` blocks) and then logged.
void GainSweep::countAndLogged(int lo, int hi, const Layout &at, bool fused, int blocks)
{
    if (fused) {
        countAndLog(lo, hi, at);
    } else {
        countDense(lo, hi, at, blocks);
        logFirstSeen(lo, hi, at);
    }
}

// Where m candidates keep their counters in one pass: one set of them (a < 0), or a set per
// value of the node's attribute a; with room after them for `spare` more sets of the widest
// candidate's counters.
const GainSweep::Layout &GainSweep::layOut(const int *cands, size_t m, int a, size_t spare,
                                           bool everyColumn)
{
    const Placement &p = placement;
    layout.cells = 0;
    layout.split = a < 0 ? 1 : quint32(p.valueCounts[size_t(a)]) + 1;
    layout.splitColumn = a < 0 ? 0 : size_t(p.packedColumn[size_t(a)]);
    layout.widest = 0;
    layout.everyColumn = everyColumn;
    layout.column.resize(m);
    layout.base.resize(m);
    for (size_t j = 0; j < m; ++j) {
        layout.column[j] = size_t(p.packedColumn[size_t(cands[j])]);
        layout.base[j] = everyColumn ? layout.column[j] * p.widestColumn : layout.cells;
        layout.cells += cellsOf(cands[j]) * layout.split;
        layout.widest = std::max(layout.widest, cellsOf(cands[j]));
    }
    if (everyColumn)
        layout.cells = p.stride * p.widestColumn;
    const size_t needed = layout.cells + spare * layout.widest;
    if (counts.size() < needed) {
        counts.resize(needed, 0);
        oddCounts.resize(needed, 0);
        firstSeen.resize(needed + 1, 0); // see countAndLog()
        met.resize(needed, 0);
    }
    return layout;
}

// The part of a row's counters that is the same for every attribute: its class, and when the
// counters are kept per value of the node's own attribute, that value.
inline quint32 GainSweep::counterKey(const Layout &layout, quint32 c, const quint8 *row)
{
    return layout.split == 1 ? c : c * layout.split + row[layout.splitColumn];
}

// Counts the rows [lo, hi) into `counts` and `odd` (adding to what they hold), with nothing but
// increments in the loop. Neighbouring rows often meet the same counter; alternate rows count
// into the second bank so that they don't wait on each other (doc/performance.md, "two banks",
// "every-column layout"). One loop: split, it would load
// its pointers again per attribute.
void GainSweep::countRows(int lo, int hi, const Layout &layout, quint32 *counts, quint32 *odd) const
{
    const Placement &p = placement;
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
void GainSweep::countDense(int lo, int hi, const Layout &at, int blocks)
{
    const Placement &p = placement;
    const size_t cells = at.cells;
    quint32 *total = counts.data();
    if (blocks == 1) {
        quint32 *odd = oddCounts.data();
        countRows(lo, hi, at, total, odd);
        for (size_t t = 0; t < cells; ++t) {
            total[t] += odd[t];
            odd[t] = 0;
        }
    } else {
        // Two banks a block.
        std::vector<quint32> banks(size_t(blocks) * 2 * cells, 0);
        Parallel::run(blocks, [&](int b) {
            quint32 *own = banks.data() + size_t(b) * 2 * cells;
            countRows(lo + int(Parallel::blockStart(hi - lo, b, blocks)),
                      lo + int(Parallel::blockStart(hi - lo, b + 1, blocks)), at, own, own + cells);
        });
        for (size_t bank = 0; bank < size_t(blocks) * 2; ++bank)
            for (size_t t = 0; t < cells; ++t)
                total[t] += banks[bank * cells + t];
    }
    // Tables of columns that are not candidates were counted too; they start from zero again.
    if (at.everyColumn) {
        std::vector<char> candidate(p.stride, 0);
        for (size_t column : at.column)
            candidate[column] = 1;
        for (size_t col = 0; col < p.stride; ++col)
            if (!candidate[col])
                std::fill_n(total + col * p.widestColumn, p.widestColumn, 0u);
    }
}

// Logs each counter when it first leaves zero, from the first row on until every counter that
// did has been met (most often within the first few rows). Per attribute, the log then holds the
// values in order of first appearance and, within each value, its classes in order of first
// appearance: the order in which the subsets and their classes add their terms. logLength: the
// length of each attribute's log, which starts at its counters' base.
void GainSweep::logFirstSeen(int lo, int hi, const Layout &at)
{
    const Placement &p = placement;
    const size_t m = at.column.size();
    logLength.assign(m, 0);
    size_t remaining = 0;
    for (size_t t = 0; t < at.cells; ++t)
        remaining += counts[t] != 0;
    // Raw pointers: stores through a byte pointer could alias the vectors' own.
    quint8 *seen = met.data();
    quint32 *log = firstSeen.data();
    const size_t *base = at.base.data();
    const size_t *column = at.column.data();
    const quint32 *classes = p.classes;
    const quint8 *matrix = p.packed;
    const quint32 scale = classCount * at.split;
    for (int i = lo; i < hi && remaining > 0; ++i) {
        const quint8 *row = matrix + size_t(i) * p.stride;
        const quint32 key = counterKey(at, classes[size_t(i)], row);
        for (size_t j = 0; j < m; ++j) {
            const quint32 cell = quint32(row[column[j]]) * scale + key;
            if (!seen[base[j] + cell]) {
                seen[base[j] + cell] = 1;
                log[base[j] + logLength[j]++] = cell;
                --remaining;
            }
        }
    }
}

// countDense() and logFirstSeen() of a small node in one pass (doc/performance.md, "fused count
// and log"), one attribute after another: every
// row writes its counter's index to the log, which keeps it only when the counter was zero. (A
// branch there would be a wrong guess at most first appearances, which come late among a few
// hundred rows.) Once all of an attribute's counters are met, the writes land one past its own,
// on the next attribute's log before that is begun, or on the slot after the last. Only the
// candidates' counters are touched.
void GainSweep::countAndLog(int lo, int hi, const Layout &at)
{
    const Placement &p = placement;
    const size_t m = at.column.size();
    logLength.assign(m, 0);
    if (lo == hi)
        return; // no rows, and maybe no packed rows to point into
    const quint32 scale = classCount * at.split;
    const size_t stride = p.stride;
    // Per row from lo, the part of its counters that every attribute shares (counterKey()).
    const quint32 *key = p.classes + lo;
    if (at.split != 1) {
        rowKey.resize(size_t(hi - lo));
        for (int i = lo; i < hi; ++i)
            rowKey[size_t(i - lo)]
                    = counterKey(at, p.classes[size_t(i)], p.packed + size_t(i) * stride);
        key = rowKey.data();
    }
    const size_t rows = size_t(hi - lo);
    for (size_t j = 0; j < m; ++j) {
        // Raw pointers: the stores of counters could alias the vectors' own.
        quint32 *count = counts.data() + at.base[j];
        quint32 *log = firstSeen.data() + at.base[j];
        const quint8 *code = p.packed + at.column[j] + size_t(lo) * stride;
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
}

// The node's entropy from one attribute's counters at `base` and their log: every row meets one
// of them (those without a value too), and the first of a class's counters to be logged is met
// on the class's first row, so the log holds the classes in order of first appearance.
double GainSweep::entropyFromLog(int rows, size_t base, size_t length)
{
    const quint32 *entries = firstSeen.data() + base;
    const quint32 *count = counts.data() + base;
    for (size_t t = 0; t < length; ++t)
        tally.add(index.classOf(entries[t]), count[entries[t]]);
    return tally.takeEntropy(quint32(rows));
}

// The remainder of attribute a from its counters at `base` and their log of first appearance;
// sets the counters it read back to zero.
double GainSweep::remainderFromLog(int rows, int a, size_t base, size_t length)
{
    const quint32 *entries = firstSeen.data() + base;
    quint32 *count = counts.data() + base;
    const quint32 missing = quint32(placement.valueCounts[size_t(a)]);
    // Each value's size first, then the terms of its classes in the log's order, which within a
    // value is the order in which its classes first appear.
    valueOrder.clear();
    for (size_t t = 0; t < length; ++t) {
        const quint32 v = index.value(entries[t]);
        if (v == missing)
            continue;
        if (valueCount[v] == 0)
            valueOrder.push_back(v);
        valueCount[v] += count[entries[t]];
    }
    for (size_t t = 0; t < length; ++t) {
        const quint32 v = index.value(entries[t]);
        if (v != missing)
            valueEntropy[v]
                    = GainCriterion::addClass(valueEntropy[v], count[entries[t]], valueCount[v]);
        count[entries[t]] = 0;
        met[base + entries[t]] = 0;
    }
    weighValues(rows);
    double r = 0.0;
    for (quint32 v : valueOrder) {
        r = GainCriterion::addSubset(r, valueEntropy[v], valueCount[v], quint32(rows));
        valueCount[v] = 0;
        valueEntropy[v] = 0.0;
    }
    return r;
}

// sweep() of a node whose counters are kept per value of its attribute: each candidate's
// counters for the node are the sums over its values, those of a child (a mixed branch) its
// value's alone. They are kept for chooseForChildren() (doc/performance.md, "two-level
// counting").
void GainSweep::sweepTwoLevels(int lo, int hi, const Node &node, const std::vector<int> &cands,
                               const Plan &plan)
{
    const BranchScan &b = node.branches;
    const size_t m = cands.size();
    const size_t split = size_t(placement.valueCounts[size_t(node.attribute)]) + 1;
    childOf.assign(split, -1);
    childRows.clear();
    for (quint32 v : b.order) {
        if (b.mixed[v]) {
            childOf[v] = int(childValue.size());
            childValue.push_back(v);
            childRows.push_back(b.exampleCount[v]);
        }
    }
    // Per candidate, its counters times the values of the node's attribute; after them, room for
    // one candidate's counters of the node and of each child, where each set of them is added up
    // in turn.
    const Layout &at = layOut(cands.data(), m, node.attribute, childValue.size() + 1, false);
    byValue = CounterIndex(at.split);
    countAndLogged(lo, hi, at, plan.fused, plan.runs.front().blocks);
    gains.assign(m, 0.0);
    shapes.resize(m);
    double h = 0.0;
    for (size_t j = 0; j < m; ++j) {
        gains[j] = nodeRemainder(hi - lo, j, cands[j], j == 0 ? &h : nullptr);
        shapes[j] = weighed;
    }
    for (double &r : gains)
        r = GainCriterion::gain(h, r);
}

// Candidate j's (attribute c's) remainder over the node, and with `entropy`, the node's
// entropy: its counters summed over the values of the node's attribute, in the room after the
// layout's. The first appearance of a counter over all values is its first among them in the
// log.
double GainSweep::nodeRemainder(int rows, size_t j, int c, double *entropy)
{
    const size_t room = layout.cells;
    const quint32 *count = counts.data() + layout.base[j];
    const quint32 *entries = firstSeen.data() + layout.base[j];
    quint32 *sum = counts.data() + room;
    quint32 *sumLog = firstSeen.data() + room;
    size_t n = 0;
    for (size_t t = 0; t < logLength[j]; ++t) {
        const quint32 cell = byValue.value(entries[t]);
        sumLog[n] = cell;
        n += sum[cell] == 0;
        sum[cell] += count[entries[t]];
    }
    if (entropy)
        *entropy = entropyFromLog(rows, room, n);
    return remainderFromLog(rows, c, room, n);
}

// Each child's choice over its own examples, among the node's candidates but `next`, which the
// children test: for the children that split further, from their counters gathered in the
// log's order, each child's in a room of its own. Clears every counter of the sweep.
void GainSweep::chooseForChildren(const std::vector<int> &cands, int next)
{
    const size_t m = cands.size(), children = childValue.size();
    const size_t tested = size_t(std::find(cands.begin(), cands.end(), next) - cands.begin());
    childLength.resize(children);
    if (next < 0) {
        // No choice (by gain ratio, no valid test): no child splits; the counters are cleared.
        splits.assign(children, 0);
        for (size_t j = 0; j < m; ++j)
            gatherChild(j, tested);
        return;
    }
    markSplittingChildren(tested, next);
    childEntropy.resize(children);
    childRest.resize(children * m);
    childShapes.resize(children * m);
    for (size_t j = 0; j < m; ++j) {
        gatherChild(j, tested);
        // `next` is no candidate of the children; the first candidate gives their entropies.
        if (j == tested && j != 0)
            continue;
        for (size_t child = 0; child < children; ++child) {
            if (!splits[child])
                continue;
            const size_t at = layout.cells + (child + 1) * layout.widest;
            const int rows = int(childRows[child]);
            if (j == 0)
                childEntropy[child] = entropyFromLog(rows, at, childLength[child]);
            childRest[child * m + j] = remainderFromLog(rows, cands[j], at, childLength[child]);
            childShapes[child * m + j] = weighed;
        }
    }
    for (size_t child = 0; child < children; ++child) {
        if (!splits[child])
            continue;
        const double *rest = childRest.data() + child * m;
        childChoice[childValue[child]] = pick(
                cands, tested,
                [&](size_t j) { return GainCriterion::gain(childEntropy[child], rest[j]); },
                childShapes.data() + child * m);
    }
}

// Which children split further: a value of `next` (candidate `tested`) met twice among a child's
// counters. One whose examples all have the same value of `next` chooses over them itself: its
// one branch keeps the ranking of that choice.
void GainSweep::markSplittingChildren(size_t tested, int next)
{
    const size_t children = childValue.size();
    const quint32 values = quint32(placement.valueCounts[size_t(next)]);
    splits.assign(children, 0);
    childValues.assign(children, 0);
    metValue.assign(children * size_t(values + 1), 0);
    for (size_t t = 0; t < logLength[tested]; ++t) {
        const quint32 e = firstSeen[layout.base[tested] + t];
        const int child = childOf[byValue.classOf(e)];
        if (child < 0)
            continue;
        const quint32 u = index.value(byValue.value(e));
        quint8 &seen = metValue[size_t(child) * (values + 1) + u];
        splits[size_t(child)] |= quint8(seen & (u != values));
        childValues[size_t(child)] += seen == 0;
        seen = 1;
    }
    for (size_t child = 0; child < children; ++child)
        if (childValues[child] == 1 && !metValue[child * (values + 1) + values])
            splits[child] = 0;
}

// Candidate j's counters of each splitting child copied out of the node's, in the log's order,
// into the child's own room (but `tested`'s, which the children do not need, unless it is the
// first, which gives their entropies); every counter of candidate j cleared.
void GainSweep::gatherChild(size_t j, size_t tested)
{
    quint32 *count = counts.data() + layout.base[j];
    quint8 *seen = met.data() + layout.base[j];
    const quint32 *entries = firstSeen.data() + layout.base[j];
    const bool gathers = j != tested || j == 0;
    std::fill(childLength.begin(), childLength.end(), 0);
    for (size_t t = 0; t < logLength[j]; ++t) {
        const quint32 e = entries[t];
        const int child = childOf[byValue.classOf(e)];
        if (gathers && child >= 0 && splits[size_t(child)]) {
            const size_t at = layout.cells + size_t(child + 1) * layout.widest;
            const quint32 cell = byValue.value(e);
            counts[at + cell] = count[e];
            firstSeen[at + childLength[size_t(child)]++] = cell;
        }
        count[e] = 0;
        seen[e] = 0;
    }
}

// The remainder of one attribute that the dense pass does not count: the rows' classes are
// bucketed by value, then each bucket is counted on its own.
double GainSweep::bucketRemainder(int lo, int hi, int a, Scratch &scratch)
{
    scratch.reserve(size_t(hi - lo), placement.stride);
    quint32 *classes = scratch.classes;
    const size_t values = size_t(placement.valueCounts[size_t(a)]) + 1;
    if (valueCount.size() < values)
        valueCount.resize(values, 0);
    if (valueStart.size() < values)
        valueStart.resize(values);
    valueOrder.clear();
    placement.forEachCode(lo, hi, a, [&](int, quint32 v) {
        if (valueCount[v]++ == 0)
            valueOrder.push_back(v);
    });
    quint32 offset = 0;
    for (quint32 v : valueOrder) {
        valueStart[v] = offset;
        offset += valueCount[v];
    }
    placement.forEachCode(lo, hi, a, [&](int i, quint32 v) {
        classes[valueStart[v]++] = placement.classes[size_t(i)];
    });
    weighValues(hi - lo);
    double r = 0.0;
    quint32 begin = 0;
    for (quint32 v : valueOrder) {
        const quint32 size = valueCount[v];
        for (quint32 i = begin; i < begin + size; ++i)
            tally.add(classes[i]);
        r = GainCriterion::addSubset(r, tally.takeEntropy(size), size, quint32(hi - lo));
        begin += size;
        valueCount[v] = 0;
    }
    scratch.release();
    return r;
}

double GainSweep::nodeEntropy(int lo, int hi)
{
    for (int i = lo; i < hi; ++i)
        tally.add(placement.classes[size_t(i)]);
    return tally.takeEntropy(quint32(hi - lo));
}
