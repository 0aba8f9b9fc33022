#ifndef NODECLASSES_H
#define NODECLASSES_H

#include <QtGlobal>

#include <unordered_map>
#include <vector>

class Tree;

// The training examples of each class at a tree's attribute nodes and leaves, by class code:
// what pruning weighs and what the probabilities of a prediction are shares of. Kept only when
// asked for. Owns the counts, not the nodes; a node freed leaves its entry unread.
class NodeClasses
{
public:
    explicit NodeClasses(quint32 classes = 0) : width(classes) { }

    quint32 classes() const { return width; }
    // Room for `node`'s counts, all 0, to be filled at once: the pointer holds only until the
    // next add() or merge().
    quint64 *add(const Tree *node);
    // `node` has the counts of `like` (a leaf that replaces a pruned node).
    void share(const Tree *node, const Tree *like);
    // `node`'s counts, null when none were noted.
    const quint64 *of(const Tree *node) const;
    // The counts of `node` summed; the most frequent count among them.
    quint64 rowsOf(const Tree *node) const;
    quint64 largestOf(const Tree *node) const;
    // Takes every entry of `other` (of the same classes).
    void merge(NodeClasses &&other);

private:
    quint32 width;
    std::vector<quint64> counts;
    std::unordered_map<const Tree *, size_t> at; // where each node's counts start
};

#endif // NODECLASSES_H
