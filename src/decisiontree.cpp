#include "decisiontree.h"

#include "discretedataset.h"
#include "learn/grower.h"
#include "tree.h"
#include "walk/codedtree.h"

namespace {

// The end of a walk from `node`: the leaf it reaches, or null when some attribute node has no
// branch for the row's value, or the row has no value at the attribute's position. Attributes
// are read at the training `header`'s positions, whatever the row's own file says.
const Tree *walk(const QStringList &row, const Tree *node, const QStringList &header)
{
    while (node && !node->isLeaf()) {
        if (node->getType() == Tree::ValueNode) {
            node = node->getChild(0);
            continue;
        }
        const int f = testedPosition(node, header);
        if (f < 0 || f >= row.size())
            return nullptr;
        const Tree *next = nullptr;
        for (int i = 0; i < node->nchildren() && !next; ++i)
            if (node->getChild(i)->valueView() == QStringView(row[f]))
                next = node->getChild(i);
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

void DecisionTree::train()
{
    delete root;
    root = nullptr;
    if (!trainSet)
        return;
    {
        // The grower and its copies of the examples are freed before the text is built.
        QVector<int> used;
        Grower grower(trainSet->store(), trainSet->getheader(), used);
        const int index = grower.chooseRoot();
        if (index < 0)
            return;
        used.append(index);
        root = grower.grow(index);
    }
    root->print();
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
    const Tree *leaf = walk(row, node, trainSet ? trainSet->getheader() : QStringList());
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
    const int errors = CodedTree(root, testSet->store(), header).wrong();
    return double(errors) * 100.0 / double(testSet->getpoints());
}

double DecisionTree::getTestError(std::vector<const Tree *> &leaves) const
{
    leaves.clear();
    if (!testSet)
        return 100.0;
    leaves.assign(size_t(testSet->getpoints()), nullptr);
    const QStringList header = trainSet ? trainSet->getheader() : QStringList();
    const int errors = CodedTree(root, testSet->store(), header, true).wrong(&leaves);
    return double(errors) * 100.0 / double(testSet->getpoints());
}
