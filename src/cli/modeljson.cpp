#include "cli/modeljson.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include <unistd.h>

namespace {

// A file's block: large enough that reading one costs little beside parsing it.
constexpr size_t BlockBytes = 1 << 16;
// An escape \uXXXX, which ModelStream reads whole before its backslash.
constexpr size_t EscapeBytes = 6;

} // namespace

void *ThrowingAllocator::Malloc(size_t size)
{
    if (size == 0)
        return nullptr;
    void *made = std::malloc(size);
    if (!made)
        throw std::bad_alloc();
    return made;
}

void *ThrowingAllocator::Realloc(void *old, size_t, size_t size)
{
    if (size == 0) {
        std::free(old);
        return nullptr;
    }
    void *made = std::realloc(old, size);
    if (!made)
        throw std::bad_alloc();
    return made;
}

ModelStream::ModelStream(const char *begin, size_t size)
    : start(begin), at(begin), end(begin + size), ended(true)
{
    settle();
}

ModelStream::ModelStream(int fd)
    : buffer(new char[BlockBytes]), fd(fd), start(buffer.get()), at(start), end(start), ended(false)
{
    settle();
}

// Makes `ahead` bytes from `at` on readable, or all that are left: the unread ones moved to the
// block's start, the rest of the block read.
void ModelStream::fill(size_t ahead)
{
    if (ended || size_t(end - at) >= ahead)
        return;
    const size_t kept = size_t(end - at);
    std::memmove(buffer.get(), at, kept);
    passed += size_t(at - start);
    at = start;
    char *const block = buffer.get();
    size_t held = kept;
    while (held < ahead && !ended) {
        const ssize_t got = ::read(fd, block + held, BlockBytes - held);
        if (got < 0 && errno == EINTR)
            continue;
        ended = got <= 0;
        readFailed = got < 0;
        held += got > 0 ? size_t(got) : 0;
    }
    end = start + held;
}

// What the reader sees at a backslash or a byte 0xff.
char ModelStream::marked()
{
    if (current == '\xff')
        return '\xfe';
    const size_t offset = Tell();
    if (offset == escapedBackslash)
        return '\\';
    fill(EscapeBytes);
    if (end - at >= 2 && at[1] == '\\') {
        escapedBackslash = offset + 1;
        return '\\';
    }
    // Every high surrogate's: one that a low one's escape follows reads as the two surrogates
    // decoded one by one, which make the same characters as the pair.
    const int code = escapeAt(at);
    return code >= 0xd800 && code <= 0xdbff ? HighSurrogateMark : '\\';
}

// The code of the escape \uXXXX at `p`, or -1 where there is none.
int ModelStream::escapeAt(const char *p) const
{
    if (size_t(end - p) < EscapeBytes || p[0] != '\\' || p[1] != 'u')
        return -1;
    int code = 0;
    for (size_t k = 2; k < EscapeBytes; ++k) {
        const int digit = hexValue(p[k]);
        if (digit < 0)
            return -1;
        code = code * 16 + digit;
    }
    return code;
}

QString fromModelUtf8(const char *s, size_t length)
{
    if (length > size_t(std::numeric_limits<int>::max()))
        throw std::length_error("a string longer than a QString holds");
    const char *const end = s + length;
    const char *run = s; // the bytes not yet decoded
    QString out;
    for (const char *p = s; p < end;) {
        const char *hit = static_cast<const char *>(std::memchr(p, '\xed', size_t(end - p)));
        if (!hit)
            break;
        p = hit + 1;
        if (end - hit < 3 || (uchar(hit[1]) & 0xe0) != 0xa0)
            continue; // U+D000 to U+D7FF
        out += QString::fromUtf8(run, int(hit - run));
        out += QChar(ushort(0xd000 | (uchar(hit[1]) & 0x3f) << 6 | (uchar(hit[2]) & 0x3f)));
        run = p = hit + 3;
    }
    if (run == s)
        return QString::fromUtf8(s, int(length));
    out += QString::fromUtf8(run, int(end - run));
    return out;
}
