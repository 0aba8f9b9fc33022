#ifndef CODEDSTORE_H
#define CODEDSTORE_H

#include "valuedictionary.h"

#include <QString>
#include <QStringView>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

// The code that stands for "this row has no value here": its row is too short to hold the
// attribute. No dictionary gives it out.
constexpr quint32 NoValue = 0xffffffffu;

// The dictionaries of one loaded table: one per attribute position, one for the class column.
// Built while the table is made, then shared, read-only, by every subset cut from it.
struct Dictionaries
{
    Dictionaries() = default;
    Dictionaries(const Dictionaries &) = delete;
    Dictionaries &operator=(const Dictionaries &) = delete;

    ValueDictionary &column(int position)
    {
        while (columns.size() <= size_t(position))
            columns.emplace_back();
        return columns[size_t(position)];
    }

    std::vector<ValueDictionary> columns;
    ValueDictionary classes;
};

// Every attribute code of a table, row after row, in 1, 2 or 4 bytes each: as few as the largest
// dictionary needs, widened when a dictionary outgrows them.
struct CodedCells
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
        set(count, code);
        ++count;
    }
    // Cell i, which the bytes hold already, at the current width.
    void set(size_t i, quint32 code)
    {
        quint8 *p = bytes.data() + i * size_t(width);
        if (width == 1) {
            *p = quint8(code);
        } else if (width == 2) {
            const quint16 v = quint16(code);
            std::memcpy(p, &v, 2);
        } else {
            std::memcpy(p, &code, 4);
        }
    }
    void widen(quint32 code);
    void expect(size_t cells) { bytes.resize(std::max(bytes.size(), cells * size_t(width))); }
    void finish() { bytes.resize(count * size_t(width)); }
    void append(const CodedCells &from, size_t first, size_t n);
};

// The examples of a dataset in coded form: the dictionaries (shared with every subset cut from
// the same table), each row's attribute codes and each row's class code. Row i has rowSize(i)
// attribute values; value k of it is code codeAt(i, k) in the dictionary of position k.
class CodedStore
{
public:
    // An empty store with dictionaries of its own.
    CodedStore();
    // An empty store that codes with `from`'s dictionaries, for a subset of `from`'s rows.
    static CodedStore sharing(const CodedStore &from);

    int rows() const { return int(classCodes.size()); }
    int rowSize(int i) const { return int(rowStart[size_t(i) + 1] - rowStart[size_t(i)]); }
    // The code of attribute `index` in row `row`, or NoValue when the row is too short.
    quint32 codeAt(int row, int index) const
    {
        return index < rowSize(row) ? cells.get(size_t(rowStart[size_t(row)] + index)) : NoValue;
    }
    quint32 classCodeOf(int i) const { return classCodes[size_t(i)]; }
    // The codes of row i as stored: codeWidth() bytes each, in the machine's byte order.
    int codeWidth() const { return cells.width; }
    const quint8 *rowBytes(int i) const
    {
        return cells.bytes.data() + size_t(rowStart[size_t(i)]) * size_t(cells.width);
    }

    // Dictionary sizes count every value seen where the dictionary was built, which for a
    // subset includes values only its parent holds.
    int valueCount(int position) const;
    const QString &valueAt(int position, quint32 code) const;
    int valueCode(int position, QStringView value) const;
    int classValueCount() const { return dictionaries->classes.size(); }
    const QString &classValueAt(quint32 code) const { return dictionaries->classes.value(code); }
    int classValueCode(QStringView value) const { return dictionaries->classes.find(value); }

    // Building, row by row: the attribute values of a row, then its class ends it.
    Dictionaries &dictionariesToFill() { return *dictionaries; }
    void putCode(quint32 code) { cells.put(code); }
    void endRow(quint32 classCode)
    {
        classCodes.push_back(classCode);
        rowStart.push_back(qint64(cells.count));
    }
    // Appends row i of `from`, which codes with the same dictionaries.
    void appendRow(const CodedStore &from, int i);
    // Appends every row of each of `parts` in turn, each coded with dictionaries of its own: the
    // values of a part join these dictionaries in the order of their codes there, so that a
    // table read in pieces, each into a store of its own, and joined in order, codes every value
    // as one read would. Each store of `parts` is emptied; their rows are recoded on several
    // threads.
    void appendRecoded(std::vector<CodedStore> &parts);
    // Where the cells stand, and undoing the unfinished row back to there.
    size_t cellMark() const { return cells.count; }
    void undoCells(size_t mark) { cells.count = mark; }
    // Room for about this many more cells and rows, so that the tables grow without copies.
    void expect(size_t moreCells, size_t moreRows);
    void finish() { cells.finish(); }

private:
    std::shared_ptr<Dictionaries> dictionaries;
    CodedCells cells;
    std::vector<qint64> rowStart {0}; // row i is cells [rowStart[i], rowStart[i + 1])
    std::vector<quint32> classCodes; // class code of each row
};

#endif // CODEDSTORE_H
