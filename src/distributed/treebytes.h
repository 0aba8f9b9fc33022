#ifndef TREEBYTES_H
#define TREEBYTES_H

#include <QByteArray>
#include <QSet>
#include <QString>

class Tree;

// A subtree as bytes, for sending it from the rank that grew it to the rank that writes the
// tree: each node in depth-first order with its type, position, majority, children and text.
namespace TreeBytes {

// The texts of the nodes taken so far: equal texts share one string, as a grown tree's do.
using Strings = QSet<QString>;

void append(QByteArray &to, const Tree &root);
// The subtree that starts at `at` in `bytes`, made anew; `at` moves past it.
Tree *take(const QByteArray &bytes, qsizetype &at, Strings &strings);

} // namespace TreeBytes

#endif // TREEBYTES_H
