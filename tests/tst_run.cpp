// The run as a unit of its own: runs one after another in one process, each with its own options
// and thread count, write what the program writes for the same command line; a run cancelled
// before or while its tree grows ends as cancelled and leaves no file behind.

#include "cli/commandline.h"
#include "cli/messagewriter.h"
#include "platform/parallel.h"
#include "run/outcome.h"
#include "run/run.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

QString example(const char *name)
{
    return QStringLiteral(EXAMPLES_DIR "/") + QLatin1String(name);
}

// What a run wrote: its status, standard output and error, and the files left in its folder.
struct Seen
{
    int status = -1;
    QByteArray out, err;
    QMap<QString, QByteArray> files;
};

QMap<QString, QByteArray> filesIn(const QString &folder)
{
    QMap<QString, QByteArray> files;
    for (const QString &name : QDir(folder).entryList(QDir::Files | QDir::Hidden)) {
        QFile file(folder + QLatin1Char('/') + name);
        if (file.open(QIODevice::ReadOnly))
            files.insert(name, file.readAll());
    }
    return files;
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// While it lives, standard output and error go to files of its own folder.
class Captured
{
public:
    explicit Captured(const QString &folder)
        : outPath(folder + QStringLiteral("/out")), errPath(folder + QStringLiteral("/err"))
    {
        std::fflush(nullptr);
        savedOut = ::dup(STDOUT_FILENO);
        savedErr = ::dup(STDERR_FILENO);
        redirect(outPath, STDOUT_FILENO);
        redirect(errPath, STDERR_FILENO);
    }
    ~Captured()
    {
        std::fflush(nullptr);
        ::dup2(savedOut, STDOUT_FILENO);
        ::dup2(savedErr, STDERR_FILENO);
        ::close(savedOut);
        ::close(savedErr);
    }
    Captured(const Captured &) = delete;
    Captured &operator=(const Captured &) = delete;

    const QString outPath, errPath;

private:
    static void redirect(const QString &path, int fd)
    {
        const int file = ::open(QFile::encodeName(path).constData(),
                                O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(file, fd);
        ::close(file);
    }

    int savedOut = -1, savedErr = -1;
};

// A run of `args` in this process, in `folder`, on `threads` threads.
struct HereRun
{
    Seen seen;
    Outcome outcome;
    int threadsSeen = -1; // Parallel::threads() while the run asked whether to stop
    int asked = 0; // how often the run asked
};

HereRun runHere(const QStringList &args, int threads, const QString &folder, int cancelAt = 0)
{
    QList<QByteArray> bytes {"decisiontree"};
    for (const QString &arg : args)
        bytes.append(arg.toLocal8Bit());
    std::vector<const char *> argv;
    for (const QByteArray &arg : bytes)
        argv.push_back(arg.constData());
    const CommandLine line = CommandLine::parse(int(argv.size()), argv.data());
    HereRun here;
    std::atomic<int> asked {0}, threadsSeen {-1};
    RunControl control;
    control.threads = threads;
    control.cancelled = [&] {
        threadsSeen = Parallel::threads();
        return ++asked == cancelAt || (cancelAt > 0 && asked > cancelAt);
    };
    const QString before = QDir::currentPath();
    QDir::setCurrent(folder);
    const QTemporaryDir streams;
    {
        const Captured captured(streams.path());
        here.outcome = carryOut(line, control);
        here.seen.status = tell(here.outcome, false);
    }
    QDir::setCurrent(before);
    here.seen.out = contents(streams.path() + QStringLiteral("/out"));
    here.seen.err = contents(streams.path() + QStringLiteral("/err"));
    here.seen.files = filesIn(folder);
    here.asked = asked;
    here.threadsSeen = threadsSeen;
    return here;
}

// The program's run of `args` with -j `threads`, in `folder`.
Seen runProgram(const QStringList &args, int threads, const QString &folder)
{
    QProcess p;
    p.setWorkingDirectory(folder);
    p.start(QStringLiteral(DECISIONTREE_BIN),
            QStringList {QStringLiteral("-j"), QString::number(threads)} + args);
    Seen seen;
    if (!p.waitForStarted() || !p.waitForFinished(120000))
        return seen;
    seen.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    seen.out = p.readAllStandardOutput();
    seen.err = p.readAllStandardError();
    seen.files = filesIn(folder);
    return seen;
}

void compare(const Seen &here, const Seen &program)
{
    QCOMPARE(here.status, program.status);
    QCOMPARE(here.out, program.out);
    QCOMPARE(here.err, program.err);
    QCOMPARE(here.files.keys(), program.files.keys());
    for (const QString &name : program.files.keys())
        QCOMPARE(here.files.value(name), program.files.value(name));
}

// A training and a test file whose tree has hundreds of nodes: ten attributes of six values, the
// class a mix of three of them, with one example in seven given another class.
void writeLargeTree(const QString &train, const QString &test)
{
    quint32 state = 12345;
    const auto next = [&state](quint32 n) {
        state = state * 1103515245u + 12345u;
        return (state >> 16) % n;
    };
    for (const auto &[path, rows] : {std::pair {train, 3000}, std::pair {test, 500}}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("a0,a1,a2,a3,a4,a5,a6,a7,a8,a9,class\n");
        for (int r = 0; r < rows; ++r) {
            quint32 v[10];
            QByteArray line;
            for (quint32 &x : v) {
                x = next(6);
                line += 'v' + QByteArray::number(x) + ',';
            }
            const quint32 c = next(7) == 0 ? next(3) : (v[0] + v[1] * v[2]) % 3;
            file.write(line + 'c' + QByteArray::number(c) + '\n');
        }
    }
}

} // namespace

class TestRun : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir fixtures;

private slots:
    void initTestCase()
    {
        // Qt's own logging settings would change the tree's line; the program's handler writes it.
        qunsetenv("QT_MESSAGE_PATTERN");
        qunsetenv("QT_LOGGING_RULES");
        MessageWriter::install();
        QVERIFY(fixtures.isValid());
        writeLargeTree(fixtures.filePath(QStringLiteral("large-train.csv")),
                       fixtures.filePath(QStringLiteral("large-test.csv")));
    }

    void twoRuns_data()
    {
        QTest::addColumn<QStringList>("first");
        QTest::addColumn<int>("firstThreads");
        QTest::addColumn<QStringList>("second");
        QTest::addColumn<int>("secondThreads");

        const QString large = fixtures.filePath(QStringLiteral("large-train.csv"));
        const QString largeTest = fixtures.filePath(QStringLiteral("large-test.csv"));
        QTest::newRow("learn on one thread, then cross-validate on three")
                << QStringList {example("worked-train.csv"), example("worked-test.csv")} << 1
                << QStringList {QStringLiteral("-x"), QStringLiteral("3"),
                                QStringLiteral("--confusion-matrix"), example("vote-train.csv")}
                << 3;
        QTest::newRow("save a model on four threads, then load it on one")
                << QStringList {QStringLiteral("--save-model=model.json"), large, largeTest} << 4
                << QStringList {QStringLiteral("--load-model=model.json"),
                                QStringLiteral("--predictions=predictions.csv"), largeTest}
                << 1;
        QTest::newRow("a run that fails, then one with limits")
                << QStringList {QStringLiteral("missing.csv"), example("worked-test.csv")} << 2
                << QStringList {QStringLiteral("--unknown=majority"),
                                QStringLiteral("--max-depth=2"), example("zoo-train.csv"),
                                example("zoo-test.csv")}
                << 1;
        QTest::newRow("a usage error, then predictions on two threads")
                << QStringList {QStringLiteral("--predictions=same.csv"),
                                QStringLiteral("--save-model=same.csv"), large, largeTest}
                << 3
                << QStringList {QStringLiteral("--predictions=-"), example("vote-train.csv"),
                                example("vote-test.csv")}
                << 2;
    }

    // Each run of a pair writes the program's bytes and files, on its own thread count, which
    // holds while it runs and is gone once it ends.
    void twoRuns()
    {
        QFETCH(QStringList, first);
        QFETCH(int, firstThreads);
        QFETCH(QStringList, second);
        QFETCH(int, secondThreads);
        const QTemporaryDir here, program;
        const int before = Parallel::threads();
        for (const auto &[args, threads] :
             {std::pair {first, firstThreads}, std::pair {second, secondThreads}}) {
            const HereRun run = runHere(args, threads, here.path());
            compare(run.seen, runProgram(args, threads, program.path()));
            if (run.asked > 0)
                QCOMPARE(run.threadsSeen, threads);
            QCOMPARE(Parallel::threads(), before);
        }
    }

    void cancel_data()
    {
        QTest::addColumn<int>("cancelAt");
        QTest::addColumn<int>("threads");

        QTest::newRow("before reading") << 1 << 1;
        QTest::newRow("before growing") << 2 << 2;
        QTest::newRow("at the growth's first nodes") << 5 << 1;
        QTest::newRow("well into the growth, one thread") << 120 << 1;
        QTest::newRow("well into the growth, four threads") << 120 << 4;
    }

    // A cancelled run tells it, logs no tree, writes no result and leaves no file, temporaries
    // included; a run's own steps ask fewer times than the rows that cancel in the growth.
    void cancel()
    {
        QFETCH(int, cancelAt);
        QFETCH(int, threads);
        const QTemporaryDir folder;
        const QStringList args {QStringLiteral("--save-model=model.json"),
                                QStringLiteral("--predictions=predictions.csv"),
                                fixtures.filePath(QStringLiteral("large-train.csv")),
                                fixtures.filePath(QStringLiteral("large-test.csv"))};
        const HereRun run = runHere(args, threads, folder.path(), cancelAt);
        QCOMPARE(run.outcome.kind, Outcome::Cancelled);
        QCOMPARE(run.seen.status, 1);
        QCOMPARE(run.seen.out, QByteArray());
        QCOMPARE(run.seen.err, QByteArray("decisiontree: the run was cancelled\n"));
        QVERIFY(run.seen.files.isEmpty());
        QVERIFY(run.asked >= cancelAt);
    }

    // The same run never cancelled ends well, asked at every node: what the rows above cancel.
    void uncancelled()
    {
        const QTemporaryDir folder;
        const HereRun run = runHere({fixtures.filePath(QStringLiteral("large-train.csv")),
                                     fixtures.filePath(QStringLiteral("large-test.csv"))},
                                    2, folder.path());
        QVERIFY(run.outcome.ok());
        QVERIFY2(run.asked > 120, qPrintable(QString::number(run.asked)));
        QVERIFY(run.seen.out.startsWith("Classfication Error = "));
    }
};

QTEST_GUILESS_MAIN(TestRun)
#include "tst_run.moc"
