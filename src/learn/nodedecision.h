#ifndef NODEDECISION_H
#define NODEDECISION_H

#include <QtGlobal>

#include <algorithm>
#include <vector>

struct NodeCounts;

// The growth rules of one node, in one place for Grower and for the ranks' grower: whether the
// node chooses the attribute its branches test next, and what each branch, in order of first
// appearance, becomes: a leaf of its one class, a leaf of its most frequent class, or a child
// that tests the choice. Grower decides from its scan of the node's places and its sweep, the
// ranks from counters summed over them (decide()); both through these same rules.
namespace NodeDecision {

// Limits on growth, as DecisionTree::setGrowthLimits takes them; 0: no limit.
struct Limits
{
    int maxDepth = 0, minSplit = 0;
};

enum class Branch { OneClass, Majority, Child };

// Whether a node with `depth` attributes on the path above it, some of whose branches mix
// classes (`anyMixed`), chooses an attribute for them: a node below it would be the
// (depth + 2)th test on its path.
inline bool choosesNext(bool anyMixed, int depth, const Limits &limits)
{
    return anyMixed && (limits.maxDepth == 0 || depth + 2 <= limits.maxDepth);
}

// What a branch of `rows` examples becomes; `next`: the node's choice, -1 for none.
inline Branch branchOf(bool mixed, quint64 rows, int next, const Limits &limits)
{
    if (!mixed)
        return Branch::OneClass;
    if (next < 0 || rows < quint64(std::max(0, limits.minSplit)))
        return Branch::Majority;
    return Branch::Child;
}

// The attributes not on the path (onPath[a] == 0), in increasing position.
void candidates(const std::vector<int> &onPath, std::vector<int> &out);

// One branch decided from counters: its value, its examples, what it becomes and, for a leaf,
// its class.
struct Outcome
{
    quint32 value;
    quint64 rows;
    Branch kind;
    quint32 leafClass;
};

// A node's decision: its choice (-1 for none), its most frequent class (ties: the first seen),
// for a walk that meets a value without a branch, and its branches in order of first
// appearance.
struct Decision
{
    int next = -1;
    quint32 majority = 0;
    std::vector<Outcome> branches;
};

// The decision of node `node` of `counts`, whose column 0 is the node's own attribute and the
// others its candidates, with `depth` attributes on the path above it.
Decision decide(const NodeCounts &counts, size_t node, int depth, const Limits &limits);

} // namespace NodeDecision

#endif // NODEDECISION_H
