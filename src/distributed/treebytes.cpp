#include "distributed/treebytes.h"

#include "learn/nodeclasses.h"
#include "tree.h"

#include <QHash>
#include <QString>

#include <cstring>
#include <vector>

namespace TreeBytes {

namespace {

// A node as it is sent: its type, position, majority, children and the number of its text in
// its subtree's table of texts.
struct Record
{
    qint8 type;
    qint32 position, majority;
    quint32 children, text;
};
constexpr size_t RecordBytes = 1 + 4 * sizeof(quint32);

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
    // A branch's number is its node's.
    const bool counted = node.getType() == Tree::AttributeNode || node.nchildren() == 0;
    const quint64 *of = counted ? counts.of(&node) : nullptr;
    put<qint8>(to, of != nullptr);
    if (of)
        to.append(reinterpret_cast<const char *>(of), int(counts.classes() * sizeof *of));
}

// Where the counts putCounts() wrote at `at` are in `bytes`, null for none; `at` moves past them.
const char *takeCounts(const QByteArray &bytes, qsizetype &at, quint32 classes)
{
    if (get<qint8>(bytes, at) == 0)
        return nullptr;
    const char *counts = bytes.constData() + at;
    at += qsizetype(classes * sizeof(quint64));
    return counts;
}

// A subtree's texts, each once: a grown tree's equal texts share one string, so its strings are
// told apart by where their characters are.
struct Texts
{
    QHash<const QChar *, quint32> numberOf;
    std::vector<QStringView> inOrder;

    quint32 number(QStringView text)
    {
        const auto known = numberOf.constFind(text.data());
        if (known != numberOf.constEnd())
            return known.value();
        numberOf.insert(text.data(), quint32(inOrder.size()));
        inOrder.push_back(text);
        return quint32(inOrder.size() - 1);
    }
};

// With `counts`, a value node's position holds its number among them, which the taker numbers
// anew: it is sent as none.
void appendNodes(QByteArray &to, const Tree &node, Texts &texts, const NodeClasses *counts)
{
    char record[RecordBytes];
    const qint32 position
            = counts && node.getType() != Tree::AttributeNode ? -1 : node.getposition();
    const qint32 fields[] = {position, node.majority(), qint32(node.nchildren()),
                             qint32(texts.number(node.valueView()))};
    record[0] = char(node.getType());
    std::memcpy(record + 1, fields, sizeof fields);
    to.append(record, int(RecordBytes));
    if (counts)
        putCounts(to, node, *counts);
    for (int i = 0; i < node.nchildren(); ++i)
        appendNodes(to, *node.getChild(i), texts, counts);
}

Record takeRecord(const QByteArray &bytes, qsizetype &at)
{
    Record r;
    r.type = get<qint8>(bytes, at);
    r.position = get<qint32>(bytes, at);
    r.majority = get<qint32>(bytes, at);
    r.children = get<quint32>(bytes, at);
    r.text = get<quint32>(bytes, at);
    return r;
}

Tree *takeNodes(const QByteArray &bytes, qsizetype &at, const std::vector<QString> &texts,
                NodeClasses *counts)
{
    const Record r = takeRecord(bytes, at);
    const char *own = counts ? takeCounts(bytes, at, counts->classes()) : nullptr;
    Tree *node = new Tree(texts[r.text], r.type);
    if (r.position >= 0)
        node->setposition(r.position);
    if (r.majority >= 0)
        node->setMajority(r.majority);
    node->reserveChildren(r.children);
    for (quint32 i = 0; i < r.children; ++i)
        node->addChild(takeNodes(bytes, at, texts, counts));
    // An attribute node's number is kept in its first branch, there by now.
    if (own)
        std::memcpy(counts->add(node), own, counts->classes() * sizeof(quint64));
    return node;
}

} // namespace

// The subtree's nodes in depth-first order after the table of their texts.
void append(QByteArray &to, const Tree &root, const NodeClasses *counts)
{
    Texts texts;
    QByteArray nodes;
    appendNodes(nodes, root, texts, counts);
    put<quint32>(to, quint32(texts.inOrder.size()));
    for (const QStringView text : texts.inOrder) {
        put<quint32>(to, quint32(text.size()));
        to.append(reinterpret_cast<const char *>(text.data()), int(text.size() * 2));
    }
    to.append(nodes);
}

Tree *take(const QByteArray &bytes, qsizetype &at, Strings &strings, NodeClasses *counts)
{
    std::vector<QString> texts(get<quint32>(bytes, at));
    for (QString &text : texts) {
        const quint32 length = get<quint32>(bytes, at);
        text = QString(reinterpret_cast<const QChar *>(bytes.constData() + at), int(length));
        at += qsizetype(length) * 2;
        const auto known = strings.constFind(text);
        if (known != strings.constEnd())
            text = *known;
        else
            strings.insert(text);
    }
    return takeNodes(bytes, at, texts, counts);
}

} // namespace TreeBytes
