#include "learn/nodeclasses.h"

#include "tree.h"

#include <algorithm>
#include <climits>
#include <numeric>

NodeClasses::NodeClasses(quint32 classes)
    : width(classes), chunks(size_t(1) << (sizeof(int) * CHAR_BIT - 1 - ChunkBits))
{ }

NodeClasses::~NodeClasses() = default;

int NodeClasses::reserve()
{
    const int number = next.fetch_add(1);
    const size_t chunk = size_t(number) >> ChunkBits;
    if (!chunks[chunk].load(std::memory_order_acquire)) {
        const std::lock_guard<std::mutex> hold(growing);
        if (!chunks[chunk].load(std::memory_order_relaxed)) {
            owned.emplace_back(new quint64[(size_t(1) << ChunkBits) * width]());
            chunks[chunk].store(owned.back().get(), std::memory_order_release);
        }
    }
    return number;
}

quint64 *NodeClasses::entry(int number) const
{
    quint64 *chunk = chunks[size_t(number) >> ChunkBits].load(std::memory_order_acquire);
    return chunk + (size_t(number) & ((size_t(1) << ChunkBits) - 1)) * width;
}

quint64 *NodeClasses::add(Tree *node)
{
    const int number = reserve();
    node->setClassesNumber(number);
    return at(number);
}

const quint64 *NodeClasses::of(const Tree *node) const
{
    const int number = node->classesNumber();
    return number >= 0 && number < next.load() ? at(number) : nullptr;
}

quint64 NodeClasses::rowsOf(const Tree *node) const
{
    const quint64 *c = of(node);
    return c ? std::accumulate(c, c + width, quint64(0)) : 0;
}

quint64 NodeClasses::largestOf(const Tree *node) const
{
    const quint64 *c = of(node);
    return c && width > 0 ? *std::max_element(c, c + width) : 0;
}
