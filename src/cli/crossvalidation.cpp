/*
 * Deals a dataset's examples to folds class by class, then grows a tree for each fold on the other
 * folds' examples and records what it says of the fold's own. The constructor does all the work:
 * cut() makes a fold's two datasets, and classify() grows the tree and stores each result under
 * the row's number in the whole dataset. The next cut and the freeing of the last fold run beside
 * classify(), and the round ends by waiting for both. Since fold trees are freed, results point at
 * leaves and counts kept apart from them.
 */
#include "cli/crossvalidation.h"

#include "data/codedstore.h"
#include "decisiontree.h"
#include "discretedataset.h"
#include "learn/nodeclasses.h"
#include "platform/parallel.h"
#include "tree.h"

#include <QHash>

std::vector<int> foldsOf(const DiscreteDataset &data, int folds)
{
    const CodedStore &store = data.store();
    std::vector<quint64> total(size_t(store.classValueCount()), 0);
    std::vector<quint32> order;
    for (int i = 0; i < store.rows(); ++i)
        if (total[store.classCodeOf(i)]++ == 0)
            order.push_back(store.classCodeOf(i));
    return dealFolds(store, folds, classStarts(total, order));
}

std::vector<quint64> classStarts(const std::vector<quint64> &total,
                                 const std::vector<quint32> &order)
{
    std::vector<quint64> start(total.size(), 0);
    quint64 before = 0;
    for (quint32 c : order) {
        // Totals of 5 and 3 give starts 0 and 5. With 3 folds the first class goes to folds 0, 1,
        // 2, 0, 1 and the second to 2, 0, 1, so the folds get 3, 3 and 2 examples.
        start[c] = before;
        before += total[c];
    }
    return start;
}

std::vector<int> dealFolds(const CodedStore &store, int folds, std::vector<quint64> start)
{
    std::vector<int> foldOf(size_t(store.rows()));
    for (int i = 0; i < store.rows(); ++i)
        foldOf[size_t(i)] = int(start[store.classCodeOf(i)]++ % quint64(folds));
    return foldOf;
}

std::shared_ptr<CrossValidation::Fold> CrossValidation::cut(const DiscreteDataset &data,
                                                            const std::vector<int> &foldOfRow,
                                                            int fold)
{
    auto made = std::make_shared<Fold>();
    std::vector<int> others;
    for (int i = 0; i < int(foldOfRow.size()); ++i)
        (foldOfRow[size_t(i)] == fold ? made->rows : others).push_back(i);
    made->training.reset(data.rowSubset(others));
    made->tested.reset(data.rowSubset(made->rows));
    return made;
}

CrossValidation::CrossValidation(const DiscreteDataset &data, int folds, Settings settings)
    : leafOfRow(size_t(data.getpoints()), nullptr),
      shareOfRow(settings.probabilities ? size_t(data.getpoints()) : 0, nullptr)
{
    const std::vector<int> foldOfRow = foldsOf(data, folds);
    // While a fold's tree grows on the threads, the next fold's examples are cut and the last
    // fold's tree and examples freed beside it (doc/performance.md, "folds beside the growth").
    Parallel::Group beside;
    std::shared_ptr<Fold> next = cut(data, foldOfRow, 0);
    std::shared_ptr<DecisionTree> lastTree;
    std::shared_ptr<Fold> lastFold;
    for (int fold = 0; fold < folds; ++fold) {
        // Moved out before the task below starts, as that task assigns `next`.
        const std::shared_ptr<Fold> current = std::move(next);
        if (fold + 1 < folds)
            beside.start(
                    [&data, &foldOfRow, &next, fold] { next = cut(data, foldOfRow, fold + 1); });
        // The moves leave both variables null, so they can be assigned below while this task runs.
        // The tree goes before the examples, to which it was given raw pointers.
        beside.start([tree = std::move(lastTree), examples = std::move(lastFold)]() mutable {
            tree.reset();
            examples.reset();
        });
        lastTree = classify(*current, settings);
        lastFold = current;
        // The next round takes `next`, so its cut must be complete by then.
        beside.wait();
    }
}

CrossValidation::~CrossValidation() = default;

std::vector<std::unique_ptr<NodeClasses>> CrossValidation::takeCounts()
{
    return std::move(foldClasses);
}

// Grows the fold's tree and classifies the fold's examples with it.
std::shared_ptr<DecisionTree> CrossValidation::classify(const Fold &fold, Settings settings)
{
    auto tree = std::make_shared<DecisionTree>(fold.training.get(), fold.tested.get());
    tree->setMajorityForUnknown(settings.majorityForUnknown);
    tree->setGrowthRules(settings.growth);
    tree->setPruning(settings.confidence);
    tree->setKeepClasses(settings.probabilities);
    tree->grow();
    std::vector<const Tree *> leaves;
    std::vector<const quint64 *> shares;
    // Entry k of both lists belongs to row k of the fold, which `fold.rows` maps back to the whole
    // dataset. Without probabilities `shares` stays empty and the loop does nothing.
    tree->getTestError(leaves, settings.probabilities ? &shares : nullptr);
    for (size_t k = 0; k < shares.size(); ++k)
        shareOfRow[size_t(fold.rows[k])] = shares[k];
    // The shares point into these counts, which must outlive the tree.
    if (settings.probabilities)
        foldClasses.push_back(tree->takeClassCounts());
    const CodedStore &store = fold.tested->store();
    // Keyed by the address of the text, which holds while the tree lives; equal names at two
    // addresses still get one leaf from leafOfClass().
    QHash<const QChar *, const Tree *> byData; // the fold tree's leaves share a few strings
    for (size_t k = 0; k < fold.rows.size(); ++k) {
        const Tree *leaf = nullptr;
        if (leaves[k]) {
            const QStringView value = leaves[k]->valueView();
            auto known = byData.constFind(value.data());
            if (known == byData.constEnd())
                known = byData.insert(value.data(), leafOfClass(value.toString()));
            leaf = *known;
        }
        leafOfRow[size_t(fold.rows[k])] = leaf;
        // An example without a leaf counts as wrong. Here `k` is the row within the fold's own
        // dataset.
        wrongCount += !leaf || leaf->valueView() != store.classValueAt(store.classCodeOf(int(k)));
    }
    return tree;
}

// This object's leaf for class `name`, made on first use.
const Tree *CrossValidation::leafOfClass(const QString &name)
{
    // A new name gets a null slot, filled through this reference.
    const Tree *&leaf = leafByName[name];
    if (!leaf) {
        classLeaves.push_back(std::make_unique<Tree>(name, Tree::ValueNode));
        leaf = classLeaves.back().get();
    }
    return leaf;
}
