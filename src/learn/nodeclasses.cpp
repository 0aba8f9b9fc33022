/*
 * Keeps one row of per-class counters for each numbered entry, in chunks allocated as the numbers
 * reach them. An atomic counter hands out the numbers, and arithmetic alone turns a number into
 * its chunk and offset. Adding an entry stores its number in the node, and the lookups read it
 * back from there. Only installing a chunk takes the lock.
 */
#include "learn/nodeclasses.h"

#include "tree.h"

#include <QtAlgorithms>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <limits>
#include <new>
#include <numeric>

NodeClasses::NodeClasses(quint32 classes)
    : width(classes), chunks(chunkOf(std::numeric_limits<int>::max()) + 1)
{ }

NodeClasses::~NodeClasses() = default;

int NodeClasses::reserve(int count)
{
    const int first = next.fetch_add(count);
    // A range may straddle two or more chunks.
    for (size_t chunk = chunkOf(first); chunk <= chunkOf(first + count - 1); ++chunk) {
        if (chunks[chunk].load(std::memory_order_acquire))
            continue;
        // Made before the lock, its pages zero until first written, so that threads reaching new
        // chunks at once neither zero them nor wait on each other: only the first one is kept.
        Chunk made(static_cast<quint64 *>(std::calloc(
                std::max<size_t>(sizeOf(chunk) * width, 1), sizeof(quint64))));
        if (!made)
            throw std::bad_alloc();
        const std::lock_guard<std::mutex> hold(growing);
        if (!chunks[chunk].load(std::memory_order_relaxed)) {
            owned.push_back(std::move(made));
            // Pairs with the acquire loads, so whoever sees the pointer also sees zeroed counts.
            chunks[chunk].store(owned.back().get(), std::memory_order_release);
        }
    }
    return first;
}

size_t NodeClasses::chunkOf(int number)
{
    if (size_t(number) >= DoubledEnd)
        return Doubling + ((size_t(number) - DoubledEnd) >> LastBits);
    // Adding 256 makes the highest set bit tell the chunk: 1000 gives 1256, bit 10, so chunk 2,
    // which holds 768 to 1791.
    const quint32 shifted = quint32(number) + (quint32(1) << FirstBits);
    return size_t(int(sizeof(quint32) * CHAR_BIT) - 1 - int(qCountLeadingZeroBits(shifted))
                  - FirstBits);
}

size_t NodeClasses::firstOf(size_t chunk)
{
    return chunk < Doubling ? (size_t(1) << (chunk + FirstBits)) - (size_t(1) << FirstBits)
                            : DoubledEnd + ((chunk - Doubling) << LastBits);
}

size_t NodeClasses::sizeOf(size_t chunk)
{
    return size_t(1) << (chunk < Doubling ? chunk + FirstBits : LastBits);
}

quint64 *NodeClasses::entry(int number) const
{
    const size_t chunk = chunkOf(number);
    quint64 *at = chunks[chunk].load(std::memory_order_acquire);
    return at + (size_t(number) - firstOf(chunk)) * width;
}

quint64 *NodeClasses::add(Tree *node, std::pair<int, int> &block)
{
    constexpr int BlockEntries = 256;
    // An empty range, such as {0, 0}, fetches a block first.
    if (block.first == block.second) {
        block.first = reserve(BlockEntries);
        block.second = block.first + BlockEntries;
    }
    const int number = block.first++;
    node->setClassesNumber(number);
    return at(number);
}

quint64 *NodeClasses::add(Tree *node)
{
    std::pair<int, int> one {reserve(), 0};
    one.second = one.first + 1;
    return add(node, one);
}

const quint64 *NodeClasses::of(const Tree *node) const
{
    const int number = node->classesNumber();
    return number >= 0 && number < next.load(std::memory_order_relaxed) ? at(number) : nullptr;
}

quint64 NodeClasses::rowsOf(const Tree *node) const
{
    const quint64 *c = of(node);
    return c ? std::accumulate(c, c + width, quint64(0)) : 0;
}

quint64 NodeClasses::largestOf(const Tree *node) const
{
    const quint64 *c = of(node);
    // Without classes, max_element would return the end, which must not be dereferenced.
    return c && width > 0 ? *std::max_element(c, c + width) : 0;
}
