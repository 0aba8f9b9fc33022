#ifndef RANKRUN_H
#define RANKRUN_H

#include "run/run.h"

// The run on MPI ranks, as the run's steps take it: each rank reads its share of the training
// examples, the tree grows over all ranks, cross-validation deals its folds over the shares, and
// the first rank alone tells and writes; its status goes back to decisiontree-mpirun.
namespace RankRun {

// Starts MPI; the first rank takes the launcher's standard output and error (UserIo).
void start(int &argc, char **&argv);
// The run's steps on ranks.
RankSteps steps();
// Threads per rank for -j `asked`: 0 for the rank's share of its host's cores.
int threads(int asked);
// Collective. Ends MPI, the launcher told the first rank's `status`; the process's status.
int end(int status);

} // namespace RankRun

#endif // RANKRUN_H
