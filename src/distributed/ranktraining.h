#ifndef RANKTRAINING_H
#define RANKTRAINING_H

#include "cli/crossvalidation.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <memory>
#include <vector>

class DecisionTree;
class DiscreteDataset;
class NodeClasses;
class Tree;
struct CommandLine;

// What the program does differently on MPI ranks, as few steps as main() needs.
namespace RankTraining {

// Why the command line cannot run on ranks (empty when it can): a usage error.
QString unsupported(const CommandLine &line);
// Threads per rank for -j 0: the rank's share of its host's cores.
int defaultThreads();

// The training classes in order of first appearance in the whole file, which on every rank is
// the order of their codes.
QStringList classesOf(const DiscreteDataset &data);

// Collective, on more than one rank. Grows the tree that `tree.train()` grows from every rank's
// `share` of the training rows (this rank's first is row `firstRow` of all of them), by
// `settings` (majorities kept where majorityForUnknown), pruned and counted as one process prunes
// and counts it; the first rank's `tree` then holds it and its counts and logs it (throwing
// Tree::TooLargeToLog as train() does). Unless `keepRows` (the run needs them after the growth),
// the share's rows are let go before the tree is logged.
void train(DecisionTree &tree, DiscreteDataset &share, quint64 firstRow,
           const CrossValidation::Settings &settings, bool keepRows);

// What cross-validation over every rank's share found: the count on every rank, the rest on the
// first rank when a report is asked for.
struct Validation
{
    quint64 wrong = 0; // the examples no fold's tree brings to a leaf of their own class
    // Every example's class, in file order, and the leaf of the class its fold's tree gives it
    // (null for none): one of classLeaves, one per class.
    std::unique_ptr<DiscreteDataset> examples;
    std::vector<const Tree *> leaves;
    std::vector<std::unique_ptr<Tree>> classLeaves;
    // With probabilities, per example, the counts of the node that classified it (null for
    // none), which point into `counts`.
    std::vector<const quint64 *> shares;
    std::unique_ptr<NodeClasses> counts;

    Validation();
    ~Validation();
    Validation(Validation &&) noexcept;
};

// Collective. K-fold cross-validation as CrossValidation does it over all the examples, from
// every rank's `share` (the ranks' shares in file order): the same folds, each fold's tree grown
// over the ranks from the other folds' examples and sent to every rank, which classifies its own
// examples of the fold. `report`, the same on every rank, asks for the examples and leaves.
Validation crossValidate(const DiscreteDataset &share, int folds,
                         CrossValidation::Settings settings, bool report);

} // namespace RankTraining

#endif // RANKTRAINING_H
