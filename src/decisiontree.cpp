#include "decisiontree.h"

#include "discretedataset.h"
#include "learn/grower.h"
#include "learn/nodeclasses.h"
#include "learn/pruning.h"
#include "platform/parallel.h"
#include "tree.h"
#include "walk/codedtree.h"

#include <algorithm>

// A leaf per majority number (Tree::majority), which the walks take for a value without a
// branch.
struct DecisionTree::Fallbacks
{
    QStringList classes; // by majority number
    CodedTree::Fallbacks leafOf;
    std::vector<std::unique_ptr<Tree>> leaves;
};

namespace {

// The end of a walk from `node`: the leaf it reaches, or null when some attribute node has no
// branch for the row's value, or the row has no value at the attribute's position (unless that
// node has a fallback leaf, which the walk then ends at). Attributes are read at the training
// `header`'s positions, whatever the row's own file says.
const Tree *walk(const QStringList &row, const Tree *node, const QStringList &header,
                 const CodedTree::Fallbacks *fallbacks)
{
    while (node && !node->isLeaf()) {
        if (node->getType() == Tree::ValueNode) {
            node = node->getChild(0);
            continue;
        }
        const int f = testedPosition(node, header);
        const Tree *next = nullptr;
        for (int i = 0; f >= 0 && f < row.size() && i < node->nchildren() && !next; ++i)
            if (node->getChild(i)->valueView() == QStringView(row[f]))
                next = node->getChild(i);
        const int m = node->majority();
        if (!next && fallbacks && m >= 0 && size_t(m) < fallbacks->size())
            next = (*fallbacks)[size_t(m)];
        node = next;
    }
    return node;
}

} // namespace

DecisionTree::DecisionTree(DiscreteDataset *trainSet, DiscreteDataset *testSet)
    : trainSet(trainSet), testSet(testSet)
{ }

DecisionTree::~DecisionTree()
{
    delete root;
}

void DecisionTree::setMajorityForUnknown(bool majority)
{
    majorityForUnknown = majority;
}

void DecisionTree::setKeepMajorities(bool keep)
{
    keepsMajorities = keep;
}

void DecisionTree::setGrowthRules(const NodeDecision::Rules &set)
{
    rules = set;
}

void DecisionTree::setPruning(double confidence)
{
    this->confidence = confidence;
}

void DecisionTree::setKeepClasses(bool keep)
{
    keepsClasses = keep;
}

std::unique_ptr<NodeClasses> DecisionTree::takeClassCounts()
{
    return std::move(classes);
}

void DecisionTree::adopt(Tree *grown, const QStringList &classes)
{
    adopt(grown, classes, nullptr);
}

void DecisionTree::adopt(Tree *grown, const QStringList &majorities,
                         std::unique_ptr<NodeClasses> counts)
{
    delete root;
    root = grown;
    classes = std::move(counts);
    keepFallbacks(majorities);
}

QStringList DecisionTree::majorityClasses() const
{
    return fallbacks ? fallbacks->classes : QStringList();
}

void DecisionTree::cancelWhen(std::function<bool()> cancelled)
{
    this->cancelled = std::move(cancelled);
}

void DecisionTree::train()
{
    grow();
    log();
}

void DecisionTree::log() const
{
    if (root)
        root->print();
}

void DecisionTree::grow()
{
    delete root;
    root = nullptr;
    fallbacks.reset();
    classes.reset();
    pruned.clear();
    if (!trainSet)
        return;
    const bool counting = keepsClasses || confidence > 0.0;
    {
        // The grower and its copies of the examples are freed before the text is built.
        QVector<int> used;
        Grower grower(trainSet->store(), trainSet->getheader(), used);
        grower.keepMajorities(majorityForUnknown || keepsMajorities);
        grower.keepClasses(counting);
        grower.setRules(rules);
        grower.cancelWhen(cancelled);
        const int index = grower.chooseRoot();
        if (index < 0)
            return;
        used.append(index);
        root = grower.grow(index);
        // The grower numbers majorities and counts by the store's class codes.
        QStringList byCode;
        for (int code = 0; code < trainSet->store().classValueCount(); ++code)
            byCode.append(trainSet->store().classValueAt(quint32(code)));
        if (counting) {
            classes = grower.takeClasses();
            if (confidence > 0.0)
                Pruning::prune(root, *classes, confidence, byCode, pruned);
        }
        if (majorityForUnknown || keepsMajorities || counting)
            keepFallbacks(byCode);
    }
}

void DecisionTree::keepFallbacks(const QStringList &classes)
{
    fallbacks = std::make_unique<Fallbacks>();
    fallbacks->classes = classes;
    for (const QString &name : classes) {
        fallbacks->leaves.push_back(std::make_unique<Tree>(name, Tree::ValueNode));
        fallbacks->leafOf.push_back(fallbacks->leaves.back().get());
    }
}

// The fallback leaves the walks take: only where the majority is asked for.
const CodedTree::Fallbacks *DecisionTree::walkFallbacks() const
{
    return majorityForUnknown && fallbacks ? &fallbacks->leafOf : nullptr;
}

Tree *DecisionTree::subTree(QVector<int> &used, DiscreteDataset *data, int index)
{
    if (!data || index < 0 || index >= data->features())
        return nullptr;
    Grower grower(data->store(), data->getheader(), used);
    used.append(index);
    return grower.grow(index);
}

QString DecisionTree::followTree(QStringList row, Tree *node) const
{
    const Tree *leaf
            = walk(row, node, trainSet ? trainSet->getheader() : QStringList(), walkFallbacks());
    return leaf ? leaf->getvalue() : QString();
}

QString DecisionTree::getClass(QStringList row) const
{
    return followTree(row, root);
}

double DecisionTree::getTestError() const
{
    if (!testSet)
        return 100.0;
    const QStringList header = trainSet ? trainSet->getheader() : QStringList();
    const CodedTree::Fallbacks *leafOf = walkFallbacks();
    const int errors = CodedTree(root, testSet->store(), header, false, leafOf).wrong();
    return double(errors) * 100.0 / double(testSet->getpoints());
}

double DecisionTree::getTestError(std::vector<const Tree *> &leaves,
                                  std::vector<const quint64 *> *shares) const
{
    leaves.clear();
    if (!testSet)
        return 100.0;
    const size_t n = size_t(testSet->getpoints());
    leaves.assign(n, nullptr);
    std::vector<const Tree *> stops(shares && classes ? n : 0, nullptr);
    const QStringList header = trainSet ? trainSet->getheader() : QStringList();
    const CodedTree::Fallbacks *leafOf = walkFallbacks();
    const int errors = CodedTree(root, testSet->store(), header, true, leafOf)
                               .wrong(&leaves, stops.empty() ? nullptr : &stops);
    if (shares) {
        shares->assign(n, nullptr);
        // In blocks on several threads, each example's node asked for a few examples ahead: the
        // nodes lie anywhere in memory, and waiting on each in turn is most of the time.
        constexpr size_t Ahead = 16;
        const int blocks = classes ? int(std::min<size_t>(n / 65536 + 1, 4096)) : 0;
        Parallel::run(blocks, [&](int b) {
            const size_t end = size_t(Parallel::blockStart(qint64(n), b + 1, blocks));
            for (size_t i = size_t(Parallel::blockStart(qint64(n), b, blocks)); i < end; ++i) {
                if (i + Ahead < end)
                    __builtin_prefetch(stops[i + Ahead] ? stops[i + Ahead] : leaves[i + Ahead]);
                if (leaves[i])
                    (*shares)[i] = classes->of(stops[i] ? stops[i] : leaves[i]);
            }
        });
    }
    return double(errors) * 100.0 / double(testSet->getpoints());
}
