// The thread runner: every task runs once, failures come back to the caller, a loop run while a
// group's tasks hold the threads still ends, helped by those tasks where they ask, and a loop or
// a group ends where the system refuses some or all of its threads.

#include "platform/parallel.h"

#include <QtTest>

#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <thread>
#include <vector>

namespace {

// Group tasks that hold every pool thread until the end, asking between their steps whether a
// loop needs help when they are helping.
class BusyPool
{
public:
    enum Asking { NeverHelping, Helping };
    BusyPool(int threads, Asking asking)
    {
        for (int i = 0; i < threads - 1; ++i)
            group.start([this, asking] {
                ++waiting;
                while (!released) {
                    if (asking == Helping)
                        Parallel::help();
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        while (waiting < threads - 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Also where a failed check returns early: the group then waits for tasks that end.
    ~BusyPool() { released = true; }
    void end()
    {
        released = true;
        group.wait();
    }

private:
    std::atomic<bool> released {false};
    std::atomic<int> waiting {0};
    Parallel::Group group;
};

} // namespace

class TestParallel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // First, while the pool holds fewer threads than these ask for: their starts are refused.
    void loopWhereStartsFail_data();
    void loopWhereStartsFail();
    void groupWhereStartsFail_data() { loopWhereStartsFail_data(); }
    void groupWhereStartsFail();
    void groupRunsEveryTaskOnce_data();
    void groupRunsEveryTaskOnce();
    void groupTasksStartTasks_data() { groupRunsEveryTaskOnce_data(); }
    void groupTasksStartTasks();
    void groupCarriesFailure_data() { groupRunsEveryTaskOnce_data(); }
    void groupCarriesFailure();
    void loopBesideBusyGroup_data() { groupRunsEveryTaskOnce_data(); }
    void loopBesideBusyGroup();
    void loopHelpedByBusyGroup_data();
    void loopHelpedByBusyGroup();
    void cleanup()
    {
        Parallel::setThreads(0);
        Parallel::Testing::allowThreadStarts(-1);
    }
};

void TestParallel::loopWhereStartsFail_data()
{
    // More threads than any test before asks for, so that the pool must start some: more than
    // it holds, and than the runners a group before left waiting for a thread.
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("allowed");
    QTest::newRow("64 threads, none more") << 64 << 0;
    QTest::newRow("128 threads, 1 more") << 128 << 1;
    QTest::newRow("192 threads, 3 more") << 192 << 3;
}

// Tasks that count their runs in `runs`, each first waiting (10 s at most) until a thread start
// has been refused since `refused` were: the threads that did start are held, so that the pool
// must ask for more. The one at `failing` throws once it has counted.
std::function<void(int)> counting(std::vector<std::atomic<int>> &runs, int failing, int refused)
{
    return [&runs, failing, refused](int i) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Parallel::Testing::refusedThreadStarts() == refused
               && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++runs[size_t(i)];
        if (i == failing)
            throw std::bad_alloc();
    };
}

// Sets the row's threads and the starts it allows; the starts refused so far.
int refuseStarts()
{
    QFETCH(int, threads);
    QFETCH(int, allowed);
    Parallel::setThreads(threads);
    const int refused = Parallel::Testing::refusedThreadStarts();
    Parallel::Testing::allowThreadStarts(allowed);
    return refused;
}

// After a run of counting tasks whose starts were refused: the failure came back, some start was
// refused since `refused` were, and every task ran once.
void checkRefusedRun(bool thrown, int refused, const std::vector<std::atomic<int>> &runs)
{
    QVERIFY(thrown);
    QVERIFY(Parallel::Testing::refusedThreadStarts() > refused);
    for (size_t i = 0; i < runs.size(); ++i)
        QCOMPARE(runs[i].load(), 1);
}

void TestParallel::loopWhereStartsFail()
{
    const int refused = refuseStarts();
    std::vector<std::atomic<int>> runs(5000);
    bool thrown = false;
    try {
        Parallel::run(int(runs.size()), counting(runs, 1234, refused));
    } catch (const std::bad_alloc &) {
        thrown = true;
    }
    checkRefusedRun(thrown, refused, runs);
}

void TestParallel::groupWhereStartsFail()
{
    const int refused = refuseStarts();
    // Each task a loop of its own, which finds no thread to start either.
    std::vector<std::atomic<int>> runs(300 * 3);
    const std::function<void(int)> count = counting(runs, 777, refused);
    bool thrown = false;
    try {
        Parallel::Group group;
        for (int i = 0; i < 300; ++i)
            group.start([&count, i] { Parallel::run(3, [&](int k) { count(i * 3 + k); }); });
        group.wait();
    } catch (const std::bad_alloc &) {
        thrown = true;
    }
    checkRefusedRun(thrown, refused, runs);
}

void TestParallel::groupRunsEveryTaskOnce_data()
{
    QTest::addColumn<int>("threads");
    for (int threads : {1, 2, 4, 16})
        QTest::newRow(qPrintable(QStringLiteral("%1 threads").arg(threads))) << threads;
}

void TestParallel::groupRunsEveryTaskOnce()
{
    QFETCH(int, threads);
    Parallel::setThreads(threads);
    std::vector<std::atomic<int>> runs(2000);
    // A second round on the same pool, its threads made by the first.
    for (int round = 1; round <= 2; ++round) {
        Parallel::Group group;
        for (size_t i = 0; i < runs.size(); ++i)
            group.start([&runs, i] { ++runs[i]; });
        group.wait();
        for (size_t i = 0; i < runs.size(); ++i)
            QCOMPARE(runs[i].load(), round);
    }
}

void TestParallel::groupTasksStartTasks()
{
    QFETCH(int, threads);
    Parallel::setThreads(threads);
    // 20 tasks, each starting 50 more while the caller may be waiting already.
    std::vector<std::atomic<int>> runs(20 * 51);
    Parallel::Group group;
    for (size_t i = 0; i < 20; ++i)
        group.start([&runs, &group, i] {
            for (size_t k = 1; k <= 50; ++k)
                group.start([&runs, i, k] { ++runs[i * 51 + k]; });
            ++runs[i * 51];
        });
    group.wait();
    for (size_t i = 0; i < runs.size(); ++i)
        QCOMPARE(runs[i].load(), 1);
}

void TestParallel::groupCarriesFailure()
{
    QFETCH(int, threads);
    Parallel::setThreads(threads);
    std::atomic<int> ran {0};
    Parallel::Group group;
    bool thrown = false;
    try {
        for (int i = 0; i < 100; ++i)
            group.start([&ran, i] {
                ++ran;
                if (i == 37)
                    throw std::bad_alloc();
            });
        group.wait();
    } catch (const std::bad_alloc &) {
        thrown = true;
    }
    QVERIFY(thrown);
    // With one thread the failure ends the run where it happens; with more, the others run.
    QCOMPARE(ran.load(), threads == 1 ? 38 : 100);
}

void TestParallel::loopBesideBusyGroup()
{
    QFETCH(int, threads);
    Parallel::setThreads(threads);
    BusyPool busy(threads, BusyPool::NeverHelping);
    std::vector<int> squares(500, 0);
    Parallel::run(int(squares.size()), [&](int i) { squares[size_t(i)] = i * i; });
    busy.end();
    for (int i = 0; i < int(squares.size()); ++i)
        QCOMPARE(squares[size_t(i)], i * i);
}

void TestParallel::loopHelpedByBusyGroup_data()
{
    QTest::addColumn<int>("threads");
    for (int threads : {2, 4, 16})
        QTest::newRow(qPrintable(QStringLiteral("%1 threads").arg(threads))) << threads;
}

void TestParallel::loopHelpedByBusyGroup()
{
    QFETCH(int, threads);
    Parallel::setThreads(threads);
    BusyPool busy(threads, BusyPool::Helping);
    // Two tasks that each wait for the other to begin: only a helper lets both run at once. The
    // one that runs off the caller's thread fails, and its failure is the caller's.
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> entered {0};
    std::atomic<bool> met[2] = {{false}, {false}};
    bool thrown = false;
    try {
        Parallel::run(2, [&](int i) {
            ++entered;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (entered < 2 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            met[i] = entered == 2;
            if (std::this_thread::get_id() != caller)
                throw std::bad_alloc();
        });
    } catch (const std::bad_alloc &) {
        thrown = true;
    }
    busy.end();
    QVERIFY(met[0] && met[1]);
    QVERIFY(thrown);
}

QTEST_GUILESS_MAIN(TestParallel)
#include "tst_parallel.moc"
