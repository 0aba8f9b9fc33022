#ifndef GROWER_H
#define GROWER_H

#include "learn/nodedecision.h"

#include <QStringList>
#include <QVector>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

class CodedStore;
class NodeClasses;
class Tree;

// Grows a decision tree over the coded examples of a table, by the steps of
// DecisionTree::subTree, over ranges of one array of places (Placement) instead of subset
// copies. Each step of subTree and where it is done:
//
//   the node's branches, values in order of first appearance ....... Placement::scan
//   the subset of each branch ........................................ Placement::partition: the
//                                                                       branch's rows become one
//                                                                       range of places
//   a branch whose subset holds one class gets a leaf of it .......... the grower (grower.cpp)
//   the next attribute, chosen over the node's own examples (not the
//   branch's subset) among those not on the path .................... GainSweep::choose, which
//                                                                       may choose for the
//                                                                       node's children too
//   every attribute on the path and classes still mixed: a leaf of
//   the most frequent class (ties: the first seen) ................... the grower
//
// Every branch of a node chooses over the node's own examples with the same path, so one sweep
// serves them all. Nodes wait on an explicit stack, so chains thousands of levels deep need no
// deep recursion; subtrees are grown as tasks on other threads.
class Grower
{
public:
    // Over the examples of `store`, whose columns `header` names (the class last); `used`: the
    // attributes already on the path above the node to grow.
    Grower(const CodedStore &store, QStringList header, const QVector<int> &used);
    ~Grower();
    Grower(const Grower &) = delete;
    Grower &operator=(const Grower &) = delete;

    // Whether grow() sets each attribute node's majority (Tree::setMajority): its most frequent
    // class among its examples (ties: the one seen first), by the class's code in the store, for
    // a walk that meets a value without a branch. Off by default: it costs a pass.
    void keepMajorities(bool keep);
    // Whether grow() counts each attribute node's and leaf's examples per class (takeClasses()),
    // for pruning and for probabilities; majorities are then kept too. Off by default.
    void keepClasses(bool keep);
    // The counts grow() kept, by class code (each node holds its number among them); taken from
    // the grower.
    std::unique_ptr<NodeClasses> takeClasses();
    // The rules of growth: a mixed branch becomes its examples' most frequent class (ties: the
    // one seen first) where a node below it would make more than `maxDepth` attribute tests on
    // its path, or where it holds fewer than `minSplit` examples (0 for no limit), or where no
    // attribute is chosen for it; the criterion; whether each branch chooses over its own rows.
    void setRules(const NodeDecision::Rules &rules);
    // What grow() throws, the nodes it made freed, once `cancelled` returns true: it is asked
    // before each node, on whichever thread grows it.
    struct Cancelled
    { };
    void cancelWhen(std::function<bool()> cancelled);
    // The root's attribute over all examples (NodeDecision::rootChoice), -1 when there is no
    // candidate; by gain, as featureWithHighestGain(used).
    int chooseRoot();
    // The subtree testing attribute `index` over all examples.
    Tree *grow(int index);
    // The subtree of the attribute chosen over all examples, as a branch chooses its own; a leaf
    // of their most frequent class when none is.
    Tree *growChosen();

private:
    class Impl;
    std::unique_ptr<Impl> impl;
};

#endif // GROWER_H
