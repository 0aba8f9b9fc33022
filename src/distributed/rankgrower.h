#ifndef RANKGROWER_H
#define RANKGROWER_H

#include <QStringList>
#include <QtGlobal>

#include <memory>
#include <vector>

class CodedStore;
class Tree;

// Grows one tree over the examples of every rank, each rank holding a share of them in file
// order, the very tree one process would grow over all of them. Large nodes are grown level by
// level: every rank counts its rows of each node per (attribute, value, class) with the first
// row at which each counter leaves zero; one sum and one minimum over the ranks give every rank
// the same whole numbers, from which each makes the same choices by the one gain arithmetic.
// A node small enough has its rows sent to one rank, in file order, which grows its subtree
// alone and sends it to the first rank.
class RankGrower
{
public:
    struct Limits
    {
        int maxDepth = 0, minSplit = 0; // 0: no limit (as DecisionTree::setGrowthLimits)
    };
    // `rows`: this rank's share, whose first row is row `firstRow` of all; `header` names the
    // columns (the class last). The dictionaries are the same on every rank.
    RankGrower(const CodedStore &rows, quint64 firstRow, QStringList header, Limits limits,
               bool keepMajorities);
    ~RankGrower();
    RankGrower(const RankGrower &) = delete;
    RankGrower &operator=(const RankGrower &) = delete;

    // Collective. The tree on the first rank, null on the others; null on every rank when there
    // is no attribute column. A rank that runs out of memory makes every rank throw
    // Ranks::Failure at the next step, with its words.
    Tree *grow();

    // A node of at most this many rows (over all ranks) is grown on one rank; default: a few
    // thousand per rank. Tests lower it to 0, so that every level is counted over the ranks.
    static void setHandOffRows(quint64 rows);
    // For tests: rank `rank` runs out of memory at its first count (-1: none does).
    static void setFailingRank(int rank);

    // What the levels cost, for the benchmark: per level counted over the ranks, its nodes,
    // its counters and its seconds.
    struct Level
    {
        quint64 nodes = 0, counters = 0, handedOff = 0;
        double seconds = 0.0;
    };
    const std::vector<struct Level> &levels() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl;
};

#endif // RANKGROWER_H
