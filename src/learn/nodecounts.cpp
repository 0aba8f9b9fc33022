/*
 * Counts, for a batch of tree nodes, how often each value occurs with each class in a node's
 * columns, and derives majorities, entropy, gain and split shape from those counters. Nodes and
 * columns are laid out first; countLocally() then fills the shared flat arrays, and column() gives
 * the views into them that best() and the other queries read. Values and classes are visited by
 * least first row, so results do not depend on how the rows were divided among threads.
 */
#include "learn/nodecounts.h"

#include "data/codedstore.h"
#include "learn/classtally.h"
#include "learn/gaincriterion.h"
#include "learn/thresholds.h"
#include "platform/parallel.h"

#include <algorithm>
#include <numeric>

namespace {

// The entries of count[0..n) that are not zero, in the order of their first rows: the order in
// which values or classes first appear among a node's examples.
std::vector<quint32> metInOrder(const quint64 *count, const quint64 *first, quint32 n)
{
    std::vector<quint32> met;
    for (quint32 k = 0; k < n; ++k)
        if (count[k] != 0)
            met.push_back(k);
    // An example has one value and one class in a column, so no row is the first of two entries:
    // there are no ties, and the unstable sort still gives one fixed order.
    std::sort(met.begin(), met.end(), [&](quint32 a, quint32 b) { return first[a] < first[b]; });
    return met;
}

} // namespace

quint64 ColumnCounts::rowsOf(quint32 v) const
{
    return std::accumulate(countOf(v), countOf(v) + classes, quint64(0));
}

quint64 ColumnCounts::rows() const
{
    // Widened before multiplying, as the product of two 32-bit sizes could overflow.
    return std::accumulate(count, count + size_t(values) * classes, quint64(0));
}

std::vector<quint32> ColumnCounts::valuesInOrder() const
{
    std::vector<quint64> size(values), firstRow(values);
    for (quint32 v = 0; v < values; ++v) {
        size[v] = rowsOf(v);
        // A value never met gets Unseen here, but its size of zero already keeps it out of the
        // result.
        firstRow[v] = *std::min_element(firstOf(v), firstOf(v) + classes);
    }
    return metInOrder(size.data(), firstRow.data(), values);
}

std::vector<quint32> ColumnCounts::classesOf(quint32 v) const
{
    return metInOrder(countOf(v), firstOf(v), classes);
}

quint32 ColumnCounts::majorityOf(quint32 v) const
{
    WideClassTally tally(classes);
    for (quint32 k : classesOf(v))
        tally.add(k, countOf(v)[k]);
    return tally.takeMajority();
}

namespace {

// Per class, its count over every value of `column` and its first row, into `tally` in order
// of first appearance.
void tallyClasses(const ColumnCounts &column, WideClassTally &tally)
{
    std::vector<quint64> total(column.classes, 0), first(column.classes, NodeCounts::Unseen);
    for (quint32 v = 0; v < column.values; ++v)
        for (quint32 k = 0; k < column.classes; ++k) {
            total[k] += column.countOf(v)[k];
            // Unseen is the largest quint64, so a value that never met class k leaves the minimum
            // alone.
            first[k] = std::min(first[k], column.firstOf(v)[k]);
        }
    for (quint32 k : metInOrder(total.data(), first.data(), column.classes))
        tally.add(k, total[k]);
}

} // namespace

quint32 ColumnCounts::majority() const
{
    WideClassTally tally(classes);
    tallyClasses(*this, tally);
    return tally.takeMajority();
}

double ColumnCounts::entropy() const
{
    WideClassTally tally(classes);
    tallyClasses(*this, tally);
    return tally.takeEntropy(rows());
}

double ColumnCounts::remainder(quint64 total) const
{
    WideClassTally tally(classes);
    double r = 0.0;
    // Floating-point sums depend on the order of their terms; going by first appearance gives the
    // same remainder, to the last bit, however the rows were split for counting.
    for (quint32 v : valuesInOrder()) {
        for (quint32 k : classesOf(v))
            tally.add(k, countOf(v)[k]);
        const quint64 size = rowsOf(v);
        r = GainCriterion::addSubsetWide(r, tally.takeEntropy(size), size, total);
    }
    return r;
}

GainRatio::Shape ColumnCounts::shape() const
{
    GainRatio::ShapeTally<quint64> tally;
    const quint64 total = rows();
    for (quint32 v : valuesInOrder())
        tally.add(rowsOf(v), total);
    return tally.shape(total);
}

size_t NodeCounts::addNode()
{
    nodes.emplace_back();
    return nodes.size() - 1;
}

void NodeCounts::addColumn(size_t node, int column, quint32 valueCount)
{
    Node &n = nodes[node];
    n.columns.push_back(column);
    // Taken before count grows, so it is the column's first cell: with 3 classes, a first column
    // of 4 values fills cells 0 to 11 and the next starts at 12.
    n.base.push_back(count.size());
    n.values.push_back(valueCount);
    count.resize(count.size() + size_t(valueCount) * classes, 0);
}

ColumnCounts NodeCounts::column(size_t node, size_t k) const
{
    const Node &n = nodes[node];
    // The view points into the vectors, so it must not be used after addColumn() or
    // countLocally(), which may replace their storage.
    return {count.data() + n.base[k], first.data() + n.base[k], n.values[k], classes};
}

int NodeCounts::best(size_t node, size_t from, Criterion criterion) const
{
    const std::vector<int> &columns = nodes[node].columns;
    // Also covers a node without columns, for which column 0 below would not exist.
    if (from >= columns.size())
        return -1;
    const ColumnCounts own = column(node, 0);
    const double h = own.entropy();
    const quint64 total = own.rows();
    GainRatio::Chooser chooser;
    chooser.start(criterion);
    for (size_t k = from; k < columns.size(); ++k) {
        const ColumnCounts counted = column(node, k);
        const GainRatio::Shape shape
                = criterion == Criterion::Gain ? GainRatio::Shape() : counted.shape();
        chooser.offer(columns[k], GainCriterion::gain(h, counted.remainder(total)), &shape);
    }
    return chooser.best();
}

void NodeCounts::countLocally(const CodedStore &store, int width, quint64 firstRow,
                              const std::vector<int> &slotOf)
{
    using namespace Thresholds;
    const size_t cells = count.size();
    const int rows = store.rows();
    // Every block needs a full set of counters to clear and merge, so the more cells there are,
    // the fewer blocks are used; the max avoids dividing by zero when there are no columns.
    const int blocks = int(std::clamp<qint64>(
            std::min<qint64>(rows / CountBlockRows,
                             qint64(CountBlockCounters / std::max<size_t>(cells, 1))),
            1, Parallel::threads()));
    const bool bytes = store.oneByteEach() && store.isMatrix(width);
    std::vector<std::vector<quint64>> counts(static_cast<size_t>(blocks)),
            firsts(static_cast<size_t>(blocks));
    Parallel::run(blocks, [&](int b) {
        counts[size_t(b)].assign(cells, 0);
        firsts[size_t(b)].assign(cells, Unseen);
        countRows(store, bytes, firstRow, slotOf, int(Parallel::blockStart(rows, b, blocks)),
                  int(Parallel::blockStart(rows, b + 1, blocks)), counts[size_t(b)].data(),
                  firsts[size_t(b)].data());
    });
    // Blocks are in row order: the first block that met a counter has its first row.
    count = std::move(counts[0]);
    // Earlier counts are replaced, not added to; this is also where first gets its size, since
    // addColumn() extends count alone.
    first = std::move(firsts[0]);
    for (size_t b = 1; b < size_t(blocks); ++b)
        for (size_t k = 0; k < cells; ++k) {
            count[k] += counts[b][k];
            first[k] = std::min(first[k], firsts[b][k]);
        }
}

void NodeCounts::countRows(const CodedStore &store, bool bytes, quint64 firstRow,
                           const std::vector<int> &slotOf, int lo, int hi, quint64 *countAt,
                           quint64 *firstAt) const
{
    for (int i = lo; i < hi; ++i) {
        const int slot = slotOf[size_t(i)];
        if (slot < 0)
            continue;
        const quint64 row = firstRow + quint64(i);
        const quint32 c = store.classCodeOf(i);
        const Node &node = nodes[size_t(slot)];
        const quint8 *codes = bytes ? store.rowBytes(size_t(i)) : nullptr;
        for (size_t k = 0; k < node.columns.size(); ++k) {
            const quint32 v = codes ? codes[node.columns[k]] : store.codeAt(i, node.columns[k]);
            if (v == NoValue)
                continue;
            // With 3 classes, value 2 and class 1 land at base + 2 * 3 + 1, the column's eighth
            // cell.
            const size_t cell = node.base[k] + size_t(v) * classes + c;
            // Rows are visited in increasing order, so the one that raises a counter from zero is
            // the block's least.
            if (countAt[cell]++ == 0)
                firstAt[cell] = row;
        }
    }
}
