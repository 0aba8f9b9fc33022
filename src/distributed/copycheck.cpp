#include "distributed/copycheck.h"

#include "distributed/ranks.h"
#include "platform/parallel.h"

#include <QByteArray>
#include <QDataStream>

#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <unistd.h>

namespace {

// A range is hashed in blocks of this many bytes, each on a thread of its own. Blocks follow
// from the range alone, never from the thread count, so that ranks of other thread counts hash
// alike.
constexpr qint64 BlockBytes = qint64(4) << 20;
// One read of a block: a piece small enough to stay in the cache while it is hashed.
constexpr qint64 PieceBytes = qint64(256) << 10;

// No read failed.
constexpr int ReadWell = -1;

struct FreeState
{
    void operator()(XXH3_state_t *state) const { XXH3_freeState(state); }
};

// The hash of bytes [begin, end) of `fd`; `failure` becomes errno (0: the file ends before
// `end`) when a read fails.
quint64 hashOf(int fd, qint64 begin, qint64 end, int &failure)
{
    const std::unique_ptr<XXH3_state_t, FreeState> state(XXH3_createState());
    if (!state)
        throw std::bad_alloc();
    XXH3_64bits_reset(state.get());
    std::vector<char> piece(size_t(std::min(PieceBytes, end - begin)));
    for (qint64 at = begin; at < end;) {
        const ssize_t got = ::pread(fd, piece.data(), size_t(std::min(PieceBytes, end - at)), at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            failure = got < 0 ? errno : 0;
            break;
        }
        XXH3_64bits_update(state.get(), piece.data(), size_t(got));
        at += got;
    }
    return XXH3_64bits_digest(state.get());
}

// Per range of `ranges`, the hash of its blocks' hashes (in a byte order of their own, the same
// on every machine), the blocks hashed on all threads; `failure` as hashOf() sets it.
std::vector<quint64> hashesOf(int fd, const std::vector<ByteRange> &ranges, int &failure)
{
    struct Block
    {
        size_t range;
        qint64 begin, end;
        XXH64_canonical_t hash;
        int failure = ReadWell;
    };
    std::vector<Block> blocks;
    for (size_t k = 0; k < ranges.size(); ++k)
        for (qint64 at = ranges[k].begin; at < ranges[k].end; at += BlockBytes)
            blocks.push_back({k, at, std::min(ranges[k].end, at + BlockBytes), {}});
    Parallel::run(int(blocks.size()), [&](int b) {
        Block &block = blocks[size_t(b)];
        XXH64_canonicalFromHash(&block.hash, hashOf(fd, block.begin, block.end, block.failure));
    });
    std::vector<quint64> hashes;
    size_t b = 0;
    for (size_t k = 0; k < ranges.size(); ++k) {
        std::vector<XXH64_canonical_t> ofRange;
        for (; b < blocks.size() && blocks[b].range == k; ++b) {
            ofRange.push_back(blocks[b].hash);
            if (failure == ReadWell)
                failure = blocks[b].failure;
        }
        hashes.push_back(XXH3_64bits(ofRange.data(), ofRange.size() * sizeof(XXH64_canonical_t)));
    }
    return hashes;
}

// Per rank, the rank that hashes its ranges from its own copy: one on another host when there is
// one, else any other; of those, the one that checks the fewest ranks so far, the first after the
// rank (in rank order, round) among equals. So on one host rank r's checker is r + 1 (the last
// rank's the first), and on hosts of as many ranks each, every rank checks one rank's ranges.
std::vector<int> checkersOf(const std::vector<QByteArray> &hosts)
{
    const int ranks = int(hosts.size());
    std::vector<int> checker(hosts.size()), load(hosts.size(), 0);
    for (int r = 0; r < ranks; ++r) {
        const bool elsewhere = std::any_of(hosts.begin(), hosts.end(), [&](const QByteArray &h) {
            return h != hosts[size_t(r)];
        });
        int best = -1;
        for (int k = 1; k < ranks; ++k) {
            const int c = (r + k) % ranks;
            if (elsewhere && hosts[size_t(c)] == hosts[size_t(r)])
                continue;
            if (best < 0 || load[size_t(c)] < load[size_t(best)])
                best = c;
        }
        checker[size_t(r)] = best;
        ++load[size_t(best)];
    }
    return checker;
}

QDataStream &operator<<(QDataStream &out, const ByteRange &range)
{
    return out << range.begin << range.end;
}

QDataStream &operator>>(QDataStream &in, ByteRange &range)
{
    return in >> range.begin >> range.end;
}

// Every rank's `values`, by rank, on every rank.
template<typename T>
std::vector<std::vector<T>> fromAll(const std::vector<T> &values)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    for (const T &value : values)
        out << value;
    std::vector<std::vector<T>> all;
    for (const QByteArray &got : Ranks::gatherToAll(bytes)) {
        QDataStream in(got);
        all.emplace_back();
        while (!in.atEnd()) {
            T value;
            in >> value;
            all.back().push_back(value);
        }
    }
    return all;
}

// What every rank read and hashed, and how the ranks' copies compare.
struct Copies
{
    std::vector<QByteArray> hosts; // by rank
    std::vector<int> checker; // by rank: the rank that hashes its ranges from another copy
    std::vector<std::vector<ByteRange>> ranges; // by rank: what it read
    std::vector<std::vector<quint64>> hashes; // by rank: of its own ranges, then those it checks

    // What rank `rank` hashes: its own ranges, then those of each rank it checks, in rank order.
    std::vector<ByteRange> hashedBy(int rank) const
    {
        std::vector<ByteRange> hashed = ranges[size_t(rank)];
        for (size_t r = 0; r < ranges.size(); ++r)
            if (checker[r] == rank)
                hashed.insert(hashed.end(), ranges[r].begin(), ranges[r].end());
        return hashed;
    }

    // Where the checker of rank `owner` holds its hashes of that rank's ranges.
    size_t checkedAt(int owner) const
    {
        const int by = checker[size_t(owner)];
        size_t at = ranges[size_t(by)].size();
        for (int r = 0; r < owner; ++r)
            if (checker[size_t(r)] == by)
                at += ranges[size_t(r)].size();
        return at;
    }

    QString rankName(int rank) const
    {
        return rank == 0 ? QStringLiteral("the first rank")
                         : QStringLiteral("rank %1 on host %2")
                                   .arg(rank)
                                   .arg(QString::fromUtf8(hosts[size_t(rank)]));
    }

    // The first difference that rank `rank` tells (of its own ranges, or of the first rank's when
    // it checks them), in `name`'s words; empty for none.
    QString toldBy(int rank, const QString &name) const
    {
        const QString notTheFile = QStringLiteral("%1 is not the file %2 reads: %3");
        for (int owner = 0; owner < int(ranges.size()); ++owner) {
            const int by = checker[size_t(owner)];
            if (rank != (owner == 0 ? by : owner))
                continue;
            // Each rank finds its share's first line from its own copy: where the one before
            // found its end.
            const std::vector<ByteRange> &own = ranges[size_t(owner)];
            if (const qint64 end = ranges[size_t(std::max(0, owner - 1))].back().end;
                owner > 0 && own.back().begin != end)
                return notTheFile.arg(name, rankName(owner - 1),
                                      QStringLiteral("a line starts at offset %1 here, at offset "
                                                     "%2 there")
                                              .arg(own.back().begin)
                                              .arg(end));
            for (size_t k = 0; k < own.size(); ++k)
                if (hashes[size_t(owner)][k] != hashes[size_t(by)][checkedAt(owner) + k])
                    return notTheFile.arg(name, rankName(owner == 0 ? 0 : by),
                                          QStringLiteral("bytes at offsets %1 to %2 differ")
                                                  .arg(own[k].begin)
                                                  .arg(own[k].end - 1));
        }
        return QString();
    }
};

} // namespace

QString copiesDiffer(int fd, const std::vector<ByteRange> &own, const QString &name)
{
    if (Ranks::size() < 2)
        return QString();
    Copies copies;
    copies.hosts = Ranks::gatherToAll(Ranks::hostName().toUtf8());
    copies.checker = checkersOf(copies.hosts);
    copies.ranges = fromAll(own);
    int failure = ReadWell;
    std::vector<quint64> hashes;
    Ranks::together(QStringLiteral("out of memory while checking the %1").arg(name),
                    [&] { hashes = hashesOf(fd, copies.hashedBy(Ranks::rank()), failure); });
    const QString cannotRead
            = QStringLiteral("cannot read %1: %2")
                      .arg(name,
                           failure > 0 ? QString::fromLocal8Bit(std::strerror(failure))
                                       : QStringLiteral("it is shorter than it was"));
    if (const QString told = Ranks::agree(failure == ReadWell ? QString() : cannotRead);
        !told.isEmpty())
        return told;
    copies.hashes = fromAll(hashes);
    return Ranks::agree(copies.toldBy(Ranks::rank(), name));
}
