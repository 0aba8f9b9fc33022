#ifndef MODELJSON_H
#define MODELJSON_H

#include <QString>

#include <rapidjson/encodings.h>
#include <rapidjson/reader.h>

#include <cstddef>
#include <cstdlib>
#include <memory>

// The pieces through which RapidJSON reads a model file (doc/model-format.md): its stack's
// allocations, the file's bytes, and the UTF-8 of its strings with lone surrogates.

// RapidJSON's stack allocations, failing as the program's own do (std::bad_alloc): RapidJSON
// 1.1 would go on through the null pointer of a failed reallocation.
struct ThrowingAllocator
{
    static const bool kNeedFree = true;
    void *Malloc(size_t size);
    void *Realloc(void *old, size_t oldSize, size_t size);
    static void Free(void *p) { std::free(p); }
};

// What ModelStream reads in place of the backslash of a high surrogate's escape: a byte that is
// no UTF-8.
constexpr char HighSurrogateMark = '\xff';

// A hexadecimal digit's value, or -1.
inline int hexValue(char c)
{
    return c >= '0' && c <= '9'    ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
}

// UTF-8 as a model's strings come from ModelReader: a lone surrogate (U+D800 to U+DFFF) as its
// three bytes (ED A0..BF, then one more). RapidJSON makes those of a lone low surrogate's escape
// itself, but refuses a lone high one's: ModelStream marks each high one's, which this decodes.
struct ModelUtf8 : rapidjson::UTF8<>
{
    template<typename InputStream, typename OutputStream>
    static bool Validate(InputStream &is, OutputStream &os)
    {
        if (is.Peek() != HighSurrogateMark)
            return rapidjson::UTF8<>::Validate(is, os);
        is.Take();
        is.Take(); // the 'u', then four digits, as ModelStream found them
        unsigned code = 0;
        for (int k = 0; k < 4; ++k)
            code = code * 16 + unsigned(hexValue(is.Take()));
        Encode(os, code);
        return true;
    }
};

// A model's bytes as ModelReader reads them: from memory, or from a file in blocks. Its reading
// ends at the bytes' end; a NUL byte, which RapidJSON takes for the end, stops it there
// (atNul). The backslash of a high surrogate's escape reads as HighSurrogateMark, and so
// that the mark comes from nowhere else, a byte 0xff of the file reads as 0xfe (neither is
// UTF-8, so either is refused where it stands).
class ModelStream
{
public:
    using Ch = char;

    ModelStream(const char *begin, size_t size);
    explicit ModelStream(int fd);
    ModelStream(const ModelStream &) = delete;
    ModelStream &operator=(const ModelStream &) = delete;

    Ch Peek() const { return current; }
    Ch Take()
    {
        const Ch c = current;
        if (at < end)
            ++at;
        settle();
        return c;
    }
    size_t Tell() const { return passed + size_t(at - start); }
    // Whether the reading stopped at a NUL byte of the file rather than at its end.
    bool atNul() const { return at < end && current == '\0'; }
    // Whether reading the file failed (not at its end).
    bool failed() const { return readFailed; }

    // The rest of RapidJSON's stream concept, for writing in place, which the reader never does.
    Ch *PutBegin() { return nullptr; }
    void Put(Ch) { }
    void Flush() { }
    size_t PutEnd(Ch *) { return 0; }

private:
    void settle()
    {
        if (at == end)
            fill(1);
        current = at < end ? *at : '\0';
        if (current == '\\' || current == '\xff')
            current = marked();
    }
    Ch marked();
    int escapeAt(const char *p) const;
    void fill(size_t ahead);

    std::unique_ptr<char[]> buffer; // a file's block
    int fd = -1;
    const char *start, *at, *end;
    size_t passed = 0; // the bytes before `start`
    size_t escapedBackslash = size_t(-1); // where the second backslash of "\\" is
    bool ended, readFailed = false;
    Ch current = '\0';
};

using ModelReader = rapidjson::GenericReader<ModelUtf8, ModelUtf8, ThrowingAllocator>;

// `length` bytes of a string as ModelReader (or RapidJSON's reader of UTF-8) gives it, decoded: a
// lone surrogate's three bytes as that surrogate. Throws std::length_error past what a QString
// holds.
QString fromModelUtf8(const char *s, size_t length);

#endif // MODELJSON_H
