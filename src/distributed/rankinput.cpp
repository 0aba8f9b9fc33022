#include "distributed/rankinput.h"

#include "cli/commandline.h"
#include "cli/inputcheck.h"
#include "cli/inputfile.h"
#include "data/csvreader.h"
#include "data/rowbytes.h"
#include "discretedataset.h"
#include "distributed/copycheck.h"
#include "distributed/ranks.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QFile>
#include <QStringList>

#include <limits>

#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr quint64 None = std::numeric_limits<quint64>::max();
// The most bytes of rows the first rank sends in one round, to all ranks together, of a file
// only it reads.
constexpr qint64 RoundBytes = qint64(64) << 20;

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

// Collective. Of every rank's rows, the first too short for the header, among all of them (None
// for none); `own`: this rank's first, among its own (-1 for none). `share` holds this rank's
// rows, the first of them row `firstRow` of all.
quint64 firstShortOnRanks(const DiscreteDataset &share, quint64 firstRow, int &own)
{
    own = firstShortRow(share);
    return Ranks::minimum(own >= 0 ? firstRow + quint64(own) : None);
}

// What makes the examples unusable, from every rank's share: the same words as one process's
// check of the whole file.
QString problemOf(const DiscreteDataset &share, quint64 firstRow, quint64 total, const QString &name)
{
    if (share.features() < 1)
        return noAttributeColumn(name);
    if (total == 0)
        return noExamples(name);
    int own = -1;
    const quint64 first = firstShortOnRanks(share, firstRow, own);
    if (first == None)
        return QString();
    const bool mine = own >= 0 && firstRow + quint64(own) == first;
    const quint64 fields = Ranks::sum(mine ? quint64(share.store().rowSize(own)) + 1 : 0);
    return shortLine(name, qint64(first), int(fields), share.features() + 1);
}

// The first rank's `header`, on every rank.
QStringList headerFromFirst(const QStringList &header)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << header;
    QDataStream in(Ranks::fromFirst(bytes));
    QStringList first;
    in >> first;
    return first;
}

// The first row of rank `rank`'s share of n rows (n for rank Ranks::size()): the first rank's
// half the others', as with byte ranges.
qint64 firstRowOf(qint64 n, int rank)
{
    return n * shareStart(rank) / shareParts();
}

// Sends every rank its share of the first rank's rows, `all` (null elsewhere), in rounds of
// messages of at most RoundBytes in all (so that the first rank holds little besides its
// table) and Ranks::messageBytes() each; appends what this rank receives to `share`.
void sendShares(const DiscreteDataset *all, qint64 n, RowBytes coding, CodedStore &share)
{
    const int ranks = Ranks::size();
    const qint64 most = std::min(Ranks::messageBytes(), std::max<qint64>(1, RoundBytes / ranks));
    // Each rank's next row to send; a round sends each rank the rows that fit a message.
    std::vector<qint64> next(static_cast<size_t>(ranks));
    for (int r = 0; r < ranks; ++r)
        next[size_t(r)] = firstRowOf(n, r);
    const auto rowBytes = [&](qint64 i) {
        return coding.bytesOf(all->store().rowSize(int(i)));
    };
    for (;;) {
        std::vector<QByteArray> outgoing(static_cast<size_t>(ranks));
        bool more = false;
        if (all) {
            for (int r = 1; r < ranks; ++r) {
                qint64 &i = next[size_t(r)];
                const qint64 from = i;
                const qint64 end = firstRowOf(n, r + 1);
                for (qint64 bytes = 0; i < end && (i == from || bytes + rowBytes(i) <= most); ++i)
                    bytes += rowBytes(i);
                outgoing[size_t(r)] = coding.of(all->store(), from, i);
                more = more || i < end;
            }
        }
        coding.appendTo(share, Ranks::exchange(outgoing)[0]);
        if (Ranks::fromFirst(more ? 1 : 0) == 0)
            return;
    }
}

// A file only the first rank reads (another encoding, a mark at its start): it reads it whole,
// keeps its share of the rows and sends each other rank its own (the first rank's half the
// others', as with byte ranges), with the values and the header.
RankInput firstReadsWhole(QFile &file, quint64 origin, const QString &name)
{
    const QString outOfMemory = QStringLiteral("out of memory while reading the %1").arg(name);
    std::unique_ptr<DiscreteDataset> all;
    QByteArray values;
    RowBytes coding;
    Ranks::together(outOfMemory, [&] {
        if (!Ranks::isFirst())
            return;
        CodedStore whole(origin);
        CsvReader reader(whole);
        reader.readFile(file);
        values = valuesOf(whole);
        coding.width = RowBytes::widthFor(whole, int(whole.dictionariesToFill().columns.size()));
        all = std::make_unique<DiscreteDataset>(reader.header(), std::move(whole));
    });
    RankInput input;
    input.problem = Ranks::agree(all ? unusableTrainingFile(*all, name) : QString());
    if (!input.problem.isEmpty())
        return input;
    const QStringList header = headerFromFirst(all ? all->getheader() : QStringList());
    const qint64 n = qint64(Ranks::fromFirst(all ? all->getpoints() : 0));
    const QByteArray sent = Ranks::fromFirst(values);
    values.clear();
    const qint64 lo = firstRowOf(n, Ranks::rank()), hi = firstRowOf(n, Ranks::rank() + 1);
    CodedStore share = all ? CodedStore::sharing(all->store()) : storeOfValues(sent, origin);
    Ranks::together(outOfMemory, [&] {
        share.expect(size_t(hi - lo) * size_t(std::max(0, int(header.size()) - 1)), size_t(hi - lo));
        for (qint64 i = lo; all && i < hi; ++i)
            share.appendRow(all->store(), int(i));
    });
    coding.width = Ranks::fromFirst(coding.width);
    sendShares(all.get(), n, coding, share);
    share.finish();
    input.firstRow = quint64(lo);
    input.data = std::make_unique<DiscreteDataset>(header, std::move(share));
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

// Every rank's rows, `own` (an empty line ended them when `stopped`), joined as one process reads
// them: the ranks' rows follow in rank order, and each value keeps the code of its first
// appearance in all of them, on every rank.
RankInput joinShares(CodedStore own, bool stopped, const QStringList &header,
                     const QString &outOfMemory)
{
    const int rank = Ranks::rank(), ranks = Ranks::size();
    const quint64 origin = own.origin();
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
    RankInput input;
    input.firstRow = Ranks::sumBefore(quint64(joined.rows()));
    input.data = std::make_unique<DiscreteDataset>(header, std::move(joined));
    return input;
}

// How messages name a training file.
QString nameOf(const QByteArray &path)
{
    return QStringLiteral("training file %1").arg(QString::fromUtf8(shellQuoted(path)));
}

// The paths of a shard list: one a line, empty lines skipped.
QList<QByteArray> pathsOf(const QByteArray &list)
{
    QList<QByteArray> paths;
    for (const QByteArray &line : list.split('\n'))
        if (!line.isEmpty())
            paths.append(line);
    return paths;
}

// This rank's run of a shard list's training files: of S files on R ranks, rank r reads files
// ceil(r S / R) to ceil((r + 1) S / R) - 1, so the first rank reads the first file, and with as
// many files as ranks, rank r reads file r.
struct Shards
{
    CodedStore rows; // their examples, in order, up to the first empty line
    bool stopped = false; // an empty line ended them
    QStringList header; // of the first file read
    QStringList names; // per file read, as messages name it
    std::vector<QStringList> headers;
    std::vector<int> rowCounts;

    // Reads this rank's files; the message when one cannot be opened.
    QString read(const QList<QByteArray> &paths, quint64 origin)
    {
        const qint64 files = paths.size(), ranks = Ranks::size();
        const auto firstOf = [&](qint64 r) {
            return int((files * r + ranks - 1) / ranks);
        };
        std::vector<CodedStore> parts;
        for (int k = firstOf(Ranks::rank()); k < firstOf(Ranks::rank() + 1) && !stopped; ++k) {
            InputFile file(paths[k]);
            names.append(nameOf(paths[k]));
            if (!file.isOpen())
                return QStringLiteral("cannot open %1: %2").arg(names.back(), file.errorString());
            parts.emplace_back(origin);
            CsvReader reader(parts.back());
            reader.readFile(file.device());
            headers.push_back(reader.header());
            rowCounts.push_back(parts.back().rows());
            stopped = reader.stoppedEarly();
        }
        rows = CodedStore(origin);
        rows.appendRecoded(parts);
        rows.finish();
        if (!headers.empty())
            header = headers.front();
        return QString();
    }

    // The message when one of this rank's files has a header other than `first`, the header of
    // the file named `firstName`.
    QString otherHeader(const QStringList &first, const QString &firstName) const
    {
        for (size_t k = 0; k < headers.size(); ++k)
            if (headers[k] != first)
                return QStringLiteral("%1 has another header than %2").arg(names[int(k)], firstName);
        return QString();
    }

    // Collective. The message for the first line of all the files too short for the header,
    // naming its file and its line there; empty when none is. `data` holds this rank's rows, the
    // first of them row `firstRow` of all.
    QString firstShortLine(const DiscreteDataset &data, quint64 firstRow) const
    {
        int own = -1;
        const quint64 first = firstShortOnRanks(data, firstRow, own);
        QString message;
        if (first != None && own >= 0 && firstRow + quint64(own) == first) {
            int row = own;
            size_t k = 0;
            for (; row >= rowCounts[k]; ++k)
                row -= rowCounts[k];
            message = shortLine(names[int(k)], row, data.store().rowSize(own) + 1,
                                data.features() + 1);
        }
        return first == None ? QString() : Ranks::agree(message);
    }
};

// The bytes this rank's reader read of the file: the header's, then its share's lines (the first
// rank's from the file's start).
std::vector<ByteRange> bytesRead(const CsvReader &reader)
{
    const CsvReader::ShareBytes read = reader.shareBytes();
    if (Ranks::isFirst())
        return {{0, read.end}};
    return {{0, read.headerEnd}, {read.begin, read.end}};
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

RankInput readTrainingShare(QFile &file, quint64 origin, const QString &name, bool checkCopies)
{
    const int rank = Ranks::rank();
    const QString outOfMemory = QStringLiteral("out of memory while reading the %1").arg(name);
    CodedStore own(origin);
    CsvReader reader(own);
    bool read = false;
    Ranks::together(outOfMemory, [&] {
        read = reader.readShare(file, shareStart(rank), shareStart(rank + 1), shareParts());
    });
    // Every rank reads the same way: when one cannot read a share, all read the file whole.
    if (Ranks::sum(read ? 0 : 1) != 0)
        return firstReadsWhole(file, origin, name);
    if (checkCopies) {
        if (const QString told = copiesDiffer(file.handle(), bytesRead(reader), name);
            !told.isEmpty())
            return RankInput {nullptr, 0, told};
    }
    RankInput input
            = joinShares(std::move(own), reader.stoppedEarly(), reader.header(), outOfMemory);
    input.problem = problemOf(*input.data, input.firstRow,
                              Ranks::sum(quint64(input.data->getpoints())), name);
    return input;
}

QString readShardList(const QByteArray &path, QList<QByteArray> &paths)
{
    QString problem;
    QByteArray joined;
    if (Ranks::isFirst()) {
        const QString name
                = QStringLiteral("shard list %1").arg(QString::fromUtf8(shellQuoted(path)));
        InputFile list(path);
        if (list.isOpen())
            joined = list.device().readAll();
        if (!list.isOpen())
            problem = QStringLiteral("cannot open %1: %2").arg(name, list.errorString());
        else if (joined.contains('\0'))
            problem = QStringLiteral("%1 is not a list of file names: it holds a NUL byte").arg(name);
        else if (pathsOf(joined).isEmpty())
            problem = QStringLiteral("%1 names no training file").arg(name);
    }
    if (const QString told = Ranks::agree(problem); !told.isEmpty())
        return told;
    paths = pathsOf(Ranks::fromFirst(joined));
    return QString();
}

RankInput readTrainingShards(const QList<QByteArray> &paths, quint64 origin, const QString &name)
{
    const QString outOfMemory = QStringLiteral("out of memory while reading the %1").arg(name);
    Shards own;
    QString problem;
    Ranks::together(outOfMemory, [&] { problem = own.read(paths, origin); });
    if (const QString told = Ranks::agree(problem); !told.isEmpty())
        return RankInput {nullptr, 0, told};
    const QString firstName = nameOf(paths.front());
    const QStringList header = headerFromFirst(own.header);
    if (header.size() < 2)
        return RankInput {nullptr, 0, noAttributeColumn(firstName)};
    if (const QString told = Ranks::agree(own.otherHeader(header, firstName)); !told.isEmpty())
        return RankInput {nullptr, 0, told};
    RankInput input = joinShares(std::move(own.rows), own.stopped, header, outOfMemory);
    if (Ranks::sum(quint64(input.data->getpoints())) == 0)
        input.problem = QStringLiteral("the %1 have no examples").arg(name);
    else
        input.problem = own.firstShortLine(*input.data, input.firstRow);
    return input;
}
