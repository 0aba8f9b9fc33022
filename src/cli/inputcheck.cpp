/*
 * Decides whether loaded datasets can be used for learning and words the first problem found, an
 * empty string meaning none. The training file is checked for its header, then for examples, then
 * for short rows; the test file is looked at only once the training file has passed.
 */
#include "cli/inputcheck.h"

#include "discretedataset.h"

#include <algorithm>

QString noAttributeColumn(const QString &name)
{
    return QStringLiteral("%1 has no attribute column: its header has fewer than two fields")
            .arg(name);
}

QString noExamples(const QString &name)
{
    return QStringLiteral("%1 has no examples").arg(name);
}

int firstShortRow(const DiscreteDataset &trainSet)
{
    const CodedStore &rows = trainSet.store();
    // Rows all of one size: the first speaks for them.
    const int checked = rows.rowsOfOneSize() ? std::min(1, rows.rows()) : rows.rows();
    // Only attribute values are compared, without the class, and a row longer than the header
    // passes.
    for (int i = 0; i < checked; ++i)
        if (rows.rowSize(i) < trainSet.features())
            return i;
    return -1;
}

QString shortLine(const QString &name, qint64 row, int fields, int headerFields)
{
    // The header is line 1 and the examples follow it without a gap.
    return QStringLiteral("%1, line %2 has %3 fields, the header has %4")
            .arg(name)
            .arg(row + 2)
            .arg(fields)
            .arg(headerFields);
}

QString unusableTrainingFile(const DiscreteDataset &trainSet, const QString &training)
{
    // This must be tested by itself: with no attributes, no row could be found too short.
    if (trainSet.features() < 1)
        return noAttributeColumn(training);
    if (trainSet.getpoints() == 0)
        return noExamples(training);
    // Both counts leave out the class field, hence the added ones: 2 values under 4 attributes
    // read as 3 fields against 5.
    if (const int i = firstShortRow(trainSet); i >= 0)
        return shortLine(training, i, trainSet.store().rowSize(i) + 1, trainSet.features() + 1);
    return QString();
}

QString unusableTestFile(const DiscreteDataset &testSet, const QString &test)
{
    // Only emptiness is refused here; the length of test rows is not checked.
    if (testSet.getpoints() == 0)
        return noExamples(test);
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
