#include "cli/modelfile.h"

#include "cli/commandline.h"
#include "cli/inputfile.h"
#include "cli/modeljson.h"
#include "cli/outputfile.h"
#include "learn/nodeclasses.h"
#include "tree.h"

#include "platform/parallel.h"

#include <QHash>
#include <QSet>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <rapidjson/memorystream.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char FormatName[] = "decisiontree-model";
// Version 1, and version 2: the nodes' class counts, and a root that may be a leaf.
constexpr unsigned FormatVersion = 1, CountedVersion = 2;

// Appends the escape \uXXXX of `code`.
void appendEscape(QByteArray &out, ushort code)
{
    static const char hex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += hex[(code >> shift) & 15];
}

// Whether s[i] is a surrogate without its other half, which UTF-8 cannot hold.
bool loneSurrogate(QStringView s, qsizetype i)
{
    const QChar c = s[i];
    return (c.isHighSurrogate() && (i + 1 == s.size() || !s[i + 1].isLowSurrogate()))
            || (c.isLowSurrogate() && (i == 0 || !s[i - 1].isHighSurrogate()));
}

// Appends `s` as a JSON string (RFC 8259): quotes, backslashes and control characters escaped,
// lone surrogates too, the rest UTF-8 as it is.
void appendJson(QByteArray &out, QStringView s)
{
    out += '"';
    bool ascii = true;
    for (const QChar c : s)
        ascii = ascii && c.unicode() < 0x80;
    const auto put = [&out](uchar u) {
        if (u == '"' || u == '\\') {
            out += '\\';
            out += char(u);
        } else if (u < 0x20) {
            appendEscape(out, u);
        } else {
            out += char(u);
        }
    };
    if (ascii) {
        for (const QChar c : s)
            put(uchar(c.unicode()));
        out += '"';
        return;
    }
    qsizetype from = 0; // the characters not yet written
    for (qsizetype i = 0; i <= s.size(); ++i) {
        if (i < s.size() && !(s[i].isSurrogate() && loneSurrogate(s, i)))
            continue;
        for (const char c : s.mid(from, i - from).toUtf8())
            put(uchar(c));
        if (i < s.size())
            appendEscape(out, s[i].unicode());
        from = i + 1;
    }
    out += '"';
}

void appendNumber(QByteArray &out, qint64 n)
{
    char digits[24];
    int at = sizeof digits;
    quint64 u = quint64(n < 0 ? -n : n);
    do {
        digits[--at] = char('0' + u % 10);
        u /= 10;
    } while (u);
    if (n < 0)
        digits[--at] = '-';
    out.append(digits + at, int(sizeof digits) - at);
}

QByteArray jsonList(const QStringList &list)
{
    QByteArray out = "[";
    for (int i = 0; i < list.size(); ++i) {
        if (i)
            out += ',';
        appendJson(out, list[i]);
    }
    return out + ']';
}

// What every writer of a part of the nodes reads: the class numbers.
struct Numbering
{
    QHash<QString, int> classIndex; // by name
    std::vector<int> ofMajority; // by an attribute node's majority number
};

// Writes nodes' entries into a buffer it is given; one per thread.
class EntryWriter
{
public:
    explicit EntryWriter(const Numbering &numbering) : numbering(numbering) { }

    void into(QByteArray *buffer) { out = buffer; }

    // `node`'s entry, after ",\n" unless it is the first.
    void entry(const Tree *node, bool first = false)
    {
        if (!first)
            *out += ",\n";
        if (node->isLeaf()) {
            appendNumber(*out, classOf(node));
            return;
        }
        const int m = node->majority();
        *out += '[';
        appendNumber(*out, node->getposition());
        *out += ',';
        appendNumber(*out,
                     m >= 0 && size_t(m) < numbering.ofMajority.size()
                             ? numbering.ofMajority[size_t(m)]
                             : -1);
        for (int i = 0; i < node->nchildren(); ++i) {
            *out += ',';
            appendJson(*out, node->getChild(i)->valueView());
        }
        *out += ']';
    }

    // The entries below `top` in the text's order, each attribute node followed by its
    // branches' nodes; an attribute node `cut` levels of attribute nodes below `top` is given to
    // `skipped` instead, its subtree left out. An explicit stack of each node and its next
    // branch, for chains thousands of levels deep.
    template<typename Skipped>
    void below(const Tree *top, int cut, Skipped skipped)
    {
        std::vector<std::pair<const Tree *, int>> stack {{top, 0}};
        while (!stack.empty()) {
            auto &[node, next] = stack.back();
            if (next == node->nchildren()) {
                stack.pop_back();
                continue;
            }
            const Tree *child = node->getChild(next++)->getChild(0);
            if (!child->isLeaf() && int(stack.size()) == cut) {
                skipped(child);
                continue;
            }
            entry(child);
            if (!child->isLeaf())
                stack.emplace_back(child, 0);
        }
    }

private:
    // A leaf's class number; leaves share a few strings' data, so known by it.
    int classOf(const Tree *leaf)
    {
        const QStringView value = leaf->valueView();
        const auto known = byData.constFind(value.data());
        if (known != byData.constEnd())
            return *known;
        const int index = numbering.classIndex.value(value.toString(), -1);
        byData.insert(value.data(), index);
        return index;
    }

    const Numbering &numbering;
    QHash<const QChar *, int> byData;
    QByteArray *out = nullptr;
};

// Every node's entry of the nodes, in their order (pre-order).
template<typename Node, typename Visit>
void eachEntry(Node *root, Visit visit)
{
    std::vector<Node *> stack {root};
    while (!stack.empty()) {
        Node *node = stack.back();
        stack.pop_back();
        visit(node);
        for (int i = node->nchildren() - 1; i >= 0 && !node->isLeaf(); --i)
            stack.push_back(node->getChild(i)->getChild(0));
    }
}

// The class counts of every entry, a line each: "[n, n, ...]", zeros where none were kept.
QByteArray countsOf(const Tree *root, const NodeClasses &counts)
{
    QByteArray text;
    eachEntry(root, [&](const Tree *node) {
        const quint64 *c = counts.of(node);
        text += text.isEmpty() ? "[" : ",\n[";
        for (quint32 k = 0; k < counts.classes(); ++k) {
            if (k > 0)
                text += ',';
            text += QByteArray::number(c ? c[k] : 0);
        }
        text += ']';
    });
    return text;
}

// The attribute nodes `depth` levels of attribute nodes below `root`, the first level with at
// least `wanted`; empty when the tree has no such level.
std::vector<const Tree *> attributeLevel(const Tree *root, size_t wanted, int &depth)
{
    std::vector<const Tree *> level {root};
    depth = 0;
    while (level.size() < wanted) {
        std::vector<const Tree *> below;
        for (const Tree *node : level)
            for (int i = 0; i < node->nchildren(); ++i)
                if (const Tree *child = node->getChild(i)->getChild(0); !child->isLeaf())
                    below.push_back(child);
        if (below.empty())
            return {};
        level.swap(below);
        ++depth;
    }
    return level;
}

// Whether entry `entry` of a counted model's nodes, of class `number` (a leaf's class, an
// attribute node's majority), has that class among its most frequent in its counts, as every
// node the program writes has: ties are allowed, a node's first-seen class winning them, which
// its counts do not tell. True where the model has no counts for the entry: that is told apart.
bool countsFit(const Model &model, qint64 entry, qint64 number)
{
    const size_t width = size_t(model.classes.size());
    if (!model.counted || (size_t(entry) + 1) * width > model.countValues.size())
        return true;
    const quint64 *counts = model.countValues.data() + size_t(entry) * width;
    return counts[number] == *std::max_element(counts, counts + width);
}

} // namespace

// Gives each node of a counted model its entry's counts, in the order of the entries; false
// where there are not as many entries as nodes.
bool spreadCounts(Model &model)
{
    if (!model.counted)
        return true;
    const size_t width = size_t(model.classes.size());
    auto counts = std::make_unique<NodeClasses>(quint32(width));
    size_t at = 0;
    bool fits = true;
    eachEntry(model.root.get(), [&](Tree *node) {
        fits = fits && at + width <= model.countValues.size();
        if (fits)
            std::copy_n(model.countValues.begin() + qptrdiff(at), width, counts->add(node));
        at += width;
    });
    if (!fits || at != model.countValues.size())
        return false;
    std::vector<quint64>().swap(model.countValues);
    model.counts = std::move(counts);
    return true;
}

Model::Model() = default;
Model::~Model() = default;
Model::Model(Model &&) noexcept = default;
Model &Model::operator=(Model &&) noexcept = default;

bool writeModel(OutputFile &out, const QStringList &columns, const QStringList &classes,
                const Tree *root, const QStringList &majorityClasses, const NodeClasses *counts)
{
    Numbering numbering;
    for (int i = 0; i < classes.size(); ++i)
        numbering.classIndex.insert(classes[i], i);
    for (const QString &name : majorityClasses)
        numbering.ofMajority.push_back(numbering.classIndex.value(name, -1));
    // A large tree's entries are written by several threads: the subtrees at a level holding
    // enough of them each into a buffer of its own, the nodes above them into the pieces
    // between (doc/performance.md, "parallel model writer").
    int cut = 0;
    if (attributeLevel(root, size_t(8 * Parallel::threads()), cut).empty())
        cut = -1;
    std::deque<QByteArray> pieces(1);
    std::vector<const Tree *> skipped;
    EntryWriter writer(numbering);
    writer.into(&pieces.back());
    pieces.back() = "{\"format\":\"" + QByteArray(FormatName)
            + "\",\"version\":" + QByteArray::number(counts ? CountedVersion : FormatVersion)
            + ",\n\"columns\":" + jsonList(columns) + ",\n\"classes\":" + jsonList(classes)
            + (counts ? ",\n\"counts\":[\n" + countsOf(root, *counts) + "\n]" : QByteArray())
            + ",\n\"nodes\":[\n";
    writer.entry(root, true);
    writer.below(root, cut, [&](const Tree *subtree) {
        skipped.push_back(subtree);
        writer.into(&pieces.emplace_back());
    });
    *(pieces.end() - 1) += "\n]}\n";
    std::vector<QByteArray> subtrees(skipped.size());
    Parallel::run(int(skipped.size()), [&](int i) {
        EntryWriter own(numbering);
        own.into(&subtrees[size_t(i)]);
        own.entry(skipped[size_t(i)]);
        own.below(skipped[size_t(i)], -1, [](const Tree *) {});
    });
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (!out.write(pieces[i]) || (i < subtrees.size() && !out.write(subtrees[i])))
            return false;
        pieces[i].clear();
        if (i < subtrees.size())
            subtrees[i].clear();
    }
    return true;
}

namespace {

// A value of the file in a message, quoted as a path is: no control byte reaches a terminal.
QString quoted(const char *s, size_t length)
{
    const int shown = int(std::min<size_t>(length, size_t(std::numeric_limits<int>::max())));
    return QString::fromUtf8(shellQuoted(QByteArray(s, shown)));
}

// Builds the model from the reader's events on `in`, checking each against the format.
class ModelHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ModelHandler>
{
public:
    ModelHandler(Model &model, const ModelStream &in) : model(model), in(in) { }

    QString problem;

    // What is wrong, worded with where, once the reader has stopped; empty for a whole model.
    QString refusal(const rapidjson::ParseResult &parsed) const;

    bool Default() { return fail(QStringLiteral("unexpected %1").arg(expected())); }
    bool Uint(unsigned n);
    bool Int(int n) { return n >= 0 ? Uint(unsigned(n)) : Default(); }
    bool Uint64(uint64_t n);
    bool String(const char *s, rapidjson::SizeType length, bool);
    bool Key(const char *s, rapidjson::SizeType length, bool);
    bool StartObject();
    bool EndObject(rapidjson::SizeType);
    bool StartArray();
    bool EndArray(rapidjson::SizeType);
    bool complete() const { return state == Done; }
    // Stops at the start of the nodes, for a reader of the header alone.
    bool stopAtNodes = false;
    bool atNodes() const { return state == NodesStart && reachedNodes; }

private:
    // Where the reader is: the fields come in the order the format gives.
    enum State {
        Start,
        TopKey,
        Format,
        Version,
        Columns,
        Column,
        Classes,
        Class,
        CountsStart,
        CountsEntry,
        Count,
        NodesStart,
        Nodes,
        NodeColumn,
        NodeMajority,
        NodeValue,
        AfterNodes,
        Done
    };
    // An attribute node whose branches' nodes are still to come.
    struct Open
    {
        Tree *node;
        QStringList values;
        int next = 0;
    };

    bool fail(const QString &why)
    {
        if (problem.isEmpty())
            problem = why;
        return false;
    }
    QString expected() const;
    bool attach(std::unique_ptr<Tree> child);
    bool addAttributeNode();
    bool leadingZero(uint64_t n) const { return n == 0 && std::isdigit(uchar(in.Peek())); }
    bool checkCounted(qint64 number, const char *what);

    Model &model;
    const ModelStream &in;
    State state = Start;
    unsigned version = 0;
    qint64 entryCounts = 0; // of the class counts entry being read
    quint64 entryTotal = 0; // its counts' sum so far
    qint64 entries = 0; // of the nodes read
    bool reachedNodes = false;
    QSet<QString> classNames;
    QByteArray lastKey;
    std::vector<Open> open;
    // The attribute node being read.
    qint64 column = -1, majority = -1;
    QStringList values;
};

QString ModelHandler::expected() const
{
    switch (state) {
    case Start:
        return QStringLiteral("value: the model is one object");
    case Format:
        return QStringLiteral("value of \"format\"");
    case Version:
        return QStringLiteral("value of \"version\"");
    case Nodes:
        return QStringLiteral("node: a node is an array or a class number");
    case NodeColumn:
        return QStringLiteral("value: an attribute node starts with its column, a number");
    case NodeMajority:
        return QStringLiteral("value: an attribute node's column is followed by its majority, "
                              "a number");
    case NodeValue:
        return QStringLiteral("value: an attribute node's values are strings");
    case NodesStart:
        return QStringLiteral("value of \"nodes\": an array");
    case CountsStart:
        return QStringLiteral("value of \"counts\": an array");
    case CountsEntry:
    case Count:
        return QStringLiteral("value: a node's class counts are an array of whole numbers");
    default:
        return QStringLiteral("value");
    }
}

bool ModelHandler::StartObject()
{
    if (state == Start) {
        state = TopKey;
        return true;
    }
    return Default();
}

bool ModelHandler::Key(const char *s, rapidjson::SizeType length, bool)
{
    const QByteArray key(s, int(length));
    if (state == TopKey) {
        // Version 2 has the counts between the classes and the nodes.
        static const char *const order[]
                = {"format", "version", "columns", "classes", "counts", "nodes"};
        static const State next[] = {Format, Version, Columns, Classes, CountsStart, NodesStart};
        int at = lastKey.isEmpty()     ? 0
                : lastKey == "format"  ? 1
                : lastKey == "version" ? 2
                : lastKey == "columns" ? 3
                : lastKey == "classes" ? 4
                : lastKey == "counts"  ? 5
                                       : 6;
        if (at == 4 && version != CountedVersion)
            at = 5;
        if (at > 5 || key != order[at])
            return fail(
                    QStringLiteral("expected \"%1\", found %2")
                            .arg(QLatin1String(at > 5 ? "the end" : order[at]), quoted(s, length)));
        lastKey = key;
        state = next[at];
        return true;
    }
    return Default();
}

bool ModelHandler::String(const char *s, rapidjson::SizeType length, bool)
{
    if (state == Format) {
        if (std::string_view(s, length) != FormatName)
            return fail(QStringLiteral("its format is %1, not \"%2\"")
                                .arg(quoted(s, length), QLatin1String(FormatName)));
        state = TopKey;
        return true;
    }
    const QString text = fromModelUtf8(s, length);
    switch (state) {
    case Column:
        model.columns.append(text);
        return true;
    case Class:
        // A leaf names its class by its place among them: one name twice would be two classes.
        if (classNames.contains(text))
            return fail(QStringLiteral("the class %1 is listed twice").arg(quoted(s, length)));
        classNames.insert(text);
        model.classes.append(text);
        return true;
    case NodeValue:
        values.append(text);
        return true;
    default:
        return Default();
    }
}

bool ModelHandler::Uint(unsigned n)
{
    // The reader stops a number at a zero that begins it: digits after it are no JSON.
    if (leadingZero(n))
        return fail(QStringLiteral("a number has a leading zero, which JSON does not allow"));
    switch (state) {
    case Version:
        if (n != FormatVersion && n != CountedVersion)
            return fail(QStringLiteral("it is of version %1; this program reads versions %2 and %3")
                                .arg(n)
                                .arg(FormatVersion)
                                .arg(CountedVersion));
        version = n;
        state = TopKey;
        return true;
    case Count:
        return Uint64(n);
    case NodeColumn:
        if (qint64(n) >= qint64(model.columns.size()) - 1)
            return fail(QStringLiteral("an attribute node's column %1 is not an attribute "
                                       "column of the %2 columns")
                                .arg(n)
                                .arg(model.columns.size()));
        column = n;
        state = NodeMajority;
        return true;
    case NodeMajority:
        if (qint64(n) >= model.classes.size())
            return fail(QStringLiteral("a majority class %1 is past the %2 classes")
                                .arg(n)
                                .arg(model.classes.size()));
        majority = n;
        state = NodeValue;
        return checkCounted(n, "an attribute node's majority");
    case Nodes:
        if (!model.root && version != CountedVersion)
            return fail(QStringLiteral("the tree's root is a class, not an attribute node"));
        if (qint64(n) >= model.classes.size())
            return fail(QStringLiteral("a leaf's class %1 is past the %2 classes")
                                .arg(n)
                                .arg(model.classes.size()));
        if (!checkCounted(n, "a leaf's class"))
            return false;
        ++entries;
        if (!model.root) { // a pruned tree's whole
            model.root = std::make_unique<Tree>(model.classes[int(n)], Tree::ValueNode);
            return true;
        }
        return attach(std::make_unique<Tree>(model.classes[int(n)], Tree::ValueNode));
    default:
        return Default();
    }
}

bool ModelHandler::Uint64(uint64_t n)
{
    if (state != Count)
        return n <= std::numeric_limits<unsigned>::max() ? Uint(unsigned(n)) : Default();
    if (leadingZero(n))
        return fail(QStringLiteral("a number has a leading zero, which JSON does not allow"));
    if (++entryCounts > model.classes.size())
        return fail(QStringLiteral("a node has more class counts than the %1 classes")
                            .arg(model.classes.size()));
    // The shares of --probabilities divide by the sum.
    if (n > std::numeric_limits<quint64>::max() - entryTotal)
        return fail(QStringLiteral("a node's class counts add up to more than %1")
                            .arg(std::numeric_limits<quint64>::max()));
    entryTotal += n;
    model.countValues.push_back(n);
    return true;
}

bool ModelHandler::StartArray()
{
    switch (state) {
    case Columns:
        state = Column;
        return true;
    case Classes:
        state = Class;
        return true;
    case CountsStart:
        state = CountsEntry;
        model.counted = true;
        return true;
    case CountsEntry:
        state = Count;
        entryCounts = 0;
        entryTotal = 0;
        return true;
    case NodesStart:
        if (stopAtNodes) {
            reachedNodes = true;
            return false;
        }
        state = Nodes;
        return true;
    case Nodes:
        state = NodeColumn;
        column = majority = -1;
        values.clear();
        return true;
    default:
        return Default();
    }
}

bool ModelHandler::EndArray(rapidjson::SizeType)
{
    switch (state) {
    case Column:
        if (model.columns.size() < 2)
            return fail(QStringLiteral("it has %1 columns; a model needs an attribute and the "
                                       "class")
                                .arg(model.columns.size()));
        state = TopKey;
        return true;
    case Class:
        if (model.classes.isEmpty())
            return fail(QStringLiteral("it has no classes"));
        state = TopKey;
        return true;
    case Count:
        if (entryCounts < model.classes.size())
            return fail(QStringLiteral("a node has fewer class counts than the %1 classes")
                                .arg(model.classes.size()));
        // Every node the program writes has training examples.
        if (entryTotal == 0)
            return fail(QStringLiteral("a node's class counts are all 0"));
        state = CountsEntry;
        return true;
    case CountsEntry:
        state = TopKey;
        return true;
    case NodeColumn:
    case NodeMajority:
        return fail(QStringLiteral("an attribute node lacks its column or its majority"));
    case NodeValue:
        state = Nodes;
        return addAttributeNode();
    case Nodes:
        if (!model.root || !open.empty())
            return fail(QStringLiteral("the tree ends before all of its branches have a node"));
        if (model.counted
            && size_t(entries) * size_t(model.classes.size()) != model.countValues.size())
            return fail(QStringLiteral("it has the class counts of %1 nodes for its %2 nodes")
                                .arg(model.countValues.size() / size_t(model.classes.size()))
                                .arg(entries));
        state = AfterNodes;
        return true;
    default:
        return Default();
    }
}

bool ModelHandler::EndObject(rapidjson::SizeType)
{
    if (state == AfterNodes) {
        state = Done;
        return true;
    }
    return fail(state == TopKey ? QStringLiteral("it ends before its nodes") : expected());
}

// Refuses node `entries`, of class `number` (`what` it is), where its counts do not make that
// class its most frequent.
bool ModelHandler::checkCounted(qint64 number, const char *what)
{
    if (countsFit(model, entries, number))
        return true;
    const QByteArray name = model.classes[int(number)].toUtf8();
    return fail(QStringLiteral("%1 %2 is not the most frequent class of its class counts")
                        .arg(QLatin1String(what), quoted(name.constData(), size_t(name.size()))));
}

bool ModelHandler::addAttributeNode()
{
    ++entries;
    auto node = std::make_unique<Tree>(model.columns[int(column)], Tree::AttributeNode);
    Tree *const made = node.get();
    made->setposition(int(column));
    made->setMajority(int(majority));
    if (!model.root) {
        model.root = std::move(node);
    } else if (!attach(std::move(node))) {
        return false;
    }
    if (!values.isEmpty())
        open.push_back({made, values});
    return true;
}

// Hangs `child` on the next branch of the innermost open node.
bool ModelHandler::attach(std::unique_ptr<Tree> child)
{
    if (open.empty())
        return fail(QStringLiteral("a node follows the whole tree"));
    Open &parent = open.back();
    auto branch = std::make_unique<Tree>(parent.values[parent.next], Tree::ValueNode);
    branch->addChild(child.release()); // a lone child, held in place
    parent.node->addChild(branch.get());
    branch.release();
    if (++parent.next == parent.values.size())
        open.pop_back();
    return true;
}

QString ModelHandler::refusal(const rapidjson::ParseResult &parsed) const
{
    if (problem.isEmpty() && in.atNul())
        return QStringLiteral("it holds a NUL byte, which JSON does not allow (at byte %1)")
                .arg(in.Tell());
    if (!parsed.IsError() && complete())
        return QString();
    QString why = !problem.isEmpty() ? problem
            : parsed.IsError()       ? QString::fromUtf8(rapidjson::GetParseError_En(parsed.Code()))
                                     : QStringLiteral("it ends early");
    if (why.endsWith(QLatin1Char('.')))
        why.chop(1); // the reader's own words end in a full stop
    why[0] = why[0].toLower();
    // Nothing read yet could begin a value: the file is no JSON at all.
    if (state == Start && problem.isEmpty() && parsed.Code() == rapidjson::kParseErrorValueInvalid)
        why.prepend(QStringLiteral("it is not JSON: "));
    return QStringLiteral("%1 (at byte %2)").arg(why).arg(parsed.Offset());
}

// An open descriptor, closed when it goes.
struct Descriptor
{
    int fd;
    ~Descriptor() { ::close(fd); }
};

// What a device given as a model is (a terminal is read as a pipe is); empty for any other file.
QString deviceOf(int fd)
{
    struct stat info;
    if (::fstat(fd, &info) != 0)
        return QString();
    if (S_ISBLK(info.st_mode))
        return QStringLiteral("it is a block device; a model is read from a file or a pipe");
    if (S_ISCHR(info.st_mode) && !::isatty(fd))
        return QStringLiteral("it is a character device; a model is read from a file or a pipe");
    return QString();
}

} // namespace

bool readModelSerially(const QByteArray &path, Model &model, QString &problem, bool &opened)
{
    const Descriptor file {openForReading(path, problem)};
    opened = file.fd >= 0;
    if (!opened)
        return false;
    problem = deviceOf(file.fd);
    if (!problem.isEmpty())
        return false;
    ModelStream in(file.fd);
    ModelHandler handler(model, in);
    ModelReader reader;
    const rapidjson::ParseResult parsed
            = reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(
                    in, handler);
    problem = in.failed() ? QStringLiteral("it could not be read to its end")
                          : handler.refusal(parsed);
    return problem.isEmpty() && spreadCounts(model);
}

namespace {

// One entry of the nodes, as a part's reader made it: the node, its class number (a leaf's
// class, an attribute node's majority), and for an attribute node the branches waiting for
// theirs.
struct Entry
{
    Tree *node;
    int branches;
    int number;
};

// Whether `s` is UTF-8 as the reader on one thread checks it: the parts' reader leaves strings
// unchecked, most being ASCII.
bool validUtf8(const char *s, size_t length)
{
    size_t i = 0;
    while (i < length && uchar(s[i]) < 0x80)
        ++i;
    if (i == length)
        return true;
    struct Discard
    {
        void Put(char) { }
    } out;
    rapidjson::MemoryStream in(s + i, length - i);
    while (in.Tell() < length - i)
        if (!rapidjson::UTF8<>::Validate(in, out))
            return false;
    return true;
}

// Reads one entry of the nodes, as ModelHandler reads it, into the nodes it makes.
class EntryHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, EntryHandler>
{
public:
    EntryHandler(const Model &model) : model(model) { }

    void begin()
    {
        state = Value;
        values.clear();
    }
    // The entry just read; its nodes are the caller's.
    Entry take() const { return entry; }

    bool Default() { return false; }
    bool Int(int n) { return n >= 0 && Uint(unsigned(n)); }
    bool Uint(unsigned n)
    {
        if (state == Value && qint64(n) < model.classes.size())
            return done({new Tree(own(model.classes, int(n), ownClasses), Tree::ValueNode), -1,
                         int(n)});
        const qint64 limit = state == Column ? model.columns.size() - 1 : model.classes.size();
        if ((state != Column && state != Majority) || qint64(n) >= limit)
            return false;
        (state == Column ? column : majority) = n;
        state = state == Column ? Majority : Values;
        return true;
    }
    bool String(const char *s, rapidjson::SizeType length, bool)
    {
        if (state != Values || !validUtf8(s, length))
            return false;
        key.assign(s, length);
        auto known = interned.find(key);
        if (known == interned.end())
            known = interned.emplace(key, fromModelUtf8(s, length)).first;
        values.push_back(known->second);
        return true;
    }
    bool StartArray() { return state == Value && (state = Column, true); }
    bool EndArray(rapidjson::SizeType)
    {
        if (state != Values)
            return false;
        auto node = std::make_unique<Tree>(own(model.columns, int(column), ownColumns),
                                           Tree::AttributeNode);
        node->setposition(int(column));
        node->setMajority(int(majority));
        for (const QString &value : values) {
            auto branch = std::make_unique<Tree>(value, Tree::ValueNode);
            node->addChild(branch.get());
            branch.release();
        }
        return done({node.release(), int(values.size()), int(majority)});
    }

private:
    enum State { Value, Column, Majority, Values, Done };

    // A copy of `names[i]` of this reader's own: nodes that share a string's data from several
    // threads would make them wait on its count.
    static const QString &own(const QStringList &names, int i,
                              std::unordered_map<int, QString> &copies)
    {
        auto known = copies.find(i);
        if (known == copies.end())
            known = copies.emplace(i, QString(names[i].constData(), names[i].size())).first;
        return known->second;
    }

    bool done(Entry made)
    {
        entry = made;
        state = Done;
        return true;
    }

    const Model &model;
    State state = Value;
    qint64 column = -1, majority = -1;
    std::vector<QString> values;
    Entry entry {nullptr, 0, 0};
    // A value's string by its bytes, so that the branches of one value share it.
    std::string key;
    std::unordered_map<std::string, QString> interned;
    std::unordered_map<int, QString> ownClasses, ownColumns;
};

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A part of the nodes, from one line's start to another's: its entries, and the commas at its
// ends (commas and entries alternate within it).
struct Part
{
    const char *begin, *end;
    std::vector<Entry> entries;
    bool ok = false;
    bool commaFirst = false, commaLast = false, empty = true;

    void read(const Model &model)
    {
        EntryHandler handler(model);
        rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, ThrowingAllocator> reader;
        char last = 0; // ',' or 'e' for an entry
        for (const char *p = begin;;) {
            while (p < end && isSpace(*p))
                ++p;
            if (p == end)
                break;
            const char token = *p == ',' ? ',' : 'e';
            if (token == last)
                return; // two commas, or two entries without one between
            if (empty)
                commaFirst = token == ',';
            empty = false;
            last = token;
            if (token == ',') {
                ++p;
                continue;
            }
            rapidjson::MemoryStream in(p, size_t(end - p));
            handler.begin();
            const auto parsed = reader.Parse<rapidjson::kParseIterativeFlag
                                             | rapidjson::kParseStopWhenDoneFlag>(in, handler);
            if (parsed.IsError())
                return;
            const Entry made = handler.take();
            try {
                entries.push_back(made);
            } catch (...) {
                delete made.node;
                throw;
            }
            p += in.Tell();
        }
        commaLast = last == ',';
        ok = true;
    }

    void drop(size_t from)
    {
        for (size_t i = from; i < entries.size(); ++i)
            delete entries[i].node;
        entries.clear();
    }
};

// Frees the entries that are still the parts': part `p`'s from its `i`-th on, and every later
// part's.
void dropFrom(std::vector<Part> &parts, size_t p, size_t i)
{
    for (size_t q = p; q < parts.size(); ++q)
        parts[q].drop(q == p ? i : 0);
}

using OpenNodes = std::vector<std::pair<Tree *, int>>; // attribute nodes and their next branch

// Makes entry `e` the root, or hangs it on the next waiting branch of `open`; false where it has
// no place: a leaf for the root, or a node after the whole tree.
bool hang(const Entry &e, Model &model, OpenNodes &open)
{
    if (!model.root) {
        if (e.branches < 0)
            return false;
        model.root.reset(e.node);
    } else {
        if (open.empty())
            return false;
        auto &[parent, next] = open.back();
        parent->getChild(next++)->addChild(e.node); // a lone child: held in place
        if (next == parent->nchildren())
            open.pop_back();
    }
    if (e.branches > 0)
        open.emplace_back(e.node, 0);
    return true;
}

// Hangs each entry on the next waiting branch, in order; false, with every node freed, where the
// entries do not make one tree or do not fit their counts.
bool link(std::vector<Part> &parts, Model &model)
{
    OpenNodes open;
    size_t p = 0, i = 0;
    qint64 linked = 0; // the entries met so far: the number of the next one's counts
    bool fits = true;
    try {
        for (; p < parts.size() && fits; ++p)
            for (i = 0; i < parts[p].entries.size() && fits; ++i)
                fits = countsFit(model, linked++, parts[p].entries[i].number)
                        && hang(parts[p].entries[i], model, open);
    } catch (...) { // no room for `open`: the entry is the tree's, those after it the parts'
        dropFrom(parts, p, i + 1);
        model.root.reset();
        throw;
    }
    if (fits && model.root && open.empty())
        return true;
    if (!fits)
        dropFrom(parts, p - 1, i - 1); // the entry that did not fit is still its part's
    model.root.reset();
    return false;
}

// The nodes between `begin` and `end` (the nodes' brackets excluded) in parts cut at line starts
// of about `partBytes`, read on several threads; false where the reading on one thread must
// tell what is wrong.
bool readNodes(const char *begin, const char *end, Model &model, qint64 partBytes)
{
    const qint64 size = end - begin;
    const int count = int(
            std::clamp<qint64>(size / std::max<qint64>(partBytes, 1), 1, 8 * Parallel::threads()));
    std::vector<Part> parts(static_cast<size_t>(count));
    const char *from = begin;
    for (int k = 0; k < count; ++k) {
        const char *to = begin + Parallel::blockStart(size, k + 1, count);
        if (k + 1 < count && to > from) {
            const void *newline = std::memchr(to - 1, '\n', size_t(end - (to - 1)));
            to = newline ? static_cast<const char *>(newline) + 1 : end;
        }
        to = std::max(to, from);
        parts[size_t(k)].begin = from;
        parts[size_t(k)].end = to;
        from = to;
    }
    try {
        Parallel::run(count, [&](int k) {
            Part &part = parts[size_t(k)];
            part.read(model);
            // What is read is given back, so that the model's bytes never take room of their own.
            const quintptr page = quintptr(sysconf(_SC_PAGESIZE));
            const quintptr a = (quintptr(part.begin) + page - 1) & ~(page - 1);
            const quintptr z = quintptr(part.end) & ~(page - 1);
            if (z > a)
                ::madvise(reinterpret_cast<void *>(a), z - a, MADV_DONTNEED);
        });
    } catch (...) {
        for (Part &part : parts)
            part.drop(0);
        throw;
    }
    bool ok = true;
    char last = 0;
    for (const Part &part : parts) {
        ok = ok && part.ok;
        if (part.empty)
            continue;
        ok = ok && part.commaFirst == (last == 'e');
        last = part.commaLast ? ',' : 'e';
    }
    ok = ok && last == 'e';
    if (!ok) {
        for (Part &part : parts)
            part.drop(0);
        return false;
    }
    return link(parts, model);
}

// A regular file's bytes, mapped for reading; unmapped when it goes. Nothing is mapped (`data`
// null) for a file that is not regular or is empty.
struct Mapping
{
    void *at = MAP_FAILED;
    size_t size = 0;
    const char *data = nullptr;

    explicit Mapping(const QByteArray &path)
    {
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        struct stat info;
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
            size = size_t(info.st_size);
            at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        }
        ::close(fd);
        if (at != MAP_FAILED)
            data = static_cast<const char *>(at);
    }
    ~Mapping()
    {
        if (at != MAP_FAILED)
            ::munmap(at, size);
    }
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;
};

// The end of `data` before `end`'s trailing white space.
const char *trimmed(const char *data, const char *end)
{
    while (end > data && isSpace(end[-1]))
        --end;
    return end;
}

// Where the nodes' entries lie, between their brackets: the header's reading (`parsed`) stopped
// at the first, and only the object's end may follow the last; false when they do not stand so.
bool nodesBetween(const char *data, size_t size, const rapidjson::ParseResult &parsed,
                  const ModelHandler &header, const char *&begin, const char *&end)
{
    if (!header.atNodes() || parsed.Code() != rapidjson::kParseErrorTermination
        || data[parsed.Offset()] != '[')
        return false;
    begin = data + parsed.Offset() + 1;
    end = trimmed(begin, data + size);
    if (end == begin || *--end != '}')
        return false;
    end = trimmed(begin, end);
    return end > begin && *--end == ']';
}

} // namespace

// The file mapped, its parts read on the threads and their pages dropped once read
// (doc/performance.md, "model read in parts").
bool readModelInParts(const QByteArray &path, Model &model, qint64 partBytes)
{
    const Mapping mapping(path);
    if (!mapping.data)
        return false;
    ModelStream in(mapping.data, mapping.size);
    ModelHandler header(model, in);
    header.stopAtNodes = true;
    ModelReader reader;
    const rapidjson::ParseResult parsed
            = reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(
                    in, header);
    const char *begin = nullptr, *end = nullptr;
    const bool ok = nodesBetween(mapping.data, mapping.size, parsed, header, begin, end)
            && readNodes(begin, end, model, partBytes) && spreadCounts(model);
    if (!ok)
        model = Model();
    return ok;
}

bool readModel(const QByteArray &path, Model &model, QString &problem, bool &opened)
{
    if (readModelInParts(path, model)) {
        opened = true;
        return true;
    }
    return readModelSerially(path, model, problem, opened);
}
