#ifndef INPUTCHECK_H
#define INPUTCHECK_H

#include <QString>
#include <QtGlobal>

class DiscreteDataset;

// The checks a loaded file must pass before any training: the message for the first fault that
// makes the file unusable to the learner, or an empty string. `name` is how the message names
// the file ("training file 'PATH'"). The training file's problems are told before the test
// file's.
QString unusableTrainingFile(const DiscreteDataset &trainSet, const QString &name);
QString unusableTestFile(const DiscreteDataset &testSet, const QString &name);

// The checks' parts, for a file whose rows several processes hold: the messages, and the first
// row (from 0) too short for the header's attributes, or -1.
QString noAttributeColumn(const QString &name);
QString noExamples(const QString &name);
QString shortLine(const QString &name, qint64 row, int fields, int headerFields);
int firstShortRow(const DiscreteDataset &trainSet);

// Both checks in turn, naming the files by their paths in quotes: the first message, or an
// empty string when both files can be used.
QString unusableFile(const DiscreteDataset &trainSet, const QString &trainPath,
                     const DiscreteDataset &testSet, const QString &testPath);

#endif // INPUTCHECK_H
