#ifndef MODELFILE_H
#define MODELFILE_H

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

class OutputFile;
class Tree;

// A learned tree as the model file holds it (doc/model-format.md): the training header, the
// classes in order of first appearance, the tree, and each attribute node's majority class.
struct Model
{
    QStringList columns;
    QStringList classes;
    std::unique_ptr<Tree> root;
    std::vector<std::pair<const Tree *, QString>> majorities;

    Model();
    ~Model();
    Model(Model &&) noexcept;
    Model &operator=(Model &&) noexcept;
};

// Writes `root` as a model, streamed; `majorityOf` gives an attribute node's majority class.
// False once a write fails.
bool writeModel(OutputFile &out, const QStringList &columns, const QStringList &classes,
                const Tree *root, const std::function<QString(const Tree *)> &majorityOf);

// Reads the model at `path`, streamed. False, with `problem` saying why (and where: "at byte
// N"), for a file that cannot be opened (`opened` false) or is not a usable model.
bool readModel(const QByteArray &path, Model &model, QString &problem, bool &opened);

#endif // MODELFILE_H
