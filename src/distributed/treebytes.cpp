#include "distributed/treebytes.h"

#include "tree.h"

#include <QString>

#include <cstring>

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

} // namespace

void append(QByteArray &to, const Tree &node)
{
    const QStringView text = node.valueView();
    put<qint8>(to, qint8(node.getType()));
    put<qint32>(to, node.getposition());
    put<qint32>(to, node.majority());
    put<quint32>(to, quint32(node.nchildren()));
    put<quint32>(to, quint32(text.size()));
    to.append(reinterpret_cast<const char *>(text.data()), int(text.size() * 2));
    for (int i = 0; i < node.nchildren(); ++i)
        append(to, *node.getChild(i));
}

Tree *take(const QByteArray &bytes, qsizetype &at, Strings &strings)
{
    const int type = get<qint8>(bytes, at);
    const int position = get<qint32>(bytes, at);
    const int majority = get<qint32>(bytes, at);
    const quint32 children = get<quint32>(bytes, at);
    const quint32 length = get<quint32>(bytes, at);
    QString text(int(length), Qt::Uninitialized);
    std::memcpy(text.data(), bytes.constData() + at, size_t(length) * 2);
    at += qsizetype(length) * 2;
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
        node->addChild(take(bytes, at, strings));
    return node;
}

} // namespace TreeBytes
