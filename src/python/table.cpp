#include "python/table.h"

#include "data/codedstore.h"
#include "discretedataset.h"
#include "platform/parallel.h"

#include <algorithm>
#include <cstring>

namespace {

qint64 codeAt(const CodeColumn &column, size_t row)
{
    if (!column.codes)
        return 0;
    const char *at = static_cast<const char *>(column.codes) + row * size_t(column.width);
    switch (column.width) {
    case 1:
        return *reinterpret_cast<const qint8 *>(at);
    case 2: {
        qint16 v;
        std::memcpy(&v, at, 2);
        return v;
    }
    case 4: {
        qint32 v;
        std::memcpy(&v, at, 4);
        return v;
    }
    default: {
        qint64 v;
        std::memcpy(&v, at, 8);
        return v;
    }
    }
}

// Per code of `column`, its code in `dictionary`, the column's texts interned in order of first
// appearance over rows [begin, end); the scan ends once every code has been met.
std::vector<quint32> recoding(const CodeColumn &column, size_t begin, size_t end,
                              ValueDictionary &dictionary, int position)
{
    constexpr quint32 Unseen = NoValue;
    const qint64 count = column.texts.size();
    std::vector<quint32> recoded(size_t(count), Unseen);
    qint64 seen = 0;
    for (size_t row = begin; row < end && seen < count; ++row) {
        const qint64 code = codeAt(column, row);
        if (code < 0 || code >= count)
            throw CodeOutOfRange {position};
        quint32 &to = recoded[size_t(code)];
        if (to == Unseen) {
            const QString &text = column.texts[int(code)];
            to = dictionary.intern(QStringView(text), &text);
            ++seen;
        }
    }
    return recoded;
}

// The codes of the rows past the first appearances are checked as they are put.
quint32 recoded(const std::vector<quint32> &codes, qint64 code, int position)
{
    if (code < 0 || size_t(code) >= codes.size() || codes[size_t(code)] == NoValue)
        throw CodeOutOfRange {position};
    return codes[size_t(code)];
}

// Rows [begin, end) in a store of their own, its dictionaries in order of first appearance there.
CodedStore block(const std::vector<CodeColumn> &attributes, const CodeColumn &classes, size_t begin,
                 size_t end, quint64 origin)
{
    CodedStore store(origin);
    Dictionaries &dictionaries = store.dictionariesToFill();
    const int n = int(attributes.size());
    std::vector<std::vector<quint32>> codes(size_t(n) + 1);
    for (int k = 0; k < n; ++k)
        codes[size_t(k)] = recoding(attributes[size_t(k)], begin, end, dictionaries.column(k), k);
    codes[size_t(n)] = recoding(classes, begin, end, dictionaries.classes, -1);
    store.expect((end - begin) * size_t(n), end - begin);
    std::vector<quint32> row(attributes.size());
    for (size_t i = begin; i < end; ++i) {
        for (int k = 0; k < n; ++k)
            row[size_t(k)] = recoded(codes[size_t(k)], codeAt(attributes[size_t(k)], i), k);
        store.putRow(row.data(), size_t(n), recoded(codes[size_t(n)], codeAt(classes, i), -1));
    }
    store.finish();
    return store;
}

} // namespace

std::unique_ptr<DiscreteDataset> codedTable(const std::vector<CodeColumn> &attributes,
                                            const CodeColumn &classes, size_t rows,
                                            const QStringList &header, quint64 origin)
{
    // Blocks of rows on several threads, joined in order as the CSV reader joins a file's
    // blocks: each value takes the code of its first appearance in the whole table.
    const size_t blocks
            = std::max<size_t>(1, std::min(size_t(Parallel::threads()), rows / TableBlockRows));
    std::vector<CodedStore> parts(blocks);
    Parallel::run(int(blocks), [&](int b) {
        parts[size_t(b)] = block(attributes, classes, rows * size_t(b) / blocks,
                                 rows * size_t(b + 1) / blocks, origin);
    });
    CodedStore store(origin);
    store.appendRecoded(parts);
    return std::make_unique<DiscreteDataset>(header, std::move(store));
}
