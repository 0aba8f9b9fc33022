#include "distributed/ranktraining.h"

#include "cli/commandline.h"
#include "decisiontree.h"
#include "discretedataset.h"
#include "distributed/rankgrower.h"
#include "distributed/ranks.h"
#include "platform/parallel.h"
#include "tree.h"

#include <QElapsedTimer>
#include <QFile>

#include <algorithm>

#include <sys/resource.h>

namespace RankTraining {

QString unsupported(const CommandLine &line)
{
    if (line.folds > 0)
        return QStringLiteral("cross-validation (-x) does not run on ranks yet: run decisiontree");
    if (line.trainPath == "-" || line.testPath == "-" || line.shardsPath == "-")
        return QStringLiteral("a file named - (standard input) cannot be read on ranks");
    return QString();
}

int defaultThreads()
{
    return std::max(1, Parallel::availableCores() / std::max(1, Ranks::onThisHost()));
}

namespace {

// For the benchmark (DECISIONTREE_MPI_STATS=FILE): each rank's line, gathered on the first,
// which appends them to FILE: the rank, its rows, its peak memory, the seconds and the bytes
// reduced of the growth, the seconds MPI took to start and those of reading (the command line's
// checks with them), then per level counted over the ranks its nodes, counters, nodes handed
// off, seconds.
void tellStats(const RankGrower &grower, qint64 rows, double readAt, double seconds,
               quint64 reducedBefore)
{
    const QByteArray path = qgetenv("DECISIONTREE_MPI_STATS");
    if (path.isEmpty())
        return;
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    QByteArray line = QByteArray("rank ") + QByteArray::number(Ranks::rank()) + " rows "
            + QByteArray::number(rows) + " peak_kb " + QByteArray::number(qint64(usage.ru_maxrss))
            + " grow_s " + QByteArray::number(seconds, 'f', 3) + " reduced_bytes "
            + QByteArray::number(Ranks::bytesReduced() - reducedBefore) + " start_s "
            + QByteArray::number(Ranks::startSeconds(), 'f', 3) + " read_s "
            + QByteArray::number(readAt - Ranks::startSeconds(), 'f', 3);
    for (const RankGrower::Level &level : grower.levels())
        line += " level " + QByteArray::number(level.nodes) + ':'
                + QByteArray::number(level.counters) + ':' + QByteArray::number(level.handedOff)
                + ':' + QByteArray::number(level.seconds, 'f', 3);
    const std::vector<QByteArray> lines = Ranks::gatherToFirst(line + '\n');
    QFile file(QString::fromLocal8Bit(path));
    if (Ranks::isFirst() && file.open(QIODevice::Append))
        for (const QByteArray &l : lines)
            file.write(l);
}

} // namespace

QStringList classesOf(const DiscreteDataset &data)
{
    QStringList byCode;
    for (int code = 0; code < data.store().classValueCount(); ++code)
        byCode.append(data.store().classValueAt(quint32(code)));
    return byCode;
}

void train(DecisionTree &tree, DiscreteDataset &share, quint64 firstRow, bool keepMajorities,
           int maxDepth, int minSplit)
{
    if (Ranks::size() == 1) {
        tree.train();
        return;
    }
    // For tests: how small a node must be to be grown on one rank (0: none is), and a rank that
    // runs out of memory.
    if (const QByteArray rows = qgetenv("DECISIONTREE_MPI_HANDOFF_ROWS"); !rows.isEmpty())
        RankGrower::setHandOffRows(rows.toULongLong());
    if (const QByteArray rank = qgetenv("DECISIONTREE_MPI_FAIL_RANK"); !rank.isEmpty())
        RankGrower::setFailingRank(rank.toInt());
    const double readAt = Ranks::secondsSinceStart();
    const quint64 reducedBefore = Ranks::bytesReduced();
    QElapsedTimer clock;
    clock.start();
    RankGrower grower(share.store(), firstRow, share.getheader(), {maxDepth, minSplit},
                      keepMajorities);
    Tree *root = grower.grow();
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    // The statistics once the tree is logged, which takes the first rank's most memory; told
    // even when the line is too long to log.
    struct Tell
    {
        const RankGrower &grower;
        qint64 rows;
        double readAt, seconds;
        quint64 reducedBefore;
        ~Tell() { tellStats(grower, rows, readAt, seconds, reducedBefore); }
    } tell {grower, share.getpoints(), readAt, seconds, reducedBefore};
    if (!Ranks::isFirst() || !root)
        return;
    // The grower numbers majorities by the classes' codes.
    tree.adopt(root, classesOf(share));
    root->print();
}

} // namespace RankTraining
