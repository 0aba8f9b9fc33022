#include "tree.h"

#include <QDebug>
#include <QLoggingCategory>

#include "platform/memory.h"
#include "platform/parallel.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

// Qt 6's strings are three words: its nodes are five, and come from malloc.
static_assert(QT_VERSION >= QT_VERSION_CHECK(6, 0, 0) || sizeof(Tree) == SlabPlaceBytes,
              "a node fills one slab place");

void *Tree::operator new(std::size_t size)
{
    return size == SlabPlaceBytes ? takeSlabPlace() : ::operator new(size);
}

void Tree::operator delete(void *p, std::size_t size) noexcept
{
    if (size == SlabPlaceBytes)
        giveSlabPlace(p);
    else
        ::operator delete(p);
}

Tree::Tree(QString value, int type) : value(value), type(quint32(type)), majorityPlusOne(0)
{
    Q_ASSERT(type >= 0 && type < 16);
}

Tree::~Tree()
{
    // Serially: nodes are freed where they were allocated or into the same heap, and freeing
    // from several threads into one heap only makes them wait on its lock.
    for (Tree *const *child = children(); child != childrenEnd(); ++child)
        freeAll(*child);
    releaseChildren();
}

void Tree::releaseChildren()
{
    if (hasList())
        std::free(list());
    kids = nullptr;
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
        if (!next)
            continue;
        pending.insert(pending.end(), next->children(), next->childrenEnd());
        next->releaseChildren();
        delete next;
    }
}

QString Tree::getvalue() const
{
    return value;
}

void Tree::addChild(Tree *child)
{
    const size_t count = childCount();
    if (count == 0 && child && !hasList()) {
        kids = child;
        return;
    }
    if (!hasList() || count == list()->room)
        growList(std::max<size_t>(2, count * 2)); // no list yet, or a full one: twice the room
    ListHead *head = list();
    reinterpret_cast<Tree **>(head + 1)[head->count++] = child;
}

void Tree::reserveChildren(size_t count)
{
    if (count > 1 && count > (hasList() ? size_t(list()->room) : 1))
        growList(count);
}

// A list with room for `room` children, holding those there are.
void Tree::growList(size_t room)
{
    if (room > std::numeric_limits<quint32>::max())
        throw std::bad_alloc();
    const size_t count = childCount();
    void *grown
            = std::realloc(hasList() ? list() : nullptr, sizeof(ListHead) + room * sizeof(Tree *));
    if (!grown)
        throw std::bad_alloc();
    ListHead *head = static_cast<ListHead *>(grown);
    if (!hasList()) {
        if (count == 1)
            reinterpret_cast<Tree **>(head + 1)[0] = kids;
        head->count = quint32(count);
    }
    head->room = quint32(room);
    kids = reinterpret_cast<Tree *>(quintptr(head) | ListMark);
}

void Tree::replaceChild(int i, Tree *child)
{
    Tree *const *at = children() + i;
    Tree *old = *at;
    *const_cast<Tree **>(at) = child;
    freeAll(old);
}

Tree *Tree::becomeLeaf(QString leaf)
{
    Tree *former = new Tree(std::move(value), int(type));
    former->kids = std::exchange(kids, nullptr);
    former->position = position;
    former->majorityPlusOne = majorityPlusOne;
    value = std::move(leaf);
    type = ValueNode;
    position = -1;
    majorityPlusOne = 0;
    return former;
}

int Tree::classesNumber() const
{
    if (type != AttributeNode)
        return position;
    return isLeaf() ? -1 : getChild(0)->position;
}

void Tree::setClassesNumber(int number)
{
    if (type != AttributeNode)
        position = number;
    else if (!isLeaf())
        getChild(0)->position = number;
}

void Tree::setposition(int position)
{
    this->position = position;
}

void Tree::setMajority(int number)
{
    Q_ASSERT(number >= -1 && number < (1 << 28) - 1);
    majorityPlusOne = quint32(number + 1);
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

// Calls visit(i) for i in [0, n), in runs of consecutive i on several threads.
template<typename Visit>
void inRuns(size_t n, Visit visit)
{
    const int runs = int(std::min(n, size_t(8 * Parallel::threads())));
    Parallel::run(runs, [&](int r) {
        const size_t end = size_t(Parallel::blockStart(qint64(n), r + 1, runs));
        for (size_t i = size_t(Parallel::blockStart(qint64(n), r, runs)); i < end; ++i)
            visit(i);
    });
}

} // namespace

// An upper bound of the text's length: "(" value ")" and a blank before every node, with each
// value's length as `valueLength` counts it (with the plain length, the exact length and one
// blank). With `levels`, only the nodes above that many levels down and the leaves there are
// counted.
template<typename Measure>
qint64 Tree::measure(Measure valueLength, int levels) const
{
    if (levels == 0 && !isLeaf())
        return 0;
    qint64 length = valueLength(value) + 3;
    visitDepthFirst(
            [&](const Tree *child, size_t depth) {
                if (levels >= 0 && int(depth) == levels && !child->isLeaf())
                    return false;
                length += valueLength(child->value) + 3;
                return levels < 0 || int(depth) < levels;
            },
            [] {});
    return length;
}

// Goes through the nodes below this one in the text's order, depth first, with an explicit
// stack of each node and its next child, so that chains thousands of levels deep do not exhaust
// the call stack and a wide node's children are not all held at once. enter(child, depth), where
// depth is how many levels down the child's parent is plus one, says whether to go into the
// child; leave() follows every node gone into, this one included.
template<typename Enter, typename Leave>
void Tree::visitDepthFirst(Enter enter, Leave leave) const
{
    std::vector<std::pair<const Tree *, int>> stack {{this, 0}};
    while (!stack.empty()) {
        auto &[node, next] = stack.back();
        if (next == int(node->childCount())) {
            leave();
            stack.pop_back();
            continue;
        }
        const Tree *child = node->children()[next++];
        if (enter(child, stack.size()))
            stack.emplace_back(child, 0);
    }
}

// The nodes `depth` levels down, in order, at the first level that holds at least `wanted` of
// them; empty when none does, so that a small tree is handled whole (doc/performance.md, "split
// text layout").
std::vector<const Tree *> Tree::levelHolding(size_t wanted, int &depth) const
{
    std::vector<const Tree *> level {this};
    depth = 0;
    while (level.size() < wanted) {
        std::vector<const Tree *> below;
        for (const Tree *node : level)
            below.insert(below.end(), node->children(), node->childrenEnd());
        if (below.empty())
            return {};
        level.swap(below);
        ++depth;
    }
    return level;
}

namespace {

qint64 plainLength(const QString &value)
{
    return value.size();
}

// Whether Qt's quoting writes each character of `text` as it is: printable ASCII, but for quotes
// and backslashes. Several threads look at a long text in parts.
bool plain(QStringView text)
{
    constexpr qsizetype Part = 1 << 16;
    const size_t parts = size_t((text.size() + Part - 1) / Part);
    std::vector<char> odd(parts, 0);
    inRuns(parts, [&](size_t k) {
        const QStringView part = text.mid(qsizetype(k) * Part, Part);
        const char16_t *p = part.utf16();
        const auto odd16 = [](char16_t u) {
            return char16_t((u - 0x20u >= 0x5fu) | (u == u'"') | (u == u'\\'));
        };
        // In runs of a fixed length without branches, which the compiler turns into vector
        // instructions.
        constexpr qsizetype Run = 64;
        char16_t any = 0;
        qsizetype i = 0;
        for (; i + Run <= part.size(); i += Run)
            for (qsizetype j = 0; j < Run; ++j)
                any |= odd16(p[i + j]);
        for (; i < part.size(); ++i)
            any |= odd16(p[i]);
        odd[k] = char(any != 0);
    });
    return std::find(odd.begin(), odd.end(), 1) == odd.end();
}

QChar *put(QChar *to, const QString &value)
{
    std::memcpy(static_cast<void *>(to), value.constData(), size_t(value.size()) * sizeof(QChar));
    return to + value.size();
}

} // namespace

// The measure of the text form, its values' lengths as `valueLength` counts them: with the plain
// length, the text's exact length, so that it is allocated once. A large tree is measured and
// written in parts, on several threads: the nodes above one level of the tree first, leaving
// room for the forms of that level's subtrees, then those forms into their room.
struct Tree::Layout
{
    int depth = 0;
    std::vector<const Tree *> level; // empty for a text written whole
    std::vector<qint64> room; // each subtree's form with the blank before it; none for a leaf
    qint64 length = 0; // without quotes
};

template<typename Measure>
Tree::Layout Tree::layOut(Measure valueLength) const
{
    Layout layout;
    if (Parallel::threads() > 1)
        layout.level = levelHolding(size_t(8 * Parallel::threads()), layout.depth);
    layout.room.assign(layout.level.size(), 0);
    inRuns(layout.level.size(), [&](size_t i) {
        if (!layout.level[i]->isLeaf())
            layout.room[i] = layout.level[i]->measure(valueLength);
    });
    layout.length = -1 // the root has no blank before it
            + (layout.level.empty() ? measure(valueLength) : measure(valueLength, layout.depth));
    for (qint64 r : layout.room)
        layout.length += r;
    return layout;
}

// The text form, in double quotes when `quoted`.
QString Tree::text(bool quoted, Layout layout) const
{
    const qint64 length = layout.length + (quoted ? 2 : 0);
    QString out(qsizetype(length), Qt::Uninitialized);
    QChar *const first = out.data();
    QChar *const begin = first + (quoted ? 1 : 0);
    if (quoted)
        first[0] = first[length - 1] = QLatin1Char('"');
    std::vector<qint64> &room = layout.room;
    QChar *const end = write(begin, layout.depth, layout.level.empty() ? nullptr : &room);
    Q_ASSERT(end == first + length - (quoted ? 1 : 0));
    (void)end;
    inRuns(layout.level.size(), [&](size_t i) {
        if (!layout.level[i]->isLeaf())
            layout.level[i]->write(begin + room[i], -1, nullptr);
    });
    return out;
}

QString Tree::toString() const
{
    return text(false, layOut(plainLength));
}

// Writes this node's form from `to` on; returns where it ends. With `room`, the subtrees `cut`
// levels down that have children are left out: room[i], the length of the i-th node's form
// there with the blank before it, is skipped and becomes where that form begins, from `to`.
QChar *Tree::write(QChar *to, int cut, std::vector<qint64> *room) const
{
    QChar *const begin = to;
    size_t piece = 0;
    *to++ = QLatin1Char('(');
    to = put(to, value);
    visitDepthFirst(
            [&](const Tree *child, size_t depth) {
                *to++ = QLatin1Char(' ');
                if (room && depth == size_t(cut)) {
                    qint64 &skipped = (*room)[piece++];
                    if (!child->isLeaf()) {
                        const qint64 length = skipped;
                        skipped = to - begin;
                        to += length - 1;
                        return false;
                    }
                }
                *to++ = QLatin1Char('(');
                to = put(to, child->value);
                return true;
            },
            [&] { *to++ = QLatin1Char(')'); });
    return to;
}

QString Tree::loggedLine() const
{
    QString quoted = text(true, layOut(plainLength));
    if (plain(QStringView(quoted).mid(1, quoted.size() - 2)))
        return quoted;
    QString escaped;
    QDebug(&escaped).nospace() << QStringView(quoted).mid(1, quoted.size() - 2);
    return escaped;
}

void Tree::print() const
{
    // Where the logging rules switch debug messages off, the text is not even built.
    if (!QLoggingCategory::defaultCategory()->isDebugEnabled())
        return;
    Layout layout = layOut(plainLength);
    // Qt's quoting writes a character in at most six: only a tree whose message could then be
    // too long is measured as quoted.
    if (6 * (layout.length + 1) + 2 > maxLoggedLength()) {
        // In its quotes, and at most: one more for a blank before the root.
        const qint64 length = layOut(quotedLength).length + 3;
        if (length > maxLoggedLength())
            throw TooLargeToLog(length);
    }
    const QString quoted = text(true, std::move(layout));
    // Where Qt's quoting writes every character as it is, it adds the quotes alone, which are
    // there already: the message qDebug() would send, given to the logger without QDebug's copy
    // of it.
    if (plain(QStringView(quoted).mid(1, quoted.size() - 2))) {
        const QMessageLogContext context(QT_MESSAGELOG_FILE, QT_MESSAGELOG_LINE, QT_MESSAGELOG_FUNC,
                                         "default");
        qt_message_output(QtDebugMsg, context, quoted);
    } else {
        qDebug() << QStringView(quoted).mid(1, quoted.size() - 2);
    }
}

namespace {
qint64 loggedLengthLimit = std::numeric_limits<qint64>::max();
} // namespace

void Tree::limitLoggedLength(qint64 length)
{
    loggedLengthLimit = length;
}

qint64 Tree::maxLoggedLength()
{
    return std::min(loggedLengthLimit, messageCapacity());
}

qint64 Tree::messageCapacity()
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
