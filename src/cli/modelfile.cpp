#include "cli/modelfile.h"

#include "cli/outputfile.h"
#include "tree.h"

#include <QHash>

#include <rapidjson/error/en.h>
#include <rapidjson/filereadstream.h>
#include <rapidjson/reader.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr char FormatName[] = "decisiontree-model";
constexpr unsigned FormatVersion = 1;

// `s` as a JSON string (RFC 8259): quotes, backslashes and control characters escaped, the rest
// UTF-8 as it is.
QByteArray jsonString(const QString &s)
{
    const QByteArray utf8 = s.toUtf8();
    QByteArray out;
    out.reserve(utf8.size() + 2);
    out += '"';
    for (const char c : utf8) {
        const uchar u = uchar(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            static const char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

QByteArray jsonList(const QStringList &list)
{
    QByteArray out = "[";
    for (int i = 0; i < list.size(); ++i)
        out += (i ? "," : "") + jsonString(list[i]);
    return out + ']';
}

// Class indexes by the strings leaves hold, most of which share a few strings' data.
class ClassIndex
{
public:
    explicit ClassIndex(const QStringList &classes)
    {
        for (int i = 0; i < classes.size(); ++i)
            byName.insert(classes[i], i);
    }
    int of(const Tree *leaf)
    {
        const QStringView value = leaf->valueView();
        const auto known = byData.constFind(value.data());
        if (known != byData.constEnd())
            return *known;
        const int index = byName.value(value.toString(), -1);
        byData.insert(value.data(), index);
        return index;
    }
    int of(const QString &name) const { return byName.value(name, -1); }

private:
    QHash<QString, int> byName;
    QHash<const QChar *, int> byData;
};

// An attribute node's entry: {"column":C,"majority":M,"values":[...]}.
QByteArray attributeEntry(const Tree *node, int majority)
{
    QByteArray out = "{\"column\":" + QByteArray::number(node->getposition())
            + ",\"majority\":" + QByteArray::number(majority) + ",\"values\":[";
    for (int i = 0; i < node->nchildren(); ++i)
        out += (i ? "," : "") + jsonString(node->getChild(i)->getvalue());
    return out + "]}";
}

} // namespace

Model::Model() = default;
Model::~Model() = default;
Model::Model(Model &&) noexcept = default;
Model &Model::operator=(Model &&) noexcept = default;

bool writeModel(OutputFile &out, const QStringList &columns, const QStringList &classes,
                const Tree *root, const std::function<QString(const Tree *)> &majorityOf)
{
    ClassIndex index(classes);
    const auto majority = [&](const Tree *node) {
        return index.of(majorityOf(node));
    };
    if (!out.write("{\"format\":" + jsonString(QLatin1String(FormatName))
                   + ",\"version\":" + QByteArray::number(FormatVersion)
                   + ",\n\"columns\":" + jsonList(columns) + ",\n\"classes\":" + jsonList(classes)
                   + ",\n\"nodes\":[\n" + attributeEntry(root, majority(root))))
        return false;
    // The nodes in the text's order, each attribute node followed by its branches' nodes: an
    // explicit stack of each node and its next branch, for chains thousands of levels deep.
    std::vector<std::pair<const Tree *, int>> stack {{root, 0}};
    while (!stack.empty()) {
        auto &[node, next] = stack.back();
        if (next == node->nchildren()) {
            stack.pop_back();
            continue;
        }
        const Tree *child = node->getChild(next++)->getChild(0);
        const QByteArray entry = child->isLeaf() ? QByteArray::number(index.of(child))
                                                 : attributeEntry(child, majority(child));
        if (!out.write(",\n" + entry))
            return false;
        if (!child->isLeaf())
            stack.emplace_back(child, 0);
    }
    return out.write(QByteArray("\n]}\n"));
}

namespace {

// Builds the model from the reader's events, checking each against the format.
class ModelHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ModelHandler>
{
public:
    explicit ModelHandler(Model &model) : model(model) { }

    QString problem;

    bool Default() { return fail(QStringLiteral("unexpected %1").arg(expected())); }
    bool Uint(unsigned n);
    bool Int(int n) { return n >= 0 ? Uint(unsigned(n)) : Default(); }
    bool String(const char *s, rapidjson::SizeType length, bool);
    bool Key(const char *s, rapidjson::SizeType length, bool);
    bool StartObject();
    bool EndObject(rapidjson::SizeType);
    bool StartArray();
    bool EndArray(rapidjson::SizeType);
    bool complete() const { return state == Done; }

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
        NodesStart,
        Nodes,
        NodeKey,
        NodeColumn,
        NodeMajority,
        NodeValues,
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
    bool attach(Tree *child);
    bool addAttributeNode();

    Model &model;
    State state = Start;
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
        return QStringLiteral("node: a node is an object or a class number");
    case NodesStart:
        return QStringLiteral("value of \"nodes\": an array");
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
    if (state != Nodes)
        return Default();
    state = NodeKey;
    column = majority = -1;
    values.clear();
    return true;
}

bool ModelHandler::Key(const char *s, rapidjson::SizeType length, bool)
{
    const QByteArray key(s, int(length));
    if (state == TopKey) {
        static const char *const order[] = {"format", "version", "columns", "classes", "nodes"};
        static const State next[] = {Format, Version, Columns, Classes, NodesStart};
        const int at = lastKey.isEmpty() ? 0
                : lastKey == "format"    ? 1
                : lastKey == "version"   ? 2
                : lastKey == "columns"   ? 3
                : lastKey == "classes"   ? 4
                                         : 5;
        if (at > 4 || key != order[at])
            return fail(QStringLiteral("expected \"%1\", found \"%2\"")
                                .arg(QLatin1String(at > 4 ? "the end" : order[at]),
                                     QString::fromUtf8(key)));
        lastKey = key;
        state = next[at];
        return true;
    }
    if (state == NodeKey) {
        if (key == "column" && column < 0)
            state = NodeColumn;
        else if (key == "majority" && majority < 0)
            state = NodeMajority;
        else if (key == "values" && column >= 0 && majority >= 0)
            state = NodeValues;
        else
            return fail(QStringLiteral("an attribute node holds \"column\", \"majority\" and "
                                       "\"values\", in this order; found \"%1\"")
                                .arg(QString::fromUtf8(key)));
        return true;
    }
    return Default();
}

bool ModelHandler::String(const char *s, rapidjson::SizeType length, bool)
{
    const QString text = QString::fromUtf8(s, int(length));
    switch (state) {
    case Format:
        if (text != QLatin1String(FormatName))
            return fail(QStringLiteral("its format is \"%1\", not \"%2\"")
                                .arg(text, QLatin1String(FormatName)));
        state = TopKey;
        return true;
    case Column:
        model.columns.append(text);
        return true;
    case Class:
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
    switch (state) {
    case Version:
        if (n != FormatVersion)
            return fail(QStringLiteral("it is of version %1; this program reads version %2")
                                .arg(n)
                                .arg(FormatVersion));
        state = TopKey;
        return true;
    case NodeColumn:
        if (qint64(n) >= qint64(model.columns.size()) - 1)
            return fail(QStringLiteral("an attribute node's column %1 is not an attribute "
                                       "column of the %2 columns")
                                .arg(n)
                                .arg(model.columns.size()));
        column = n;
        state = NodeKey;
        return true;
    case NodeMajority:
        if (qint64(n) >= model.classes.size())
            return fail(QStringLiteral("a majority class %1 is past the %2 classes")
                                .arg(n)
                                .arg(model.classes.size()));
        majority = n;
        state = NodeKey;
        return true;
    case Nodes:
        if (!model.root)
            return fail(QStringLiteral("the tree's root is a class, not an attribute node"));
        if (qint64(n) >= model.classes.size())
            return fail(QStringLiteral("a leaf's class %1 is past the %2 classes")
                                .arg(n)
                                .arg(model.classes.size()));
        return attach(new Tree(model.classes[int(n)], Tree::ValueNode));
    default:
        return Default();
    }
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
    case NodesStart:
        state = Nodes;
        return true;
    case NodeValues:
        state = NodeValue;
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
    case NodeValue:
        state = NodeKey;
        return true;
    case Nodes:
        if (!model.root || !open.empty())
            return fail(QStringLiteral("the tree ends before all of its branches have a node"));
        state = AfterNodes;
        return true;
    default:
        return Default();
    }
}

bool ModelHandler::EndObject(rapidjson::SizeType)
{
    if (state == NodeKey) {
        if (column < 0 || majority < 0)
            return fail(QStringLiteral("an attribute node lacks its column, majority or values"));
        state = Nodes;
        return addAttributeNode();
    }
    if (state == AfterNodes) {
        state = Done;
        return true;
    }
    return fail(state == TopKey ? QStringLiteral("it ends before its nodes") : expected());
}

bool ModelHandler::addAttributeNode()
{
    auto *node = new Tree(model.columns[int(column)], Tree::AttributeNode);
    node->setposition(int(column));
    model.majorities.emplace_back(node, model.classes[int(majority)]);
    if (!model.root) {
        model.root.reset(node);
    } else if (!attach(node)) {
        return false;
    }
    if (!values.isEmpty())
        open.push_back({node, values});
    return true;
}

// Hangs `child` on the next branch of the innermost open node.
bool ModelHandler::attach(Tree *child)
{
    if (open.empty()) {
        delete child;
        return fail(QStringLiteral("a node follows the whole tree"));
    }
    Open &parent = open.back();
    auto *branch = new Tree(parent.values[parent.next++], Tree::ValueNode);
    parent.node->addChild(branch);
    branch->addChild(child);
    if (parent.next == parent.values.size())
        open.pop_back();
    return true;
}

} // namespace

bool readModel(const QByteArray &path, Model &model, QString &problem, bool &opened)
{
    std::FILE *file = std::fopen(path.constData(), "rb");
    opened = file != nullptr;
    if (!file) {
        problem = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    char buffer[1 << 16];
    rapidjson::FileReadStream in(file, buffer, sizeof buffer);
    ModelHandler handler(model);
    rapidjson::Reader reader;
    const rapidjson::ParseResult parsed
            = reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(
                    in, handler);
    const bool failedRead = std::ferror(file) != 0;
    std::fclose(file);
    if (failedRead) {
        problem = QStringLiteral("it could not be read to its end");
        return false;
    }
    if (parsed.IsError() || !handler.complete()) {
        QString why = !handler.problem.isEmpty() ? handler.problem
                : parsed.IsError() ? QString::fromUtf8(rapidjson::GetParseError_En(parsed.Code()))
                                   : QStringLiteral("it ends early");
        if (why.endsWith(QLatin1Char('.')))
            why.chop(1); // the reader's own words end in a full stop
        why[0] = why[0].toLower();
        problem = QStringLiteral("%1 (at byte %2)").arg(why).arg(parsed.Offset());
        return false;
    }
    return true;
}
