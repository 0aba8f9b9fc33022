#include "parallel.h"

#include <QFile>
#include <QRunnable>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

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

// A helper of Parallel::run, deleted by the pool once it has run.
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

int threads()
{
    static const int available = availableCores();
    return chosen > 0 ? chosen : available;
}

void run(int count, const std::function<void(int)> &task)
{
    if (count <= 0)
        return;
    // Qt's global pool supplies the threads. The calling thread takes tasks too, and helpers are
    // only started where a pool thread is free (tryStart), so a run never waits on a thread that
    // is busy elsewhere and always ends, even when called from a task.
    struct Shared
    {
        std::atomic<int> next {0};
        std::exception_ptr failure;
        std::mutex lock;
        std::condition_variable done;
        int helpers = 0; // started and not yet finished
    };
    // Owned by the helpers too: the last one still unlocks it after this call may have returned.
    const auto state = std::make_shared<Shared>();
    Shared &shared = *state;
    const auto work = [&task, count, state] {
        for (int i = state->next++; i < count; i = state->next++) {
            try {
                task(i);
            } catch (...) {
                const std::lock_guard<std::mutex> hold(state->lock);
                if (!state->failure)
                    state->failure = std::current_exception();
            }
        }
    };
    QThreadPool *pool = QThreadPool::globalInstance();
    const int helpers = std::min(threads(), count) - 1;
    if (helpers > 0 && pool->maxThreadCount() < threads())
        pool->setMaxThreadCount(threads());
    for (int h = 0; h < helpers; ++h) {
        auto helper = std::make_unique<Helper>([work, state] {
            work();
            const std::lock_guard<std::mutex> hold(state->lock);
            if (--state->helpers == 0)
                state->done.notify_all();
        });
        {
            const std::lock_guard<std::mutex> hold(shared.lock);
            ++shared.helpers;
        }
        if (pool->tryStart(helper.get())) {
            helper.release(); // the pool deletes it when it has run
        } else {
            const std::lock_guard<std::mutex> hold(shared.lock);
            --shared.helpers;
            break;
        }
    }
    work();
    std::unique_lock<std::mutex> hold(shared.lock);
    shared.done.wait(hold, [&] { return shared.helpers == 0; });
    if (shared.failure)
        std::rethrow_exception(shared.failure);
}

} // namespace Parallel
