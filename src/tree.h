#ifndef TREE_H
#define TREE_H

#include <QString>
#include <QVector>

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

    int nchildren() const;
    bool isLeaf() const;
    QString getvalue() const;
    int getType() const;
    void addChild(Tree *child);
    Tree *getChild(int i) const;

    // The header position an attribute node was grown for, -1 for other nodes. Walks read the
    // row at this position, so two columns of the same name stay apart.
    int getposition() const;
    void setposition(int position);

    // "(value child child ...)", each child in its own form.
    QString toString() const;
    // Writes toString() as one debug message.
    void print() const;

private:
    QString value;
    int type;
    QVector<Tree *> children;
    int position = -1;
};

#endif // TREE_H
