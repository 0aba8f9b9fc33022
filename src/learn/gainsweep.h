#ifndef GAINSWEEP_H
#define GAINSWEEP_H

#include "learn/classtally.h"
#include "learn/gainratio.h"
#include "learn/placement.h"

#include <QtGlobal>

#include <vector>

// The gain of every candidate attribute over one node's examples, from counters of (attribute,
// value, class) and the log of the order in which they first appear, added up in the one order
// of GainCriterion; and the choice among them by its tie rule. A node whose counters are kept per
// value of its own attribute also yields the choice of each of its children. One per grower:
// its counters and logs serve node after node without asking the heap again.
class GainSweep
{
public:
    // A node that may choose for its children too: its attribute and its branches.
    struct Node
    {
        int attribute;
        const BranchScan &branches;
    };
    // How one node's candidates are counted, decided from every size threshold in one place
    // (plan()).
    struct Run
    {
        size_t first, last; // candidates [first, last), counted in one pass
        bool dense; // otherwise bucketed by value, one candidate
        bool everyColumn; // every packed column counted, each into a table of the same size
        int blocks; // row blocks counted on several threads
    };
    struct Plan
    {
        bool twoLevels = false; // counters per value of the node's attribute: children chosen too
        bool fused = false; // counted and logged in one pass
        std::vector<Run> runs;
    };
    // What choose() found: each candidate's gain (in the order of the candidates), the best of
    // them, and where the children were chosen too, each mixed branch's choice by value
    // (Unknown for the others). Valid until the next choose().
    struct Outcome
    {
        const std::vector<double> &gains;
        const std::vector<GainRatio::Shape> &shapes; // by the gain ratio, each candidate's split
        int best;
        const std::vector<int> *childChoices; // null when the children were not chosen
    };
    static constexpr int Unknown = -2;

    GainSweep(const Placement &placement, bool alone);

    // What choose() chooses by; with the gain ratio, each candidate's split is weighed too.
    void chooseBy(Criterion by) { criterion = by; }

    // The candidates `cands` (increasing positions) over the places [lo, hi); `node`, when
    // given, lets the sweep choose for the node's children in the same pass. `scratch` is free
    // room (the node's partition comes after its sweep).
    Outcome choose(int lo, int hi, const std::vector<int> &cands, const Node *node,
                   Scratch &scratch);
    Plan plan(int lo, int hi, const std::vector<int> &cands, const Node *node) const;
    // Frees the room for the values of attributes too many to pack, which bucketing made; the
    // next node that buckets one makes it again.
    void giveBackBucketRoom();

private:
    // Where m packed attributes keep their counters in one dense pass: a counter per (value,
    // class), each attribute's from its base, times the values of the node's own attribute when
    // they are kept per value of it.
    struct Layout
    {
        std::vector<size_t> column, base;
        size_t cells = 0;
        bool everyColumn = false;
        // Counters kept per value of the node's own attribute (packed column splitColumn, `split`
        // values with "no value"'s): a row's counter is at (value * classes + class) * split +
        // its own value. 1: one set of counters.
        quint32 split = 1;
        size_t splitColumn = 0;
        size_t widest = 0; // the most counters of any one candidate (per value of the split)
    };
    // Takes a counter index, value * classes + class, apart by a multiplication instead of a
    // division: exact while index * classes < 2^32, which indexes below the budget (at most
    // 2^16, and so at most 2^15 classes) ensure.
    class CounterIndex
    {
    public:
        explicit CounterIndex(quint32 classes)
            : classes(classes),
              inverse(classes == 0 ? 0 : ((quint64(1) << 32) + classes - 1) / classes)
        { }
        quint32 value(quint32 index) const { return quint32((quint64(index) * inverse) >> 32); }
        quint32 classOf(quint32 index) const { return index - value(index) * classes; }

    private:
        quint32 classes;
        quint64 inverse; // 2^32 / classes, rounded up
    };

    size_t cellsOf(int a) const;
    bool countsDensely(int a, int rows) const;
    bool countsTwoLevels(int lo, int hi, int a, const std::vector<int> &cands) const;
    int countBlocks(int rows, size_t m) const;
    void sweep(int lo, int hi, const std::vector<int> &cands, const Plan &plan, Scratch &scratch);
    void sweepTwoLevels(int lo, int hi, const Node &node, const std::vector<int> &cands,
                        const Plan &plan);
    void chooseForChildren(const std::vector<int> &cands, int next);
    void markSplittingChildren(size_t tested, int next);
    void gatherChild(size_t j, size_t tested);
    const Layout &layOut(const int *cands, size_t m, int a, size_t spare, bool everyColumn);
    void countDense(int lo, int hi, const Layout &layout, int blocks);
    void countRows(int lo, int hi, const Layout &layout, quint32 *counts, quint32 *odd) const;
    static quint32 counterKey(const Layout &layout, quint32 c, const quint8 *row);
    void logFirstSeen(int lo, int hi, const Layout &layout);
    void countAndLog(int lo, int hi, const Layout &layout);
    void countAndLogged(int lo, int hi, const Layout &layout, bool fused, int blocks);
    double entropyFromLog(int rows, size_t base, size_t length);
    double remainderFromLog(int rows, int a, size_t base, size_t length);
    double nodeRemainder(int rows, size_t j, int c, double *entropy);
    double bucketRemainder(int lo, int hi, int a, Scratch &scratch);
    double nodeEntropy(int lo, int hi);
    void weighValues(int rows);
    template<typename GainOf>
    int pick(const std::vector<int> &cands, size_t skip, GainOf gainOf,
             const GainRatio::Shape *shapeOf);

    const Placement &placement;
    const bool alone; // on one thread: a task's grower, which has one of its own
    const quint32 classCount;
    const CounterIndex index;
    ClassTally tally;
    // Dense passes: a counter per (attribute, value, class) in two banks (alternate rows), and
    // per attribute the log of its counters in the order they first left zero.
    std::vector<quint32> counts, oddCounts, firstSeen;
    std::vector<quint8> met;
    std::vector<size_t> logLength;
    Layout layout;
    // Per value, for one attribute at a time: its subset's size and entropy (and where its rows
    // go when they are bucketed); room for the values of a packed attribute, or more while the
    // node's candidates bucketed one of more values.
    std::vector<quint32> valueCount, valueStart, valueOrder;
    std::vector<double> valueEntropy;
    std::vector<double> gains; // remainders, then gains
    // By the gain ratio: the last remainder's split, then each candidate's (and each child's,
    // child x candidate); the choice among the candidates.
    Criterion criterion = Criterion::Gain;
    GainRatio::Shape weighed;
    std::vector<GainRatio::Shape> shapes, childShapes;
    GainRatio::Chooser chooser;
    // A small node's per-row part of its counters that every attribute shares (counterKey()).
    std::vector<quint32> rowKey;
    // Two levels: per child (a mixed branch) its value, its rows, its log's length for the
    // candidate at hand, whether it splits further, how many values of the next attribute it
    // meets and which, its entropy and its remainders (child x candidate). Per value of the
    // node's attribute: its child, or -1; its child's choice.
    std::vector<quint32> childValue, childRows;
    std::vector<size_t> childLength;
    std::vector<quint8> splits;
    std::vector<quint32> childValues;
    std::vector<quint8> metValue;
    std::vector<double> childEntropy, childRest;
    std::vector<int> childOf;
    std::vector<int> childChoice;
    // A counter's index kept per value taken apart: value() its set's, classOf() its value's.
    CounterIndex byValue {1};
};

#endif // GAINSWEEP_H
