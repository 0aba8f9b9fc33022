#include "learn/nodeclasses.h"

#include <algorithm>
#include <numeric>

quint64 *NodeClasses::add(const Tree *node)
{
    const size_t start = counts.size();
    counts.resize(start + width, 0);
    at[node] = start;
    return counts.data() + start;
}

void NodeClasses::share(const Tree *node, const Tree *like)
{
    const auto found = at.find(like);
    if (found != at.end())
        at[node] = found->second;
}

const quint64 *NodeClasses::of(const Tree *node) const
{
    const auto found = at.find(node);
    return found == at.end() ? nullptr : counts.data() + found->second;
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

void NodeClasses::merge(NodeClasses &&other)
{
    const size_t offset = counts.size();
    counts.insert(counts.end(), other.counts.begin(), other.counts.end());
    for (const auto &[node, start] : other.at)
        at[node] = offset + start;
    other = NodeClasses(width);
}
