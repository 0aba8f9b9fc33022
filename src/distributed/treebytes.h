#ifndef TREEBYTES_H
#define TREEBYTES_H

#include <QByteArray>

class Tree;

// A subtree as bytes, for sending it from the rank that grew it to the rank that writes the
// tree: each node in depth-first order with its type, position, majority, children and text.
namespace TreeBytes {

void append(QByteArray &to, const Tree &root);
// The subtree that starts at `at` in `bytes`, made anew; `at` moves past it.
Tree *take(const QByteArray &bytes, qsizetype &at);

} // namespace TreeBytes

#endif // TREEBYTES_H
