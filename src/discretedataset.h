#ifndef DISCRETEDATASET_H
#define DISCRETEDATASET_H

#include <QString>
#include <QStringList>
#include <QVector>

#include <algorithm>
#include <cstring>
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
    // value k of it (k < rowSize(i)) is code codeAt(i, k) in the dictionary of position k.
    int rowSize(int i) const { return int(rowStart[i + 1] - rowStart[i]); }
    quint32 codeAt(int row, int index) const { return cells.get(size_t(rowStart[row] + index)); }
    quint32 classCodeOf(int i) const { return ycodes[size_t(i)]; }
    // The codes of row i as stored: codeWidth() bytes each, in the machine's byte order.
    int codeWidth() const { return cells.width; }
    const quint8 *rowBytes(int i) const
    {
        return cells.bytes.data() + size_t(rowStart[i]) * size_t(cells.width);
    }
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

    // Every attribute code, row after row, in 1, 2 or 4 bytes each: as few as the largest
    // dictionary needs, widened when a dictionary outgrows them.
    struct Cells
    {
        std::vector<quint8> bytes;
        int width = 1;
        size_t count = 0;

        quint32 get(size_t i) const
        {
            const quint8 *p = bytes.data() + i * size_t(width);
            if (width == 1)
                return *p;
            if (width == 2) {
                quint16 v;
                std::memcpy(&v, p, 2);
                return v;
            }
            quint32 v;
            std::memcpy(&v, p, 4);
            return v;
        }
        void put(quint32 code)
        {
            if (width < 4 && code >> (8 * width) != 0)
                widen(code);
            if ((count + 1) * size_t(width) > bytes.size())
                bytes.resize(std::max<size_t>(bytes.size() + bytes.size() / 2, 4096));
            quint8 *p = bytes.data() + count * size_t(width);
            if (width == 1) {
                *p = quint8(code);
            } else if (width == 2) {
                const quint16 v = quint16(code);
                std::memcpy(p, &v, 2);
            } else {
                std::memcpy(p, &code, 4);
            }
            ++count;
        }
        void widen(quint32 code);
        void expect(size_t cells) { bytes.resize(std::max(bytes.size(), cells * size_t(width))); }
        void finish() { bytes.resize(count * size_t(width)); }
        void append(const Cells &from, size_t first, size_t n);
    };

    QStringList header;
    QStringList classes;
    std::shared_ptr<const Dictionary> dictionary;
    Cells cells;
    std::vector<qint64> rowStart; // row i is cells [rowStart[i], rowStart[i + 1])
    std::vector<quint32> ycodes; // class code of each example
    bool opened = true;
    QString error;
};

#endif // DISCRETEDATASET_H
