#include "data/codedstore.h"

#include "platform/parallel.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

bool CodedCells::narrowed(const quint32 *codes, size_t n, quint8 *out)
{
    quint32 any = 0;
    for (size_t k = 0; k < n; ++k) {
        out[k] = quint8(codes[k]);
        any |= codes[k];
    }
    return any < 256;
}

CodedCells::CodedCells(const CodedCells &other)
    : used(other.used),
      count(other.count),
      rowCells(other.rowCells),
      widths(other.widths),
      offsets(other.offsets),
      cellsOfLength(other.cellsOfLength),
      rowCount(other.rowCount),
      sameCells(other.sameCells),
      sameBytes(other.sameBytes),
      ragged(other.ragged),
      rowStart(other.rowStart),
      laidOutBytes(other.laidOutBytes),
      floorWidth(other.floorWidth)
{
    bytes.reallocate(used);
    if (used != 0)
        std::memcpy(bytes.data(), other.bytes.data(), used);
}

CodedCells &CodedCells::operator=(const CodedCells &other)
{
    if (this != &other)
        *this = CodedCells(other);
    return *this;
}

CodedCells CodedCells::laidOutAs(const CodedCells &from)
{
    CodedCells cells;
    cells.widths = from.widths;
    cells.offsets = from.offsets;
    cells.cellsOfLength = from.cellsOfLength;
    cells.floorWidth = from.floorWidth;
    return cells;
}

void CodedCells::setWidths(const std::vector<quint8> &w)
{
    widths = w;
    offsets.assign(1, 0);
    for (quint8 width : widths)
        offsets.push_back(offsets.back() + width);
    cellsOfLength.assign(offsets.back() + 1, 0);
    for (size_t k = 0; k < offsets.size(); ++k)
        cellsOfLength[offsets[k]] = quint32(k);
}

void CodedCells::becomeRagged()
{
    // Rows 0 .. rowCount - 1 and where the unfinished one begins.
    std::vector<qint64> starts(rowCount + 1);
    for (size_t row = 0; row <= rowCount; ++row)
        starts[row] = qint64(rowBegin(row));
    rowStart.swap(starts);
    ragged = true;
}

void CodedCells::addPosition(quint32 code)
{
    widths.push_back(std::max(floorWidth, widthFor(code)));
    offsets.push_back(offsets.back() + widths.back());
    cellsOfLength.resize(offsets.back() + 1, 0);
    cellsOfLength[offsets.back()] = quint32(widths.size());
}

void CodedCells::widen(size_t position, quint32 code)
{
    std::vector<quint8> wider = widths;
    const quint8 need = widthFor(code);
    if (laidOutBytes + used > 8 * used) {
        // Laid out anew often already: widen every narrower position at once, so that a file
        // whose columns outgrow their widths one after another costs a few layouts, not one each.
        floorWidth = need;
        for (quint8 &w : wider)
            w = std::max(w, need);
    } else {
        wider[position] = need;
    }
    layOut(wider);
}

void CodedCells::layOut(const std::vector<quint8> &wider)
{
    CodedCells out = laidOutAs(*this);
    out.setWidths(wider);
    size_t needed = 0;
    for (size_t row = 0; row < rows(); ++row)
        needed += out.offsets[size_t(rowSize(row))];
    needed += out.offsets[size_t(rowCells)];
    // As much room to spare as before, in the wider layout.
    const double scale = used == 0 ? 1.0 : double(needed) / double(used);
    out.bytes.reallocate(std::max(needed, size_t(double(bytes.capacity()) * scale)));
    out.setSameCells(sameCells);
    out.ragged = ragged;
    if (ragged) {
        out.rowStart.reserve(rowStart.capacity());
        out.rowStart.push_back(0);
    }
    const auto copyRow = [&](size_t row, int n) {
        quint8 *to = out.bytes.data() + out.used;
        for (int k = 0; k < n; ++k)
            writeCode(to + out.offsets[size_t(k)], out.widths[size_t(k)], get(row, k));
        out.used += out.offsets[size_t(n)];
    };
    for (size_t row = 0; row < rows(); ++row) {
        copyRow(row, rowSize(row));
        if (ragged)
            out.rowStart.push_back(qint64(out.used));
    }
    out.rowCount = rowCount;
    copyRow(rows(), rowCells); // the unfinished row, whose start is the last row's end
    out.count = count;
    out.rowCells = rowCells;
    out.laidOutBytes = laidOutBytes + used;
    *this = std::move(out);
}

bool CodedCells::isMatrix(int cells) const
{
    if (!oneByteEach() || used != rows() * size_t(cells))
        return false;
    if (!ragged)
        return rows() == 0 || sameCells == cells;
    for (size_t row = 0; row < rows(); ++row)
        if (rowSize(row) != cells)
            return false;
    return true;
}

void CodedCells::grow(size_t atLeast)
{
    bytes.reallocate(
            std::max({used + atLeast, bytes.capacity() + bytes.capacity() / 2, size_t(4096)}));
}

void CodedCells::expect(size_t moreCells, size_t moreRows)
{
    const double perCell = count == 0 ? 1.0 : double(used) / double(count);
    bytes.reallocate(std::max(bytes.capacity(), used + size_t(double(moreCells) * perCell)));
    if (ragged)
        rowStart.reserve(rowStart.size() + moreRows);
}

void CodedCells::appendRow(const CodedCells &from, size_t row)
{
    const int cells = from.rowSize(row);
    const size_t n = from.offsets[size_t(cells)];
    if (used + n > bytes.capacity())
        grow(n);
    std::memcpy(bytes.data() + used, from.rowBytes(row), n);
    used += n;
    count += size_t(cells);
    rowCells = cells;
    endRow();
}

void CodedCells::appendRecoded(std::vector<CodedCells> &parts, const Recoding &recoded,
                               const std::vector<int> &valueCounts)
{
    widenFor(valueCounts);
    const std::vector<size_t> partBytes = bytesOf(parts);
    std::vector<size_t> firstByte(parts.size()), firstRow(parts.size());
    size_t bytesNeeded = used, rowsNeeded = rows();
    for (size_t b = 0; b < parts.size(); ++b) {
        firstByte[b] = bytesNeeded;
        firstRow[b] = rowsNeeded;
        bytesNeeded += partBytes[b];
        rowsNeeded += parts[b].rows();
        count += parts[b].count;
        takeRowSizesOf(parts[b]);
    }
    if (movesPages(parts))
        movePages(parts, recoded, firstByte, partBytes, bytesNeeded);
    else
        copyParts(parts, recoded, firstByte, firstRow, bytesNeeded, rowsNeeded);
    used = bytesNeeded;
    rowCount = rowsNeeded;
}

// Widths that every code of positions with `valueCounts` values fits, known before any row is
// laid out, so that each is laid out once.
void CodedCells::widenFor(const std::vector<int> &valueCounts)
{
    std::vector<quint8> wider(std::max(widths.size(), valueCounts.size()), 1);
    for (size_t k = 0; k < wider.size(); ++k) {
        const quint8 own = k < widths.size() ? widths[k] : 1;
        const int values = k < valueCounts.size() ? valueCounts[k] : 1;
        wider[k] = std::max(own, widthFor(quint32(std::max(values, 1) - 1)));
    }
    if (wider != widths)
        layOut(wider);
}

// The bytes each part's rows take in this layout (by arithmetic where its rows are of one
// size), each part on a thread.
std::vector<size_t> CodedCells::bytesOf(const std::vector<CodedCells> &parts) const
{
    std::vector<size_t> partBytes(parts.size());
    Parallel::run(int(parts.size()), [&](int b) {
        const CodedCells &part = parts[size_t(b)];
        if (!part.ragged && part.rows() != 0) {
            partBytes[size_t(b)] = part.rows() * offsets[size_t(part.sameCells)];
            return;
        }
        for (size_t row = 0; row < part.rows(); ++row)
            partBytes[size_t(b)] += offsets[size_t(part.rowSize(row))];
    });
    return partBytes;
}

// Rows of one size throughout, the part's with these, keep needing no row starts.
void CodedCells::takeRowSizesOf(const CodedCells &part)
{
    if (part.rows() == 0 || ragged)
        return;
    if (sameCells < 0 && !part.ragged)
        setSameCells(part.sameCells);
    else if (part.ragged || part.sameCells != sameCells)
        becomeRagged();
}

// A part's recoding as a table per position, indexed by the part's code.
std::vector<const quint32 *> CodedCells::tablesOf(const std::vector<std::vector<quint32>> &codes)
{
    std::vector<const quint32 *> table;
    for (const std::vector<quint32> &column : codes)
        table.push_back(column.data());
    return table;
}

// Whether the parts can hand their pages over: rows of one size and one byte a code throughout,
// and every table a mapping of its own.
bool CodedCells::movesPages(const std::vector<CodedCells> &parts) const
{
    if (ragged || !oneByteEach() || !bytes.isMapping())
        return false;
    for (const CodedCells &part : parts)
        if (part.rows() != 0 && (!part.oneByteEach() || !part.bytes.isMapping()))
            return false;
    return true;
}

// Each part's rows recoded where they stand, shifted by where they start in a page of this
// table, on several threads; then, part after part, its pages handed over to this table, but
// for the start of its first page, which goes by copy onto the end of the part before it. So
// the joined table takes no fresh memory and the parts free almost none.
void CodedCells::movePages(std::vector<CodedCells> &parts, const Recoding &recoded,
                           const std::vector<size_t> &firstByte,
                           const std::vector<size_t> &partBytes, size_t bytesNeeded)
{
    const size_t page = pageSize();
    Parallel::run(int(parts.size()), [&](int b) {
        CodedCells &part = parts[size_t(b)];
        const size_t shift = firstByte[size_t(b)] % page, n = partBytes[size_t(b)];
        if (n == 0)
            return;
        part.bytes.reallocate(std::max(part.bytes.capacity(), shift + n));
        const std::vector<const quint32 *> table = tablesOf(recoded[size_t(b)]);
        // From the last byte back, so that no byte is overwritten before it is read.
        quint8 *const base = part.bytes.data();
        const size_t width = sameBytes;
        for (size_t row = part.rows(); row-- > 0;) {
            const quint8 *from = base + row * width;
            quint8 *to = base + shift + row * width;
            for (size_t k = width; k-- > 0;)
                to[k] = quint8(table[k][from[k]]);
        }
    });
    bytes.reallocate(std::max(bytes.capacity(), bytesNeeded));
    for (size_t b = 0; b < parts.size(); ++b) {
        CodedCells &part = parts[b];
        const size_t shift = firstByte[b] % page, n = partBytes[b];
        const size_t head = shift == 0 ? 0 : std::min(page - shift, n);
        if (head != 0)
            std::memcpy(bytes.data() + firstByte[b], part.bytes.data() + shift, head);
        const size_t from = shift == 0 ? 0 : page, end = pagesFor(shift + n);
        if (end > from)
            bytes.takePages(firstByte[b] - shift + from, part.bytes, from, end - from);
        part = CodedCells();
    }
}

// Each part's rows recoded into this table's room, on several threads.
void CodedCells::copyParts(std::vector<CodedCells> &parts, const Recoding &recoded,
                           const std::vector<size_t> &firstByte,
                           const std::vector<size_t> &firstRow, size_t bytesNeeded,
                           size_t rowsNeeded)
{
    bytes.reallocate(std::max(bytes.capacity(), bytesNeeded));
    if (ragged)
        rowStart.resize(rowsNeeded + 1);
    Parallel::run(int(parts.size()), [&](int b) {
        CodedCells &part = parts[size_t(b)];
        const std::vector<const quint32 *> table = tablesOf(recoded[size_t(b)]);
        // One byte a code on both sides, the common case.
        const bool bytesOnly = oneByteEach() && part.oneByteEach();
        size_t at = firstByte[size_t(b)];
        for (size_t row = 0; row < part.rows(); ++row) {
            const int n = part.rowSize(row);
            quint8 *to = bytes.data() + at;
            if (bytesOnly) {
                const quint8 *from = part.rowBytes(row);
                for (int k = 0; k < n; ++k)
                    to[k] = quint8(table[size_t(k)][from[k]]);
            } else {
                for (int k = 0; k < n; ++k)
                    writeCode(to + offsets[size_t(k)], widths[size_t(k)],
                              table[size_t(k)][part.get(row, k)]);
            }
            at += offsets[size_t(n)];
            if (ragged)
                rowStart[firstRow[size_t(b)] + row + 1] = qint64(at);
        }
        part = CodedCells();
    });
}

CodedStore::CodedStore(quint64 origin) : dictionaries(std::make_shared<Dictionaries>(origin)) { }

CodedStore CodedStore::sharing(const CodedStore &from)
{
    CodedStore store;
    store.dictionaries = from.dictionaries;
    store.cells = CodedCells::laidOutAs(from.cells);
    store.classCells = CodedCells::laidOutAs(from.classCells);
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
    cells.appendRow(from.cells, size_t(i));
    classCells.appendRow(from.classCells, size_t(i));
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
        parts.erase(parts.begin());
    }
    // Codes first, part after part, which fixes every value's code and so the cells' widths.
    std::vector<std::vector<std::vector<quint32>>> columnCodes(parts.size());
    std::vector<std::vector<std::vector<quint32>>> classCodes(parts.size());
    std::vector<CodedCells> partCells, partClasses;
    for (size_t b = 0; b < parts.size(); ++b) {
        const Dictionaries &own = *parts[b].dictionaries;
        for (size_t k = 0; k < own.columns.size(); ++k)
            columnCodes[b].push_back(recode(dictionaries->column(int(k)), own.columns[k]));
        classCodes[b].push_back(recode(dictionaries->classes, own.classes));
        partCells.push_back(std::move(parts[b].cells));
        partClasses.push_back(std::move(parts[b].classCells));
        parts[b] = CodedStore();
    }
    std::vector<int> valueCounts;
    for (const ValueDictionary &column : dictionaries->columns)
        valueCounts.push_back(column.size());
    cells.appendRecoded(partCells, columnCodes, valueCounts);
    classCells.appendRecoded(partClasses, classCodes, {dictionaries->classes.size()});
}

void CodedStore::dropRows()
{
    // Large tables' pages first, on several threads: the frees then have few left to unmap.
    discardPages({cells.memory(), classCells.memory()});
    cells = CodedCells();
    classCells = CodedCells();
}

void CodedStore::expect(size_t moreCells, size_t moreRows)
{
    cells.expect(moreCells, moreRows);
    classCells.expect(moreRows, 0);
}
