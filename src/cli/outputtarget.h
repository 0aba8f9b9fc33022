#ifndef OUTPUTTARGET_H
#define OUTPUTTARGET_H

#include <QByteArray>

#include <sys/stat.h>

// Where the bytes of a file an option names go, found from its path without opening anything:
// a descriptor the program was given ("-" is standard output; "/dev/stdout", "/dev/fd/N",
// "/proc/self/fd/N" name one, as does the path of a pipe on standard output or error), a file
// written where it is (a device, a pipe), or a regular file replaced through a temporary file
// beside it (a symlink's referent, the link kept). Owns nothing; what the file is tells two
// names of one file from two files.
struct OutputTarget
{
    enum Kind { Descriptor, InPlace, Replaced, Unusable };

    static OutputTarget of(const QByteArray &path);

    Kind kind = Unusable;
    int descriptor = -1; // Descriptor: the one written
    QByteArray real; // InPlace, Replaced: the path at the end of the symlinks
    int error = 0; // Unusable: why
    bool exists = false; // `info` holds what the file is
    struct stat info
    { };
    QByteArray place; // a file yet to be made: its folder's real path and its name

    // Whether this is the file `other` describes.
    bool is(const struct stat &other) const;
};

// Whether two targets would put two outputs in one file: one descriptor, or one file that is
// not a device (devices such as /dev/null take both).
bool oneFile(const OutputTarget &a, const OutputTarget &b);

// Whether `target` names the regular file open on descriptor `fd` other than through standard
// output or error, so that the two would write over each other.
bool namesFileOf(const OutputTarget &target, int fd);

#endif // OUTPUTTARGET_H
