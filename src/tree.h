#ifndef TREE_H
#define TREE_H

#include <QString>
#include <QStringView>

#include <cstddef>
#include <stdexcept>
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

#ifndef DECISIONTREE_PLAIN_ALLOCATION
    // Nodes are made and deleted as any others, from slabs of their own (see tree.cpp).
    static void *operator new(std::size_t size);
    static void operator delete(void *p, std::size_t size) noexcept;
#endif

    int nchildren() const;
    bool isLeaf() const;
    QString getvalue() const;
    // The value without a copy: reading it from several threads at once then touches no shared
    // count.
    QStringView valueView() const
    {
        return value;
    }
    int getType() const;
    void addChild(Tree *child);
    Tree *getChild(int i) const;

    // The header position an attribute node was grown for, -1 for other nodes. Walks read the
    // row at this position, so two columns of the same name stay apart.
    int getposition() const;
    void setposition(int position);

    // "(value child child ...)", each child in its own form.
    QString toString() const;
    // Writes toString() as one debug message, unless the logging rules switch debug messages
    // off. Throws TooLargeToLog, before building any text, when the message would be longer
    // than this build of Qt can hold.
    void print() const;

    // The longest message print() writes, in UTF-16 units.
    static qint64 maxLoggedLength();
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
    template<typename Measure>
    qint64 measureAll(Measure valueLength) const;
    std::vector<const Tree *> levelHolding(size_t wanted, int &depth) const;
    QString text(bool quoted) const;
    static void freeAll(Tree *node);
    QChar *write(QChar *to, int cut, std::vector<qint64> *room) const;

    // The children in order: the one child itself or, past one, a list from malloc (its room
    // the next power of two), so that the many one-child branches and leaves need no list.
    Tree *const *children() const
    {
        return count == 1 ? &kids.only : kids.list;
    }
    Tree *const *childrenEnd() const
    {
        return children() + count;
    }
    void releaseChildren();

    QString value;
    union {
        Tree *only;
        Tree **list;
    } kids;
    int type;
    quint32 count = 0; // of children
    int position = -1;
};

#endif // TREE_H
