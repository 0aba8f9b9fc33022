/*
 * Cells pack codes from per-column dictionaries into one byte array of a single width, while row
 * starts and class codes lie beside it. Subsets share the dictionaries, so their rows are copied
 * as codes. Tables read in parts have separate dictionaries, so joining them first merges these in
 * order on one thread, then settles the width and sizes, and only then rewrites cells in parallel.
 */
#include "codedstore.h"

#include "parallel.h"

void CodedCells::widen(quint32 code)
{
    int wider = width;
    // Code 256 takes one byte to two, and 65536 goes on to four. Testing the width first avoids a
    // shift by 32 bits, which is undefined.
    while (wider < 4 && code >> (8 * wider) != 0)
        wider *= 2;
    CodedCells grown;
    grown.width = wider;
    // Room is carried over in cells, not bytes, so space reserved earlier still holds as many
    // codes at the new width.
    grown.bytes.resize(std::max(bytes.size() / size_t(width), count + 1) * size_t(wider));
    for (size_t i = 0; i < count; ++i)
        grown.put(get(i));
    *this = std::move(grown);
}

void CodedCells::append(const CodedCells &from, size_t first, size_t n)
{
    if (n == 0)
        return;
    // Stored bytes match only at equal widths; otherwise each code goes through put(), which
    // widens this table if a code needs it.
    if (from.width != width) {
        for (size_t i = 0; i < n; ++i)
            put(from.get(first + i));
        return;
    }
    const size_t w = size_t(width);
    if ((count + n) * w > bytes.size())
        bytes.resize(std::max((count + n) * w, bytes.size() + bytes.size() / 2));
    std::memcpy(bytes.data() + count * w, from.bytes.data() + first * w, n * w);
    count += n;
}

CodedStore::CodedStore() : dictionaries(std::make_shared<Dictionaries>()) { }

CodedStore CodedStore::sharing(const CodedStore &from)
{
    CodedStore store;
    store.dictionaries = from.dictionaries;
    return store;
}

int CodedStore::valueCount(int position) const
{
    if (position < 0 || size_t(position) >= dictionaries->columns.size())
        return 0;
    return dictionaries->columns[size_t(position)].size();
}

const QString &CodedStore::valueAt(int position, quint32 code) const
{
    return dictionaries->columns[size_t(position)].value(code);
}

int CodedStore::valueCode(int position, QStringView value) const
{
    if (position < 0 || size_t(position) >= dictionaries->columns.size())
        return -1;
    return dictionaries->columns[size_t(position)].find(value);
}

void CodedStore::appendRow(const CodedStore &from, int i)
{
    // Cells go first, because endRow() records the current cell count as the row's end.
    cells.append(from.cells, size_t(from.rowStart[size_t(i)]), size_t(from.rowSize(i)));
    endRow(from.classCodes[size_t(i)]);
}

namespace {

// The codes in `to` of the values of `own`, code by code, adding those `to` lacks.
std::vector<quint32> recode(ValueDictionary &to, const ValueDictionary &own)
{
    std::vector<quint32> codes(size_t(own.size()));
    for (int code = 0; code < own.size(); ++code)
        codes[size_t(code)]
                = to.intern(QStringView(own.value(quint32(code))), &own.value(quint32(code)));
    return codes;
}

} // namespace

void CodedStore::appendRecoded(std::vector<CodedStore> &parts)
{
    // Into an empty store, the first part comes as it is: its codes are already those of first
    // appearance.
    if (!parts.empty() && rows() == 0 && dictionaries->columns.empty()
        && dictionaries->classes.size() == 0) {
        *this = std::move(parts.front());
        // The moved-from store no longer holds dictionaries, and the loop below dereferences those
        // of every part left.
        parts.erase(parts.begin());
    }
    // Codes first, part after part, which fixes every value's code and so the cell width.
    struct Recoding
    {
        std::vector<std::vector<quint32>> columns;
        std::vector<quint32> classes;
        size_t firstCell, firstRow;
    };
    std::vector<Recoding> recodings(parts.size());
    size_t cellCount = cells.count, rowCount = classCodes.size();
    for (size_t b = 0; b < parts.size(); ++b) {
        const Dictionaries &own = *parts[b].dictionaries;
        for (size_t k = 0; k < own.columns.size(); ++k)
            recodings[b].columns.push_back(recode(dictionaries->column(int(k)), own.columns[k]));
        recodings[b].classes = recode(dictionaries->classes, own.classes);
        // With 10 cells here and parts of 6 and 4, the parts start at cells 10 and 16, and the
        // total is 20.
        recodings[b].firstCell = cellCount;
        recodings[b].firstRow = rowCount;
        cellCount += parts[b].cells.count;
        rowCount += parts[b].classCodes.size();
    }
    quint32 widest = 0;
    for (const ValueDictionary &column : dictionaries->columns)
        widest = std::max(widest, quint32(std::max(column.size(), 1)) - 1);
    if (cells.width < 4 && widest >> (8 * cells.width) != 0)
        cells.widen(widest);
    cells.bytes.resize(cellCount * size_t(cells.width));
    cells.count = cellCount;
    rowStart.resize(rowCount + 1);
    classCodes.resize(rowCount);
    // Each part writes only its own range of cells and rows, and nothing is resized from here on,
    // so the threads need no lock.
    Parallel::run(int(parts.size()), [&](int b) {
        CodedStore &part = parts[size_t(b)];
        const Recoding &r = recodings[size_t(b)];
        for (size_t i = 0; i < part.classCodes.size(); ++i) {
            const size_t from = size_t(part.rowStart[i]), to = r.firstCell + from;
            const size_t n = size_t(part.rowStart[i + 1]) - from;
            for (size_t k = 0; k < n; ++k)
                cells.set(to + k, r.columns[k][part.cells.get(from + k)]);
            rowStart[r.firstRow + i + 1] = qint64(to + n);
            classCodes[r.firstRow + i] = r.classes[part.classCodes[i]];
        }
        part = CodedStore();
    });
}

void CodedStore::expect(size_t moreCells, size_t moreRows)
{
    // Resizes rather than reserves, since put() compares against the size of the byte array.
    cells.expect(cells.count + moreCells);
    classCodes.reserve(classCodes.size() + moreRows);
    rowStart.reserve(rowStart.size() + moreRows);
}
