#ifndef DISCRETEDATASET_H
#define DISCRETEDATASET_H

#include "data/codedstore.h"

#include <QString>
#include <QStringList>
#include <QVector>

#include <vector>

class QFile;

// A table of categorical examples: every value is a string, the last column is the class.
//
// The examples are kept in coded form (store()): each distinct string of a column once, the rows
// as small codes into that column's dictionary. A subset cut from a dataset shares its parent's
// dictionaries, so cutting copies codes, never strings.
class DiscreteDataset
{
public:
    // Reads a comma-separated file: a header line, then one example per line up to the end of
    // the file or the first empty line. A file that can't be opened gives an empty dataset;
    // isOpen() and errorString() tell why.
    explicit DiscreteDataset(QString path);
    // Reads the same from a file already open for reading in text mode. `origin` names the file
    // to the run (HashKey), so that a fixed hash secret gives its tables the same keys each run.
    explicit DiscreteDataset(QFile &file, quint64 origin = 0);
    DiscreteDataset(QStringList header, QVector<QStringList> x, QStringList y);
    ~DiscreteDataset();

    DiscreteDataset(const DiscreteDataset &) = default;
    DiscreteDataset &operator=(const DiscreteDataset &) = default;

    int features() const;
    int getpoints() const;
    QStringList getheader() const;
    QStringList getClass() const;
    QStringList getx(int i) const;
    QString gety(int i) const;
    int getfeature(QString name) const;
    void makeClass();

    // Information measures. A row too short to hold attribute `index` has no value for it and
    // belongs to none of its values.
    double entropy() const;
    QStringList enumerateValues(int index) const;
    DiscreteDataset *subDataset(int index, QString value) const;
    // The examples `rows` (in increasing order), as a subset.
    DiscreteDataset *rowSubset(const std::vector<int> &rows) const;
    double gain(int index) const;
    int featureWithHighestGain() const;
    int featureWithHighestGain(QVector<int> &used) const;

    // Whether the loading constructor could open its file, and if not, why.
    bool isOpen() const { return opened; }
    QString errorString() const { return error; }

    // The examples in coded form, for the learner.
    const CodedStore &store() const { return coded; }
    // Frees the examples once a learner is done with them; the header, the class list and the
    // dictionaries (whose strings the tree shares) stay. The dataset then has no examples.
    void dropExamples() { coded.dropRows(); }

    // A table already coded: `header` names the columns of `coded`'s rows.
    DiscreteDataset(QStringList header, CodedStore coded);

private:
    void load(QFile &file);

    QStringList header;
    QStringList classes;
    CodedStore coded;
    bool opened = true;
    QString error;
};

#endif // DISCRETEDATASET_H
