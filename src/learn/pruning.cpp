#include "learn/pruning.h"

#include "learn/errorestimate.h"
#include "learn/localcopy.h"
#include "learn/nodeclasses.h"
#include "platform/parallel.h"
#include "tree.h"

#include <iterator>
#include <unordered_map>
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

// Subtrees pruned already, each by its node: its estimate, once pruned.
using Pruned = std::unordered_map<const Tree *, double>;

bool isSplit(const Tree *node)
{
    return node->getType() == Tree::AttributeNode && !node->isLeaf();
}

// What one thread's pruning reads and keeps: the counts, the confidence, the classes' names with
// its own copies of them (localCopy()), the estimates of leaves without errors by their rows,
// and the subtrees it cut off.
struct Pass
{
    static constexpr quint64 KnownRows = 4096; // pure leaves of fewer rows have theirs kept

    const NodeClasses &counts;
    const double confidence;
    const QStringList &classes;
    std::vector<QString> ownClasses;
    std::vector<double> pureEstimates; // by rows; -1 until computed
    std::vector<std::unique_ptr<Tree>> cut;

    const QString &className(int code)
    {
        if (code < 0 || code >= classes.size())
            return none;
        return localCopy(classes[code], ownClasses, quint32(code), size_t(classes.size()));
    }
    // The errors a leaf of `node`'s examples, its most frequent class, is expected to make. Most
    // leaves are pure and small: theirs depends on their rows alone, and is computed once.
    double leafEstimate(const Tree *node)
    {
        const quint64 rows = counts.rowsOf(node);
        if (rows == 0) // an attribute node of rows without its column: no branch, nothing to err
            return 0.0;
        const double errors = double(rows - counts.largestOf(node));
        if (errors != 0.0 || rows >= KnownRows)
            return errors + ErrorEstimate::addedErrors(double(rows), errors, confidence);
        if (pureEstimates.empty())
            pureEstimates.assign(KnownRows, -1.0);
        double &known = pureEstimates[rows];
        if (known < 0.0)
            known = errors + ErrorEstimate::addedErrors(double(rows), errors, confidence);
        return known;
    }
    const QString none;
};

// `node`, held by `branch` (null for the root, then replaced in `root`), becomes a leaf of its
// majority; the subtree it was is kept in pass.cut.
void makeLeaf(const Tree *node, Tree *branch, Tree *&root, Pass &pass)
{
    Tree *replacement = new Tree(pass.className(node->majority()), Tree::ValueNode);
    replacement->setClassesNumber(node->classesNumber());
    if (branch) {
        pass.cut.emplace_back(branch->takeChild(0, replacement));
    } else {
        pass.cut.emplace_back(root);
        root = replacement;
    }
}

// Prunes the subtree at `top`, held by `branch` (null for the root, then replaced in `root`),
// taking the subtrees in `pruned` as they are; its estimate once pruned.
double pruneFrom(Tree *top, Tree *branch, Tree *&root, Pass &pass, const Pruned &pruned)
{
    // An explicit stack: trees may be chains thousands of levels deep.
    std::vector<Frame> stack {{top, branch, 0, 0.0}};
    double estimate = 0.0;
    while (!stack.empty()) {
        Frame &f = stack.back();
        if (f.next < f.node->nchildren()) {
            Tree *below = f.node->getChild(f.next)->getChild(0);
            Tree *holder = f.node->getChild(f.next++);
            const auto done = pruned.find(below);
            if (done != pruned.end())
                f.subtree += done->second;
            else if (isSplit(below))
                stack.push_back({below, holder, 0, 0.0});
            else
                f.subtree += pass.leafEstimate(below);
            continue;
        }
        const Frame node = f;
        stack.pop_back();
        const double leaf = pass.leafEstimate(node.node);
        estimate = node.subtree;
        if (leaf <= node.subtree + 0.1) {
            estimate = leaf;
            makeLeaf(node.node, node.branch, root, pass);
        }
        if (!stack.empty())
            stack.back().subtree += estimate;
    }
    return estimate;
}

// The attribute nodes of the first level below `root` with at least `wanted` of them, each with
// the branch that holds it; empty when no level has as many.
std::vector<std::pair<Tree *, Tree *>> levelOf(Tree *root, size_t wanted)
{
    std::vector<std::pair<Tree *, Tree *>> level {{root, nullptr}};
    while (level.size() < wanted) {
        std::vector<std::pair<Tree *, Tree *>> below;
        for (const auto &[node, branch] : level)
            for (int i = 0; i < node->nchildren(); ++i)
                if (Tree *child = node->getChild(i)->getChild(0); isSplit(child))
                    below.emplace_back(child, node->getChild(i));
        if (below.empty())
            return {};
        level.swap(below);
    }
    return level;
}

} // namespace

// The subtrees at a level of enough of them are pruned on several threads, each alone, then the
// nodes above them, from the subtrees' estimates: the same sums in the same order.
void Pruning::prune(Tree *&root, const NodeClasses &counts, double confidence,
                    const QStringList &classes, std::vector<std::unique_ptr<Tree>> &cut)
{
    if (!root || !isSplit(root))
        return;
    const auto level = levelOf(root, size_t(8 * Parallel::threads()));
    std::vector<double> estimates(level.size());
    std::vector<Pass> passes; // the level's subtrees', then the nodes' above them
    for (size_t i = 0; i <= level.size(); ++i)
        passes.push_back({counts, confidence, classes, {}, {}, {}, {}});
    Parallel::run(int(level.size()), [&](int i) {
        Tree *unused = nullptr; // a task's subtree is never the root
        const auto &[node, branch] = level[size_t(i)];
        estimates[size_t(i)] = pruneFrom(node, branch, unused, passes[size_t(i)], Pruned());
    });
    Pruned pruned;
    for (size_t i = 0; i < level.size(); ++i)
        if (isSplit(level[i].second->getChild(0)))
            pruned.emplace(level[i].second->getChild(0), estimates[i]);
    pruneFrom(root, nullptr, root, passes.back(), pruned);
    for (Pass &pass : passes)
        std::move(pass.cut.begin(), pass.cut.end(), std::back_inserter(cut));
}

void Pruning::prune(Tree *&root, const NodeClasses &counts, double confidence,
                    const QStringList &classes)
{
    std::vector<std::unique_ptr<Tree>> cut;
    prune(root, counts, confidence, classes, cut);
}
