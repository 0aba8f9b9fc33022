#ifndef PARALLEL_H
#define PARALLEL_H

#include <QtGlobal>

#include <functional>

// The threads the program may use, and running independent tasks on them. Tasks must not depend
// on the order in which they run: results are combined by the caller in task order, so that any
// number of threads gives the same bytes. An exception thrown by a task (std::bad_alloc, say) is
// carried to the calling thread and thrown there once every task has ended.
namespace Parallel {

// Threads beyond this are not started, whatever is asked.
constexpr int MaxThreads = 256;

// 0: as many as the process may run on (its CPU affinity and cgroup CPU quota).
void setThreads(int count);
int threads();

// Runs task(0) ... task(count - 1), on up to threads() threads, the calling thread among them
// (the others from Qt's global thread pool).
void run(int count, const std::function<void(int)> &task);

// Where block `block` of `blocks` even blocks of [0, total) begins; block `blocks` begins at
// `total`.
inline qint64 blockStart(qint64 total, int block, int blocks)
{
    return total * block / blocks;
}

// The cores the process may run on: its CPU affinity, limited by a cgroup CPU quota.
int availableCores();

} // namespace Parallel

#endif // PARALLEL_H
