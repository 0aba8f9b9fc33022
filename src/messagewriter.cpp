#include "messagewriter.h"

#include <QString>

#include <atomic>
#include <cerrno>

#include <poll.h>
#include <unistd.h>

namespace {

std::atomic<bool> writeFailed {false};

// Writes all of [p, p + n) to standard error; false on an error other than a full pipe.
bool writeAll(const char *p, qint64 n)
{
    while (n > 0) {
        const ssize_t done = ::write(STDERR_FILENO, p, size_t(n));
        if (done > 0) {
            p += done;
            n -= done;
        } else if (done < 0 && errno == EINTR) {
            continue;
        } else if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd out {STDERR_FILENO, POLLOUT, 0};
            if (::poll(&out, 1, -1) < 0 && errno != EINTR)
                return false;
        } else {
            return false;
        }
    }
    return true;
}

// In pieces, so that no single conversion needs a buffer three times the message's size.
bool writeText(const QString &text)
{
    constexpr qsizetype Piece = 1 << 20;
    for (qsizetype at = 0; at < text.size();) {
        qsizetype n = qMin(Piece, text.size() - at);
        if (at + n < text.size() && text.at(at + n - 1).isHighSurrogate())
            ++n; // keep a surrogate pair together
        const QByteArray bytes = QStringView(text).mid(at, n).toLocal8Bit();
        if (!writeAll(bytes.constData(), bytes.size()))
            return false;
        at += n;
    }
    return writeAll("\n", 1);
}

void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QString line = qFormatLogMessage(type, context, message);
    // A pattern can format a message to nothing; Qt's own handler then writes nothing.
    if (line.isNull())
        return;
    if (!writeText(line))
        writeFailed = true;
}

} // namespace

namespace MessageWriter {

void install()
{
    qInstallMessageHandler(handler);
}

bool failed()
{
    return writeFailed;
}

} // namespace MessageWriter
