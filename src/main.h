#ifndef MAIN_H
#define MAIN_H

#include <QString>

class DiscreteDataset;

// The command line's checks of the two loaded files, made before any training: the message for
// the first file the learner cannot use, or an empty string when both can be used. The paths are
// the ones to name in the message, as the user gave them.
QString unusableFile(const DiscreteDataset &trainSet, const QString &trainPath,
                     const DiscreteDataset &testSet, const QString &testPath);

#endif // MAIN_H
