#ifndef INPUTFILE_H
#define INPUTFILE_H

#include <QByteArray>
#include <QFile>
#include <QString>

// The file a command-line argument names, opened by the argument's own bytes (not decoded, not
// taken as a Qt resource path); "-" is standard input. Owns the open descriptor.
class InputFile
{
public:
    explicit InputFile(const QByteArray &path);
    ~InputFile();
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;

    bool isOpen() const { return file.isOpen(); }
    // Why the file could not be opened.
    QString errorString() const { return error; }
    QFile &device() { return file; }

private:
    QFile file;
    QString error;
};

// Opens `path` by its own bytes for reading: the descriptor, or -1 with why in `error` (a
// directory among the reasons, as opening one succeeds and only its reading would fail).
int openForReading(const QByteArray &path, QString &error);

#endif // INPUTFILE_H
