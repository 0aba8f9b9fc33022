#include "distributed/rankinput.h"

#include "cli/inputcheck.h"
#include "data/csvreader.h"
#include "discretedataset.h"
#include "distributed/ranks.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QFile>
#include <QStringList>

#include <limits>

#include <numeric>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr quint64 None = std::numeric_limits<quint64>::max();

// A store's values, column by column in code order, then its classes.
QByteArray valuesOf(CodedStore &store)
{
    Dictionaries &d = store.dictionariesToFill();
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    const auto put = [&](const ValueDictionary &values) {
        out << quint32(values.size());
        for (int code = 0; code < values.size(); ++code)
            out << values.value(quint32(code));
    };
    out << quint32(d.columns.size());
    for (const ValueDictionary &column : d.columns)
        put(column);
    put(d.classes);
    return bytes;
}

// A store without rows whose dictionaries hold `bytes`' values (valuesOf()), in their order.
CodedStore storeOfValues(const QByteArray &bytes, quint64 origin)
{
    CodedStore store(origin);
    Dictionaries &d = store.dictionariesToFill();
    QDataStream in(bytes);
    const auto take = [&](ValueDictionary &values) {
        quint32 n = 0;
        in >> n;
        for (quint32 k = 0; k < n; ++k) {
            QString value;
            in >> value;
            values.intern(QStringView(value), &value);
        }
    };
    quint32 columns = 0;
    in >> columns;
    for (quint32 c = 0; c < columns; ++c)
        take(d.column(int(c)));
    take(d.classes);
    return store;
}

// Where rank `rank`'s share begins, in parts of 2 x ranks - 1: the first rank's share is half
// the others', as it alone holds the test file, the tree and its line besides.
qint64 shareStart(int rank)
{
    return rank == 0 ? 0 : 2 * rank - 1;
}

qint64 shareParts()
{
    return 2 * qint64(Ranks::size()) - 1;
}

// Per rank, the value this rank gives, on every rank.
std::vector<quint64> everyRanks(quint64 value)
{
    std::vector<quint64> values(static_cast<size_t>(Ranks::size()), 0);
    values[size_t(Ranks::rank())] = value;
    Ranks::sum(values);
    return values;
}

// What makes the examples unusable, from every rank's share: the same words as one process's
// check of the whole file.
QString problemOf(const DiscreteDataset &share, quint64 firstRow, quint64 total, const QString &name)
{
    if (share.features() < 1)
        return noAttributeColumn(name);
    if (total == 0)
        return noExamples(name);
    const int own = firstShortRow(share);
    const quint64 first = Ranks::minimum(own >= 0 ? firstRow + quint64(own) : None);
    if (first == None)
        return QString();
    const bool mine = own >= 0 && firstRow + quint64(own) == first;
    const quint64 fields = Ranks::sum(mine ? quint64(share.store().rowSize(own)) + 1 : 0);
    return shortLine(name, qint64(first), int(fields), share.features() + 1);
}

// The whole file on every rank, then each keeps its share of the rows (the first rank's half
// the others', as with byte ranges).
RankInput wholeThenShare(QFile &file, quint64 origin, const QString &name)
{
    DiscreteDataset all(file, origin);
    RankInput input;
    input.problem = unusableTrainingFile(all, name);
    const qint64 n = all.getpoints();
    const qint64 lo = n * shareStart(Ranks::rank()) / shareParts();
    const qint64 hi = n * shareStart(Ranks::rank() + 1) / shareParts();
    CodedStore share = CodedStore::sharing(all.store());
    share.expect(size_t(hi - lo) * size_t(std::max(0, all.features())), size_t(hi - lo));
    for (qint64 i = lo; i < hi; ++i)
        share.appendRow(all.store(), int(i));
    share.finish();
    input.data = std::make_unique<DiscreteDataset>(all.getheader(), std::move(share));
    input.firstRow = quint64(lo);
    return input;
}

// A regular file's size and the hash of its first bytes, read without moving its offset; empty
// for any other file.
QByteArray fingerprintOf(QFile &file)
{
    struct stat info;
    if (::fstat(file.handle(), &info) != 0 || !S_ISREG(info.st_mode))
        return QByteArray();
    QByteArray start(int(std::min<qint64>(info.st_size, 1 << 16)), Qt::Uninitialized);
    if (::pread(file.handle(), start.data(), size_t(start.size()), 0) != start.size())
        return QByteArray();
    return QByteArray::number(qint64(info.st_size)) + ' '
            + QCryptographicHash::hash(start, QCryptographicHash::Sha256);
}

} // namespace

QString differsOnRanks(QFile &file, const QString &name)
{
    const QByteArray own = fingerprintOf(file);
    const QByteArray first = Ranks::fromFirst(own);
    return Ranks::agree(own == first ? QString()
                                     : QStringLiteral("%1 is not the file the first rank reads: "
                                                      "its size or its first bytes differ")
                                               .arg(name));
}

RankInput readTrainingShare(QFile &file, quint64 origin, const QString &name)
{
    const int rank = Ranks::rank(), ranks = Ranks::size();
    const QString outOfMemory = QStringLiteral("out of memory while reading the %1").arg(name);
    CodedStore own(origin);
    CsvReader reader(own);
    bool stopped = false, read = false;
    Ranks::together(outOfMemory, [&] {
        read = reader.readShare(file, shareStart(rank), shareStart(rank + 1), shareParts(), stopped);
    });
    // Every rank reads the same way: when one cannot read a share, all read the file whole.
    if (Ranks::sum(read ? 0 : 1) != 0) {
        RankInput whole;
        Ranks::together(outOfMemory, [&] { whole = wholeThenShare(file, origin, name); });
        return whole;
    }
    // The examples end at the first empty line, in the first share that holds one: the shares
    // after it hold no examples, and none of their values.
    if (quint64(rank) > Ranks::minimum(stopped ? quint64(rank) : quint64(ranks)))
        own = CodedStore(origin);
    // Every share's values, joined in rank order as blocks are in file order.
    const std::vector<QByteArray> values = Ranks::gatherToAll(valuesOf(own));
    CodedStore joined(origin);
    Ranks::together(outOfMemory, [&] {
        std::vector<CodedStore> parts;
        for (int r = 0; r < ranks; ++r)
            parts.push_back(r == rank ? std::move(own) : storeOfValues(values[size_t(r)], origin));
        joined.appendRecoded(parts);
        joined.finish();
    });
    const std::vector<quint64> rows = everyRanks(quint64(joined.rows()));
    RankInput input;
    input.firstRow = std::accumulate(rows.begin(), rows.begin() + rank, quint64(0));
    input.data = std::make_unique<DiscreteDataset>(reader.header(), std::move(joined));
    input.problem = problemOf(*input.data, input.firstRow,
                              std::accumulate(rows.begin(), rows.end(), quint64(0)), name);
    return input;
}
