#include "distributed/treebytes.h"

#include "learn/nodeclasses.h"
#include "tree.h"

#include <QString>

#include <cstring>
#include <vector>

namespace TreeBytes {

namespace {

template<typename T>
void put(QByteArray &to, T value)
{
    to.append(reinterpret_cast<const char *>(&value), int(sizeof value));
}

template<typename T>
T get(const QByteArray &bytes, qsizetype &at)
{
    T value;
    std::memcpy(&value, bytes.constData() + at, sizeof value);
    at += qsizetype(sizeof value);
    return value;
}

// A node's counts as append() writes them: whether it has any, then the counts.
void putCounts(QByteArray &to, const Tree &node, const NodeClasses &counts)
{
    const quint64 *of = counts.of(&node);
    put<qint8>(to, of != nullptr);
    if (of)
        to.append(reinterpret_cast<const char *>(of), int(counts.classes() * sizeof *of));
}

// The counts putCounts() wrote at `at`, empty for none.
std::vector<quint64> takeCounts(const QByteArray &bytes, qsizetype &at, quint32 classes)
{
    if (get<qint8>(bytes, at) == 0)
        return {};
    std::vector<quint64> counts(classes);
    std::memcpy(counts.data(), bytes.constData() + at, classes * sizeof(quint64));
    at += qsizetype(classes * sizeof(quint64));
    return counts;
}

} // namespace

// A value node's position holds its number among counts, which the taker numbers anew.
void append(QByteArray &to, const Tree &node, const NodeClasses *counts)
{
    const QStringView text = node.valueView();
    put<qint8>(to, qint8(node.getType()));
    put<qint32>(to, node.getType() == Tree::AttributeNode ? node.getposition() : -1);
    put<qint32>(to, node.majority());
    put<quint32>(to, quint32(node.nchildren()));
    put<quint32>(to, quint32(text.size()));
    to.append(reinterpret_cast<const char *>(text.data()), int(text.size() * 2));
    if (counts)
        putCounts(to, node, *counts);
    for (int i = 0; i < node.nchildren(); ++i)
        append(to, *node.getChild(i), counts);
}

Tree *take(const QByteArray &bytes, qsizetype &at, Strings &strings, NodeClasses *counts)
{
    const int type = get<qint8>(bytes, at);
    const int position = get<qint32>(bytes, at);
    const int majority = get<qint32>(bytes, at);
    const quint32 children = get<quint32>(bytes, at);
    const quint32 length = get<quint32>(bytes, at);
    QString text(int(length), Qt::Uninitialized);
    std::memcpy(text.data(), bytes.constData() + at, size_t(length) * 2);
    at += qsizetype(length) * 2;
    const std::vector<quint64> own
            = counts ? takeCounts(bytes, at, counts->classes()) : std::vector<quint64>();
    const auto known = strings.constFind(text);
    if (known != strings.constEnd())
        text = *known;
    else
        strings.insert(text);
    Tree *node = new Tree(text, type);
    if (position >= 0)
        node->setposition(position);
    if (majority >= 0)
        node->setMajority(majority);
    for (quint32 i = 0; i < children; ++i)
        node->addChild(take(bytes, at, strings, counts));
    // An attribute node's number is kept in its first branch, there by now.
    if (!own.empty())
        std::memcpy(counts->add(node), own.data(), own.size() * sizeof(quint64));
    return node;
}

} // namespace TreeBytes
