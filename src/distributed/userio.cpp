#include "distributed/userio.h"

#include <QByteArray>

#include <csignal>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace UserIo {

namespace {

int launcher = -1; // the socket to decisiontree-mpirun, once its descriptors are taken

int connectTo(const QByteArray &path)
{
    sockaddr_un address {};
    if (path.isEmpty() || size_t(path.size()) >= sizeof address.sun_path)
        return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Receives the two descriptors the launcher sends (its standard output and error).
bool receive(int socket, int (&fds)[2])
{
    char byte;
    iovec part {&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)];
    msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(socket, &message, MSG_CMSG_CLOEXEC) <= 0)
        return false;
    const cmsghdr *header = CMSG_FIRSTHDR(&message);
    if (!header || header->cmsg_type != SCM_RIGHTS || header->cmsg_len != CMSG_LEN(sizeof fds))
        return false;
    std::memcpy(fds, CMSG_DATA(header), sizeof fds);
    return true;
}

} // namespace

bool take()
{
    const int socket = connectTo(qgetenv("DECISIONTREE_MPI_IO"));
    int fds[2];
    if (socket < 0 || !receive(socket, fds)) {
        if (socket >= 0)
            ::close(socket);
        return false;
    }
    ::dup2(fds[0], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    // A reader gone at the user's end is a write error, told as the program tells any.
    std::signal(SIGPIPE, SIG_IGN);
    launcher = socket;
    return true;
}

int tell(int status)
{
    if (launcher < 0)
        return status;
    const qint32 told = status;
    const bool sent = ::write(launcher, &told, sizeof told) == ssize_t(sizeof told);
    ::close(launcher);
    launcher = -1;
    return sent ? 0 : status;
}

} // namespace UserIo
