#ifndef CODEDSTORE_H
#define CODEDSTORE_H

#include "data/valuedictionary.h"
#include "platform/hashkey.h"
#include "platform/memory.h"

#include <QString>
#include <QStringView>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

// The code that stands for "this row has no value here": its row is too short to hold the
// attribute. No dictionary gives it out.
constexpr quint32 NoValue = 0xffffffffu;

// The dictionaries of one loaded table: one per attribute position, one for the class column.
// Built while the table is made, then shared, read-only, by every subset cut from it.
// `origin` names the table (HashKey): each dictionary's key follows from it and the column.
struct Dictionaries
{
    explicit Dictionaries(quint64 origin = 0) : origin(origin), classes(HashKey::within(origin, 0))
    { }
    Dictionaries(const Dictionaries &) = delete;
    Dictionaries &operator=(const Dictionaries &) = delete;

    ValueDictionary &column(int position)
    {
        while (columns.size() <= size_t(position))
            columns.emplace_back(HashKey::within(origin, columns.size() + 1));
        return columns[size_t(position)];
    }

    quint64 origin;
    std::vector<ValueDictionary> columns;
    ValueDictionary classes;
};

// Every attribute code of a table, row after row. Each position keeps its codes in 1, 2 or 4
// bytes, as few as its dictionary needs, so that one column of many values (an ID column) does
// not widen the others.
class CodedCells
{
public:
    CodedCells() = default;
    CodedCells(const CodedCells &other);
    CodedCells &operator=(const CodedCells &other);
    CodedCells(CodedCells &&) = default;
    CodedCells &operator=(CodedCells &&) = default;
    // An empty table laid out as `from`, so that its rows copy as they stand.
    static CodedCells laidOutAs(const CodedCells &from);

    size_t rows() const { return rowCount; }
    // True when every row holds as many codes as the first.
    bool rowsOfOneSize() const { return !ragged; }
    int rowSize(size_t row) const
    {
        return ragged ? int(cellsOfLength[size_t(rowStart[row + 1] - rowStart[row])]) : sameCells;
    }
    // Code `position` of `row`, which the row holds.
    quint32 get(size_t row, int position) const
    {
        return readCode(bytes.data() + rowBegin(row) + offsets[size_t(position)],
                        widths[size_t(position)]);
    }
    // True when every position takes one byte: a row's bytes are then its codes.
    bool oneByteEach() const { return offsets.back() == widths.size(); }
    // True when every row holds `cells` one-byte codes: the rows are then one matrix, row after
    // row from rowBytes(0).
    bool isMatrix(int cells) const;
    const quint8 *rowBytes(size_t row) const { return bytes.data() + rowBegin(row); }

    // Building: the codes of a row, then endRow().
    void put(quint32 code)
    {
        const size_t position = size_t(rowCells);
        if (position == widths.size())
            addPosition(code);
        else if (widths[position] < 4 && code >> (8 * widths[position]) != 0)
            widen(position, code);
        const size_t w = widths[position];
        if (used + w > bytes.capacity())
            grow(w);
        writeCode(bytes.data() + used, widths[position], code);
        used += w;
        ++rowCells;
        ++count;
    }
    void endRow()
    {
        if (!ragged && rowCount == 0)
            setSameCells(rowCells);
        else if (!ragged && rowCells != sameCells)
            becomeRagged();
        if (ragged)
            rowStart.push_back(qint64(used));
        ++rowCount;
        rowCells = 0;
    }
    // put() of each of n codes: when every position is known and one byte wide and the codes fit,
    // written straight, as most rows are.
    void putAll(const quint32 *codes, size_t n)
    {
        if (rowCells == 0 && n == widths.size() && oneByteEach() && used + n <= bytes.capacity()) {
            if (narrowed(codes, n, bytes.data() + used)) {
                used += n;
                count += n;
                rowCells = int(n);
                return;
            }
        }
        for (size_t k = 0; k < n; ++k)
            put(codes[k]);
    }
    // Writes each of the n codes as a byte at `out`; false when one does not fit (the bytes are
    // then not the codes).
    static bool narrowed(const quint32 *codes, size_t n, quint8 *out);
    size_t cellCount() const { return count; }
    // Room for about this many more cells and rows.
    void expect(size_t moreCells, size_t moreRows);
    // Where the codes are held, for giving their pages back before the table is freed.
    MemoryBlock memory() { return {bytes.data(), bytes.capacity()}; }
    void finish() { bytes.reallocate(used); }
    // Appends row `row` of `from`, laid out as this table or more narrowly.
    void appendRow(const CodedCells &from, size_t row);
    // Per part, per position: the code in this table of each of the part's codes.
    using Recoding = std::vector<std::vector<std::vector<quint32>>>;
    // Appends the rows of each of `parts` in turn, code k of a part's row becoming
    // recoded[part][k][code]; the parts are emptied, on several threads.
    void appendRecoded(std::vector<CodedCells> &parts, const Recoding &recoded,
                       const std::vector<int> &valueCounts);

private:
    static quint8 widthFor(quint32 code) { return code < 256 ? 1 : code < 65536 ? 2 : 4; }
    // One code in `width` bytes, in the machine's byte order.
    static quint32 readCode(const quint8 *p, quint8 width)
    {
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
    static void writeCode(quint8 *p, quint8 width, quint32 code)
    {
        if (width == 1) {
            *p = quint8(code);
        } else if (width == 2) {
            const quint16 v = quint16(code);
            std::memcpy(p, &v, 2);
        } else {
            std::memcpy(p, &code, 4);
        }
    }
    void addPosition(quint32 code);
    void widen(size_t position, quint32 code);
    void layOut(const std::vector<quint8> &wider);
    void setWidths(const std::vector<quint8> &w);
    // Where row `row` begins; rows() gives where the next one will.
    size_t rowBegin(size_t row) const { return ragged ? size_t(rowStart[row]) : row * sameBytes; }
    void becomeRagged();
    void setSameCells(int cells)
    {
        sameCells = cells;
        sameBytes = cells < 0 ? 0 : offsets[size_t(cells)];
    }
    void grow(size_t atLeast);
    static std::vector<const quint32 *> tablesOf(const std::vector<std::vector<quint32>> &codes);
    void widenFor(const std::vector<int> &valueCounts);
    std::vector<size_t> bytesOf(const std::vector<CodedCells> &parts) const;
    void takeRowSizesOf(const CodedCells &part);
    bool movesPages(const std::vector<CodedCells> &parts) const;
    void movePages(std::vector<CodedCells> &parts, const Recoding &recoded,
                   const std::vector<size_t> &firstByte, const std::vector<size_t> &partBytes,
                   size_t bytesNeeded);
    void copyParts(std::vector<CodedCells> &parts, const Recoding &recoded,
                   const std::vector<size_t> &firstByte, const std::vector<size_t> &firstRow,
                   size_t bytesNeeded, size_t rowsNeeded);

    ByteBuffer bytes;
    size_t used = 0; // bytes written, the unfinished row's included
    size_t count = 0; // cells written
    int rowCells = 0; // cells of the unfinished row
    std::vector<quint8> widths; // bytes of each position's codes
    std::vector<quint32> offsets {0}; // offsets[k]: where position k starts in a row
    std::vector<quint32> cellsOfLength {0}; // cells of a row, by its bytes (offsets inverted)
    size_t rowCount = 0;
    // While every row holds the same number of cells (sameCells, -1 before the first row), rows
    // are found by arithmetic alone; from the first row of another size on (ragged), row i is
    // bytes [rowStart[i], rowStart[i + 1]).
    int sameCells = -1;
    size_t sameBytes = 0; // of each row, while they are all of one size
    bool ragged = false;
    std::vector<qint64> rowStart;
    size_t laidOutBytes = 0; // bytes copied by every layout so far
    quint8 floorWidth = 1; // no position is narrower
};

// The examples of a dataset in coded form: the dictionaries (shared with every subset cut from
// the same table), each row's attribute codes and each row's class code. Row i has rowSize(i)
// attribute values; value k of it is code codeAt(i, k) in the dictionary of position k.
class CodedStore
{
public:
    // An empty store with dictionaries of its own.
    // `origin` names the table, for its dictionaries' hash keys (HashKey).
    explicit CodedStore(quint64 origin = 0);
    // An empty store that codes with `from`'s dictionaries, for a subset of `from`'s rows.
    static CodedStore sharing(const CodedStore &from);

    int rows() const { return int(classCells.rows()); }
    int rowSize(int i) const { return cells.rowSize(size_t(i)); }
    bool rowsOfOneSize() const { return cells.rowsOfOneSize(); }
    // The code of attribute `index` in row `row`, or NoValue when the row is too short.
    quint32 codeAt(int row, int index) const
    {
        return index < rowSize(row) ? cells.get(size_t(row), index) : NoValue;
    }
    quint32 classCodeOf(int i) const { return classCells.get(size_t(i), 0); }
    // With oneByteEach(), the codes of row i are its rowSize(i) bytes.
    bool oneByteEach() const { return cells.oneByteEach(); }
    const quint8 *rowBytes(int i) const { return cells.rowBytes(size_t(i)); }
    bool isMatrix(int cellsPerRow) const { return cells.isMatrix(cellsPerRow); }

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
    quint64 origin() const { return dictionaries->origin; }
    void putCode(quint32 code) { cells.put(code); }
    void endRow(quint32 classCode)
    {
        classCells.put(classCode);
        classCells.endRow();
        cells.endRow();
    }
    // A whole row: its n attribute codes, then its class.
    void putRow(const quint32 *codes, size_t n, quint32 classCode)
    {
        cells.putAll(codes, n);
        endRow(classCode);
    }
    // Appends row i of `from`, which codes with the same dictionaries.
    void appendRow(const CodedStore &from, int i);
    // Appends every row of each of `parts` in turn, each coded with dictionaries of its own: the
    // values of a part join these dictionaries in the order of their codes there, so that a
    // table read in pieces, each into a store of its own, and joined in order, codes every value
    // as one read would. Each store of `parts` is emptied; their rows are recoded on several
    // threads.
    void appendRecoded(std::vector<CodedStore> &parts);
    size_t cellCount() const { return cells.cellCount(); }
    // Room for about this many more cells and rows, so that the tables grow without copies.
    void expect(size_t moreCells, size_t moreRows);
    // Frees the rows, keeping the dictionaries: no rows remain.
    void dropRows();
    void finish()
    {
        cells.finish();
        classCells.finish();
    }

private:
    std::shared_ptr<Dictionaries> dictionaries;
    CodedCells cells;
    CodedCells classCells; // each row's class code, one cell a row
};

#endif // CODEDSTORE_H
