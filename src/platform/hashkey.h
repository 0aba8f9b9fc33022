#ifndef HASHKEY_H
#define HASHKEY_H

#include <QString>
#include <QtGlobal>

#include <array>

// The keys of the run's hash tables. One secret per process, drawn from the system or fixed by
// DECISIONTREE_HASH_SEED; each table's key follows from the secret and from what the table is
// (its origin: file, block, column) and how often it was keyed anew, never from the order in
// which threads make tables, so a fixed secret replays a run on any number of threads.
namespace HashKey {

// The variable that fixes the secret: a whole number from 0 to 2^64 - 1.
constexpr char Variable[] = "DECISIONTREE_HASH_SEED";

// Why the variable's value can't be used (it stays random then); empty when it is unset or
// usable.
QString environmentProblem();
quint64 secret();
// Fixes the secret from here on, for tests that walk through many keys in one process.
void setSecret(quint64 secret);

// An origin made of an outer one and a part of it (a block of a file, a column of a block).
quint64 within(quint64 origin, quint64 part);
// The key of the table `origin` after `generation` earlier keys; its first word is odd.
std::array<quint64, 2> keyOf(quint64 origin, quint64 generation);

} // namespace HashKey

#endif // HASHKEY_H
