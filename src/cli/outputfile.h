#ifndef OUTPUTFILE_H
#define OUTPUTFILE_H

#include "cli/outputtarget.h"

#include <QByteArray>
#include <QString>

// A file the run writes, where its target says (cli/outputtarget.h). A regular file (or a new
// one) is written beside its target under a temporary name and renamed into place by commit(),
// so that a run that fails leaves the target as it was; a descriptor or a device is written
// directly. Opened before the inputs are read, so that a folder that cannot take it is told at
// once. Owns its descriptor (not one it was given) and its temporary file until it is in place.
class OutputFile
{
public:
    explicit OutputFile(const OutputTarget &target);
    explicit OutputFile(const QByteArray &path) : OutputFile(OutputTarget::of(path)) { }
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    bool isOpen() const { return fd >= 0; }
    // Why the file could not be opened or written.
    QString errorString() const { return error; }
    // Appends `bytes`; false, with the reason kept, once a write has failed.
    bool write(const char *bytes, size_t size);
    bool write(const QByteArray &bytes) { return write(bytes.constData(), size_t(bytes.size())); }
    // Writes what is buffered; false, with the reason kept, on failure.
    bool flush();
    // Flushes and puts the file in place; false, with the reason kept, on failure.
    bool commit();

    // Removes the temporary files of every OutputFile not yet in place. Safe in a signal handler,
    // whichever thread it runs on.
    static void removeTemporaries();

    // While one lives, the outputs are being put in place: a signal's handler then lets the
    // renames finish rather than leave some targets replaced and others not.
    struct Committing
    {
        Committing();
        ~Committing();
        Committing(const Committing &) = delete;
        Committing &operator=(const Committing &) = delete;
    };
    static bool committing();

private:
    void openTemporary(const OutputTarget &target);
    bool writeAll(const char *bytes, size_t size);
    void fail(int error);
    void forgetTemporary();

    QByteArray path, temporary; // `temporary` empty when written directly
    int fd = -1;
    bool owned = false; // the descriptor is this file's to close
    QByteArray buffer;
    QString error;
};

#endif // OUTPUTFILE_H
