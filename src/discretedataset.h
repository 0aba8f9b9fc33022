#ifndef DISCRETEDATASET_H
#define DISCRETEDATASET_H

#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>
#include <vector>

// A table of categorical examples: every value is a string, the last column is the class.
//
// Values are interned per column position: each distinct string at a position is kept once and
// the rows hold small integer codes into that column's dictionary. A subset cut from a dataset
// shares its parent's dictionaries, so cutting copies codes, never strings. The dictionaries are
// canonical (equal strings, equal code), so comparing codes is comparing strings exactly.
class DiscreteDataset
{
public:
    // Reads a comma-separated file: a header line, then one example per line up to the end of
    // the file or the first empty line. A file that can't be opened gives an empty dataset;
    // isOpen() and errorString() tell why.
    explicit DiscreteDataset(QString path);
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

    // Information measures.
    double entropy() const;
    QStringList enumerateValues(int index) const;
    DiscreteDataset *subDataset(int index, QString value) const;
    double gain(int index) const;
    int featureWithHighestGain() const;
    int featureWithHighestGain(QVector<int> &used) const;

    // Whether the loading constructor could open its file, and if not, why.
    bool isOpen() const { return opened; }
    QString errorString() const { return error; }

    // The encoded form, for the learner's fast paths. Row i has rowSize(i) attribute values;
    // value k of it is code rowCodes(i)[k] in the dictionary of position k.
    int rowSize(int i) const { return int(rowStart[i + 1] - rowStart[i]); }
    const quint32 *rowCodes(int i) const { return cells.data() + rowStart[i]; }
    quint32 classCodeOf(int i) const { return ycodes[size_t(i)]; }
    // Dictionary sizes count every value seen where the dictionary was built, which for a
    // subset includes values only its parent holds.
    int valueCount(int position) const;
    QString valueAt(int position, quint32 code) const;
    int valueCode(int position, QStringView value) const;
    int classValueCount() const;
    QString classValueAt(quint32 code) const;
    int classValueCode(QStringView value) const;

    struct Dictionary;

private:
    DiscreteDataset(QStringList header, std::shared_ptr<const Dictionary> dictionary);
    bool hasValue(int row, int index) const { return index < rowSize(row); }
    quint32 codeAt(int row, int index) const { return cells[size_t(rowStart[row] + index)]; }

    QStringList header;
    QStringList classes;
    std::shared_ptr<const Dictionary> dictionary;
    std::vector<quint32> cells; // attribute codes, row after row
    std::vector<qint64> rowStart; // row i is cells[rowStart[i], rowStart[i + 1])
    std::vector<quint32> ycodes; // class code of each example
    bool opened = true;
    QString error;
};

#endif // DISCRETEDATASET_H
