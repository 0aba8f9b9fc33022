#include "learn/pruning.h"

#include "learn/errorestimate.h"
#include "learn/nodeclasses.h"
#include "tree.h"

#include <vector>

namespace {

// An attribute node being pruned: the branch that holds it (null for the root), its next
// branch, and its branches' estimates added so far.
struct Frame
{
    Tree *node;
    Tree *branch;
    int next;
    double subtree;
};

// The errors a leaf of `node`'s examples, its most frequent class, is expected to make.
double leafEstimate(const NodeClasses &counts, const Tree *node, double confidence)
{
    const quint64 rows = counts.rowsOf(node);
    if (rows == 0) // an attribute node of rows without its column: no branch, nothing to err
        return 0.0;
    const double errors = double(rows - counts.largestOf(node));
    return errors + ErrorEstimate::addedErrors(double(rows), errors, confidence);
}

bool isSplit(const Tree *node)
{
    return node->getType() == Tree::AttributeNode && !node->isLeaf();
}

} // namespace

void Pruning::prune(Tree *&root, const NodeClasses &counts, double confidence,
                    const QStringList &classes)
{
    if (!root || !isSplit(root))
        return;
    // An explicit stack: trees may be chains thousands of levels deep.
    std::vector<Frame> stack {{root, nullptr, 0, 0.0}};
    while (!stack.empty()) {
        Frame &f = stack.back();
        if (f.next < f.node->nchildren()) {
            Tree *branch = f.node->getChild(f.next++);
            Tree *below = branch->getChild(0);
            if (isSplit(below))
                stack.push_back({below, branch, 0, 0.0});
            else
                f.subtree += leafEstimate(counts, below, confidence);
            continue;
        }
        const Frame done = f;
        stack.pop_back();
        const double leaf = leafEstimate(counts, done.node, confidence);
        double estimate = done.subtree;
        if (leaf <= done.subtree + 0.1) {
            estimate = leaf;
            Tree *replacement = new Tree(classes.value(done.node->majority()), Tree::ValueNode);
            replacement->setClassesNumber(done.node->classesNumber());
            if (done.branch) {
                done.branch->replaceChild(0, replacement);
            } else {
                delete root;
                root = replacement;
            }
        }
        if (!stack.empty())
            stack.back().subtree += estimate;
    }
}
