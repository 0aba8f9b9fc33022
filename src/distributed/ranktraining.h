#ifndef RANKTRAINING_H
#define RANKTRAINING_H

#include <QString>
#include <QStringList>
#include <QtGlobal>

class DecisionTree;
class DiscreteDataset;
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

// Collective. Grows the tree that `tree.train()` grows from every rank's `share` of the
// training rows (this rank's first is row `firstRow` of all of them); the first rank's `tree`
// then holds it and logs it (throwing Tree::TooLargeToLog as train() does).
void train(DecisionTree &tree, DiscreteDataset &share, quint64 firstRow, bool keepMajorities,
           int maxDepth, int minSplit);

} // namespace RankTraining

#endif // RANKTRAINING_H
