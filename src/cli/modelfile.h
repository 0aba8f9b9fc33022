#ifndef MODELFILE_H
#define MODELFILE_H

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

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

    Model();
    ~Model();
    Model(Model &&) noexcept;
    Model &operator=(Model &&) noexcept;
};

// Writes `root` as a model; its attribute nodes' majorities number `majorityClasses`. False once
// a write fails.
bool writeModel(OutputFile &out, const QStringList &columns, const QStringList &classes,
                const Tree *root, const QStringList &majorityClasses);

// Reads the model at `path`: a regular file in parts of about `partBytes` cut at line starts, on
// several threads; anything else, or a file that is not a usable model, as readModelSerially()
// reads it, which says what is wrong.
constexpr qint64 ModelPartBytes = 1 << 18;
bool readModel(const QByteArray &path, Model &model, QString &problem, bool &opened,
               qint64 partBytes = ModelPartBytes);

// Reads the model at `path` on one thread, streamed: the reading the other answers to. False,
// with `problem` saying why (and where: "at byte N"), for a file that cannot be opened (`opened`
// false) or is not a usable model.
bool readModelSerially(const QByteArray &path, Model &model, QString &problem, bool &opened);

#endif // MODELFILE_H
