#ifndef OUTPUTS_H
#define OUTPUTS_H

#include "cli/outputtarget.h"
#include "learn/nodedecision.h"
#include "run/outcome.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

class DecisionTree;
class NodeClasses;
class OutputFile;
class Report;
struct CommandLine;
struct Step;

// A file an option asks the run to write: how to name it in messages, where it goes, the file.
struct Written
{
    Written(const char *which);
    ~Written();

    QString cannotWrite(const QString &reason) const;

    const char *which; // "predictions", "model"
    QByteArray path;
    OutputTarget target;
    std::unique_ptr<OutputFile> file;
};

// What the run writes beyond the result line, as the options ask, and what it is written from.
struct Outputs
{
    Outputs();
    ~Outputs();

    bool wantsReport() const;

    Written predictions {"predictions"};
    Written model {"model"};
    bool confusionMatrix = false;
    bool majorityForUnknown = false; // how the walk treats a value without a branch
    NodeDecision::Rules growth; // the limits on the tree's growth, the criterion, the choice
    double confidence = 0.0; // of pruning (0: none)
    bool probabilities = false; // the classes' shares in the predictions
    std::unique_ptr<Report> report; // made when the predictions or the matrix are asked for
    // The counts the report's shares point into, when no tree of the outputs holds them.
    std::vector<std::unique_ptr<NodeClasses>> sharedCounts;
    // For the model: the tree, its training header and classes.
    std::unique_ptr<DecisionTree> tree;
    QStringList columns, classes;
    // A grown tree too long for its line, which the model holds instead: the line's length.
    qint64 unloggedLength = 0;
};

// Takes the options' settings and opens the files they name, before any input is read
// (`shards`: the training files of a shard list); a process that does not `speak` opens none.
// One that would write over an input, or two outputs in one file, is a usage error.
Outcome openOutputs(const CommandLine &line, const QList<QByteArray> &shards, Outputs &outputs,
                    bool speaks);
// The files the options ask for, each written whole before the result line, the model first.
Outcome writeFiles(Outputs &outputs, Step &step);
// Writes `tree`, of the training header `columns` and `classes`, to `file` as a model, and
// flushes it: false, with the file's reason kept, once a write fails.
bool writeModelOf(OutputFile &file, const QStringList &columns, const QStringList &classes,
                  const DecisionTree &tree);
// Puts the written files in place, once all the run writes has been written.
Outcome placeFiles(Outputs &outputs);
// What the run says in place of a tree too long for its line, which is in the model at `path`.
void tellUnlogged(qint64 length, const QByteArray &path);

#endif // OUTPUTS_H
