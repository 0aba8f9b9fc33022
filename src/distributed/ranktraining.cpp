#include "distributed/ranktraining.h"

#include "cli/commandline.h"
#include "decisiontree.h"
#include "discretedataset.h"
#include "distributed/rankgrower.h"
#include "distributed/ranks.h"
#include "platform/parallel.h"
#include "tree.h"

#include <algorithm>

namespace RankTraining {

QString unsupported(const CommandLine &line)
{
    if (line.folds > 0)
        return QStringLiteral("cross-validation (-x) does not run on ranks yet: run decisiontree");
    if (line.trainPath == "-" || line.testPath == "-")
        return QStringLiteral("a file named - (standard input) cannot be read on ranks");
    return QString();
}

int defaultThreads()
{
    return std::max(1, Parallel::availableCores() / std::max(1, Ranks::onThisHost()));
}

void train(DecisionTree &tree, DiscreteDataset &data, bool keepMajorities, int maxDepth,
           int minSplit)
{
    if (Ranks::size() == 1) {
        tree.train();
        return;
    }
    // Each rank keeps its share of the rows, in file order.
    const CodedStore &all = data.store();
    const qint64 n = all.rows();
    const qint64 lo = Parallel::blockStart(n, Ranks::rank(), Ranks::size());
    const qint64 hi = Parallel::blockStart(n, Ranks::rank() + 1, Ranks::size());
    CodedStore share = CodedStore::sharing(all);
    share.expect(size_t(hi - lo) * size_t(std::max(0, data.features())), size_t(hi - lo));
    for (qint64 i = lo; i < hi; ++i)
        share.appendRow(all, int(i));
    share.finish();
    data.dropExamples();
    // For tests: how small a node must be to be grown on one rank (0: none is).
    if (const QByteArray rows = qgetenv("DECISIONTREE_MPI_HANDOFF_ROWS"); !rows.isEmpty())
        RankGrower::setHandOffRows(rows.toULongLong());
    RankGrower grower(share, quint64(lo), data.getheader(), {maxDepth, minSplit},
                      keepMajorities);
    Tree *root = grower.grow();
    if (!Ranks::isFirst() || !root)
        return;
    // The grower numbers majorities by the classes' codes.
    QStringList byCode;
    for (int code = 0; code < share.classValueCount(); ++code)
        byCode.append(share.classValueAt(quint32(code)));
    tree.adopt(root, byCode);
    root->print();
}

} // namespace RankTraining
