#ifndef TREE_H
#define TREE_H

#include <QString>
#include <QStringView>

#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

// One node of a decision tree. An attribute node (type 1) names the attribute it tests; a value
// node (type 2) is a branch (one value of its parent's attribute, one child) or a leaf (a class
// value, no children). A node owns its children.
class Tree
{
public:
    enum { AttributeNode = 1, ValueNode = 2 };

    Tree(QString value, int type);
    ~Tree();

    Tree(const Tree &) = delete;
    Tree &operator=(const Tree &) = delete;

    // Nodes are made and deleted as any others, from slab places (platform/memory.h): a tree
    // has millions.
    static void *operator new(std::size_t size);
    static void operator delete(void *p, std::size_t size) noexcept;

    // The walks that write, code and follow the tree call these for every node: inline.
    int nchildren() const { return int(childCount()); }
    bool isLeaf() const { return kids == nullptr; }
    QString getvalue() const;
    // The value without a copy: reading it from several threads at once then touches no shared
    // count.
    QStringView valueView() const { return value; }
    int getType() const { return int(type); }
    void addChild(Tree *child);
    // Puts `child` in place of child i, which is freed with everything below it.
    void replaceChild(int i, Tree *child);
    // Makes this node a leaf of `leaf`, in the same place in memory (walks of the tree go
    // through it as before); what the node was, its children with it, moves to a new node,
    // returned, which the caller then owns.
    Tree *becomeLeaf(QString leaf);
    // Room for `count` children in all, for a node whose children are added one after another
    // and counted first: its list is then allocated once, at its exact size.
    void reserveChildren(size_t count);
    Tree *getChild(int i) const { return children()[i]; }

    // The header position an attribute node was grown for, -1 for other nodes. Walks read the
    // row at this position, so two columns of the same name stay apart.
    int getposition() const { return position; }
    void setposition(int position);

    // With class counts kept (NodeClasses), the node's number among them, -1 for none: a value
    // node's held in its position, which only attribute nodes use otherwise; an attribute
    // node's in its first branch's (so set it once the branches are there).
    int classesNumber() const;
    void setClassesNumber(int number);

    // An attribute node's majority: the number of its most frequent training class in the table
    // its tree's owner keeps (the class a walk gives a row without a branch here), -1 for none.
    int majority() const { return int(majorityPlusOne) - 1; }
    void setMajority(int number);

    // "(value child child ...)", each child in its own form.
    QString toString() const;
    // The message print() writes: toString() in double quotes, with Qt's escapes where its
    // quoting needs them (a tab as \t, a quote as \").
    QString loggedLine() const;
    // Writes toString() as one debug message, unless the logging rules switch debug messages
    // off. Throws TooLargeToLog, before building any text, when the message would be longer
    // than this build of Qt can hold.
    void print() const;

    // The longest message print() writes, in UTF-16 units.
    static qint64 maxLoggedLength();
    // Lowers maxLoggedLength() to `length`, so that tests can meet a tree too large to log.
    static void limitLoggedLength(qint64 length);
    struct TooLargeToLog : std::length_error
    {
        explicit TooLargeToLog(qint64 length)
            : std::length_error("tree too large to log"), length(length)
        { }
        qint64 length; // of the message print() would have written, at most
    };

private:
    template<typename Measure>
    qint64 measure(Measure valueLength, int levels = -1) const;
    template<typename Enter, typename Leave>
    void visitDepthFirst(Enter enter, Leave leave) const;
    std::vector<const Tree *> levelHolding(size_t wanted, int &depth) const;
    struct Layout;
    template<typename Measure>
    Layout layOut(Measure valueLength) const;
    QString text(bool quoted, Layout layout) const;
    static void freeAll(Tree *node);
    static qint64 messageCapacity();
    QChar *write(QChar *to, int cut, std::vector<qint64> *room) const;

    // The children in order. `kids` is null for none, the one child itself, or, past one (or
    // for a lone null child), a list from malloc marked by its lowest bit: its count and its
    // room in one word, then room for that many children. The many one-child branches and leaves
    // need no list, and a node is three words.
    struct ListHead
    {
        quint32 count, room;
    };
    static constexpr quintptr ListMark = 1;
    bool hasList() const { return quintptr(kids) & ListMark; }
    ListHead *list() const { return reinterpret_cast<ListHead *>(quintptr(kids) & ~ListMark); }
    size_t childCount() const { return hasList() ? list()->count : kids != nullptr; }
    Tree *const *children() const
    {
        return hasList() ? reinterpret_cast<Tree *const *>(list() + 1) : &kids;
    }
    Tree *const *childrenEnd() const { return children() + childCount(); }
    void growList(size_t room);
    void releaseChildren();

    QString value;
    Tree *kids = nullptr;
    int position = -1;
    // Packed beside the position, so that a node stays three words: types from 0 to 15, and
    // majorities below 2^28 - 1 (more classes than a machine's rows could hold).
    quint32 type : 4;
    quint32 majorityPlusOne : 28;
};

#endif // TREE_H
