#ifndef PRUNING_H
#define PRUNING_H

#include <QStringList>

#include <memory>
#include <vector>

class NodeClasses;
class Tree;

// Pruning of a grown tree by the pessimistic estimate of its errors (ErrorEstimate), after
// growth and before the tree is logged.
namespace Pruning {

// The confidence by default, and the largest (any above 0 up to it may be asked for).
constexpr double DefaultConfidence = 0.25;
constexpr double LargestConfidence = 0.5;

// Bottom up, each node's branches in order: a node whose leaf estimate (its training errors,
// those of its most frequent class, plus the errors ErrorEstimate adds at `confidence`) is at
// most its subtree's (the sum from 0.0, left to right, of each branch's leaf estimate or its
// child's estimate, after that child was pruned) plus 0.1 becomes a leaf of its majority
// (Tree::majority, which names `classes` by code). The root may become such a leaf too: the
// whole tree. `counts` holds every attribute node's and leaf's counts; a new leaf has those of
// the node it replaces.
void prune(Tree *&root, const NodeClasses &counts, double confidence, const QStringList &classes);
// The same, each subtree cut off added to `cut` instead of freed: freeing millions of nodes from
// several threads at once only makes them wait on the heap, so the caller frees them when it
// likes, or leaves them to the exit. A node made a leaf stays where it is in memory (its new
// leaf takes its place, Tree::becomeLeaf), the root too.
void prune(Tree *&root, const NodeClasses &counts, double confidence, const QStringList &classes,
           std::vector<std::unique_ptr<Tree>> &cut);

} // namespace Pruning

#endif // PRUNING_H
