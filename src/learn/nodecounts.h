#ifndef NODECOUNTS_H
#define NODECOUNTS_H

#include "learn/gainratio.h"

#include <QtGlobal>

#include <limits>
#include <vector>

class CodedStore;

// One column's counters over one node's examples: per (value, class) a count and the first row
// (of all) at which it was met. The first rows give the order of first appearance of the
// values and of each value's classes, whoever counted them.
struct ColumnCounts
{
    const quint64 *count, *first;
    quint32 values, classes;

    const quint64 *countOf(quint32 v) const { return count + size_t(v) * classes; }
    const quint64 *firstOf(quint32 v) const { return first + size_t(v) * classes; }
    quint64 rowsOf(quint32 v) const;
    quint64 rows() const; // over every value
    // The values met, in order of first appearance.
    std::vector<quint32> valuesInOrder() const;
    // Value v's classes, in order of first appearance.
    std::vector<quint32> classesOf(quint32 v) const;
    // The most frequent class of value v (ties: the one seen first).
    quint32 majorityOf(quint32 v) const;
    // The node's most frequent class, over every value (every row of a node has a value in
    // every column it counts).
    quint32 majority() const;
    // The node's entropy; the weighted entropy of the subsets by this column's values, each
    // weighed out of the node's `total` examples.
    double entropy() const;
    double remainder(quint64 total) const;
    // The split's shape for the gain ratio: its values' sizes out of every row.
    GainRatio::Shape shape() const;
};

// The counters of a batch of nodes: per node, per column counted (its own attribute first, if
// it has one, then its candidates), a block of ColumnCounts. Counted over one process's rows by
// countLocally(); the ranks' grower sums the counts and takes the least first rows over the
// ranks after it.
struct NodeCounts
{
    static constexpr quint64 Unseen = std::numeric_limits<quint64>::max();

    explicit NodeCounts(quint32 classes) : classes(classes) { }

    // A node more, with no columns yet; its index.
    size_t addNode();
    void addColumn(size_t node, int column, quint32 values);
    ColumnCounts column(size_t node, size_t k) const;
    // The column chosen by `criterion` among node `node`'s columns from `from` on (increasing
    // positions), over the rows of its first; -1 when there is none (by gain: the highest, by the
    // tie rule).
    int best(size_t node, size_t from, Criterion criterion = Criterion::Gain) const;
    // Counts the rows of `store` (whose first is row `firstRow` of all) into every node's
    // counters: row i into node slotOf[i]'s, none when -1. In blocks of rows on several threads,
    // each into counters of its own, then summed and the least first rows taken over the blocks.
    // `width`: the store's attribute columns.
    void countLocally(const CodedStore &store, int width, quint64 firstRow,
                      const std::vector<int> &slotOf);

    // One node's columns: their positions, where their counters start, their values.
    struct Node
    {
        std::vector<int> columns;
        std::vector<size_t> base;
        std::vector<quint32> values;
    };

    quint32 classes;
    std::vector<Node> nodes;
    std::vector<quint64> count, first;

private:
    void countRows(const CodedStore &store, bool bytes, quint64 firstRow,
                   const std::vector<int> &slotOf, int lo, int hi, quint64 *countAt,
                   quint64 *firstAt) const;
};

#endif // NODECOUNTS_H
