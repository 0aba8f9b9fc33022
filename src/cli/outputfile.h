#ifndef OUTPUTFILE_H
#define OUTPUTFILE_H

#include <QByteArray>
#include <QString>

// A file the run writes, named by an option's value by its own bytes ("-" is standard output).
// A regular file (or a new one) is written beside its target under a temporary name and renamed
// into place once whole, so that a failed run leaves the target as it was; anything else (a
// pipe, a device) is written directly. Opened before the inputs are read, so that a folder that
// cannot take it is told at once.
class OutputFile
{
public:
    explicit OutputFile(const QByteArray &path);
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    bool isOpen() const { return fd >= 0; }
    // Why the file could not be opened or written.
    QString errorString() const { return error; }
    // Appends `bytes`; false, with the reason kept, once a write has failed.
    bool write(const char *bytes, size_t size);
    bool write(const QByteArray &bytes) { return write(bytes.constData(), size_t(bytes.size())); }
    // Writes what is buffered and puts the file in place; false, with the reason kept, on failure.
    bool commit();

private:
    bool flush();
    bool writeAll(const char *bytes, size_t size);
    void fail(int error);

    QByteArray path, temporary; // `temporary` empty when written directly
    int fd = -1;
    bool owned = false; // the descriptor is this file's to close
    QByteArray buffer;
    QString error;
};

// Whether two paths name one file (both exist and are the same inode).
bool sameFile(const QByteArray &a, const QByteArray &b);

#endif // OUTPUTFILE_H
