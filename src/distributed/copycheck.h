#ifndef COPYCHECK_H
#define COPYCHECK_H

#include <QString>
#include <QtGlobal>

#include <vector>

// Bytes [begin, end) of a file.
struct ByteRange
{
    qint64 begin = 0, end = 0;
};

// Collective. Whether the bytes each rank read from its own copy of a training file are those of
// another rank's copy: `own` are the ranges this rank read from the open file `fd` (its share's
// lines last, after the header's bytes); each rank hashes its own, and another rank (on another
// host if there is one, else the next rank) hashes the same ranges from its own copy. The
// problem for the first pair of ranks whose bytes differ, named by one of them and saying where;
// empty when none differ. `name` names the file in messages ("training file 'PATH'").
QString copiesDiffer(int fd, const std::vector<ByteRange> &own, const QString &name);

#endif // COPYCHECK_H
