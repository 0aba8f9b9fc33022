#include "cli/inputfile.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

InputFile::InputFile(const QByteArray &path)
{
    // Text mode drops every carriage return before decoding, so "\r\n" ends a line as "\n" does.
    const QIODevice::OpenMode mode = QIODevice::ReadOnly | QIODevice::Text;
    if (path == "-") {
        // A closed standard input is held by a descriptor that cannot be read: say so, rather
        // than read it as an empty file.
        const int flags = ::fcntl(STDIN_FILENO, F_GETFL);
        if (flags == -1 || (flags & O_ACCMODE) == O_WRONLY) {
            error = QString::fromLocal8Bit(std::strerror(EBADF));
            return;
        }
        if (!file.open(STDIN_FILENO, mode, QFileDevice::DontCloseHandle))
            error = file.errorString();
        return;
    }
    const int fd = openForReading(path, error);
    if (fd < 0)
        return;
    if (!file.open(fd, mode, QFileDevice::AutoCloseHandle)) {
        error = file.errorString();
        ::close(fd);
    }
}

InputFile::~InputFile() = default;

int openForReading(const QByteArray &path, QString &error)
{
    int fd;
    do
        fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    struct stat info;
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fd);
        error = QString::fromLocal8Bit(std::strerror(EISDIR));
        return -1;
    }
    return fd;
}
