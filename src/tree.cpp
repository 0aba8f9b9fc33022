#include "tree.h"

#include <QDebug>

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

QString Tree::toString() const
{
    // Depth-first into one buffer, with an explicit stack so that deep trees neither copy the
    // text once per level nor exhaust the call stack.
    // Measured first, so that the text is allocated once.
    qsizetype length = 0;
    std::vector<const Tree *> all {this};
    while (!all.empty()) {
        const Tree *node = all.back();
        all.pop_back();
        length += node->value.size() + 3;
        all.insert(all.end(), node->children.cbegin(), node->children.cend());
    }
    QString text;
    text.reserve(length);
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
    qDebug() << toString();
}
