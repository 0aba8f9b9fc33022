#include "python/table.h"

#include "data/codedstore.h"
#include "discretedataset.h"
#include "platform/parallel.h"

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
// appearance over the rows; the scan ends once every code has been met.
std::vector<quint32> recoding(const CodeColumn &column, size_t rows, ValueDictionary &dictionary,
                              int position)
{
    constexpr quint32 Unseen = NoValue;
    const qint64 count = column.texts.size();
    std::vector<quint32> recoded(size_t(count), Unseen);
    qint64 seen = 0;
    for (size_t row = 0; row < rows && seen < count; ++row) {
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

} // namespace

std::unique_ptr<DiscreteDataset> codedTable(const std::vector<CodeColumn> &attributes,
                                            const CodeColumn &classes, size_t rows,
                                            const QStringList &header, quint64 origin)
{
    CodedStore store(origin);
    Dictionaries &dictionaries = store.dictionariesToFill();
    const int n = int(attributes.size());
    std::vector<std::vector<quint32>> codes(size_t(n) + 1);
    for (int k = 0; k < n; ++k)
        dictionaries.column(k);
    // Each column's first appearances on a thread of its own; the class column is the last task.
    Parallel::run(n + 1, [&](int k) {
        codes[size_t(k)] = k < n ? recoding(attributes[size_t(k)], rows, dictionaries.column(k), k)
                                 : recoding(classes, rows, dictionaries.classes, -1);
    });
    store.expect(rows * size_t(n), rows);
    std::vector<quint32> row(attributes.size());
    for (size_t i = 0; i < rows; ++i) {
        for (int k = 0; k < n; ++k)
            row[size_t(k)] = recoded(codes[size_t(k)], codeAt(attributes[size_t(k)], i), k);
        store.putRow(row.data(), size_t(n), recoded(codes[size_t(n)], codeAt(classes, i), -1));
    }
    store.finish();
    return std::make_unique<DiscreteDataset>(header, std::move(store));
}
