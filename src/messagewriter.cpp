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
bool writeText(QStringView text)
{
    constexpr qsizetype Piece = 1 << 20;
    for (qsizetype at = 0; at < text.size();) {
        qsizetype n = qMin(Piece, text.size() - at);
        if (at + n < text.size() && text.at(at + n - 1).isHighSurrogate())
            ++n; // keep a surrogate pair together
        const QByteArray bytes = text.mid(at, n).toLocal8Bit();
        if (!writeAll(bytes.constData(), bytes.size()))
            return false;
        at += n;
    }
    return true;
}

// Messages from this many characters on are not copied into their formatted line.
constexpr qsizetype LongMessage = 1 << 16;

// What the message pattern puts before and after a message, found by formatting a marker in its
// place: the marker holds a NUL, which nothing else a pattern writes can hold (patterns, names
// and paths are C strings). False where the pattern writes the message other than once, or where
// a surrogate pair could span the seams, whose conversion in parts would differ.
bool frame(QtMsgType type, const QMessageLogContext &context, QStringView message, QString &before,
           QString &after)
{
    static const QString marker = QString(QLatin1String("\0message\0", 9));
    const QString framed = qFormatLogMessage(type, context, marker);
    const qsizetype at = framed.indexOf(marker);
    if (at < 0 || framed.indexOf(marker, at + 1) >= 0)
        return false;
    before = framed.left(at);
    after = framed.mid(at + marker.size());
    const auto pairs = [](QStringView left, QStringView right) {
        return !left.isEmpty() && !right.isEmpty() && left.back().isHighSurrogate()
                && right.front().isLowSurrogate();
    };
    return !pairs(before, message) && !pairs(message, after);
}

void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    QString before, after;
    bool written;
    if (message.size() >= LongMessage && frame(type, context, message, before, after)) {
        written = writeText(before) && writeText(message) && writeText(after);
    } else {
        const QString line = qFormatLogMessage(type, context, message);
        // A pattern can format a message to nothing; Qt's own handler then writes nothing.
        if (line.isNull())
            return;
        written = writeText(line);
    }
    if (!written || !writeAll("\n", 1))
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
