#include "decisiontree.h"

#include "discretedataset.h"
#include "tree.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace {

// p log2 p for p = count / total, computed exactly as the entropy of a dataset computes each of
// its terms. Small totals are looked up: the table holds the very same products.
constexpr quint32 SmallTotal = 64;

double plogp(quint32 count, quint32 total)
{
    const double p = double(count) / double(total);
    return p * std::log2(p);
}

double term(quint32 count, quint32 total)
{
    static const std::vector<double> table = [] {
        std::vector<double> t((SmallTotal + 1) * (SmallTotal + 1), 0.0);
        for (quint32 n = 1; n <= SmallTotal; ++n)
            for (quint32 c = 1; c <= n; ++c)
                t[n * (SmallTotal + 1) + c] = plogp(c, n);
        return t;
    }();
    if (total <= SmallTotal)
        return table[total * (SmallTotal + 1) + count];
    return plogp(count, total);
}

// The candidates of one choice over one set of examples, best first: higher gain first, then
// lower position, which is the order in which the strict comparison of the gain sweep prefers
// them. When a node's single branch holds all of its examples, the choice below it is made over
// the same examples, so it is the next entry here that is not yet on the path.
struct Ranking
{
    std::vector<int> order;
    size_t cursor = 0;
};

// Grows a tree by the steps of subTree, over row indexes instead of subset copies: one stable
// partition per node, one gain sweep per node that has a branch to split (every branch of a node
// chooses over the node's own examples with the same path, so they all choose alike), and an
// explicit stack, so that chains thousands of levels deep need no deep recursion.
class Grower
{
public:
    Grower(const DiscreteDataset &data, const QVector<int> &used);

    // As featureWithHighestGain(used) over all examples; fills `ranking` for the node built on
    // the result, whose examples are the same.
    int chooseRoot(std::shared_ptr<Ranking> &ranking);
    Tree *grow(int index, std::shared_ptr<Ranking> ranking);

private:
    struct Item
    {
        Tree *node;
        int attribute;
        int lo, hi; // rows[lo, hi) are the node's examples, in dataset order
        int depth; // attributes on the path above this node
        std::shared_ptr<Ranking> ranking; // for these very examples, or null
    };

    static constexpr quint32 NoValue = 0xffffffffu;
    // Attributes with at most this many values are also kept one byte per row, the byte after
    // the last code standing for a row too short to hold the attribute.
    static constexpr int PackedValues = 255;
    // (attribute, value, class) counters one dense pass may use at once.
    static constexpr size_t Budget = size_t(1) << 16;

    void process(Item item);
    std::vector<int> candidates() const;
    std::vector<double> sweep(int lo, int hi, const std::vector<int> &cands);
    void denseGains(int lo, int hi, double h, const int *cands, size_t m, double *gains);
    double bucketGain(int lo, int hi, double h, int a);
    void tally(int lo, int hi);
    double nodeEntropy(int lo, int hi);
    quint32 majority(int lo, int hi);
    void gather(int lo, int hi, int a);
    quint32 valueOf(int i, int a) const;
    void partition(int lo, int hi);
    static int best(const std::vector<int> &cands, const std::vector<double> &gains);
    static std::shared_ptr<Ranking> rank(const std::vector<int> &cands,
                                         const std::vector<double> &gains);
    int advance(Ranking &ranking) const;

    quint32 code(quint32 row, int a) const
    {
        return a < data.rowSize(int(row)) ? data.codeAt(int(row), a) : NoValue;
    }
    size_t cellsOf(int a) const { return size_t(data.valueCount(a) + 1) * classCount; }

    const DiscreteDataset &data;
    const QStringList header;
    const int width; // attribute positions 0 .. width - 1
    const quint32 classCount;
    std::vector<int> usedCount; // how often each position is on the path or was used before
    std::vector<int> path;
    std::vector<Item> stack;

    // The examples in node order: every node's examples are one range, kept in dataset order,
    // and the data a sweep reads lies in that same order, so that sweeps read memory in sequence.
    std::vector<quint32> rows; // dataset row of each place
    std::vector<quint32> rowClass; // its class code
    std::vector<int> packedColumn; // position -> column of `packed`, or -1
    size_t stride = 0;
    size_t widestColumn = 0; // the most (value, class) counters of any packed attribute
    // Large buffers that are written before they are read, so they are not zeroed first.
    std::unique_ptr<quint8[]> packed; // place after place, one byte per packed attribute
    std::unique_ptr<quint32[]> scratchRows, scratchClass;
    std::unique_ptr<quint8[]> scratchPacked;

    std::unique_ptr<quint32[]> nodeCodes; // the node attribute's code of each of its rows
    // Per value of one attribute.
    std::vector<quint32> valueRows, valueStart, valueFirstClass;
    std::vector<char> valueMixed;
    std::vector<quint32> valueOrder;
    // The same for the candidates of a sweep, which runs while a node's branches are pending.
    std::vector<quint32> groupRows, groupStart, groupOrder, grouped;
    // Per class.
    std::vector<quint32> classRows, classOrder;
    // Dense pass: a counter per (attribute, value, class), and per attribute the log of the
    // counters in the order they first left zero.
    std::vector<quint32> cellRows, cellLog;
    std::vector<quint32> cellBank;
    std::vector<quint8> cellMet;
};

Grower::Grower(const DiscreteDataset &data, const QVector<int> &used)
    : data(data),
      header(data.getheader()),
      width(std::max(0, data.features())),
      classCount(quint32(data.classValueCount())),
      usedCount(size_t(width), 0),
      packedColumn(size_t(width), -1)
{
    for (int u : used)
        if (u >= 0 && u < width)
            ++usedCount[size_t(u)];
    const int n = data.getpoints();
    rows.resize(size_t(n));
    rowClass.resize(size_t(n));
    for (int i = 0; i < n; ++i) {
        rows[size_t(i)] = quint32(i);
        rowClass[size_t(i)] = data.classCodeOf(i);
    }
    scratchRows.reset(new quint32[size_t(n)]);
    scratchClass.reset(new quint32[size_t(n)]);
    nodeCodes.reset(new quint32[size_t(n)]);

    int maxValues = 0;
    std::vector<int> packedPositions;
    for (int a = 0; a < width; ++a) {
        maxValues = std::max(maxValues, data.valueCount(a));
        if (data.valueCount(a) <= PackedValues) {
            packedColumn[size_t(a)] = int(packedPositions.size());
            packedPositions.push_back(a);
        }
    }
    stride = packedPositions.size();
    for (int a : packedPositions)
        widestColumn = std::max(widestColumn, cellsOf(a));
    packed.reset(new quint8[size_t(n) * stride]);
    scratchPacked.reset(new quint8[size_t(n) * stride]);
    // With every attribute packed, the packed columns are the positions themselves, and a full
    // row of one-byte codes is its packed row already.
    const bool identity = stride == size_t(width);
    for (int r = 0; r < n; ++r) {
        quint8 *out = packed.get() + size_t(r) * stride;
        const int size = data.rowSize(r);
        if (stride == 0)
            break;
        if (identity && data.codeWidth() == 1 && size >= width) {
            std::memcpy(out, data.rowBytes(r), stride);
            continue;
        }
        for (size_t k = 0; k < stride; ++k) {
            const int a = packedPositions[k];
            out[k] = quint8(a < size ? data.codeAt(r, a) : quint32(data.valueCount(a)));
        }
    }
    // Row numbers are read only for attributes that are not packed.
    if (identity) {
        rows.clear();
        rows.shrink_to_fit();
        scratchRows.reset();
    }
    valueRows.assign(size_t(maxValues) + 1, 0);
    valueStart.assign(size_t(maxValues) + 1, 0);
    valueFirstClass.assign(size_t(maxValues) + 1, 0);
    valueMixed.assign(size_t(maxValues) + 1, 0);
    groupRows.assign(size_t(maxValues) + 1, 0);
    groupStart.assign(size_t(maxValues) + 1, 0);
    classRows.assign(classCount, 0);
}

std::vector<int> Grower::candidates() const
{
    std::vector<int> cands;
    for (int a = 0; a < width; ++a)
        if (usedCount[size_t(a)] == 0)
            cands.push_back(a);
    return cands;
}

int Grower::best(const std::vector<int> &cands, const std::vector<double> &gains)
{
    int best = -1;
    double bestGain = -1e100;
    for (size_t k = 0; k < cands.size(); ++k) {
        if (gains[k] > bestGain) {
            best = cands[k];
            bestGain = gains[k];
        } else if (cands[k] == 0) {
            best = 0;
            bestGain = gains[k];
        }
    }
    return best;
}

std::shared_ptr<Ranking> Grower::rank(const std::vector<int> &cands,
                                      const std::vector<double> &gains)
{
    std::vector<size_t> index(cands.size());
    for (size_t k = 0; k < index.size(); ++k)
        index[k] = k;
    // Candidates come in increasing position; a stable sort keeps that order among equal gains.
    std::stable_sort(index.begin(), index.end(),
                     [&](size_t l, size_t r) { return gains[l] > gains[r]; });
    auto ranking = std::make_shared<Ranking>();
    ranking->order.reserve(index.size());
    for (size_t k : index)
        ranking->order.push_back(cands[k]);
    return ranking;
}

int Grower::advance(Ranking &ranking) const
{
    while (ranking.cursor < ranking.order.size()
           && usedCount[size_t(ranking.order[ranking.cursor])] > 0)
        ++ranking.cursor;
    return ranking.cursor < ranking.order.size() ? ranking.order[ranking.cursor] : -1;
}

int Grower::chooseRoot(std::shared_ptr<Ranking> &ranking)
{
    if (header.size() < 2)
        return -1;
    const std::vector<int> cands = candidates();
    const std::vector<double> gains = sweep(0, int(rowClass.size()), cands);
    ranking = rank(cands, gains);
    return best(cands, gains);
}

Tree *Grower::grow(int index, std::shared_ptr<Ranking> ranking)
{
    Tree *root = new Tree(header[index], 1);
    root->setposition(index);
    stack.push_back({root, index, 0, int(rowClass.size()), 0, std::move(ranking)});
    while (!stack.empty()) {
        Item item = std::move(stack.back());
        stack.pop_back();
        process(std::move(item));
    }
    return root;
}

// nodeCodes[lo, hi) = the code of attribute a in each of rows[lo, hi), or NoValue.
void Grower::gather(int lo, int hi, int a)
{
    for (int i = lo; i < hi; ++i)
        nodeCodes[size_t(i)] = valueOf(i, a);
}

// The code of attribute a at place i, or NoValue: from the packed rows when a is packed.
quint32 Grower::valueOf(int i, int a) const
{
    const int column = packedColumn[size_t(a)];
    if (column < 0)
        return code(rows[size_t(i)], a);
    const quint32 v = packed[size_t(i) * stride + size_t(column)];
    return v == quint32(data.valueCount(a)) ? NoValue : v;
}

void Grower::process(Item item)
{
    while (path.size() > size_t(item.depth)) {
        --usedCount[size_t(path.back())];
        path.pop_back();
    }
    path.push_back(item.attribute);
    ++usedCount[size_t(item.attribute)];

    const int a = item.attribute;
    const int lo = item.lo, hi = item.hi;
    gather(lo, hi, a);

    // The branches: values in order of first appearance, each with its count and whether its
    // examples mix classes. Rows without a value here belong to no branch.
    valueOrder.clear();
    for (int i = lo; i < hi; ++i) {
        const quint32 v = nodeCodes[size_t(i)];
        if (v == NoValue)
            continue;
        const quint32 c = rowClass[size_t(i)];
        if (valueRows[v]++ == 0) {
            valueOrder.push_back(v);
            valueFirstClass[v] = c;
            valueMixed[v] = 0;
        } else if (valueFirstClass[v] != c) {
            valueMixed[v] = 1;
        }
    }
    bool anyMixed = false;
    for (quint32 v : valueOrder)
        anyMixed = anyMixed || valueMixed[v];

    // The attribute every splitting branch tests next, chosen over this node's examples.
    int next = -1;
    std::shared_ptr<Ranking> ranking = std::move(item.ranking);
    if (anyMixed) {
        if (ranking) {
            next = advance(*ranking);
        } else {
            const std::vector<int> cands = candidates();
            const std::vector<double> gains = sweep(lo, hi, cands);
            next = best(cands, gains);
            const bool fullBranch
                    = valueOrder.size() == 1 && valueRows[valueOrder[0]] == quint32(hi - lo);
            if (fullBranch)
                ranking = rank(cands, gains);
        }
    }

    // Stable partition of the node's range by branch; leaves need none.
    if (anyMixed)
        partition(lo, hi);

    int start = lo;
    for (quint32 v : valueOrder) {
        const int count = int(valueRows[v]);
        Tree *branch = new Tree(data.valueAt(a, v), 2);
        item.node->addChild(branch);
        if (!valueMixed[v]) {
            branch->addChild(new Tree(data.classValueAt(valueFirstClass[v]), 2));
        } else if (next < 0) {
            // Every attribute is on the path and the examples still disagree.
            branch->addChild(new Tree(data.classValueAt(majority(start, start + count)), 2));
        } else {
            Tree *child = new Tree(header[next], 1);
            child->setposition(next);
            branch->addChild(child);
            stack.push_back({child, next, start, start + count, item.depth + 1,
                             count == hi - lo ? ranking : nullptr});
        }
        start += count;
    }
    for (quint32 v : valueOrder)
        valueRows[v] = 0;
}

// Moves the node's examples into branch order (first-appearance order of the values collected in
// valueOrder and valueRows, dataset order within each branch); examples without a value go last.
void Grower::partition(int lo, int hi)
{
    quint32 offset = quint32(lo);
    for (quint32 v : valueOrder) {
        valueStart[v] = offset;
        offset += valueRows[v];
    }
    const size_t kept = offset - quint32(lo);
    const quint8 *from = packed.get();
    quint8 *to = scratchPacked.get();
    for (int i = lo; i < hi; ++i) {
        const quint32 v = nodeCodes[size_t(i)];
        if (v == NoValue)
            continue;
        const quint32 at = valueStart[v]++;
        if (!rows.empty())
            scratchRows[at] = rows[size_t(i)];
        scratchClass[at] = rowClass[size_t(i)];
        if (stride > 0)
            std::memcpy(to + size_t(at) * stride, from + size_t(i) * stride, stride);
    }
    if (!rows.empty())
        std::copy_n(scratchRows.get() + lo, kept, rows.begin() + lo);
    std::copy_n(scratchClass.get() + lo, kept, rowClass.begin() + lo);
    if (stride > 0)
        std::memcpy(packed.get() + size_t(lo) * stride, scratchPacked.get() + size_t(lo) * stride,
                    kept * stride);
}

// classRows = the count of each class among the node's examples, classOrder = the classes in order
// of first appearance; the caller sets the counts back to zero.
void Grower::tally(int lo, int hi)
{
    classOrder.clear();
    for (int i = lo; i < hi; ++i) {
        const quint32 c = rowClass[size_t(i)];
        if (classRows[c]++ == 0)
            classOrder.push_back(c);
    }
}

double Grower::nodeEntropy(int lo, int hi)
{
    tally(lo, hi);
    const quint32 n = quint32(hi - lo);
    double h = 0.0;
    for (quint32 c : classOrder) {
        h = h - term(classRows[c], n);
        classRows[c] = 0;
    }
    return h;
}

quint32 Grower::majority(int lo, int hi)
{
    tally(lo, hi);
    // Ties go to the class that appears first.
    quint32 bestClass = classOrder.front();
    for (quint32 c : classOrder)
        if (classRows[c] > classRows[bestClass])
            bestClass = c;
    for (quint32 c : classOrder)
        classRows[c] = 0;
    return bestClass;
}

std::vector<double> Grower::sweep(int lo, int hi, const std::vector<int> &cands)
{
    std::vector<double> gains(cands.size(), 0.0);
    const double h = nodeEntropy(lo, hi);
    size_t k = 0;
    while (k < cands.size()) {
        const int a = cands[k];
        if (packedColumn[size_t(a)] < 0 || cellsOf(a) > Budget) {
            gains[k] = bucketGain(lo, hi, h, a);
            ++k;
            continue;
        }
        // As many packed attributes as fit the counters, in one pass over the rows.
        size_t last = k + 1, total = cellsOf(a);
        while (last < cands.size() && packedColumn[size_t(cands[last])] >= 0
               && total + cellsOf(cands[last]) <= Budget) {
            total += cellsOf(cands[last]);
            ++last;
        }
        denseGains(lo, hi, h, cands.data() + k, last - k, gains.data() + k);
        k = last;
    }
    return gains;
}

// Gains of m packed attributes in one pass over the rows. Each (value, class) counter is logged
// when it first leaves zero, so the log holds, per attribute, the values in order of first
// appearance and, within each value, its classes in order of first appearance: the order in which
// the entropy of each subset and the sum over the subsets add their terms.
void Grower::denseGains(int lo, int hi, double h, const int *cands, size_t m, double *gains)
{
    // When most packed attributes are candidates, every packed column is counted, each into a
    // table of the same size: the loop then needs no per-attribute lookups, and the tables of the
    // attributes on the path are simply ignored.
    const bool everyColumn = stride * widestColumn <= Budget && m * 2 >= stride;
    std::vector<size_t> base(m), logLength(m, 0);
    std::vector<size_t> column(m);
    size_t cells = 0;
    for (size_t j = 0; j < m; ++j) {
        column[j] = size_t(packedColumn[size_t(cands[j])]);
        base[j] = everyColumn ? column[j] * widestColumn : cells;
        cells += cellsOf(cands[j]);
    }
    if (everyColumn)
        cells = stride * widestColumn;
    if (cellRows.size() < cells) {
        cellRows.resize(cells, 0);
        cellLog.resize(cells, 0);
        cellBank.resize(cells, 0);
        cellMet.resize(cells, 0);
    }
    const quint32 k = classCount;
    quint32 *counts = cellRows.data();
    quint32 *log = cellLog.data();
    const quint8 *matrix = packed.get();

    // Count first, with nothing but increments in the loop. Neighbouring rows often meet the same
    // counter; alternate rows count into a second bank so that they don't wait on each other.
    quint32 *odd = cellBank.data();
    int i = lo;
    if (everyColumn) {
        const size_t width = widestColumn;
        for (; i + 1 < hi; i += 2) {
            const quint32 c0 = rowClass[size_t(i)], c1 = rowClass[size_t(i) + 1];
            const quint8 *row0 = matrix + size_t(i) * stride;
            const quint8 *row1 = row0 + stride;
            for (size_t j = 0; j < stride; ++j) {
                ++counts[j * width + quint32(row0[j]) * k + c0];
                ++odd[j * width + quint32(row1[j]) * k + c1];
            }
        }
    } else {
        for (; i + 1 < hi; i += 2) {
            const quint32 c0 = rowClass[size_t(i)], c1 = rowClass[size_t(i) + 1];
            const quint8 *row0 = matrix + size_t(i) * stride;
            const quint8 *row1 = row0 + stride;
            for (size_t j = 0; j < m; ++j) {
                ++counts[base[j] + quint32(row0[column[j]]) * k + c0];
                ++odd[base[j] + quint32(row1[column[j]]) * k + c1];
            }
        }
    }
    if (i < hi) {
        const quint32 c = rowClass[size_t(i)];
        const quint8 *row = matrix + size_t(i) * stride;
        for (size_t j = 0; j < m; ++j)
            ++counts[base[j] + quint32(row[column[j]]) * k + c];
    }
    for (size_t t = 0; t < cells; ++t) {
        counts[t] += odd[t];
        odd[t] = 0;
    }
    // Tables of columns that are not candidates were counted too; they start from zero again.
    if (everyColumn) {
        std::vector<char> candidate(stride, 0);
        for (size_t j = 0; j < m; ++j)
            candidate[column[j]] = 1;
        for (size_t col = 0; col < stride; ++col)
            if (!candidate[col])
                std::fill_n(counts + col * widestColumn, widestColumn, 0u);
    }

    // ... then find the order in which the counters first left zero: from the first row on, until
    // every counter that did has been met, which is most often within the first few rows.
    size_t remaining = 0;
    for (size_t t = 0; t < cells; ++t)
        remaining += counts[t] != 0;
    quint8 *met = cellMet.data();
    for (int i = lo; i < hi && remaining > 0; ++i) {
        const quint32 c = rowClass[size_t(i)];
        const quint8 *row = matrix + size_t(i) * stride;
        for (size_t j = 0; j < m; ++j) {
            const quint32 cell = quint32(row[column[j]]) * k + c;
            if (!met[base[j] + cell]) {
                met[base[j] + cell] = 1;
                log[base[j] + logLength[j]++] = cell;
                --remaining;
            }
        }
    }

    const double n = double(hi - lo);
    for (size_t j = 0; j < m; ++j) {
        const quint32 *entries = log + base[j];
        quint32 *count = counts + base[j];
        const size_t length = logLength[j];
        const quint32 missing = quint32(data.valueCount(cands[j]));
        // Group the log by value, keeping its order within each value.
        groupOrder.clear();
        for (size_t t = 0; t < length; ++t) {
            const quint32 v = entries[t] / k;
            if (v != missing && groupRows[v]++ == 0)
                groupOrder.push_back(v);
        }
        double g = h;
        if (!groupOrder.empty()) {
            quint32 offset = 0;
            for (quint32 v : groupOrder) {
                groupStart[v] = offset;
                offset += groupRows[v];
            }
            grouped.resize(offset);
            for (size_t t = 0; t < length; ++t) {
                const quint32 v = entries[t] / k;
                if (v != missing)
                    grouped[groupStart[v]++] = entries[t];
            }
            double r = 0.0;
            size_t at = 0;
            for (quint32 v : groupOrder) {
                const size_t end = at + groupRows[v];
                quint32 ns = 0;
                for (size_t t = at; t < end; ++t)
                    ns += count[grouped[t]];
                double e = 0.0;
                for (size_t t = at; t < end; ++t)
                    e = e - term(count[grouped[t]], ns);
                r = e * (double(ns) / n) + r;
                groupRows[v] = 0;
                at = end;
            }
            g = h - r;
        }
        gains[j] = g;
        for (size_t t = 0; t < length; ++t) {
            count[entries[t]] = 0;
            met[base[j] + entries[t]] = 0;
        }
    }
}

// The gain of one attribute whose codes are not packed or whose counters would not fit the dense
// pass: the rows' classes are bucketed by value, then each bucket is counted on its own.
double Grower::bucketGain(int lo, int hi, double h, int a)
{
    // Not gathered: nodeCodes holds the codes of the node's own attribute.
    // The node's partition runs after its sweep, so its class scratch is free here.
    quint32 *scratch = scratchClass.get();
    groupOrder.clear();
    for (int i = lo; i < hi; ++i) {
        const quint32 v = valueOf(i, a);
        if (v != NoValue && groupRows[v]++ == 0)
            groupOrder.push_back(v);
    }
    if (groupOrder.empty())
        return h;
    quint32 offset = quint32(lo);
    for (quint32 v : groupOrder) {
        groupStart[v] = offset;
        offset += groupRows[v];
    }
    for (int i = lo; i < hi; ++i) {
        const quint32 v = valueOf(i, a);
        if (v != NoValue)
            scratch[groupStart[v]++] = rowClass[size_t(i)];
    }
    const double n = double(hi - lo);
    double r = 0.0;
    quint32 begin = quint32(lo);
    for (quint32 v : groupOrder) {
        const quint32 ns = groupRows[v];
        classOrder.clear();
        for (quint32 i = begin; i < begin + ns; ++i)
            if (classRows[scratch[i]]++ == 0)
                classOrder.push_back(scratch[i]);
        double e = 0.0;
        for (quint32 c : classOrder) {
            e = e - term(classRows[c], ns);
            classRows[c] = 0;
        }
        r = e * (double(ns) / n) + r;
        begin += ns;
        groupRows[v] = 0;
    }
    return h - r;
}

// The end of a walk from `node`: the leaf it reaches, or null when some attribute node has no
// branch for the row's value, or the row has no value at the attribute's position.
const Tree *walk(const QStringList &row, const Tree *node, const DiscreteDataset *names)
{
    while (node) {
        if (node->isLeaf())
            return node;
        if (node->getType() == 2) {
            node = node->getChild(0);
            continue;
        }
        int f = node->getposition();
        if (f < 0 && names)
            f = names->getfeature(node->getvalue());
        if (f < 0 || f >= row.size())
            return nullptr;
        const QString &value = row[f];
        const Tree *next = nullptr;
        for (int i = 0; i < node->nchildren(); ++i) {
            if (node->getChild(i)->getvalue() == value) {
                next = node->getChild(i);
                break;
            }
        }
        node = next;
    }
    return nullptr;
}

// The tree recoded against the test set's dictionaries, so that each test row walks by integer
// codes: attribute nodes keep their branches sorted by code, leaves the code of their class
// among the test classes (-1 when no test example has it).
class CodedTree
{
public:
    CodedTree(const Tree *root, const DiscreteDataset &test, const DiscreteDataset *names);
    // How many test examples the walk does not bring to a leaf of their own class.
    int wrong() const;

private:
    struct Node
    {
        int position = -1; // -1 for a leaf
        int classCode = -1;
        int firstEdge = 0, edgeCount = 0;
    };
    struct Edge
    {
        quint32 code;
        int node;
    };
    const DiscreteDataset &test;
    std::vector<Node> nodes;
    std::vector<Edge> edges;
};

CodedTree::CodedTree(const Tree *root, const DiscreteDataset &test, const DiscreteDataset *names)
    : test(test)
{
    if (!root)
        return;
    // Value nodes with a child are passed through, as the walk passes through them.
    auto settle = [](const Tree *t) {
        while (!t->isLeaf() && t->getType() == 2)
            t = t->getChild(0);
        return t;
    };
    std::vector<std::pair<const Tree *, int>> pending; // tree node, its coded node
    auto add = [&](const Tree *t) {
        const int id = int(nodes.size());
        nodes.emplace_back();
        if (t->isLeaf())
            nodes.back().classCode = test.classValueCode(QStringView(t->getvalue()));
        else
            pending.emplace_back(t, id);
        return id;
    };
    add(settle(root));
    std::vector<std::pair<quint32, const Tree *>> branches;
    while (!pending.empty()) {
        const auto [t, id] = pending.back();
        pending.pop_back();
        int f = t->getposition();
        if (f < 0 && names)
            f = names->getfeature(t->getvalue());
        branches.clear();
        if (f >= 0) {
            for (int i = 0; i < t->nchildren(); ++i) {
                const int c = test.valueCode(f, QStringView(t->getChild(i)->getvalue()));
                if (c >= 0)
                    branches.emplace_back(quint32(c), t->getChild(i));
            }
        }
        // The first branch of a value is the one a walk takes.
        const auto byCode = [](const auto &l, const auto &r) {
            return l.first < r.first;
        };
        if (!std::is_sorted(branches.begin(), branches.end(), byCode))
            std::stable_sort(branches.begin(), branches.end(), byCode);
        branches.erase(std::unique(branches.begin(), branches.end(),
                                   [](const auto &l, const auto &r) { return l.first == r.first; }),
                       branches.end());
        const int firstEdge = int(edges.size());
        for (const auto &[c, child] : branches)
            edges.push_back({c, -1});
        for (size_t j = 0; j < branches.size(); ++j)
            edges[size_t(firstEdge) + j].node = add(settle(branches[j].second));
        Node &node = nodes[size_t(id)];
        node.position = f < 0 ? std::numeric_limits<int>::max() : f;
        node.firstEdge = firstEdge;
        node.edgeCount = int(branches.size());
    }
}

int CodedTree::wrong() const
{
    const int n = test.getpoints();
    if (nodes.empty())
        return n;
    // All rows walk down together, node by node, as the learner splits them: each node reads the
    // rows that reach it in order, instead of each row jumping through the whole tree.
    const size_t count = static_cast<size_t>(n);
    std::vector<quint32> rows(count), scratch(count), edgeOf(count);
    for (int i = 0; i < n; ++i)
        rows[size_t(i)] = quint32(i);
    struct Reach
    {
        int node, lo, hi;
    };
    std::vector<Reach> pending {{0, 0, n}};
    std::vector<int> start;
    int right = 0;
    while (!pending.empty()) {
        const Reach at = pending.back();
        pending.pop_back();
        const Node &node = nodes[size_t(at.node)];
        if (node.position < 0) {
            if (node.classCode >= 0)
                for (int i = at.lo; i < at.hi; ++i)
                    right += test.classCodeOf(int(rows[size_t(i)])) == quint32(node.classCode);
            continue;
        }
        // The branch each row takes; edgeCount stands for none, which ends the walk without a
        // class.
        const Edge *begin = edges.data() + node.firstEdge;
        const Edge *end = begin + node.edgeCount;
        const quint32 none = quint32(node.edgeCount);
        start.assign(size_t(node.edgeCount) + 2, 0);
        for (int i = at.lo; i < at.hi; ++i) {
            const int r = int(rows[size_t(i)]);
            quint32 e = none;
            if (node.position < test.rowSize(r)) {
                const quint32 c = test.codeAt(r, node.position);
                const Edge *found = std::lower_bound(
                        begin, end, c, [](const Edge &edge, quint32 v) { return edge.code < v; });
                if (found != end && found->code == c)
                    e = quint32(found - begin);
            }
            edgeOf[size_t(i)] = e;
            ++start[e + 1];
        }
        for (size_t e = 1; e < start.size(); ++e)
            start[e] += start[e - 1];
        for (int i = at.lo; i < at.hi; ++i)
            scratch[size_t(at.lo + start[edgeOf[size_t(i)]]++)] = rows[size_t(i)];
        std::copy(scratch.begin() + at.lo, scratch.begin() + at.hi, rows.begin() + at.lo);
        // start[e] is now where branch e + 1 begins.
        int from = at.lo;
        for (int e = 0; e < node.edgeCount; ++e) {
            const int to = at.lo + start[size_t(e)];
            if (to > from)
                pending.push_back({begin[e].node, from, to});
            from = to;
        }
    }
    return n - right;
}

} // namespace

DecisionTree::DecisionTree(DiscreteDataset *trainSet, DiscreteDataset *testSet)
    : trainSet(trainSet), testSet(testSet)
{ }

DecisionTree::~DecisionTree()
{
    delete root;
}

void DecisionTree::train()
{
    delete root;
    root = nullptr;
    if (!trainSet)
        return;
    QVector<int> used;
    Grower grower(*trainSet, used);
    std::shared_ptr<Ranking> ranking;
    const int index = grower.chooseRoot(ranking);
    if (index < 0)
        return;
    used.append(index);
    root = grower.grow(index, std::move(ranking));
    root->print();
}

Tree *DecisionTree::subTree(QVector<int> &used, DiscreteDataset *data, int index)
{
    if (!data || index < 0 || index >= data->features())
        return nullptr;
    Grower grower(*data, used);
    used.append(index);
    return grower.grow(index, nullptr);
}

QString DecisionTree::followTree(QStringList row, Tree *node) const
{
    const Tree *leaf = walk(row, node, trainSet);
    return leaf ? leaf->getvalue() : QString();
}

QString DecisionTree::getClass(QStringList row) const
{
    return followTree(row, root);
}

double DecisionTree::getTestError() const
{
    if (!testSet)
        return 100.0;
    const int errors = CodedTree(root, *testSet, trainSet).wrong();
    return double(errors) * 100.0 / double(testSet->getpoints());
}
