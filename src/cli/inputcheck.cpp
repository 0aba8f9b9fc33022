#include "cli/inputcheck.h"

#include "discretedataset.h"

#include <algorithm>

QString unusableTrainingFile(const DiscreteDataset &trainSet, const QString &training)
{
    if (trainSet.features() < 1)
        return QStringLiteral("%1 has no attribute column: its header has fewer than two fields")
                .arg(training);
    if (trainSet.getpoints() == 0)
        return QStringLiteral("%1 has no examples").arg(training);
    const CodedStore &rows = trainSet.store();
    const int width = trainSet.features();
    // Rows all of one size: the first speaks for them.
    const int checked = rows.rowsOfOneSize() ? std::min(1, rows.rows()) : rows.rows();
    for (int i = 0; i < checked; ++i) {
        if (rows.rowSize(i) < width)
            // The header is line 1 and the examples follow it without a gap.
            return QStringLiteral("%1, line %2 has %3 fields, the header has %4")
                    .arg(training)
                    .arg(i + 2)
                    .arg(rows.rowSize(i) + 1)
                    .arg(width + 1);
    }
    return QString();
}

QString unusableTestFile(const DiscreteDataset &testSet, const QString &test)
{
    if (testSet.getpoints() == 0)
        return QStringLiteral("%1 has no examples").arg(test);
    return QString();
}

QString unusableFile(const DiscreteDataset &trainSet, const QString &trainPath,
                     const DiscreteDataset &testSet, const QString &testPath)
{
    const QString training
            = unusableTrainingFile(trainSet, QStringLiteral("training file '%1'").arg(trainPath));
    return training.isEmpty()
            ? unusableTestFile(testSet, QStringLiteral("test file '%1'").arg(testPath))
            : training;
}
