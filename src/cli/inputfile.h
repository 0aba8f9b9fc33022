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

#endif // INPUTFILE_H
