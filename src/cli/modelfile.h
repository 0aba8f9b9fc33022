#ifndef MODELFILE_H
#define MODELFILE_H

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class NodeClasses;
class OutputFile;
class Tree;

// A learned tree as the model file holds it (doc/model-format.md): the training header, the
// classes in order of first appearance, and the tree, whose attribute nodes' majorities
// (Tree::majority) number the classes.
struct Model
{
    QStringList columns;
    QStringList classes;
    std::unique_ptr<Tree> root;
    // From a file of version 2: every attribute node's and leaf's training examples per class,
    // numbered as `classes`; null for version 1.
    std::unique_ptr<NodeClasses> counts;
    bool counted = false; // whether the file has counts
    std::vector<quint64> countValues; // as read, entry by entry, before they are the nodes'

    Model();
    ~Model();
    Model(Model &&) noexcept;
    Model &operator=(Model &&) noexcept;
};

// Writes `root` as a model; its attribute nodes' majorities number `majorityClasses`. With
// `counts` (numbered as `classes`), of version 2, holding them; of version 1 without. False once
// a write fails.
bool writeModel(OutputFile &out, const QStringList &columns, const QStringList &classes,
                const Tree *root, const QStringList &majorityClasses,
                const NodeClasses *counts = nullptr);

// Reads the model at `path` as readModelInParts() does, or where that cannot, as
// readModelSerially() does, which says what is wrong.
bool readModel(const QByteArray &path, Model &model, QString &problem, bool &opened);

// Reads the model in the regular file at `path` in parts of about `partBytes`, each from a line's
// start, on several threads. False, with `model` left empty, where it cannot: the file is no
// regular one, is not a usable model, or has an entry of the nodes over two parts.
constexpr qint64 ModelPartBytes = 1 << 18;
bool readModelInParts(const QByteArray &path, Model &model, qint64 partBytes = ModelPartBytes);

// Reads the model at `path` on one thread, streamed: the reading the other answers to. False,
// with `problem` saying why (and where: "at byte N"), for a file that cannot be opened (`opened`
// false) or is not a usable model.
bool readModelSerially(const QByteArray &path, Model &model, QString &problem, bool &opened);

#endif // MODELFILE_H
