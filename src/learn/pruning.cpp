#include "learn/pruning.h"

#include "learn/errorestimate.h"
#include "learn/localcopy.h"
#include "learn/nodeclasses.h"
#include "platform/parallel.h"
#include "tree.h"

#include <deque>
#include <iterator>
#include <unordered_map>
#include <vector>

namespace {

// An attribute node being pruned: its next branch, and its branches' estimates added so far.
struct Frame
{
    Tree *node;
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
    // Grown in blocks that never move: a vector of millions, copied as it grows, would map and
    // unmap memory while other threads fault pages in.
    std::deque<std::unique_ptr<Tree>> cut;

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

// `node` becomes a leaf of its majority, in its place; the subtree it was is kept in pass.cut.
void makeLeaf(Tree *node, Pass &pass)
{
    const int number = node->classesNumber();
    pass.cut.emplace_back(node->becomeLeaf(pass.className(node->majority())));
    node->setClassesNumber(number);
}

// Prunes the subtree at `top`, taking the subtrees in `pruned` as they are; its estimate once
// pruned.
double pruneFrom(Tree *top, Pass &pass, const Pruned &pruned)
{
    // An explicit stack: trees may be chains thousands of levels deep.
    std::vector<Frame> stack {{top, 0, 0.0}};
    double estimate = 0.0;
    while (!stack.empty()) {
        Frame &f = stack.back();
        if (f.next < f.node->nchildren()) {
            Tree *below = f.node->getChild(f.next++)->getChild(0);
            const auto done = pruned.find(below);
            if (done != pruned.end())
                f.subtree += done->second;
            else if (isSplit(below))
                stack.push_back({below, 0, 0.0});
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
            makeLeaf(node.node, pass);
        }
        if (!stack.empty())
            stack.back().subtree += estimate;
    }
    return estimate;
}

// The attribute nodes of the first level below `root` with at least `wanted` of them; empty when
// no level has as many.
std::vector<Tree *> levelOf(Tree *root, size_t wanted)
{
    std::vector<Tree *> level {root};
    while (level.size() < wanted) {
        std::vector<Tree *> below;
        for (const Tree *node : level)
            for (int i = 0; i < node->nchildren(); ++i)
                if (Tree *child = node->getChild(i)->getChild(0); isSplit(child))
                    below.push_back(child);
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
    // A pass per block of the level's subtrees, then one for the nodes above them: a pass's
    // room (its estimates of pure leaves, its copies of the class names) is made once a block.
    const int blocks = int(std::min<size_t>(level.size(), size_t(4 * Parallel::threads())));
    std::deque<Pass> passes;
    for (int b = 0; b <= blocks; ++b)
        passes.push_back({counts, confidence, classes, {}, {}, {}, {}});
    Parallel::run(blocks, [&](int b) {
        const qint64 n = qint64(level.size());
        for (qint64 i = Parallel::blockStart(n, b, blocks);
             i < Parallel::blockStart(n, b + 1, blocks); ++i)
            estimates[size_t(i)] = pruneFrom(level[size_t(i)], passes[size_t(b)], Pruned());
    });
    // The level's nodes that stayed attribute nodes, with their estimates.
    Pruned pruned;
    for (size_t i = 0; i < level.size(); ++i)
        if (isSplit(level[i]))
            pruned.emplace(level[i], estimates[i]);
    pruneFrom(root, passes.back(), pruned);
    size_t total = cut.size();
    for (const Pass &pass : passes)
        total += pass.cut.size();
    cut.reserve(total);
    for (Pass &pass : passes)
        std::move(pass.cut.begin(), pass.cut.end(), std::back_inserter(cut));
}

void Pruning::prune(Tree *&root, const NodeClasses &counts, double confidence,
                    const QStringList &classes)
{
    std::vector<std::unique_ptr<Tree>> cut;
    prune(root, counts, confidence, classes, cut);
}
