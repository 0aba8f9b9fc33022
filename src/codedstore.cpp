#include "codedstore.h"

void CodedCells::widen(quint32 code)
{
    int wider = width;
    while (wider < 4 && code >> (8 * wider) != 0)
        wider *= 2;
    CodedCells grown;
    grown.width = wider;
    grown.bytes.resize(std::max(bytes.size() / size_t(width), count + 1) * size_t(wider));
    for (size_t i = 0; i < count; ++i)
        grown.put(get(i));
    *this = std::move(grown);
}

void CodedCells::append(const CodedCells &from, size_t first, size_t n)
{
    if (n == 0)
        return;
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
    cells.append(from.cells, size_t(from.rowStart[size_t(i)]), size_t(from.rowSize(i)));
    endRow(from.classCodes[size_t(i)]);
}

void CodedStore::expect(size_t moreCells, size_t moreRows)
{
    cells.expect(cells.count + moreCells);
    classCodes.reserve(classCodes.size() + moreRows);
    rowStart.reserve(rowStart.size() + moreRows);
}
