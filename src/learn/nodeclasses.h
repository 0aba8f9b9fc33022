#ifndef NODECLASSES_H
#define NODECLASSES_H

#include <QtGlobal>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

class Tree;

// The training examples of each class at a tree's attribute nodes and leaves, by class code:
// what pruning weighs and what the probabilities of a prediction are shares of. Kept only when
// asked for. Owns the counts, not the nodes: each node holds its number among them
// (Tree::classesNumber). Entries are added from several threads at once, each into a place that
// never moves, so a pointer to counts holds as long as this does.
class NodeClasses
{
public:
    explicit NodeClasses(quint32 classes = 0);
    ~NodeClasses();
    NodeClasses(const NodeClasses &) = delete;
    NodeClasses &operator=(const NodeClasses &) = delete;

    quint32 classes() const { return width; }
    // `count` new entries, their counts all 0: the first one's number, the others' after it.
    // Thread-safe; growers take them in blocks, which keeps them off each other's cache line.
    int reserve(int count = 1);
    quint64 *at(int number) { return entry(number); }
    const quint64 *at(int number) const { return entry(number); }
    // A new entry for `node` (a leaf, or an attribute node with its branches), to be filled;
    // the number from `block` (a range [first, end) from reserve()), which gets more as needed.
    quint64 *add(Tree *node, std::pair<int, int> &block);
    quint64 *add(Tree *node);
    // `node`'s counts, null when none were noted.
    const quint64 *of(const Tree *node) const;
    // The counts of `node` summed; the most frequent count among them.
    quint64 rowsOf(const Tree *node) const;
    quint64 largestOf(const Tree *node) const;

private:
    // The first chunk's entries, 2^FirstBits; each chunk after it twice the one before up to
    // 2^LastBits, then all of 2^LastBits: a small tree (a subtree grown on its own, a model's)
    // takes little room for many classes, a large one no more than one chunk beyond its own.
    static constexpr int FirstBits = 8, LastBits = 16, Doubling = LastBits - FirstBits;
    static constexpr size_t DoubledEnd = (size_t(1) << LastBits) - (size_t(1) << FirstBits);
    static size_t chunkOf(int number);
    static size_t firstOf(size_t chunk);
    static size_t sizeOf(size_t chunk);
    quint64 *entry(int number) const;

    quint32 width;
    std::atomic<int> next {0};
    std::mutex growing; // while a chunk is made
    // Chunks of entries, made as the numbers reach them; a number's chunk never moves. Chunk c
    // holds the numbers from firstOf(c) on.
    std::vector<std::atomic<quint64 *>> chunks;
    struct Free
    {
        void operator()(quint64 *chunk) const { std::free(chunk); }
    };
    using Chunk = std::unique_ptr<quint64, Free>; // from calloc
    std::vector<Chunk> owned;
};

#endif // NODECLASSES_H
