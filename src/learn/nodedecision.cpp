/*
 * Turns a node's counters into its decision: the attribute to test next, if one is needed, and
 * what becomes of each branch. decide() first goes over all the branches to learn whether classes
 * mix, then makes the choice, and only then settles each branch, since that depends on the choice.
 */
#include "learn/nodedecision.h"

#include "learn/nodecounts.h"

namespace NodeDecision {

void candidates(const std::vector<int> &onPath, std::vector<int> &out)
{
    out.clear();
    for (size_t a = 0; a < onPath.size(); ++a)
        if (onPath[a] == 0)
            out.push_back(int(a));
}

namespace {

// The choice for a node's mixed branches, from counters whose column `own` is the node's.
int nextOf(const NodeCounts &counts, size_t node, size_t own, const Rules &rules)
{
    if (rules.choice == Choice::Branch)
        return counts.nodes[node].columns.size() > 1 ? ByBranch : None;
    // best() measures the gain against column 0 and takes candidates from 1 on, so the node's own
    // attribute has to come first.
    Q_ASSERT(own == 0);
    return counts.best(node, 1, rules.criterion);
}

} // namespace

Decision decide(const NodeCounts &counts, size_t node, size_t ownColumn, int depth,
                const Rules &rules)
{
    const ColumnCounts own = counts.column(node, ownColumn);
    Decision made;
    made.majority = own.majority();
    const std::vector<quint32> order = own.valuesInOrder();
    std::vector<std::vector<quint32>> classes;
    bool anyMixed = false;
    for (quint32 v : order) {
        classes.push_back(own.classesOf(v));
        anyMixed = anyMixed || classes.back().size() > 1;
    }
    // With maxDepth 3, a node at depth 1 still chooses (1 + 2 <= 3), one at depth 2 does not. The
    // split limit is not looked at here, so a choice may be made that no branch uses.
    made.next = choosesNext(anyMixed, depth, rules) ? nextOf(counts, node, ownColumn, rules) : None;
    for (size_t k = 0; k < order.size(); ++k) {
        const quint32 v = order[k];
        const quint64 rows = own.rowsOf(v);
        const Branch kind = branchOf(classes[k].size() > 1, rows, made.next, rules);
        // The 0 for a child is only a filler, not a class.
        const quint32 leaf = kind == Branch::OneClass ? classes[k].front()
                : kind == Branch::Majority            ? own.majorityOf(v)
                                                      : 0;
        made.branches.push_back({v, rows, kind, leaf});
    }
    return made;
}

} // namespace NodeDecision
