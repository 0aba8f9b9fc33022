#include "cli/messagewriter.h"

#include "platform/parallel.h"

#include <QString>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace {

std::atomic<bool> writeFailed {false};
std::atomic<bool> outOfMemory {false};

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

// Messages from this many characters on are not copied into their formatted line, and are
// written beside the run where it has threads (doc/performance.md, "writer thread").
constexpr qsizetype LongMessage = 1 << 16;

// One message's formatted pieces written in order, and its line's end; a failed write is
// remembered, as is a failed allocation, for the run to tell.
void writeMessage(const std::vector<QString> &pieces) noexcept
{
    try {
        bool written = true;
        for (const QString &piece : pieces)
            written = written && writeText(piece);
        if (!written || !writeAll("\n", 1))
            writeFailed = true;
    } catch (const std::bad_alloc &) {
        outOfMemory = true;
    }
}

// The long message being written on a thread of its own while the run goes on (the test rows are
// walked meanwhile), so that a slow reader of standard error holds up only this thread. The next
// message, and anything else written to standard error or standard output, waits for it.
class Aside
{
public:
    // False where no thread could be started (or had no memory for its start); the message is
    // then the caller's to write.
    bool start(const std::vector<QString> &pieces)
    {
        std::lock_guard<std::mutex> locked(lock);
        if (writer.joinable())
            writer.join(); // one started by another thread meanwhile
        try {
            writer = std::thread(writeMessage, pieces);
        } catch (const std::system_error &) {
            return false;
        } catch (const std::bad_alloc &) {
            return false;
        }
        return true;
    }

    void wait()
    {
        std::lock_guard<std::mutex> locked(lock);
        if (writer.joinable())
            writer.join();
    }

private:
    std::mutex lock;
    std::thread writer;
};

// Never destroyed, so that a message sent while the process's statics are torn down still
// finds it; the run waits for the writer before it ends (MessageWriter::wait).
Aside &aside()
{
    static Aside *const writer = new Aside; // to the end
    return *writer;
}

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

// The message's pieces share its text, which so lives on while it is written beside the run.
// Nothing is thrown back into Qt, whose QDebug sends its message from a destructor.
void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    aside().wait();
    try {
        std::vector<QString> pieces;
        QString before, after;
        if (message.size() >= LongMessage && frame(type, context, message, before, after)) {
            pieces = {before, message, after};
        } else {
            QString line = qFormatLogMessage(type, context, message);
            // A pattern can format a message to nothing; Qt's own handler then writes nothing.
            if (line.isNull())
                return;
            pieces = {std::move(line)};
        }
        if (message.size() >= LongMessage) {
            if (Parallel::threads() > 1 && aside().start(pieces))
                return;
        }
        writeMessage(pieces);
    } catch (const std::bad_alloc &) {
        outOfMemory = true;
    }
}

} // namespace

namespace MessageWriter {

void install()
{
    qInstallMessageHandler(handler);
}

void wait()
{
    aside().wait();
}

void finish()
{
    aside().wait();
    if (outOfMemory)
        throw std::bad_alloc();
}

bool failed()
{
    aside().wait();
    return writeFailed;
}

} // namespace MessageWriter
