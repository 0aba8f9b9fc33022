#ifndef THRESHOLDS_H
#define THRESHOLDS_H

#include <cstddef>

// Every size at which the learner changes how it works, in one place: tests that aim at a
// size-gated path take their sizes from here, so a moved threshold moves them too.
namespace Thresholds {

// Attributes with at most this many values are also kept one byte per place; the byte after the
// last code stands for "no value".
constexpr int PackedValues = 255;
// (attribute, value, class) counters one dense pass may use at once.
constexpr size_t Budget = size_t(1) << 16;
// A dense pass pays for every counter, however few the rows: an attribute is counted densely
// only while its counters are at most this many times the node's rows (else its rows are
// bucketed by value).
constexpr size_t CountersPerRow = 4;
// A node is counted on several threads from this many row-attribute counts on, in blocks of at
// least MinCountRows rows; it is scanned and moved in blocks from twice that.
constexpr size_t ParallelWork = size_t(1) << 21;
constexpr int MinCountRows = 1 << 15;
// A node of at most this many rows meets most of its counters for the first time late among
// them: it is counted and logged in one pass rather than two.
constexpr int FusedRows = 1 << 11;
// A node of more rows than this, whose choice its parent did not make, makes its children's in
// the same pass over its rows. In smaller nodes the logs of first appearances are about as long
// as the rows, and adding them up child by child costs more than the pass it saves.
constexpr int MinTwoLevelRows = 1 << 8;
// Subtrees of fewer examples than this are grown where they are met, not as tasks; a task costs
// a few microseconds, a subtree of this many examples some hundreds.
constexpr int MinTaskRows = 1 << 8;
// A task's grower keeps room to move at least this many places from task to task.
constexpr size_t KeptRows = size_t(1) << 16;
// Counters of whole numbers with first rows (NodeCounts::countLocally) are counted on several
// threads in blocks of at least this many rows, and at most this many counters over all blocks.
constexpr int CountBlockRows = 1 << 15;
constexpr size_t CountBlockCounters = size_t(1) << 24;

static_assert(Budget <= (size_t(1) << 16), "a dense counter's index is split below 2^16");

} // namespace Thresholds

#endif // THRESHOLDS_H
