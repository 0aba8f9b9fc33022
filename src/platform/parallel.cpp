#include "platform/parallel.h"

#include <QFile>
#include <QRunnable>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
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

// Hands a helper to the pool. The pool passes it on through Qt's own locks, which a race
// detector does not see; taking this one on both sides shows it that the helper was made before
// it runs.
std::mutex handOff;

// A helper of Parallel::run or a runner of a Group, deleted by the pool once it has run.
class Helper : public QRunnable
{
public:
    explicit Helper(std::function<void()> body) : body(std::move(body))
    {
        const std::lock_guard<std::mutex> hold(handOff);
    }
    void run() override
    {
        {
            const std::lock_guard<std::mutex> hold(handOff);
        }
        body();
    }

private:
    std::function<void()> body;
};

// Qt's global pool, holding the threads beside the caller's own: threads() in all, whatever
// helpers and runners it holds at once.
QThreadPool *sizedPool()
{
    QThreadPool *pool = QThreadPool::globalInstance();
    const int beside = std::max(1, Parallel::threads() - 1);
    if (pool->maxThreadCount() != beside)
        pool->setMaxThreadCount(beside);
    return pool;
}

// Runs posted for help that still have tasks to take: Parallel::help's check without a lock.
std::atomic<int> wantingRuns {0};

// One Parallel::run: its tasks, taken one at a time by the caller and its helpers, and the
// helpers it waits for.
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
    void join()
    {
        const std::lock_guard<std::mutex> hold(lock);
        ++helpers;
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

    const int count;
    const std::function<void(int)> &task; // the caller's, which outlives every helper's work
    std::atomic<int> next {0};
    std::atomic<bool> listed {false}; // counted in wantingRuns
    std::exception_ptr failure;
    std::mutex lock;
    std::condition_variable done;
    int helpers = 0; // joined and not yet left
};

// The runs that got fewer pool threads than they could use, because a group's runners or another
// run's helpers held the pool's threads. Runners take them up between two steps of their own,
// and helpers once their own run has no task left (Parallel::help).
class Wanted
{
public:
    void post(const std::shared_ptr<Run> &run)
    {
        const std::lock_guard<std::mutex> hold(lock);
        runs.push_back(run);
        run->list();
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
            if (run->open()) {
                run->join();
                return run;
            }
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
    std::exception_ptr failure;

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
    state->changed.wait(hold, [this] { return state->runners == 0; });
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
    sizedPool()->start(new Helper([shared = state] {
        std::unique_lock<std::mutex> hold(shared->lock);
        shared->drain(hold);
        --shared->runners;
        shared->changed.notify_all();
    }));
}

void Group::wait()
{
    // Tasks may start further tasks: the caller takes those too, as they come.
    std::unique_lock<std::mutex> hold(state->lock);
    for (;;) {
        state->drain(hold);
        if (state->runners == 0)
            break;
        state->changed.wait(hold, [this] { return state->runners == 0 || !state->queue.empty(); });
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
    // Qt's global pool supplies the threads. The calling thread takes tasks too, and helpers are
    // only started where a pool thread is free (tryStart), so a run never waits on a thread that
    // is busy elsewhere (a group's runners, say) and always ends, even when called from a task;
    // and it waits for every helper it started, so none is still starting its thread when the
    // run returns (a thread starting while the process exits would crash in Qt's teardown).
    // Owned by the helpers too: the last one still unlocks it after this call may have returned.
    const auto state = std::make_shared<Run>(count, task);
    Run &shared = *state;
    QThreadPool *pool = sizedPool();
    const int helpers = std::min(threads(), count) - 1;
    int started = 0;
    for (; started < helpers; ++started) {
        // Done with this run, a helper goes on to any run short of threads before it is free.
        auto helper = std::make_unique<Helper>([state] {
            state->workThenLeave();
            help();
        });
        state->join();
        if (pool->tryStart(helper.get())) {
            helper.release(); // the pool deletes it when it has run
        } else {
            state->leave();
            break;
        }
    }
    // Where the pool's threads are all taken (by a group's runners, or by another run), those
    // threads come to help between two steps of their own, or once their own run is done.
    const bool wanting = started < helpers;
    if (wanting)
        wanted.post(state);
    shared.work();
    if (wanting)
        wanted.withdraw(state);
    std::unique_lock<std::mutex> hold(shared.lock);
    shared.done.wait(hold, [&] { return shared.helpers == 0; });
    if (shared.failure)
        std::rethrow_exception(shared.failure);
}

void help()
{
    if (const std::shared_ptr<Run> run = wanted.take())
        run->workThenLeave();
}

} // namespace Parallel
