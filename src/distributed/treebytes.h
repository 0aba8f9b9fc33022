#ifndef TREEBYTES_H
#define TREEBYTES_H

#include <QByteArray>
#include <QSet>
#include <QString>

class NodeClasses;
class Tree;

// A subtree as bytes, for sending it from the rank that grew it to the rank that writes the
// tree: its texts once each, then each node in depth-first order with its type, position,
// majority, children and its text's number, and with class counts kept, a flag and its counts
// per class.
namespace TreeBytes {

// The texts of the nodes taken so far: equal texts share one string, as a grown tree's do.
using Strings = QSet<QString>;

// With `counts` (those the subtree's nodes number), each node's counts follow its text.
void append(QByteArray &to, const Tree &root, const NodeClasses *counts = nullptr);
// The subtree that starts at `at` in `bytes`, made anew; `at` moves past it. With `counts`
// (bytes appended with counts of as many classes), each node's counts become a new entry there.
Tree *take(const QByteArray &bytes, qsizetype &at, Strings &strings, NodeClasses *counts = nullptr);

} // namespace TreeBytes

#endif // TREEBYTES_H
