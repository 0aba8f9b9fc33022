#ifndef INPUT_H
#define INPUT_H

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <memory>

class DiscreteDataset;
class InputFile;

// One of the run's two files: how messages name it ("training file 'PATH'"), its examples, and
// what makes it unusable, kept until its turn to be told.
struct Input
{
    Input();
    ~Input();

    // Opens the file as the `which` file; false, with the message kept, when it can't be opened.
    bool open(const char *which);
    // Reads the opened file and checks its examples, keeping what goes wrong, out of memory
    // included, rather than throwing it.
    void read(QString (*unusable)(const DiscreteDataset &, const QString &));
    // The message for what makes the file unusable; empty when nothing does.
    QString problem() const;

    QByteArray path;
    QString name;
    std::unique_ptr<InputFile> file;
    std::unique_ptr<DiscreteDataset> data;
    QString unusable;
    bool outOfMemory = false;
    quint64 origin = 0; // what the file is to the run, for its tables' hash keys
    quint64 firstRow = 0; // of the examples held, among the file's (on ranks, a share)
    QList<QByteArray> shards; // on ranks, the training files a list names, in place of path
    bool checkCopies = true; // on ranks, each rank's copy checked against another rank's
};

// What the run is doing, for a message when memory runs out.
struct Step
{
    const Input *reading = nullptr; // the file being read, if any
    const char *phase = "";

    QString outOfMemory() const;
};

// Opens and reads both files; the message for the first problem, or an empty one. A regular test
// file is read beside the training file, the two sharing the threads; what goes wrong is told as
// if they were read one after the other.
QString readBoth(Input &train, Input &test, Step &step);
// Opens and reads the training file alone; the message for its problem, or an empty one.
QString readTraining(Input &train, Step &step);
// Opens and reads the test file; the message for its problem, or an empty one.
QString readTest(Input &test, Step &step);

#endif // INPUT_H
