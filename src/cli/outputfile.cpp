#include "cli/outputfile.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int BufferBytes = 1 << 20;

// The temporary files not yet in place, for a signal's handler to remove: each slot the name
// an OutputFile holds, or null. More than a run's outputs, which are two.
std::atomic<const char *> pending[8];
static_assert(std::atomic<const char *>::is_always_lock_free, "read in a signal handler");

// Whether the outputs are being put in place (OutputFile::Committing).
std::atomic<bool> placing {false};
static_assert(std::atomic<bool>::is_always_lock_free, "read in a signal handler");

void record(const char *name)
{
    for (auto &slot : pending) {
        const char *none = nullptr;
        if (slot.compare_exchange_strong(none, name))
            return;
    }
}

void forget(const char *name)
{
    for (auto &slot : pending) {
        const char *same = name;
        if (slot.compare_exchange_strong(same, nullptr))
            return;
    }
}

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

OutputFile::OutputFile(const OutputTarget &target) : path(target.real)
{
    switch (target.kind) {
    case OutputTarget::Unusable:
        fail(target.error);
        return;
    case OutputTarget::Descriptor:
        fd = target.descriptor;
        return;
    case OutputTarget::InPlace:
        do
            fd = ::open(path.constData(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        while (fd < 0 && errno == EINTR);
        owned = fd >= 0;
        if (fd < 0)
            fail(errno);
        return;
    case OutputTarget::Replaced:
        openTemporary(target);
        return;
    }
}

void OutputFile::openTemporary(const OutputTarget &target)
{
    const int slash = path.lastIndexOf('/');
    temporary = path.left(slash + 1) + '.' + path.mid(slash + 1) + ".XXXXXX";
    // No signal between the file's making and its record, whose handler would leave it behind.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    const int made = errno;
    if (fd >= 0)
        record(temporary.constData());
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (fd < 0) {
        fail(made);
        temporary.clear();
        return;
    }
    owned = true;
    // The file that replaces another keeps its owner where the process may give it (as root),
    // then its permissions (a change of owner clears set-id bits).
    if (target.exists && ::fchown(fd, target.info.st_uid, target.info.st_gid) != 0)
        errno = 0;
    ::fchmod(fd, target.exists ? target.info.st_mode & 07777 : newFileMode());
}

OutputFile::~OutputFile()
{
    if (owned)
        ::close(fd);
    if (!temporary.isEmpty()) {
        ::unlink(temporary.constData());
        forgetTemporary();
    }
}

void OutputFile::forgetTemporary()
{
    forget(temporary.constData());
    temporary.clear();
}

void OutputFile::removeTemporaries()
{
    for (auto &slot : pending)
        if (const char *name = slot.load())
            ::unlink(name);
}

OutputFile::Committing::Committing()
{
    placing.store(true);
}

OutputFile::Committing::~Committing()
{
    placing.store(false);
}

bool OutputFile::committing()
{
    return placing.load();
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
    if (fd < 0)
        return false;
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
    if (!flush())
        return false;
    if (temporary.isEmpty())
        return true;
    if (::rename(temporary.constData(), path.constData()) != 0) {
        fail(errno);
        return false;
    }
    forgetTemporary();
    return true;
}
