#include "cli/outputfile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int BufferBytes = 1 << 20;

QString reason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The permissions a new file gets: what the umask leaves of read and write for all.
mode_t newFileMode()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

} // namespace

OutputFile::OutputFile(const QByteArray &path) : path(path)
{
    if (path == "-") {
        fd = STDOUT_FILENO;
        return;
    }
    struct stat target;
    const bool exists = ::stat(path.constData(), &target) == 0;
    if (exists && S_ISDIR(target.st_mode)) {
        fail(EISDIR);
        return;
    }
    if (exists && !S_ISREG(target.st_mode)) {
        do
            fd = ::open(path.constData(), O_WRONLY | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        owned = fd >= 0;
        if (fd < 0)
            fail(errno);
        return;
    }
    const int slash = path.lastIndexOf('/');
    temporary = path.left(slash + 1) + '.' + path.mid(slash + 1) + ".XXXXXX";
    fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        fail(errno);
        temporary.clear();
        return;
    }
    owned = true;
    ::fchmod(fd, exists ? target.st_mode & 07777 : newFileMode());
}

OutputFile::~OutputFile()
{
    if (owned)
        ::close(fd);
    if (!temporary.isEmpty())
        ::unlink(temporary.constData());
}

void OutputFile::fail(int errorNumber)
{
    if (error.isEmpty())
        error = reason(errorNumber);
}

bool OutputFile::write(const char *bytes, size_t size)
{
    if (!error.isEmpty())
        return false;
    if (size >= size_t(BufferBytes)) {
        // Written as it is, after what is buffered, rather than copied.
        return flush() && writeAll(bytes, size);
    }
    buffer.append(bytes, int(size));
    return buffer.size() < BufferBytes || flush();
}

bool OutputFile::flush()
{
    writeAll(buffer.constData(), size_t(buffer.size()));
    buffer.clear();
    return error.isEmpty();
}

bool OutputFile::writeAll(const char *at, size_t size)
{
    size_t left = size;
    while (left > 0 && error.isEmpty()) {
        const ssize_t n = ::write(fd, at, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            fail(errno);
            break;
        }
        at += n;
        left -= size_t(n);
    }
    return error.isEmpty();
}

bool OutputFile::commit()
{
    if (fd < 0 || !flush())
        return false;
    if (temporary.isEmpty())
        return true;
    if (::rename(temporary.constData(), path.constData()) != 0) {
        fail(errno);
        return false;
    }
    temporary.clear();
    return true;
}

bool sameFile(const QByteArray &a, const QByteArray &b)
{
    struct stat first, second;
    return a != "-" && b != "-" && ::stat(a.constData(), &first) == 0
            && ::stat(b.constData(), &second) == 0 && first.st_dev == second.st_dev
            && first.st_ino == second.st_ino;
}
