/*
 * Lets the processes of an MPI run add up counts, agree on failures and pass byte arrays, all over
 * MPI_COMM_WORLD. start() sets the rank numbers that the rest read, and finish() ends MPI. The
 * reductions, broadcasts, agree() and the gathers are collective: each rank must call them in the
 * same order, or the run hangs. ToFirst and takeSent() work outside that order, ranks sending to
 * the first at their own pace. Calls, bytes and seconds gather in one table per kind of step, read
 * through steps().
 */
#include "distributed/ranks.h"

#include <QElapsedTimer>

#include <mpi.h>

#include <algorithm>
#include <climits>
#include <deque>

namespace Ranks {

namespace {

bool running = false;
// Until start() runs, these describe a single process: rank 0 of 1, alone on its host.
int ownRank = 0, rankCount = 1, hostRanks = 1;
Steps taken[3]; // per StepKind
QElapsedTimer sinceStart;
double mpiStart = 0.0;
// Only kept here for callers of messageBytes(); the transfers below are cut by Piece instead.
qint64 largestMessage = qint64(1) << 30;

// MPI counts are ints: long arrays and messages go in pieces of at most this many elements.
constexpr size_t Piece = size_t(1) << 28;

// Counts its scope as one step of its kind, which this rank gave `bytes`.
class Step
{
public:
    explicit Step(StepKind kind, quint64 bytes = 0) : steps(taken[size_t(kind)]), begin(MPI_Wtime())
    {
        // Calls and bytes count on entry, seconds when the scope ends, so a function that forwards
        // to another counted one opens no Step itself.
        ++steps.calls;
        steps.bytes += bytes;
    }
    ~Step() { steps.seconds += MPI_Wtime() - begin; }
    Step(const Step &) = delete;
    Step &operator=(const Step &) = delete;

private:
    Steps &steps;
    const double begin;
};

void reduce(std::vector<quint64> &values, MPI_Op op)
{
    const Step step(StepKind::Reduction, values.size() * sizeof(quint64));
    // Every rank must pass the same number of values, since that sets how many reductions it
    // joins: 600,000,000 values take three, the last of 63,129,088.
    for (size_t at = 0; at < values.size(); at += Piece) {
        const int n = int(std::min(Piece, values.size() - at));
        MPI_Allreduce(MPI_IN_PLACE, values.data() + at, n, MPI_UINT64_T, op, MPI_COMM_WORLD);
    }
}

int pieces(quint64 bytes)
{
    // Rounds up: no bytes give 0 pieces, Piece bytes 1, one byte more 2. Sender and receiver both
    // count from the same size, so an empty message posts nothing on either side.
    return int((bytes + Piece - 1) / Piece);
}

// The tags of a message sent through ToFirst: its size, then its pieces from PieceTag on, apart
// from those of collective steps' pieces (0 on).
constexpr int SizeTag = 30000, PieceTag = 30001;

// Posts the receipt of `bytes` from rank `from` into `into` (sized here), piece by piece, the
// pieces tagged from `tag` on.
void postReceive(QByteArray &into, quint64 bytes, int from, std::vector<MPI_Request> &requests,
                 int tag = 0)
{
    // MPI writes straight into this buffer, so it must not be resized, copied over or destroyed
    // before waitAll().
    into.resize(qsizetype(bytes));
    for (int k = 0; k < pieces(bytes); ++k) {
        const quint64 at = quint64(k) * Piece;
        requests.emplace_back();
        MPI_Irecv(into.data() + at, int(std::min<quint64>(Piece, bytes - at)), MPI_BYTE, from,
                  tag + k, MPI_COMM_WORLD, &requests.back());
    }
}

void postSend(const QByteArray &bytes, int to, std::vector<MPI_Request> &requests, int tag = 0)
{
    for (int k = 0; k < pieces(quint64(bytes.size())); ++k) {
        const quint64 at = quint64(k) * Piece;
        requests.emplace_back();
        // MPI reads the caller's bytes in place, so they must outlive the wait on these requests.
        MPI_Isend(bytes.constData() + at, int(std::min<quint64>(Piece, quint64(bytes.size()) - at)),
                  MPI_BYTE, to, tag + k, MPI_COMM_WORLD, &requests.back());
    }
}

void waitAll(std::vector<MPI_Request> &requests)
{
    MPI_Waitall(int(requests.size()), requests.data(), MPI_STATUSES_IGNORE);
}

// `bytes` of rank `from`, on every rank.
QByteArray broadcast(QByteArray bytes, int from)
{
    // Only the sender's size matters; the broadcast overwrites it on the others, which then make
    // room for the bytes.
    quint64 n = quint64(bytes.size());
    MPI_Bcast(&n, 1, MPI_UINT64_T, from, MPI_COMM_WORLD);
    bytes.resize(qsizetype(n));
    for (quint64 at = 0; at < n; at += Piece)
        MPI_Bcast(bytes.data() + at, int(std::min<quint64>(Piece, n - at)), MPI_BYTE, from,
                  MPI_COMM_WORLD);
    return bytes;
}

} // namespace

void start(int &argc, char **&argv)
{
    // Started ahead of MPI, so that mpiStart holds the seconds spent in starting it.
    sinceStart.start();
    int provided = 0;
    // Funneled means that only the thread calling start() may make MPI calls, which is also why
    // the step counters need no lock.
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    mpiStart = secondsSinceStart();
    running = true;
    MPI_Comm_rank(MPI_COMM_WORLD, &ownRank);
    MPI_Comm_size(MPI_COMM_WORLD, &rankCount);
    MPI_Comm host;
    // Groups the ranks that can share memory, that is, those on one host; only the group's size is
    // kept.
    MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, ownRank, MPI_INFO_NULL, &host);
    MPI_Comm_size(host, &hostRanks);
    MPI_Comm_free(&host);
    if (const QByteArray bytes = qgetenv("DECISIONTREE_MPI_MESSAGE_BYTES"); !bytes.isEmpty())
        largestMessage = std::max<qint64>(1, bytes.toLongLong());
}

qint64 messageBytes()
{
    return largestMessage;
}

// Gives each rank the element-wise sum over the ranks before it, replacing its own values: ranks
// holding 5, 3 and 4 end with 0, 5 and 8.
void sumBefore(std::vector<quint64> &values)
{
    const Step step(StepKind::Reduction, values.size() * sizeof(quint64));
    std::vector<quint64> before(values.size(), 0);
    for (size_t at = 0; at < values.size(); at += Piece) {
        const int n = int(std::min(Piece, values.size() - at));
        MPI_Exscan(values.data() + at, before.data() + at, n, MPI_UINT64_T, MPI_SUM, MPI_COMM_WORLD);
    }
    // The first rank's result is left undefined by MPI.
    if (ownRank == 0)
        std::fill(before.begin(), before.end(), 0);
    values = std::move(before);
}

quint64 sumBefore(quint64 value)
{
    std::vector<quint64> v {value};
    sumBefore(v);
    return v[0];
}

void finish()
{
    // Does nothing when MPI was never started or has already been ended here.
    if (running)
        MPI_Finalize();
    running = false;
}

bool started()
{
    return running;
}

int rank()
{
    return ownRank;
}

int size()
{
    return rankCount;
}

int onThisHost()
{
    return hostRanks;
}

QString hostName()
{
    char name[MPI_MAX_PROCESSOR_NAME];
    int length = 0;
    MPI_Get_processor_name(name, &length);
    return QString::fromLocal8Bit(name, length);
}

void sum(std::vector<quint64> &values)
{
    reduce(values, MPI_SUM);
}

void minimum(std::vector<quint64> &values)
{
    reduce(values, MPI_MIN);
}

quint64 sum(quint64 value)
{
    std::vector<quint64> v {value};
    reduce(v, MPI_SUM);
    return v[0];
}

quint64 minimum(quint64 value)
{
    std::vector<quint64> v {value};
    reduce(v, MPI_MIN);
    return v[0];
}

quint64 maximum(quint64 value)
{
    std::vector<quint64> v {value};
    reduce(v, MPI_MAX);
    return v[0];
}

int fromFirst(int value)
{
    const Step step(StepKind::Transfer, ownRank == 0 ? sizeof value : 0);
    MPI_Bcast(&value, 1, MPI_INT, 0, MPI_COMM_WORLD);
    return value;
}

QByteArray fromFirst(const QByteArray &bytes)
{
    const Step step(StepKind::Transfer, ownRank == 0 ? quint64(bytes.size()) : 0);
    return broadcast(bytes, 0);
}

QString agree(const QString &problem)
{
    const Step step(StepKind::CheckIn);
    // A rank without a problem offers rankCount, above any real rank, so the minimum is the lowest
    // rank with one. Of four ranks where 2 and 3 fail, the offers 4, 4, 2, 3 give 2, and all
    // return rank 2's words.
    int first = problem.isEmpty() ? rankCount : ownRank;
    MPI_Allreduce(MPI_IN_PLACE, &first, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    if (first == rankCount)
        return QString();
    // Stays empty except on the chosen rank, whose text the broadcast brings to all. Host and
    // problem are filled in by one arg() call, so a percent sign and digit within either is left
    // alone.
    QByteArray told;
    if (first == ownRank)
        told = (first == 0 ? problem
                           : QStringLiteral("rank %1 on host %2: %3")
                                     .arg(ownRank)
                                     .arg(hostName(), problem))
                       .toUtf8();
    return QString::fromUtf8(broadcast(told, first));
}

std::vector<QByteArray> exchange(const std::vector<QByteArray> &outgoing)
{
    // `outgoing` needs one entry per rank, empty where there is nothing to say. A rank's entry for
    // itself also goes through MPI but is not counted as sent.
    quint64 sent = 0;
    for (int r = 0; r < rankCount; ++r)
        sent += r == ownRank ? 0 : quint64(outgoing[size_t(r)].size());
    const Step step(StepKind::Transfer, sent);
    std::vector<quint64> sizes(static_cast<size_t>(rankCount)),
            incoming(static_cast<size_t>(rankCount));
    for (int r = 0; r < rankCount; ++r)
        sizes[size_t(r)] = quint64(outgoing[size_t(r)].size());
    // Sizes travel first, because each receive below needs a buffer of the right length.
    MPI_Alltoall(sizes.data(), 1, MPI_UINT64_T, incoming.data(), 1, MPI_UINT64_T, MPI_COMM_WORLD);
    std::vector<QByteArray> received(static_cast<size_t>(rankCount));
    std::vector<MPI_Request> requests;
    for (int r = 0; r < rankCount; ++r)
        postReceive(received[size_t(r)], incoming[size_t(r)], r, requests);
    for (int r = 0; r < rankCount; ++r)
        postSend(outgoing[size_t(r)], r, requests);
    waitAll(requests);
    return received;
}

std::vector<QByteArray> gatherToFirst(const QByteArray &bytes)
{
    const Step step(StepKind::Transfer, ownRank == 0 ? 0 : quint64(bytes.size()));
    quint64 own = quint64(bytes.size());
    std::vector<quint64> sizes(static_cast<size_t>(rankCount));
    MPI_Gather(&own, 1, MPI_UINT64_T, sizes.data(), 1, MPI_UINT64_T, 0, MPI_COMM_WORLD);
    std::vector<QByteArray> gathered;
    std::vector<MPI_Request> requests;
    if (ownRank == 0) {
        gathered.resize(static_cast<size_t>(rankCount));
        // The first rank's own bytes need no message; the other ranks return an empty list.
        gathered[0] = bytes;
        for (int r = 1; r < rankCount; ++r)
            postReceive(gathered[size_t(r)], sizes[size_t(r)], r, requests);
    } else {
        postSend(bytes, 0, requests);
    }
    waitAll(requests);
    return gathered;
}

std::vector<QByteArray> gatherToAll(const QByteArray &bytes)
{
    // Counted by exchange(), as these bytes once for every other rank.
    return exchange(std::vector<QByteArray>(static_cast<size_t>(rankCount), bytes));
}

// Each message's size and bytes, held where they are until every request has completed.
struct ToFirst::Pending
{
    // A deque leaves its elements in place as it grows; in a vector, a later post() could move a
    // size that MPI is still reading.
    std::deque<quint64> sizes;
    std::deque<QByteArray> messages;
    std::vector<MPI_Request> requests;

    void post(QByteArray bytes)
    {
        sizes.push_back(quint64(bytes.size()));
        messages.push_back(std::move(bytes));
        requests.emplace_back();
        MPI_Isend(&sizes.back(), 1, MPI_UINT64_T, 0, SizeTag, MPI_COMM_WORLD, &requests.back());
        postSend(messages.back(), 0, requests, PieceTag);
    }
};

ToFirst::ToFirst() : pending(std::make_unique<Pending>()) { }

// The wait counts among the transfers' seconds; the end, no message of the caller's, not among
// their calls.
ToFirst::~ToFirst()
{
    const double begin = MPI_Wtime();
    // An empty message marks this sender's end, so a caller's own empty message would look the
    // same to takeSent(). The wait then lasts until the first rank has taken whatever MPI has not
    // buffered.
    pending->post(QByteArray());
    waitAll(pending->requests);
    taken[size_t(StepKind::Transfer)].seconds += MPI_Wtime() - begin;
}

void ToFirst::send(QByteArray bytes)
{
    const Step step(StepKind::Transfer, quint64(bytes.size()));
    pending->post(std::move(bytes));
}

// For the first rank, where ToFirst sends. Without `wait` it returns false at once if no size has
// arrived, leaving `bytes` as it was; true with empty `bytes` is a sender's end.
bool takeSent(QByteArray &bytes, bool wait)
{
    const double begin = MPI_Wtime();
    MPI_Status status;
    if (!wait) {
        int arrived = 0;
        MPI_Iprobe(MPI_ANY_SOURCE, SizeTag, MPI_COMM_WORLD, &arrived, &status);
        if (!arrived)
            return false;
    }
    quint64 size = 0;
    MPI_Recv(&size, 1, MPI_UINT64_T, wait ? MPI_ANY_SOURCE : status.MPI_SOURCE, SizeTag,
             MPI_COMM_WORLD, &status);
    std::vector<MPI_Request> requests;
    // Pieces are taken only from the rank whose size was just read. MPI keeps one sender's
    // messages in order, so they belong to that size even if more are on their way.
    postReceive(bytes, size, status.MPI_SOURCE, requests, PieceTag);
    waitAll(requests);
    Steps &steps = taken[size_t(StepKind::Transfer)];
    steps.seconds += MPI_Wtime() - begin;
    // An end mark is no call, and bytes are left out since the sender has counted them.
    steps.calls += size > 0 ? 1 : 0;
    return true;
}

double secondsSinceStart()
{
    return double(sinceStart.nsecsElapsed()) / 1e9;
}

double startSeconds()
{
    return mpiStart;
}

Steps steps(StepKind kind)
{
    return taken[size_t(kind)];
}

} // namespace Ranks
