#ifndef PARALLEL_H
#define PARALLEL_H

#include <QtGlobal>

#include <functional>
#include <memory>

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

// The thread count of one run while it lives (as setThreads() takes it); the count before it is
// restored at its end, so that a later run starts from its own count, not this one's.
class Threads
{
public:
    explicit Threads(int count);
    ~Threads();
    Threads(const Threads &) = delete;
    Threads &operator=(const Threads &) = delete;

private:
    int before;
};

// Runs task(0) ... task(count - 1), on up to threads() threads, the calling thread among them
// (the others from the program's own pool of threads, kept from one run to the next).
void run(int count, const std::function<void(int)> &task);

// Takes tasks of a run that is short of threads, if there is one; returns once it has none left.
// Long tasks call it between two steps of their own, so that a run started while every pool
// thread is busy elsewhere still gets its threads.
void help();

// Tasks started one at a time while the caller goes on: each runs on one of threads() - 1 pool
// threads as soon as one is free (with one thread, at once on the caller's). wait() runs the
// tasks still waiting on the caller's thread, returns once every task has ended, and throws the
// first exception one threw; the destructor drops the tasks not begun and waits for the others.
// Tasks must touch nothing the caller or another task touches before wait() has returned.
class Group
{
public:
    Group();
    ~Group();
    Group(const Group &) = delete;
    Group &operator=(const Group &) = delete;

    void start(std::function<void()> task);
    void wait();

private:
    struct State;
    std::shared_ptr<State> state; // shared with the running tasks
};

// Where block `block` of `blocks` even blocks of [0, total) begins; block `blocks` begins at
// `total`.
inline qint64 blockStart(qint64 total, int block, int blocks)
{
    return total * block / blocks;
}

// For tests: where the system refuses threads. From now on the pool starts at most `count` more
// threads (-1: as many as the system gives), as if the system refused the others; and how many
// starts were refused so far.
namespace Testing {
void allowThreadStarts(int count);
int refusedThreadStarts();
} // namespace Testing

// The cores the process may run on: its CPU affinity, limited by a cgroup CPU quota.
int availableCores();

} // namespace Parallel

#endif // PARALLEL_H
