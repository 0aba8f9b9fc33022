#include "tree.h"

#include <QDebug>
#include <QLoggingCategory>

#include "parallel.h"

#include <limits>
#include <utility>
#include <vector>

Tree::Tree(QString value, int type) : value(value), type(type) { }

Tree::~Tree()
{
    // Serially: nodes are freed where they were allocated or into the same heap, and freeing
    // from several threads into one heap only makes them wait on its lock.
    for (Tree *child : children)
        freeAll(child);
}

// Frees `node` and everything below it. Trees can be chains thousands of levels deep: released
// without recursion, each node's children taken away before it is deleted, so that its own
// destructor frees nothing.
void Tree::freeAll(Tree *node)
{
    std::vector<Tree *> pending {node};
    while (!pending.empty()) {
        Tree *next = pending.back();
        pending.pop_back();
        pending.insert(pending.end(), next->children.cbegin(), next->children.cend());
        next->children.clear();
        delete next;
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

// An upper bound of the text's length: "(" value ")" and a blank before every node, with each
// value's length as `valueLength` counts it. With `levels`, only the nodes above that many
// levels down and the leaves there are counted.
template<typename Measure>
qint64 Tree::measure(Measure valueLength, int levels) const
{
    qint64 length = 0;
    std::vector<std::pair<const Tree *, int>> all {{this, 0}};
    while (!all.empty()) {
        const auto [node, depth] = all.back();
        all.pop_back();
        if (levels >= 0 && depth == levels && !node->isLeaf())
            continue;
        length += valueLength(node->value) + 3;
        for (const Tree *child : node->children)
            all.emplace_back(child, depth + 1);
    }
    return length;
}

// The nodes `depth` levels down, in order, at the first level that holds at least `wanted` of
// them; empty when none does, so that a small tree is handled whole.
std::vector<const Tree *> Tree::levelHolding(size_t wanted, int &depth) const
{
    std::vector<const Tree *> level {this};
    depth = 0;
    while (level.size() < wanted) {
        std::vector<const Tree *> below;
        for (const Tree *node : level)
            below.insert(below.end(), node->children.cbegin(), node->children.cend());
        if (below.empty())
            return {};
        level.swap(below);
        ++depth;
    }
    return level;
}

// measure(), with the subtrees of a large tree measured on several threads.
template<typename Measure>
qint64 Tree::measureAll(Measure valueLength) const
{
    int depth = 0;
    const std::vector<const Tree *> level = levelHolding(size_t(8 * Parallel::threads()), depth);
    if (level.empty())
        return measure(valueLength);
    std::vector<qint64> lengths(level.size(), 0);
    Parallel::run(int(level.size()), [&](int i) {
        if (!level[size_t(i)]->isLeaf())
            lengths[size_t(i)] = level[size_t(i)]->measure(valueLength);
    });
    qint64 length = measure(valueLength, depth); // the nodes above them and the leaves among them
    for (qint64 l : lengths)
        length += l;
    return length;
}

QString Tree::toString() const
{
    // A large tree's text is built in pieces: the forms of the subtrees one level of the tree
    // down are built on several threads, then written into the text in order.
    int depth = 0;
    const std::vector<const Tree *> level = levelHolding(size_t(8 * Parallel::threads()), depth);
    if (level.empty())
        return serialText();
    std::vector<QString> pieces(level.size());
    Parallel::run(int(level.size()), [&](int i) {
        if (!level[size_t(i)]->isLeaf())
            pieces[size_t(i)] = level[size_t(i)]->serialText();
    });
    qint64 length = 0;
    for (const QString &piece : pieces)
        length += piece.isNull() ? 0 : piece.size() + 1; // with its blank
    // What the pieces leave out: the nodes above them and the leaves among them.
    length += measure([](const QString &v) { return qint64(v.size()); }, depth);
    QString text;
    text.reserve(qsizetype(length));
    write(text, depth, &pieces);
    return text;
}

QString Tree::serialText() const
{
    QString text;
    // Measured first, so that the text is allocated once.
    text.reserve(qsizetype(measure([](const QString &v) { return qint64(v.size()); })));
    write(text, 0, nullptr);
    return text;
}

// Appends this node's form. The forms of the nodes `cut` levels down that have children are
// taken from `pieces`, in order, when given.
void Tree::write(QString &text, int cut, const std::vector<QString> *pieces) const
{
    // Depth-first, with an explicit stack so that deep trees neither copy the text once per
    // level nor exhaust the call stack.
    size_t piece = 0;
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
        if (pieces && stack.size() == size_t(cut)) {
            const QString &form = (*pieces)[piece++];
            if (!form.isNull()) {
                text += QLatin1Char(' ');
                text += form;
                continue;
            }
        }
        text += QLatin1String(" (");
        text += child->value;
        stack.emplace_back(child, 0);
    }
}

void Tree::print() const
{
    // Where the logging rules switch debug messages off, the text is not even built.
    if (!QLoggingCategory::defaultCategory()->isDebugEnabled())
        return;
    const qint64 length = measureAll(quotedLength) + 2; // in its quotes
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
