#ifndef GROWTHPROBE_H
#define GROWTHPROBE_H

#include <QByteArray>
#include <QtGlobal>

#include <limits>
#include <vector>

// What tests and the benchmark ask of the ranks' growth, kept beside it rather than in it: the
// hooks tests set in the environment, and what each level cost.
struct GrowthProbe
{
    static constexpr quint64 Default = std::numeric_limits<quint64>::max();
    // A node of at most this many rows (over all ranks) is grown on one rank; Default: the
    // grower's own, tens of thousands per rank. Tests lower it to 0, so that every level is
    // counted over the ranks (DECISIONTREE_MPI_HANDOFF_ROWS).
    quint64 handOffRows = Default;
    // This rank runs out of memory at its first count, or with failsHandingOff as it grows a
    // handed node; -1: none does (DECISIONTREE_MPI_FAIL_RANK, DECISIONTREE_MPI_FAIL_STEP=handoff).
    int failingRank = -1;
    bool failsHandingOff = false;

    // Per level counted over the ranks: its nodes, its counters, its nodes handed off, its
    // seconds and those of its hand-off (the rows sent, the subtrees grown and gathered).
    struct Level
    {
        quint64 nodes = 0, counters = 0, handedOff = 0;
        double seconds = 0.0, handOffSeconds = 0.0;
    };
    std::vector<Level> levels;
    // The hand-offs' seconds on this rank by what they did, over all levels: the rows coded for
    // their owners, sent and received; this rank's nodes grown (on the first rank, with the
    // others' subtrees made between two of them); the wait after that for the subtrees still to
    // come (the first rank) or to leave (the others); and, on the first rank, the seconds making
    // the others' subtrees' nodes, in the growth and in the wait.
    struct HandOff
    {
        double rows = 0.0, exchange = 0.0, grow = 0.0, gather = 0.0, place = 0.0;
    };
    HandOff handOff;

    static GrowthProbe fromEnvironment()
    {
        GrowthProbe probe;
        if (const QByteArray rows = qgetenv("DECISIONTREE_MPI_HANDOFF_ROWS"); !rows.isEmpty())
            probe.handOffRows = rows.toULongLong();
        if (const QByteArray rank = qgetenv("DECISIONTREE_MPI_FAIL_RANK"); !rank.isEmpty())
            probe.failingRank = rank.toInt();
        probe.failsHandingOff = qgetenv("DECISIONTREE_MPI_FAIL_STEP") == "handoff";
        return probe;
    }
};

#endif // GROWTHPROBE_H
