#ifndef NODEDECISION_H
#define NODEDECISION_H

#include "learn/gainratio.h"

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

// Over which examples a mixed branch's next attribute is chosen: the node's, so that every
// branch of a node tests the same one, or the branch's own.
enum class Choice { Node, Branch };

// The rules of growth, as DecisionTree::setGrowthRules takes them: the limits (0: none), the
// criterion and where choices are made.
struct Rules
{
    int maxDepth = 0, minSplit = 0;
    Criterion criterion = Criterion::Gain;
    Choice choice = Choice::Node;
};

// A node's choice: none, or (Choice::Branch, counted) each child's own, made over its examples
// once they are counted.
constexpr int None = -1, ByBranch = -3;

enum class Branch { OneClass, Majority, Child };

// Whether a node with `depth` attributes on the path above it, some of whose branches mix
// classes (`anyMixed`), chooses an attribute for them: a node below it would be the
// (depth + 2)th test on its path.
inline bool choosesNext(bool anyMixed, int depth, const Rules &rules)
{
    return anyMixed && (rules.maxDepth == 0 || depth + 2 <= rules.maxDepth);
}

// Whether a mixed branch of `rows` examples may become a child at all: the split limit.
inline bool mayGrow(quint64 rows, const Rules &rules)
{
    return rows >= quint64(std::max(0, rules.minSplit));
}

// What a branch of `rows` examples becomes; `next`: the choice for it (the node's or its own),
// None for none.
inline Branch branchOf(bool mixed, quint64 rows, int next, const Rules &rules)
{
    if (!mixed)
        return Branch::OneClass;
    if (next == None || !mayGrow(rows, rules))
        return Branch::Majority;
    return Branch::Child;
}

// The root always tests an attribute: the criterion's choice, or where it finds no valid test,
// the one of highest gain.
inline int rootChoice(int byCriterion, int byGain)
{
    return byCriterion != None ? byCriterion : byGain;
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

// A node's decision: its choice (None for none, ByBranch for each child's own), its most frequent
// class (ties: the first seen), for a walk that meets a value without a branch, and its branches in
// order of first appearance.
struct Decision
{
    int next = -1;
    quint32 majority = 0;
    std::vector<Outcome> branches;
};

// The decision of node `node` of `counts`, whose column `own` is the node's own attribute and
// the others its children's candidates, with `depth` attributes on the path above it. By the
// node (own: 0), the choice is made from those columns' counts; by branch, it is ByBranch.
Decision decide(const NodeCounts &counts, size_t node, size_t own, int depth, const Rules &rules);

} // namespace NodeDecision

#endif // NODEDECISION_H
