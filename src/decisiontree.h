#ifndef DECISIONTREE_H
#define DECISIONTREE_H

#include "learn/nodedecision.h"

#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

class DiscreteDataset;
class NodeClasses;
class Tree;

// Grows a decision tree from a training dataset by information gain and measures its error on a
// test dataset. Refers to both datasets without owning them; owns the tree.
class DecisionTree
{
public:
    DecisionTree(DiscreteDataset *trainSet, DiscreteDataset *testSet);
    ~DecisionTree();

    DecisionTree(const DecisionTree &) = delete;
    DecisionTree &operator=(const DecisionTree &) = delete;

    // Whether a walk that meets a value without a branch at an attribute node, or a row without
    // that node's column, gives the node's most frequent training class (ties: the one seen
    // first among its examples) rather than none. Off by default; set before train().
    void setMajorityForUnknown(bool majority);
    // Whether train() finds each attribute node's majority even when walks do not use it (for
    // a model file).
    void setKeepMajorities(bool keep);
    // The rules of growth, set before train(): at most `maxDepth` attribute tests on a path, and
    // no split of a branch of fewer than `minSplit` examples (0, the default, for no limit); such
    // a branch, or one for which no attribute is chosen, becomes its examples' most frequent
    // class (ties: the one seen first). The criterion of the choices (gain by default), and
    // whether each branch chooses over its own examples rather than its node's.
    void setGrowthRules(const NodeDecision::Rules &rules);
    // Pruning after growth at `confidence` (Pruning::prune), before the tree is logged; 0, the
    // default, for none. Set before train().
    void setPruning(double confidence);
    // Whether train() counts each attribute node's and leaf's training examples per class
    // (classCounts()), for probabilities; pruning counts them too. Set before train().
    void setKeepClasses(bool keep);
    // The counts per class, by the training store's class codes, once kept; null otherwise.
    const NodeClasses *classCounts() const { return classes.get(); }
    std::unique_ptr<NodeClasses> takeClassCounts();
    // Ends a growth once `cancelled` returns true, asked before each node: train() and grow()
    // then throw Grower::Cancelled and hold no tree. Empty, the default, for a growth to its end.
    void cancelWhen(std::function<bool()> cancelled);
    // Takes `root`, a tree grown elsewhere (a model file's), in place of training; its attribute
    // nodes' majorities (Tree::majority) number `classes`.
    void adopt(Tree *root, const QStringList &classes);
    // The same, with its nodes' counts per class, numbered as `classes` (a model's).
    void adopt(Tree *root, const QStringList &classes, std::unique_ptr<NodeClasses> counts);
    // The classes the attribute nodes' majorities number, once found; empty otherwise.
    QStringList majorityClasses() const;

    // Grows the tree from the training dataset, replacing any earlier one, and logs it. A
    // training dataset without an attribute column gives no tree at all. Throws
    // Tree::TooLargeToLog once the tree is grown, which then stays in place, when its line is
    // too long for one message.
    void train();
    // Grows the tree as train() does, without logging it.
    void grow();
    // Logs the tree grown, as train() does after its growth.
    void log() const;
    // The subtree testing attribute `index` over the examples of `data`; appends `index` to
    // `used`. Null when `index` is no attribute position of `data`.
    Tree *subTree(QVector<int> &used, DiscreteDataset *data, int index);

    // The class the subtree at `node` gives to an attribute row; empty when the walk finds no
    // matching branch.
    QString followTree(QStringList row, Tree *node) const;
    QString getClass(QStringList row) const;
    // Percentage of test examples whose predicted class differs from their own. A walk that
    // finds no class is always wrong.
    double getTestError() const;
    // The same; and the leaf each test example reaches, in test order, null where its walk
    // finds no branch. With `shares` (and classCounts()), also the counts per class of the node
    // that classified each example: its leaf's, or the attribute node's whose majority it was
    // given; null where none did.
    double getTestError(std::vector<const Tree *> &leaves,
                        std::vector<const quint64 *> *shares = nullptr) const;

    const Tree *getroot() const { return root; }
    // The dataset the test error and the walks are of, from now on (not owned).
    void setTestSet(DiscreteDataset *set) { testSet = set; }

private:
    struct Fallbacks;
    void keepFallbacks(const QStringList &classes);
    const std::vector<const Tree *> *walkFallbacks() const;

    Tree *root = nullptr;
    bool majorityForUnknown = false;
    bool keepsMajorities = false;
    NodeDecision::Rules rules;
    double confidence = 0.0; // of pruning; 0 for none
    bool keepsClasses = false;
    std::unique_ptr<NodeClasses> classes; // once kept
    std::vector<std::unique_ptr<Tree>> pruned; // the subtrees pruning cut off, freed with this
    std::function<bool()> cancelled;
    std::unique_ptr<Fallbacks> fallbacks; // with majorityForUnknown, once trained
    DiscreteDataset *trainSet;
    DiscreteDataset *testSet;
};

#endif // DECISIONTREE_H
