#include "data/csvreader.h"

#include "platform/parallel.h"

#include <QFile>
#include <QTextStream>
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
#include <QStringDecoder>
#else
#include <QTextCodec>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// Characters handed over by the text stream at a time. Lines and fields may span chunks; the
// fuzz build makes chunks tiny so that they do all the time.
#ifdef DECISIONTREE_CHUNK_CHARS
constexpr qint64 ChunkChars = DECISIONTREE_CHUNK_CHARS;
#else
constexpr qint64 ChunkChars = 1 << 18;
#endif
// Bytes read and decoded at a time by a block (more when a line is longer): few enough that the
// passes over a piece find it in the core's own cache.
constexpr qint64 PieceBytes = ChunkChars;
// A longer line would not fit one byte array, nor its text one string.
constexpr qint64 MaxLineBytes = qint64(1) << 30;
#ifdef DECISIONTREE_CHUNK_CHARS
qint64 minBlockBytes = DECISIONTREE_CHUNK_CHARS * 16; // and blocks tiny, so that files split
#else
qint64 minBlockBytes = CsvReader::DefaultMinBlockBytes;
#endif

// Reads up to n bytes at `offset`; the count read, 0 at the end, -1 on an error.
qint64 readAt(int fd, char *to, qint64 n, qint64 offset)
{
    qint64 done = 0;
    while (done < n) {
        const ssize_t got = ::pread(fd, to + done, size_t(n - done), offset + done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

// UTF-8 bytes that end at a line end (or at the end of the file) to UTF-16, as the text stream
// decodes them: a byte-order mark is text here, and an incomplete sequence at the very end of
// the file is dropped.
QString decodeLines(const QByteArray &bytes)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(bytes);
#else
    QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
    return QTextCodec::codecForMib(106)->toUnicode(bytes.constData(), bytes.size(), &state);
#endif
}

// Whether every byte is ASCII: such text decodes to one character a byte.
bool isAscii(const QByteArray &bytes)
{
    const char *p = bytes.constData();
    const qsizetype n = bytes.size();
    quint64 any = 0;
    qsizetype i = 0;
    for (; i + 8 <= n; i += 8) {
        quint64 word;
        std::memcpy(&word, p + i, 8);
        any |= word;
    }
    for (; i < n; ++i)
        any |= uchar(p[i]);
    return (any & 0x8080808080808080ull) == 0;
}

// Where the first line that starts after byte `at` begins (`size` when none does), or -1.
qint64 lineStartFrom(int fd, qint64 at, qint64 size)
{
    char buffer[1 << 16];
    while (at < size) {
        const qint64 n = readAt(fd, buffer, std::min<qint64>(sizeof buffer, size - at), at);
        if (n <= 0)
            return -1;
        const char *eol = static_cast<const char *>(std::memchr(buffer, '\n', size_t(n)));
        if (eol)
            return at + (eol - buffer) + 1;
        at += n;
    }
    return size;
}

// Whether the text stream would decode the file as UTF-8 from its first byte on.
bool streamsAsUtf8(int fd)
{
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    if (QTextCodec::codecForLocale()->mibEnum() != 106)
        return false;
#endif
    // Byte-order marks of UTF-8, UTF-16 and UTF-32 (FF FE also starts UTF-32LE's).
    char start[3];
    const qint64 n = readAt(fd, start, 3, 0);
    if (n >= 2
        && ((uchar(start[0]) == 0xff && uchar(start[1]) == 0xfe)
            || (uchar(start[0]) == 0xfe && uchar(start[1]) == 0xff)))
        return false;
    if (n >= 2 && start[0] == 0 && start[1] == 0)
        return false;
    return !(n == 3 && uchar(start[0]) == 0xef && uchar(start[1]) == 0xbb
             && uchar(start[2]) == 0xbf);
}

// Where the field that starts at q ends: its comma or line end, or `end`. Text that ends with a
// line end needs no check for its end, as a field stops there.
template<bool EndsWithLine, typename Char>
const Char *fieldEnd(const Char *q, const Char *end)
{
    while ((EndsWithLine || q != end) && *q != Char(',') && *q != Char('\n'))
        ++q;
    return q;
}

} // namespace

// The code of the ASCII field [p, q) in a column whose short-value slots start at `cached` (null
// for a column without them).
inline quint32 CsvReader::codeOf(ValueDictionary &values, quint16 *cached, const char *p,
                                 const char *q)
{
    const qptrdiff n = q - p;
    if (size_t(n) - 1 > 1 || !cached) // not one or two bytes
        return values.intern(QLatin1String(p, int(n)));
    // Two ASCII bytes, seven bits each, are the slot: a one-byte field is followed by its end,
    // which no two-byte field holds, so p[1] tells them apart. A slot holds its code + 1, or 0.
    quint16 &slot = cached[quint32(uchar(p[0])) | quint32(uchar(p[1])) << 7];
    if (slot != 0)
        return slot - 1u;
    const quint32 code = values.intern(QLatin1String(p, int(n)));
    if (code < 0xffff)
        slot = quint16(code + 1);
    return code;
}

// Stores the code of an ASCII field of a column below quickColumns() in `code` when its slot
// holds it, without the dictionary.
inline bool CsvReader::quickCode(ValueDictionary &, size_t position, const char *p, const char *q,
                                 quint32 &code) const
{
    if (size_t(q - p) - 1 > 1)
        return false;
    const quint16 slot = shortCodes.get()[position * CacheSlots
                                          + (quint32(uchar(p[0])) | quint32(uchar(p[1])) << 7)];
    code = slot - 1u;
    return slot != 0;
}

// Decoded text has no slots: its fields are found in the dictionary, within quickColumns().
inline bool CsvReader::quickCode(ValueDictionary &values, size_t, const char16_t *p,
                                 const char16_t *q, quint32 &code) const
{
    code = values.intern(QStringView(p, q - p));
    return true;
}

// Whether the field at `position` has room for its code and a dictionary.
inline bool CsvReader::hasColumn(size_t position)
{
    return position < rowCodes.size() && position < store.dictionariesToFill().columns.size();
}

// The columns whose fields quickCode() may code: room for their codes, their dictionaries and,
// for ASCII bytes, their slots.
template<typename Char>
size_t CsvReader::quickColumns()
{
    const size_t known = std::min(rowCodes.size(), store.dictionariesToFill().columns.size());
    return std::is_same<Char, char>::value ? (shortCodes ? std::min(known, CachedColumns) : 0)
                                           : known;
}

// The code of the field [p, q) at `position` of its line, stored in rowCodes, making room for
// it and its column first. Returns quickColumns(), `quick` while nothing grew.
template<typename Char>
Q_NEVER_INLINE size_t CsvReader::storeCode(size_t position, const Char *p, const Char *q,
                                           size_t quick)
{
    Dictionaries &dict = store.dictionariesToFill();
    // Positions grow one field at a time, so a new one is always the next column.
    const bool grows = position == dict.columns.size() || position == rowCodes.size();
    if (position == dict.columns.size())
        dict.column(int(position));
    if (position == rowCodes.size())
        rowCodes.resize(2 * position + 16);
    quint16 *const cached = shortCodes && position < CachedColumns
            ? shortCodes.get() + position * CacheSlots
            : nullptr;
    rowCodes[position] = codeOf(dict.columns[position], cached, p, q);
    return grows ? quickColumns<Char>() : quick;
}

// The example lines of [p, end) in one pass: for each, the attribute values (every field but the
// last) and the class (the last field), the line's codes kept until its end and then stored as
// one row. Returns where a line that `end` cuts short begins, or `end`; that line's finished
// fields come again, unchanged, once the rest of it has been read.
//
// Char is char16_t for decoded text, or char for text of ASCII bytes only, which needs no
// decoding: each byte is the character it decodes to. A field of a value met before, in a column
// met before, takes the quick way; anything else is stored out of line (storeCode), so that the
// loop keeps its few values in registers.
template<bool EndsWithLine, typename Char>
const Char *CsvReader::examples(const Char *p, const Char *const end)
{
    quint16 *const classCached
            = shortCodes ? shortCodes.get() + CachedColumns * CacheSlots : nullptr;
    quint32 *codes = rowCodes.data();
    ValueDictionary *columns = store.dictionariesToFill().columns.data();
    size_t quick = quickColumns<Char>();
    while (p != end) {
        if (*p == Char('\n')) {
            stopped = true;
            return end;
        }
        const Char *const lineStart = p;
        size_t position = 0;
        for (;;) {
            const Char *const q = fieldEnd<EndsWithLine>(p, end);
            if (!EndsWithLine && q == end)
                return lineStart;
            const Char *const field = p;
            p = q + 1;
            if (*q == Char('\n')) {
                store.putRow(codes, position,
                             codeOf(store.dictionariesToFill().classes, classCached, field, q));
                break;
            }
            if (position >= quick
                || !quickCode(columns[position], position, field, q, codes[position])) {
                if (position >= quick && hasColumn(position)) {
                    // A column past those with slots: its dictionary, still in the loop.
                    codes[position] = codeOf(columns[position], nullptr, field, q);
                } else {
                    quick = storeCode(position, field, q, quick);
                    codes = rowCodes.data();
                    columns = store.dictionariesToFill().columns.data();
                }
            }
            ++position;
        }
    }
    return end;
}

void CsvReader::carriedExamples()
{
    const char16_t *text = reinterpret_cast<const char16_t *>(carry.utf16());
    examples<false>(text, text + carry.size());
}

// Completes the header, or the carried line, with the start of a chunk; returns where the rest
// of the chunk begins, or null when the chunk ends before the line does.
const char16_t *CsvReader::completeCarried(const char16_t *p, const char16_t *end)
{
    const char16_t *eol = std::find(p, end, u'\n');
    if (eol == end) {
        carry.append(QStringView(p, end - p));
        return nullptr;
    }
    if (inHeader) {
        carry.append(QStringView(p, eol - p));
        headerFields = carry.split(QLatin1Char(','));
        inHeader = false;
    } else {
        carry.append(QStringView(p, eol + 1 - p));
        carriedExamples();
    }
    carry.clear();
    return eol + 1;
}

void CsvReader::sizeFromFirstChunk(qint64 done, qint64 fileBytes)
{
    sized = true;
    if (done <= 0 || done >= fileBytes)
        return;
    const double scale = double(fileBytes) / double(done) * 1.02 - 1.0;
    store.expect(size_t(double(store.cellCount()) * scale) + 1024,
                 size_t(double(store.rows()) * scale) + 64);
}

void CsvReader::read(QTextStream &in, qint64 fileBytes)
{
    while (!stopped) {
        const QString chunk = in.read(ChunkChars);
        if (chunk.isEmpty())
            break;
        const char16_t *p = reinterpret_cast<const char16_t *>(chunk.utf16());
        const char16_t *const end = p + chunk.size();
        if (inHeader || !carry.isEmpty()) {
            p = completeCarried(p, end);
            if (!p)
                continue;
        }
        if (!stopped) {
            const char16_t *cut = examples<false>(p, end);
            carry.append(QStringView(cut, end - cut));
        }
        if (!sized && fileBytes > 0)
            sizeFromFirstChunk(in.device() ? in.device()->pos() : 0, fileBytes);
    }
    // The last line had no terminator, or the file held nothing: the header is then one empty
    // name, as splitting an empty line gives. (A carried line is never empty.)
    if (inHeader) {
        headerFields = carry.split(QLatin1Char(','));
    } else if (!stopped && !carry.isEmpty()) {
        carry.append(QLatin1Char('\n'));
        carriedExamples();
    }
    store.finish();
}

// The lines [begin, end) of the file, read into a store of their own.
struct CsvReader::Block
{
    qint64 begin = 0, end = 0;
    CodedStore store;
    bool stopped = false; // held an empty line
    bool failed = false;
};

void CsvReader::setMinBlockBytes(qint64 bytes)
{
    minBlockBytes = std::max<qint64>(1, bytes);
}

// The header line, which must end with a line end; where the examples begin, or -1.
qint64 CsvReader::readHeader(int fd, qint64 size)
{
    QByteArray line;
    for (qint64 at = 0; at < size;) {
        QByteArray piece(int(std::min(PieceBytes, size - at)), Qt::Uninitialized);
        const qint64 n = readAt(fd, piece.data(), piece.size(), at);
        if (n <= 0)
            return -1;
        piece.truncate(int(n));
        const int eol = piece.indexOf('\n');
        if (line.size() + piece.size() > MaxLineBytes)
            throw std::bad_alloc(); // as the stream fails on a line no string can hold
        line += eol < 0 ? piece : piece.left(eol + 1);
        if (eol >= 0) {
            // Decoded with its line end, which ends an incomplete sequence before it, and its
            // carriage returns, dropped after decoding as the stream drops them.
            QString text = decodeLines(line);
            text.remove(QLatin1Char('\r'));
            text.chop(1);
            headerFields = text.split(QLatin1Char(','));
            return at + eol + 1;
        }
        at += n;
    }
    return -1;
}

// Reads one block piece by piece, each piece cut after a line end.
void CsvReader::readBlock(int fd, Block &block)
{
    CsvReader reader(block.store);
    reader.inHeader = false;
    void *const table = mmap(nullptr, UnmapSlots::Bytes, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (table == MAP_FAILED)
        throw std::bad_alloc();
    reader.shortCodes.reset(static_cast<quint16 *>(table));
    QByteArray piece;
    for (qint64 at = block.begin; at < block.end && !reader.stopped;) {
        if (!readPiece(fd, at, block.end, piece)) {
            block.failed = true;
            return;
        }
        at += piece.size(); // before the piece loses its carriage returns
        reader.piece(piece);
    }
    block.stopped = reader.stopped;
    block.store.finish();
}

// The lines from `at` on, up to the last line end within a piece's bytes; a longer line takes
// further pieces whole, and the file's last line may have no line end. False when the file could
// not be read as it was when the blocks were cut.
bool CsvReader::readPiece(int fd, qint64 at, qint64 end, QByteArray &piece)
{
    const qint64 want = std::min(PieceBytes, end - at);
    piece.resize(int(want));
    if (readAt(fd, piece.data(), want, at) != want)
        return false;
    int cut = piece.lastIndexOf('\n') + 1;
    while (cut == 0 && at + piece.size() < end) {
        const qint64 more = std::min(PieceBytes, end - at - piece.size());
        if (piece.size() + more > MaxLineBytes)
            throw std::bad_alloc(); // as the stream fails on a line no string can hold
        const int old = piece.size();
        piece.resize(old + int(more));
        if (readAt(fd, piece.data() + old, more, at + old) != more)
            return false;
        cut = piece.indexOf('\n', old) + 1;
    }
    if (cut > 0)
        piece.truncate(cut);
    return true;
}

// The examples of a piece of whole lines: ASCII bytes as they are, anything else decoded.
void CsvReader::piece(QByteArray &bytes)
{
    if (isAscii(bytes)) {
        if (std::memchr(bytes.constData(), '\r', size_t(bytes.size())))
            bytes.truncate(int(std::remove(bytes.begin(), bytes.end(), '\r') - bytes.begin()));
        if (!bytes.endsWith('\n'))
            bytes += '\n';
        examples<true>(bytes.constData(), bytes.constData() + bytes.size());
        return;
    }
    // Carriage returns are dropped after decoding, as the stream drops them: a sequence that one
    // interrupts decodes as it does there.
    QString text = decodeLines(bytes);
    text.remove(QLatin1Char('\r'));
    if (!text.endsWith(QLatin1Char('\n')))
        text += QLatin1Char('\n');
    const char16_t *p = reinterpret_cast<const char16_t *>(text.utf16());
    examples<true>(p, p + text.size());
}

void CsvReader::UnmapSlots::operator()(quint16 *table) const
{
    munmap(table, Bytes);
}

// The file changed, could not be read or is no file for blocks: it is left to the stream, as if
// untouched.
bool CsvReader::giveUp()
{
    headerFields.clear();
    inHeader = true;
    return false;
}

bool CsvReader::readBlocks(QFile &file)
{
    return readShare(file, 0, 1, 1);
}

void CsvReader::readFile(QFile &file)
{
    if (readBlocks(file))
        return;
    QTextStream in(&file);
    read(in, file.isSequential() ? 0 : file.size()); // no size for pipes and devices
}

bool CsvReader::readShare(QFile &file, qint64 from, qint64 to, qint64 parts)
{
    const int fd = file.handle();
    const qint64 size = file.size();
    // Standard input may be a file that something read part of already: the stream would go on
    // from there, so only a file at its start is read by offsets.
    if (fd < 0 || file.isSequential() || size <= 0 || ::lseek(fd, 0, SEEK_CUR) != 0
        || !streamsAsUtf8(fd))
        return false;
    const qint64 first = readHeader(fd, size);
    if (first < 0)
        return giveUp();
    inHeader = false;
    // A share holds the lines that start in its parts of the examples' bytes.
    const qint64 body = size - first;
    const auto startOf = [&](qint64 k) {
        return k == 0 ? first
                : k == parts
                ? size
                : lineStartFrom(fd, first + qint64(__int128(body) * k / parts) - 1, size);
    };
    const qint64 begin = startOf(from), end = startOf(to);
    if (begin < 0 || end < 0)
        return giveUp();
    share = {first, begin, end};
    return readLines(fd, begin, end, quint64(from) << 16) || giveUp();
}

// The lines of bytes [begin, end), by blocks of lines, each on a thread of its own into a store
// of its own, then joined in file order; `stopped` when an empty line ended the examples there.
// False when the file could not be read as it was when the blocks were cut.
bool CsvReader::readLines(int fd, qint64 begin, qint64 end, quint64 firstBlock)
{
    // Blocks begin just after a line end, so that none splits a line.
    const qint64 bytes = end - begin;
    const int count = int(
            std::max<qint64>(1, std::min<qint64>(Parallel::threads(), bytes / minBlockBytes)));
    std::vector<Block> blocks(static_cast<size_t>(count));
    for (int b = 0; b < count; ++b) {
        blocks[size_t(b)].store
                = CodedStore(HashKey::within(store.origin(), firstBlock + quint64(b) + 1));
        blocks[size_t(b)].begin = b == 0 ? begin : blocks[size_t(b) - 1].end;
        blocks[size_t(b)].end = b == count - 1
                ? end
                : lineStartFrom(fd, begin + Parallel::blockStart(bytes, b + 1, count) - 1, end);
        if (blocks[size_t(b)].end < 0)
            return false;
    }
    Parallel::run(count, [&](int b) { readBlock(fd, blocks[size_t(b)]); });
    for (const Block &block : blocks)
        if (block.failed)
            return false;
    // Blocks after the first empty line contribute nothing.
    std::vector<CodedStore> parts;
    for (Block &block : blocks) {
        parts.push_back(std::move(block.store));
        if (block.stopped) {
            stopped = true;
            break;
        }
    }
    blocks.clear();
    store.appendRecoded(parts);
    store.finish();
    parts.clear();
    return true;
}
