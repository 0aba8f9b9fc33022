#ifndef RUN_H
#define RUN_H

#include "cli/crossvalidation.h"
#include "learn/nodedecision.h"
#include "run/outcome.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <exception>
#include <functional>
#include <memory>
#include <vector>

class DecisionTree;
class DiscreteDataset;
class NodeClasses;
class Tree;
struct CommandLine;
struct Input;
struct Step;

// What one run is given beyond its options.
struct RunControl
{
    int threads = 0; // as -j takes it: 0 for as many as the process may use
    // Asked between the run's steps and before each node of the growth; once true, the run ends
    // with Outcome::cancelled() and puts no file in place. Empty: the run goes to its end.
    std::function<bool()> cancelled;
    // Whether the tree and the tables are left for the process's exit to reclaim, by a program
    // that ends once the run is told, rather than freed.
    bool leaveToExit = false;
};

// With --probabilities, each example's class counts at the node that classified it (null: none),
// and the folds' counts they point into, for the report to keep.
struct Shares
{
    std::vector<const quint64 *> ofRow;
    std::vector<std::unique_ptr<NodeClasses>> held;
};

// Gives cross-validation's report the examples' classes and the leaf each reaches (null: none),
// and their shares.
using Classified = std::function<void(const DiscreteDataset &examples,
                                      const std::vector<const Tree *> &, Shares &&shares)>;

// The steps a run does one way in one process and another on MPI ranks, as plain functions:
// oneProcess() gives one process's, which the ranks' layer replaces. On ranks every process runs
// them in the same order; those that are collective there say so.
struct RankSteps
{
    bool speaks = true; // whether this process tells and writes (on ranks, the first alone)
    // Why the options cannot be run here (a usage error); empty when they can.
    std::function<QString(const CommandLine &)> unsupported;
    // Collective: the training files a shard list names, or why it cannot be read.
    std::function<QString(const QByteArray &path, QList<QByteArray> &shards)> readShardList;
    // Collective: the first process's status, on every process.
    std::function<int(int status)> fromFirst;
    // Collective: both files read (readBoth()), or the first problem.
    std::function<QString(Input &train, Input &test, Step &)> readBoth;
    // Collective: the training file alone, and its examples in all; or its problem.
    std::function<QString(Input &train, Step &, quint64 &examples)> readTraining;
    // Collective: grows and logs `tree` from `train`'s examples (DecisionTree::train()); a run
    // that does not cross-validate lets the examples go before the tree is logged.
    std::function<void(DecisionTree &tree, Input &train, const CommandLine &)> grow;
    // The training classes in the order of their codes.
    std::function<QStringList(const DiscreteDataset &)> classesOf;
    // Collective: cross-validation of `train`'s examples in `folds`: the examples no fold's
    // tree brings to a leaf of their own class; `classified` is given them where a report is.
    std::function<quint64(const Input &train, int folds, CrossValidation::Settings,
                          bool wantsReport, const Classified &classified)>
            crossValidate;
    // The words of a failure a step threw that the run does not know; empty for none.
    std::function<QString(const std::exception_ptr &)> wordsOf;
};

// The steps of a run in one process.
RankSteps oneProcess();

// What a learner is set to before it grows: from the options in a run, from the estimator's
// parameters in the Python module.
struct Learning
{
    bool majorityForUnknown = false; // how a walk treats a value without a branch
    bool keepMajorities = false; // every attribute node's majority, for a model
    NodeDecision::Rules growth; // the limits, the criterion, the choice
    double confidence = 0.0; // of pruning; 0 for none
    bool keepClasses = false; // the nodes' class counts, for probabilities
};

// A learner of `train`'s examples, walked over `tested`'s, set as `learning` says; its growth
// ends by Grower::Cancelled once `cancelled` (asked before each node, on any thread) is true.
std::unique_ptr<DecisionTree> learner(DiscreteDataset *train, DiscreteDataset *tested,
                                      const Learning &learning,
                                      const std::function<bool()> &cancelled);

// Carries out the run `line` asks for (its outcome is CommandLine::Run): reads, grows or loads
// the tree, logs it, tests it, writes the files, prints the result line and the matrix. On its
// own threads (`control`), so that runs one after another in a process each have their own.
Outcome carryOut(const CommandLine &line, const RunControl &control,
                 const RankSteps &steps = oneProcess());

#endif // RUN_H
