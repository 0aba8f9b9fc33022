#include "parallel.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <sched.h>

namespace {

constexpr int MaxThreads = 256;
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
    const int workers = std::min(threads(), count);
    std::atomic<int> next {0};
    std::exception_ptr failure;
    std::mutex failureLock;
    const auto work = [&] {
        for (int i = next++; i < count; i = next++) {
            try {
                task(i);
            } catch (...) {
                const std::lock_guard<std::mutex> hold(failureLock);
                if (!failure)
                    failure = std::current_exception();
            }
        }
    };
    std::vector<std::thread> started;
    started.reserve(size_t(workers));
    try {
        for (int t = 1; t < workers; ++t)
            started.emplace_back(work);
    } catch (const std::system_error &) {
        // No more threads to be had: the ones started and this one do the work.
    }
    work();
    for (std::thread &t : started)
        t.join();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace Parallel
