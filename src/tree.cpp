#include "tree.h"

#include <QDebug>
#include <QLoggingCategory>

#include <limits>
#include <utility>
#include <vector>

Tree::Tree(QString value, int type) : value(value), type(type) { }

Tree::~Tree()
{
    // Trees can be chains thousands of levels deep: release them without recursion. Each node
    // handed to `pending` has its children taken away first, so its own destructor frees nothing.
    std::vector<Tree *> pending(children.cbegin(), children.cend());
    children.clear();
    while (!pending.empty()) {
        Tree *node = pending.back();
        pending.pop_back();
        pending.insert(pending.end(), node->children.cbegin(), node->children.cend());
        node->children.clear();
        delete node;
    }
}

int Tree::nchildren() const
{
    return children.size();
}

bool Tree::isLeaf() const
{
    return children.isEmpty();
}

QString Tree::getvalue() const
{
    return value;
}

int Tree::getType() const
{
    return type;
}

void Tree::addChild(Tree *child)
{
    // Most nodes have a single child: size the list for it exactly.
    if (children.isEmpty())
        children.reserve(1);
    children.append(child);
}

Tree *Tree::getChild(int i) const
{
    return children[i];
}

int Tree::getposition() const
{
    return position;
}

void Tree::setposition(int position)
{
    this->position = position;
}

namespace {

// The most UTF-16 units the logger's quoting turns `value` into: one for a plain printable
// character, two for a quote or backslash, six for anything it may write as \uXXXX.
qint64 quotedLength(const QString &value)
{
    qint64 n = 0;
    for (QChar c : value) {
        const ushort u = c.unicode();
        n += u >= 0x20 && u < 0x7f ? (u == '"' || u == '\\' ? 2 : 1) : 6;
    }
    return n;
}

} // namespace

template<typename Measure>
qint64 Tree::measure(Measure valueLength) const
{
    // "(" value, and " " before every child but the root, ")".
    qint64 length = 0;
    std::vector<const Tree *> all {this};
    while (!all.empty()) {
        const Tree *node = all.back();
        all.pop_back();
        length += valueLength(node->value) + 3;
        all.insert(all.end(), node->children.cbegin(), node->children.cend());
    }
    return length;
}

QString Tree::toString() const
{
    // Depth-first into one buffer, with an explicit stack so that deep trees neither copy the
    // text once per level nor exhaust the call stack.
    // Measured first, so that the text is allocated once.
    QString text;
    text.reserve(qsizetype(measure([](const QString &v) { return qint64(v.size()); })));
    std::vector<std::pair<const Tree *, int>> stack; // node, next child to write
    stack.emplace_back(this, 0);
    text += QLatin1Char('(');
    text += value;
    while (!stack.empty()) {
        auto &[node, next] = stack.back();
        if (next == node->children.size()) {
            text += QLatin1Char(')');
            stack.pop_back();
            continue;
        }
        const Tree *child = node->children[next++];
        text += QLatin1String(" (");
        text += child->value;
        stack.emplace_back(child, 0);
    }
    return text;
}

void Tree::print() const
{
    // Where the logging rules switch debug messages off, the text is not even built.
    if (!QLoggingCategory::defaultCategory()->isDebugEnabled())
        return;
    const qint64 length = measure(quotedLength) + 2; // in its quotes
    if (length > maxLoggedLength())
        throw TooLargeToLog(length);
    qDebug() << toString();
}

qint64 Tree::maxLoggedLength()
{
    // Room for what the message pattern adds.
    constexpr qint64 PatternMargin = 1 << 16;
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // Qt 6 sizes strings with 64-bit counts: memory, not the type, sets the limit.
    return std::numeric_limits<qint64>::max() / 8;
#else
    // A QString's block is at most 2^31 - 1 bytes with its header, in two-byte units.
    return (qint64(std::numeric_limits<int>::max()) - 64) / 2 - PatternMargin;
#endif
}
