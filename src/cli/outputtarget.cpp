#include "cli/outputtarget.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {

// Symlinks followed before a path counts as a loop, as the kernel counts them.
constexpr int MostLinks = 40;

// The folder part of `path` with its slash ("" for a bare name).
QByteArray folderOf(const QByteArray &path)
{
    return path.left(path.lastIndexOf('/') + 1);
}

// The descriptor a path names as the process's own ("/dev/stdout", "/dev/fd/N",
// "/proc/self/fd/N"), or -1: such a path is written through the descriptor, never replaced.
int descriptorNamed(const QByteArray &path)
{
    const char *const streams[] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
    for (int fd = 0; fd < 3; ++fd)
        if (path == streams[fd])
            return fd;
    for (const char *folder : {"/dev/fd/", "/proc/self/fd/"}) {
        if (!path.startsWith(folder))
            continue;
        const QByteArray number = path.mid(int(std::strlen(folder)));
        bool digits = !number.isEmpty() && number.size() < 10;
        for (const char c : number)
            digits = digits && c >= '0' && c <= '9';
        if (digits)
            return number.toInt();
    }
    return -1;
}

// Follows the symlinks at the end of `path` to the path they lead to, stopping at a name of a
// descriptor (`descriptor`, else -1); false after too many links.
bool follow(QByteArray &path, int &descriptor)
{
    for (int links = 0; links <= MostLinks; ++links) {
        descriptor = descriptorNamed(path);
        struct stat info;
        if (descriptor >= 0 || ::lstat(path.constData(), &info) != 0 || !S_ISLNK(info.st_mode))
            return true;
        QByteArray to(PATH_MAX + 1, '\0');
        const ssize_t n = ::readlink(path.constData(), to.data(), size_t(to.size()));
        if (n < 0 || n > PATH_MAX)
            return true; // left for the file's own opening to tell
        to.truncate(int(n));
        path = to.startsWith('/') ? to : folderOf(path) + to;
    }
    return false;
}

// What tells a file yet to be made from others: its folder's real path and its name.
QByteArray placeOf(const QByteArray &path)
{
    const QByteArray folder = folderOf(path);
    char *real = ::realpath(folder.isEmpty() ? "." : folder.constData(), nullptr);
    if (!real)
        return path;
    const QByteArray place = QByteArray(real) + '/' + path.mid(folder.size());
    std::free(real);
    return place;
}

// Why the regular file `target` may not be replaced, or 0: one the process could not write (a
// redirection would be refused too), or one in a sticky folder that only its owner, or the
// folder's, may rename over; told before the run rather than when the renames are done.
int notReplaceable(const OutputTarget &target)
{
    if (::access(target.real.constData(), W_OK) != 0)
        return errno;
    const QByteArray folder = folderOf(target.real);
    struct stat place;
    if (::stat(folder.isEmpty() ? "." : folder.constData(), &place) != 0)
        return 0; // left for the temporary file's making to tell
    const uid_t self = ::geteuid();
    const bool othersOnly = self != 0 && target.info.st_uid != self && place.st_uid != self;
    return (place.st_mode & S_ISVTX) && othersOnly ? EPERM : 0;
}

OutputTarget unusable(int error)
{
    OutputTarget target;
    target.error = error;
    return target;
}

OutputTarget onDescriptor(int fd)
{
    OutputTarget target;
    if (::fstat(fd, &target.info) != 0)
        return unusable(errno);
    target.kind = OutputTarget::Descriptor;
    target.descriptor = fd;
    target.exists = true;
    return target;
}

} // namespace

OutputTarget OutputTarget::of(const QByteArray &path)
{
    if (path == "-")
        return onDescriptor(STDOUT_FILENO);
    OutputTarget target;
    target.real = path;
    if (!follow(target.real, target.descriptor))
        return unusable(ELOOP);
    if (target.descriptor >= 0)
        return onDescriptor(target.descriptor);
    target.exists = ::stat(path.constData(), &target.info) == 0;
    if (!target.exists) {
        target.kind = Replaced;
        target.place = placeOf(target.real);
        return target;
    }
    const mode_t type = target.info.st_mode;
    if (S_ISDIR(type))
        return unusable(EISDIR);
    // A pipe or socket on standard output or error is written through the descriptor, in order
    // with what else goes there; a device can be opened again as it is.
    if (!S_ISREG(type) && !S_ISCHR(type)) {
        for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
            struct stat open;
            if (::fstat(fd, &open) == 0 && target.is(open))
                return onDescriptor(fd);
        }
    }
    if (S_ISREG(type))
        if (const int refused = notReplaceable(target); refused != 0)
            return unusable(refused);
    target.kind = S_ISREG(type) ? Replaced : InPlace;
    return target;
}

bool OutputTarget::is(const struct stat &other) const
{
    return exists && info.st_dev == other.st_dev && info.st_ino == other.st_ino;
}

bool oneFile(const OutputTarget &a, const OutputTarget &b)
{
    if (a.kind == OutputTarget::Unusable || b.kind == OutputTarget::Unusable)
        return false;
    if (a.kind == OutputTarget::Descriptor && b.kind == OutputTarget::Descriptor
        && a.descriptor == b.descriptor)
        return true;
    if (!a.exists || !b.exists)
        return !a.exists && !b.exists && a.place == b.place;
    return a.is(b.info) && !S_ISCHR(a.info.st_mode);
}

bool namesFileOf(const OutputTarget &target, int fd)
{
    // Through standard output or error, the bytes go in order with the streams' own.
    const bool standard = target.descriptor == STDOUT_FILENO || target.descriptor == STDERR_FILENO;
    if (target.kind == OutputTarget::Unusable || !S_ISREG(target.info.st_mode)
        || (target.kind == OutputTarget::Descriptor && standard))
        return false;
    struct stat open;
    return ::fstat(fd, &open) == 0 && target.is(open);
}
