#include "platform/parallel.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <sched.h>

namespace {

using Parallel::MaxThreads;
int chosen = 0;

// ceil(quota / period) from cgroup v2's cpu.max ("max 100000" when there is no quota), or 0.
int cgroupQuota()
{
    QFile file(QStringLiteral("/sys/fs/cgroup/cpu.max"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = file.readLine().trimmed().split(' ');
    if (fields.size() != 2 || fields[0] == "max")
        return 0;
    bool quotaOk = false, periodOk = false;
    const double quota = fields[0].toDouble(&quotaOk), period = fields[1].toDouble(&periodOk);
    if (!quotaOk || !periodOk || quota <= 0 || period <= 0)
        return 0;
    return std::max(1, int(std::ceil(quota / period)));
}

// Parallel::Testing's limit on the threads started from now on (-1: none), and the starts refused.
std::atomic<int> startsLeft {-1};
std::atomic<int> refusedStarts {0};

// The threads beside the callers', made as they are first needed and kept to the end, each
// running one job at a time. Owns its threads and the jobs not yet begun. A job is only taken on
// where a thread will run it: one is free, or could be started (std::thread throws where the
// system refuses one), or, when a job may wait, one is running a job it will end.
class Pool
{
public:
    // Whether a job waits for a thread that is running one, where none is free or can be started.
    enum Waiting { NoWait, MayWait };

    ~Pool()
    {
        {
            const std::lock_guard<std::mutex> hold(lock);
            stopping = true;
        }
        ready.notify_all();
        for (std::thread &thread : threads)
            thread.join();
    }

    // Hands `job` (of `owner`) to a thread, while fewer than `limit` threads have a job; false
    // where none takes it (nothing is left of it then).
    bool start(std::function<void()> &job, const void *owner, int limit, Waiting waiting) noexcept
    {
        {
            const std::lock_guard<std::mutex> hold(lock);
            try {
                const bool room = running + int(jobs.size()) < limit;
                const bool taken = room && (idle > int(jobs.size()) || startThread());
                if (!taken && (waiting == NoWait || threads.empty()))
                    return false;
                jobs.push_back({owner, std::move(job)});
            } catch (const std::bad_alloc &) {
                return false;
            }
        }
        ready.notify_one(); // outside the lock, which the thread woken takes at once
        return true;
    }

    // Drops the jobs of `owner` not yet begun.
    void drop(const void *owner)
    {
        const std::lock_guard<std::mutex> hold(lock);
        jobs.erase(std::remove_if(jobs.begin(), jobs.end(),
                                  [owner](const Job &job) { return job.owner == owner; }),
                   jobs.end());
    }

private:
    // One more thread, which takes the next job; false where the system refuses it.
    bool startThread()
    {
        try {
            if (startsLeft == 0)
                throw std::system_error(
                        std::make_error_code(std::errc::resource_unavailable_try_again));
            threads.emplace_back([this] { serve(); });
        } catch (const std::system_error &) {
            ++refusedStarts;
            return false;
        }
        if (startsLeft > 0)
            --startsLeft;
        ++idle; // until it takes its first job
        return true;
    }

    // A thread's life: the next job, until the pool ends.
    void serve()
    {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            ready.wait(hold, [this] { return stopping || !jobs.empty(); });
            if (jobs.empty())
                return;
            std::function<void()> job = std::move(jobs.front().run);
            jobs.pop_front();
            --idle;
            ++running;
            hold.unlock();
            job(); // jobs carry their own failures back
            job = nullptr; // what it holds, let go of outside the lock
            hold.lock();
            --running;
            ++idle;
        }
    }

    std::mutex lock;
    std::condition_variable ready;
    std::vector<std::thread> threads;
    struct Job
    {
        const void *owner; // what may drop it
        std::function<void()> run;
    };
    std::deque<Job> jobs; // handed over and not yet begun
    int idle = 0; // threads without a job
    int running = 0; // threads running a job
    bool stopping = false;
};

// The pool, holding the threads beside the caller's own: threads() in all.
Pool &pool()
{
    static Pool threads;
    return threads;
}

// Hands a job of `owner` to the pool; false where no thread takes it, or where memory for it is
// short.
template<typename Job>
bool startBeside(Job job, const void *owner, Pool::Waiting waiting) noexcept
{
    try {
        std::function<void()> handed(std::move(job));
        return pool().start(handed, owner, std::max(1, Parallel::threads() - 1), waiting);
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// Runs posted for help that still have tasks to take: Parallel::help's check without a lock.
std::atomic<int> wantingRuns {0};

// One Parallel::run: its tasks, taken one at a time by the caller and its helpers, and the
// helpers it waits for: those that have begun, never one still waiting for a thread.
struct Run
{
    Run(int count, const std::function<void(int)> &task) : count(count), task(task) { }

    // Runs tasks until none is left to take.
    void work()
    {
        int i = next++;
        for (; i < count; i = next++) {
            try {
                task(i);
            } catch (...) {
                const std::lock_guard<std::mutex> hold(lock);
                if (!failure)
                    failure = std::current_exception();
            }
        }
        if (i == count) // the first to find none left
            unlist();
    }
    bool open() const { return next.load(std::memory_order_relaxed) < count; }
    void list()
    {
        listed.store(true);
        ++wantingRuns;
    }
    // Once, whether by the thread that takes the last task or by the caller's withdrawal.
    void unlist()
    {
        if (listed.exchange(false))
            --wantingRuns;
    }
    // False once the caller has closed the run: a helper begun this late has nothing to do.
    bool join()
    {
        const std::lock_guard<std::mutex> hold(lock);
        if (closed)
            return false;
        ++helpers;
        return true;
    }
    void leave()
    {
        const std::lock_guard<std::mutex> hold(lock);
        if (--helpers == 0)
            done.notify_all();
    }
    // A helper that has joined: works, then leaves.
    void workThenLeave()
    {
        work();
        leave();
    }
    // The caller, its own work done: no helper joins after this; returns once those that did
    // have left.
    void close()
    {
        std::unique_lock<std::mutex> hold(lock);
        closed = true;
        done.wait(hold, [this] { return helpers == 0; });
    }

    const int count;
    const std::function<void(int)> &task; // the caller's, which outlives every helper's work
    std::atomic<int> next {0};
    std::atomic<bool> listed {false}; // counted in wantingRuns
    std::exception_ptr failure;
    std::mutex lock;
    std::condition_variable done;
    int helpers = 0; // joined and not yet left
    bool closed = false;
};

// The runs that got fewer pool threads than they could use, because a group's runners or another
// run's helpers held the pool's threads. Runners take them up between two steps of their own,
// and helpers once their own run has no task left (Parallel::help).
class Wanted
{
public:
    // False where there is no memory to list it: the run then goes on with the threads it has.
    bool post(const std::shared_ptr<Run> &run) noexcept
    {
        const std::lock_guard<std::mutex> hold(lock);
        try {
            runs.push_back(run);
        } catch (const std::bad_alloc &) {
            return false;
        }
        run->list();
        return true;
    }
    // Once the caller has taken its last task: no helper joins after this.
    void withdraw(const std::shared_ptr<Run> &run)
    {
        const std::lock_guard<std::mutex> hold(lock);
        runs.erase(std::find(runs.begin(), runs.end(), run));
        run->unlist();
    }
    // A posted run with tasks left, joined; null when there is none.
    std::shared_ptr<Run> take()
    {
        if (wantingRuns.load(std::memory_order_relaxed) == 0)
            return nullptr; // the common case, without a lock
        const std::lock_guard<std::mutex> hold(lock);
        for (const std::shared_ptr<Run> &run : runs) {
            if (run->open() && run->join())
                return run;
        }
        return nullptr;
    }

private:
    std::mutex lock;
    std::vector<std::shared_ptr<Run>> runs;
};

Wanted wanted;

} // namespace

namespace Parallel {

int availableCores()
{
    int cores = int(std::thread::hardware_concurrency());
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        cores = CPU_COUNT(&set);
    const int quota = cgroupQuota();
    if (quota > 0)
        cores = std::min(cores, quota);
    return std::clamp(cores, 1, MaxThreads);
}

void setThreads(int count)
{
    chosen = std::clamp(count, 0, MaxThreads);
}

Threads::Threads(int count) : before(chosen)
{
    setThreads(count);
}

Threads::~Threads()
{
    chosen = before;
}

int threads()
{
    static const int available = availableCores();
    return chosen > 0 ? chosen : available;
}

// A group's tasks wait in its own queue, taken by up to threads() - 1 runners on the pool and,
// in wait(), by the caller.
struct Group::State
{
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::function<void()>> queue;
    int runners = 0; // handed to the pool and not yet ended
    int running = 0; // of those, the runners begun: what wait() waits for
    std::exception_ptr failure;

    // A runner's work on its thread: the tasks queued by the time it begins, and those queued
    // while it runs.
    void serve()
    {
        std::unique_lock<std::mutex> hold(lock);
        ++running;
        drain(hold);
        --running;
        --runners;
        changed.notify_all();
    }

    // Runs queued tasks until none is left; `hold` is locked on entry and on return.
    void drain(std::unique_lock<std::mutex> &hold)
    {
        while (!queue.empty()) {
            std::function<void()> task = std::move(queue.front());
            queue.pop_front();
            hold.unlock();
            help();
            std::exception_ptr failed;
            try {
                task();
            } catch (...) {
                failed = std::current_exception();
            }
            hold.lock();
            if (failed && !failure)
                failure = failed;
        }
    }
};

Group::Group() : state(std::make_shared<State>()) { }

Group::~Group()
{
    std::unique_lock<std::mutex> hold(state->lock);
    state->queue.clear(); // not started: dropped
    if (state->runners > state->running)
        pool().drop(state.get()); // runners still waiting for a thread
    state->changed.wait(hold, [this] { return state->running == 0; });
}

void Group::start(std::function<void()> task)
{
    if (threads() == 1) {
        task();
        return;
    }
    std::unique_lock<std::mutex> hold(state->lock);
    state->queue.push_back(std::move(task));
    state->changed.notify_all(); // a caller in wait() may take it
    if (state->runners >= threads() - 1)
        return;
    ++state->runners;
    hold.unlock();
    // Where no thread takes the runner, the tasks are left to the runners there are and to wait().
    if (!startBeside([shared = state] { shared->serve(); }, state.get(), Pool::MayWait)) {
        hold.lock();
        --state->runners;
    }
}

void Group::wait()
{
    // Tasks may start further tasks: the caller takes those too, as they come.
    std::unique_lock<std::mutex> hold(state->lock);
    for (;;) {
        state->drain(hold);
        if (state->running == 0)
            break;
        state->changed.wait(hold, [this] { return state->running == 0 || !state->queue.empty(); });
    }
    if (state->failure)
        std::rethrow_exception(std::exchange(state->failure, nullptr));
}

void run(int count, const std::function<void(int)> &task)
{
    if (count <= 0)
        return;
    if (count == 1) {
        task(0); // most runs are of a small node: nothing to hand over or wait for
        return;
    }
    // The calling thread takes tasks too, and helpers are only started where a pool thread is
    // free, so a run never waits on a thread that is busy elsewhere (a group's runners, say) and
    // always ends, even when called from a task, or where no thread could be started at all.
    // Owned by the helpers too: the last one still unlocks it after this call may have returned.
    const auto state = std::make_shared<Run>(count, task);
    Run &shared = *state;
    const int helpers = std::min(threads(), count) - 1;
    int started = 0;
    // Done with this run, a helper goes on to any run short of threads before it is free.
    while (started < helpers
           && startBeside(
                   [state] {
                       if (state->join())
                           state->workThenLeave();
                       help();
                   },
                   state.get(), Pool::NoWait))
        ++started;
    // Where the pool's threads are all taken (by a group's runners, or by another run), those
    // threads come to help between two steps of their own, or once their own run is done.
    const bool wanting = started < helpers && wanted.post(state);
    shared.work();
    if (wanting)
        wanted.withdraw(state);
    shared.close();
    if (shared.failure)
        std::rethrow_exception(shared.failure);
}

void Testing::allowThreadStarts(int count)
{
    startsLeft = count;
}

int Testing::refusedThreadStarts()
{
    return refusedStarts;
}

void help()
{
    if (const std::shared_ptr<Run> run = wanted.take())
        run->workThenLeave();
}

} // namespace Parallel
