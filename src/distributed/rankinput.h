#ifndef RANKINPUT_H
#define RANKINPUT_H

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <memory>

class DiscreteDataset;
class QFile;

// This rank's share of a training file that every rank reads. A regular UTF-8 file is cut into
// byte ranges (the first rank's half as long as the others', since it alone also holds the test
// file and the tree), each rank reading the lines that start in its own (after the header, which
// each reads); the first empty line in any share ends the examples there for every rank; the
// values of every share join in rank order, so each keeps the code of its first appearance in
// the whole file, as one process codes it. Any other file (another encoding, a mark at its
// start) the first rank reads whole, sending each other rank its share of the rows.
struct RankInput
{
    std::unique_ptr<DiscreteDataset> data; // this rank's rows, coded with every rank's values
    quint64 firstRow = 0; // of this rank's rows, among all of them
    QString problem; // what makes the file unusable to the learner, the same on every rank
};

// Collective. The problem when some rank's `file` (open, named `name`) is not the first rank's
// (another size or other first bytes, as a host's own copy may be), named by that rank; empty
// when every rank reads the same.
QString differsOnRanks(QFile &file, const QString &name);

// Collective. `file` is open; `name` names it in messages ("training file 'PATH'"). With
// `checkCopies`, what each rank read of its own copy is checked against another rank's copy
// (copiesDiffer()) before the shares are joined.
RankInput readTrainingShare(QFile &file, quint64 origin, const QString &name, bool checkCopies);

// Collective. The training files named in the shard list at `path` (one a line, empty lines
// skipped, read by the first rank) into `paths`; the problem when it cannot be read or names none.
QString readShardList(const QByteArray &path, QList<QByteArray> &paths);

// Collective. The training files `paths` names, in order, each with one header, as one file of
// the first one's header and every file's examples after it: each rank reads a run of the files
// whole (the first rank the first file), so a host needs only its own. `name` names them all in
// messages ("training files of shard list 'PATH'").
RankInput readTrainingShards(const QList<QByteArray> &paths, quint64 origin, const QString &name);

#endif // RANKINPUT_H
