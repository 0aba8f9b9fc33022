#ifndef RANKTRAINING_H
#define RANKTRAINING_H

#include <QString>

class DecisionTree;
class DiscreteDataset;
struct CommandLine;

// What the program does differently on MPI ranks, as few steps as main() needs.
namespace RankTraining {

// Why the command line cannot run on ranks (empty when it can): a usage error.
QString unsupported(const CommandLine &line);
// Threads per rank for -j 0: the rank's share of its host's cores.
int defaultThreads();

// Collective. Grows the tree that `tree.train()` grows from `data` (read whole on every rank),
// each rank counting its share of the rows; the first rank's `tree` then holds it and logs it
// (throwing Tree::TooLargeToLog as train() does). The rows are dropped on every rank.
void train(DecisionTree &tree, DiscreteDataset &data, bool keepMajorities, int maxDepth,
           int minSplit);

} // namespace RankTraining

#endif // RANKTRAINING_H
