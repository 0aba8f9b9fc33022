#ifndef RANKS_H
#define RANKS_H

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

// The processes of one run under MPI (ranks), and the few collective steps the distributed
// learner takes between them. The only unit that calls MPI: every call is the standard's, so any
// implementation of MPI 3.1 serves. Every function here is collective (each rank calls it, in
// the same order) unless it says otherwise.
namespace Ranks {

// Starts MPI for this process (no thread but the caller's calls it). Not collective.
void start(int &argc, char **&argv);
// Ends MPI; idempotent. Not collective in effect: every rank calls it before it exits.
void finish();
bool started();

int rank();
int size();
inline bool isFirst()
{
    return rank() == 0;
}
// How many ranks share this rank's host (its shared-memory node).
int onThisHost();
QString hostName();

// The most bytes one rank sends another in one message of rows or subtrees: 1 GiB, as a message
// is one QByteArray, which Qt 5 holds below 2 GiB; tests set fewer
// (DECISIONTREE_MPI_MESSAGE_BYTES), so that what is sent takes many rounds. Not collective.
qint64 messageBytes();

// Every rank's `values` become their sums over the ranks (or minima), element by element.
void sum(std::vector<quint64> &values);
void minimum(std::vector<quint64> &values);
quint64 sum(quint64 value);
quint64 minimum(quint64 value);
quint64 maximum(quint64 value);
// Every rank's `values` become the sums of the lower ranks' (zeros on the first rank), element
// by element: where this rank's rows, counted so, start among all of them.
void sumBefore(std::vector<quint64> &values);
quint64 sumBefore(quint64 value);
// The first rank's `value`, on every rank.
int fromFirst(int value);
QByteArray fromFirst(const QByteArray &bytes);

// The first problem of any rank, on every rank (empty when none has one): the first rank's own,
// else that of the lowest rank with one, named by that rank and its host.
QString agree(const QString &problem);

// What agree() found, thrown on every rank so that each ends its run: `words` tell it.
struct Failure : std::runtime_error
{
    explicit Failure(const QString &words) : std::runtime_error("a rank failed"), words(words) { }
    QString words;
};

// Runs `step`, which calls nothing collective, on this rank; when it runs out of memory (saying
// it as `outOfMemory` does), or another rank's step did, every rank throws Failure with the first
// rank's words. So a rank's fault is told once, at the next step, and no rank waits for one gone.
template<typename Step>
void together(const QString &outOfMemory, Step step)
{
    QString problem;
    try {
        step();
    } catch (const std::bad_alloc &) {
        problem = outOfMemory;
    } catch (const std::length_error &) {
        problem = outOfMemory;
    }
    if (const QString told = agree(problem); !told.isEmpty())
        throw Failure(told);
}

// Sends outgoing[r] to rank r, for every r; returns what each rank sent to this one, by rank.
std::vector<QByteArray> exchange(const std::vector<QByteArray> &outgoing);
// Every rank's `bytes`, by rank, on every rank.
std::vector<QByteArray> gatherToAll(const QByteArray &bytes);
// Every rank's `bytes`, by rank, on the first rank; empty elsewhere.
std::vector<QByteArray> gatherToFirst(const QByteArray &bytes);

// Messages to the first rank, each sent while this rank goes on, for the first rank's
// takeSent(). Not collective: a rank that makes one sends the first rank its messages, then, from
// the destructor, the empty message that ends them, and waits there until all have left.
class ToFirst
{
public:
    ToFirst();
    ~ToFirst();
    ToFirst(const ToFirst &) = delete;
    ToFirst &operator=(const ToFirst &) = delete;

    void send(QByteArray bytes);

private:
    struct Pending;
    std::unique_ptr<Pending> pending; // the messages until they have left
};
// On the first rank: the next message another rank sent through ToFirst, in the order they
// arrive (empty: the end of that rank's); false, `bytes` untouched, when `wait` is false and
// none has arrived. Not collective.
bool takeSent(QByteArray &bytes, bool wait);

// Seconds since start() was called, and how many of them MPI took to start, for the benchmark.
// Not collective.
double secondsSinceStart();
double startSeconds();

// The collective steps of one kind this rank took since the start, for the benchmark: how many,
// the seconds in them (waiting for the other ranks included) and the bytes this rank gave them
// (for a reduction, its values; for a transfer, what it sent other ranks). Not collective.
enum class StepKind {
    Reduction, // sum(), minimum(), maximum(), sumBefore()
    Transfer, // exchange(), gatherToFirst(), fromFirst()
    CheckIn, // agree(): where each rank waits for the others' step
};
struct Steps
{
    quint64 calls = 0;
    double seconds = 0.0;
    quint64 bytes = 0;
};
Steps steps(StepKind kind);

} // namespace Ranks

#endif // RANKS_H
