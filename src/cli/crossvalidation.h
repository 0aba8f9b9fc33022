#ifndef CROSSVALIDATION_H
#define CROSSVALIDATION_H

#include "learn/nodedecision.h"

#include <QHash>
#include <QString>
#include <QtGlobal>

#include <memory>
#include <vector>

class CodedStore;
class DecisionTree;
class DiscreteDataset;
class NodeClasses;
class Tree;

// The fold of each example of `data`, 0 to folds - 1, without a random generator: the classes in
// order of first appearance, each class's examples in file order, dealt to the folds in turn by
// one counter running across all classes.
std::vector<int> foldsOf(const DiscreteDataset &data, int folds);
// The same rule over a part of the examples (`store`, one rank's share): `start[c]` is the
// counter at the part's first example of class c (by class code). classStarts() gives it from
// every class's examples in all (`total`, by code) and the classes' order of first appearance,
// to which a part adds its class's examples before it.
std::vector<int> dealFolds(const CodedStore &store, int folds, std::vector<quint64> start);
std::vector<quint64> classStarts(const std::vector<quint64> &total,
                                 const std::vector<quint32> &order);

// K-fold cross-validation of one dataset: for each fold, a tree grown on the other folds'
// examples (in file order) classifies the fold's. The trees are grown one after the other, each
// on all threads, and freed once their fold is classified.
class CrossValidation
{
public:
    // How each fold's tree grows and walks, as DecisionTree's settings say.
    struct Settings
    {
        bool majorityForUnknown = false;
        NodeDecision::Rules growth;
        double confidence = 0.0; // of pruning, 0 for none
        bool probabilities = false; // whether shares() are kept

        // Whether the trees keep their nodes' class counts: for pruning or probabilities.
        bool countsClasses() const { return probabilities || confidence > 0.0; }
    };

    CrossValidation(const DiscreteDataset &data, int folds, Settings settings);
    ~CrossValidation();
    CrossValidation(const CrossValidation &) = delete;
    CrossValidation &operator=(const CrossValidation &) = delete;

    // The examples no fold's tree brings to a leaf of their own class.
    int wrong() const { return wrongCount; }
    // Per example, in file order, a leaf of the class its fold's tree gives it; null for none.
    // The leaves are this object's, one per class.
    const std::vector<const Tree *> &leaves() const { return leafOfRow; }
    // With probabilities, per example, the counts per class of the node of its fold's tree that
    // classified it (this object's), null for none.
    const std::vector<const quint64 *> &shares() const { return shareOfRow; }
    // What shares() points into, for the caller to keep as long as it reads them.
    std::vector<std::unique_ptr<NodeClasses>> takeCounts();

    // One fold's examples (its rows, to be classified) and the other folds' (to grow its tree),
    // each in file order.
    struct Fold
    {
        std::vector<int> rows;
        std::unique_ptr<DiscreteDataset> training, tested;
    };
    // Cuts fold `fold` and the rest out of `data`, by each row's fold.
    static std::shared_ptr<Fold> cut(const DiscreteDataset &data, const std::vector<int> &foldOfRow,
                                     int fold);

private:
    std::shared_ptr<DecisionTree> classify(const Fold &fold, Settings settings);
    const Tree *leafOfClass(const QString &name);

    int wrongCount = 0;
    std::vector<const Tree *> leafOfRow;
    std::vector<const quint64 *> shareOfRow;
    std::vector<std::unique_ptr<NodeClasses>> foldClasses; // what shareOfRow points into
    std::vector<std::unique_ptr<Tree>> classLeaves;
    QHash<QString, const Tree *> leafByName;
};

#endif // CROSSVALIDATION_H
