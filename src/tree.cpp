#include "tree.h"

#include <QDebug>
#include <QLoggingCategory>

#include "parallel.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#ifndef DECISIONTREE_PLAIN_ALLOCATION
namespace {

// A tree of millions of nodes pays malloc's header and lock for each of them. Instead each
// thread cuts its nodes from a slab of its own and keeps the places of the nodes it deletes for
// its next ones. Slabs are given back only when the process ends. Sanitizer builds keep the
// plain allocator, whose checks see every node.
constexpr size_t SlabBytes = size_t(1) << 20;

struct FreePlace
{
    FreePlace *next;
};

thread_local char *slabRest = nullptr;
thread_local size_t slabLeft = 0;
thread_local FreePlace *freePlaces = nullptr;

void *newSlab()
{
    static std::mutex lock;
    static std::vector<void *> *slabs = new std::vector<void *>; // reachable until the end
    void *slab = std::malloc(SlabBytes);
    if (!slab)
        throw std::bad_alloc();
    const std::lock_guard<std::mutex> hold(lock);
    slabs->push_back(slab);
    return slab;
}

} // namespace

void *Tree::operator new(std::size_t size)
{
    if (size != sizeof(Tree))
        return ::operator new(size);
    if (FreePlace *place = freePlaces) {
        freePlaces = place->next;
        return place;
    }
    if (slabLeft < size) {
        slabRest = static_cast<char *>(newSlab());
        slabLeft = SlabBytes;
    }
    void *node = slabRest;
    slabRest += size;
    slabLeft -= size;
    return node;
}

void Tree::operator delete(void *p, std::size_t size) noexcept
{
    if (!p)
        return;
    if (size != sizeof(Tree)) {
        ::operator delete(p);
        return;
    }
    FreePlace *place = static_cast<FreePlace *>(p);
    place->next = freePlaces;
    freePlaces = place;
}
#endif

Tree::Tree(QString value, int type) : value(value), kids {nullptr}, type(type) { }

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
    if (count > 1)
        std::free(kids.list);
    kids.only = nullptr;
    count = 0;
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
        pending.insert(pending.end(), next->children(), next->childrenEnd());
        next->releaseChildren();
        delete next;
    }
}

int Tree::nchildren() const
{
    return int(count);
}

bool Tree::isLeaf() const
{
    return count == 0;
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
    if (count == 0) {
        kids.only = child;
    } else if (count == 1 || (count & (count - 1)) == 0) {
        // The list is full (or there is none yet): twice the room.
        const size_t room = size_t(count) * 2;
        void *grown = std::realloc(count == 1 ? nullptr : kids.list, room * sizeof(Tree *));
        if (!grown)
            throw std::bad_alloc();
        Tree **list = static_cast<Tree **>(grown);
        if (count == 1)
            list[0] = kids.only;
        kids.list = list;
    }
    if (count > 0)
        kids.list[count] = child;
    ++count;
}

Tree *Tree::getChild(int i) const
{
    return children()[i];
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

// Whether every character is printable ASCII other than a quote or a backslash, those that Qt's
// quoting writes as they are; checked in blocks on several threads.
bool plainAscii(QStringView text)
{
    const qsizetype n = text.size();
    const int blocks = int(std::clamp<qsizetype>(n >> 20, 1, Parallel::threads()));
    std::vector<char> plain(size_t(blocks), 1);
    Parallel::run(blocks, [&](int b) {
        const qsizetype end = qsizetype(Parallel::blockStart(n, b + 1, blocks));
        for (qsizetype i = qsizetype(Parallel::blockStart(n, b, blocks)); i < end; ++i) {
            const char16_t c = text[i].unicode();
            if (c < 0x20 || c > 0x7e || c == u'"' || c == u'\\') {
                plain[size_t(b)] = 0;
                return;
            }
        }
    });
    return std::find(plain.begin(), plain.end(), 0) == plain.end();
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
        for (Tree *const *child = node->children(); child != node->childrenEnd(); ++child)
            all.emplace_back(*child, depth + 1);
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
            below.insert(below.end(), node->children(), node->childrenEnd());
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

// The forms of the nodes of one level that have children, built on several threads. A run of
// consecutive nodes shares one string, so that a level of many small subtrees costs no string
// apiece.
struct Tree::Pieces
{
    std::vector<QString> runs;
    std::vector<size_t> run; // node i's run
    std::vector<qsizetype> start, size; // node i's form in its run; size 0: a leaf, no form
    qint64 length = 0; // of every form, each with a blank before it

    QStringView form(size_t i) const { return QStringView(runs[run[i]]).mid(start[i], size[i]); }
};

Tree::Pieces Tree::formsOf(const std::vector<const Tree *> &level)
{
    Pieces pieces;
    const size_t n = level.size();
    const int runs = int(std::min(n, size_t(8 * Parallel::threads())));
    pieces.runs.resize(size_t(runs));
    pieces.run.resize(n);
    pieces.start.assign(n, 0);
    pieces.size.assign(n, 0);
    const auto plainLength = [](const QString &v) {
        return qint64(v.size());
    };
    Parallel::run(runs, [&](int r) {
        const size_t first = size_t(Parallel::blockStart(qint64(n), r, runs));
        const size_t end = size_t(Parallel::blockStart(qint64(n), r + 1, runs));
        qint64 length = 0;
        for (size_t i = first; i < end; ++i)
            length += level[i]->isLeaf() ? 0 : level[i]->measure(plainLength);
        QString &text = pieces.runs[size_t(r)];
        text.reserve(qsizetype(length));
        for (size_t i = first; i < end; ++i) {
            pieces.run[i] = size_t(r);
            if (level[i]->isLeaf())
                continue;
            pieces.start[i] = text.size();
            level[i]->write(text, 0, nullptr);
            pieces.size[i] = text.size() - pieces.start[i];
        }
    });
    for (size_t i = 0; i < n; ++i)
        pieces.length += pieces.size[i] == 0 ? 0 : pieces.size[i] + 1;
    return pieces;
}

QString Tree::toString() const
{
    return text(false);
}

// The text form, in double quotes when `quoted`, measured first so that it is allocated once. A
// large tree's text is built in pieces: the forms of the subtrees one level of the tree down are
// built on several threads, then written into the text in order.
QString Tree::text(bool quoted) const
{
    const auto plainLength = [](const QString &v) {
        return qint64(v.size());
    };
    int depth = 0;
    std::vector<const Tree *> level;
    if (Parallel::threads() > 1)
        level = levelHolding(size_t(8 * Parallel::threads()), depth);
    const Pieces pieces = level.empty() ? Pieces() : formsOf(level);
    // With pieces: what they leave out, the nodes above them and the leaves among them.
    const qint64 length = (quoted ? 2 : 0)
            + (level.empty() ? measure(plainLength) : pieces.length + measure(plainLength, depth));
    QString out;
    out.reserve(qsizetype(length));
    if (quoted)
        out += QLatin1Char('"');
    write(out, depth, level.empty() ? nullptr : &pieces);
    if (quoted)
        out += QLatin1Char('"');
    return out;
}

// Appends this node's form. The forms of the nodes `cut` levels down that have children are
// taken from `pieces`, in order, when given.
void Tree::write(QString &text, int cut, const Pieces *pieces) const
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
        if (next == int(node->count)) {
            text += QLatin1Char(')');
            stack.pop_back();
            continue;
        }
        const Tree *child = node->children()[next++];
        if (pieces && stack.size() == size_t(cut)) {
            const QStringView form = pieces->form(piece++);
            if (!form.isEmpty()) {
                text += QLatin1Char(' ');
                text.append(form);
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
    const QString quoted = text(true);
    const QStringView inside = QStringView(quoted).mid(1, quoted.size() - 2);
    // Qt's quoting of a text of plain characters adds the quotes alone, which are there already:
    // the message qDebug() would send, given to the logger without QDebug's copy of it.
    if (plainAscii(inside)) {
        const QMessageLogContext context(QT_MESSAGELOG_FILE, QT_MESSAGELOG_LINE, QT_MESSAGELOG_FUNC,
                                         "default");
        qt_message_output(QtDebugMsg, context, quoted);
    } else {
        qDebug() << inside;
    }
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
