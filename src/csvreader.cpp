#include "csvreader.h"

#include <QTextStream>

namespace {

// Characters handed over by the text stream at a time. Lines and fields may span chunks; the
// fuzz build makes chunks tiny so that they do all the time.
#ifdef DECISIONTREE_CHUNK_CHARS
constexpr qint64 ChunkChars = DECISIONTREE_CHUNK_CHARS;
#else
constexpr qint64 ChunkChars = 1 << 18;
#endif

} // namespace

// The example lines of [p, end) in one pass: for each, the attribute values (every field but the
// last) and the class (the last field). Returns where a line that `end` cuts short begins, or
// `end`; that line is undone, and its finished fields come again, unchanged, once the rest of it
// has been read.
const char16_t *CsvReader::examples(const char16_t *p, const char16_t *const end)
{
    Dictionaries &dict = store.dictionariesToFill();
    size_t knownColumns = dict.columns.size();
    while (p != end) {
        if (*p == u'\n') {
            stopped = true;
            return end;
        }
        const char16_t *const lineStart = p;
        const size_t mark = store.cellMark();
        size_t position = 0;
        for (;;) {
            const char16_t *q = p;
            while (q != end && *q != u',' && *q != u'\n')
                ++q;
            if (q == end) {
                store.undoCells(mark);
                return lineStart;
            }
            const QStringView value(p, q - p);
            p = q + 1;
            if (*q == u'\n') {
                store.endRow(dict.classes.intern(value));
                break;
            }
            // Positions grow one field at a time, so a new one is always the next column.
            if (position == knownColumns) {
                dict.columns.emplace_back();
                knownColumns = dict.columns.size();
            }
            store.putCode(dict.columns[position].intern(value));
            ++position;
        }
    }
    return end;
}

void CsvReader::carriedExamples()
{
    const char16_t *text = reinterpret_cast<const char16_t *>(carry.utf16());
    examples(text, text + carry.size());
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
    store.expect(size_t(double(store.cellMark()) * scale) + 1024,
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
            const char16_t *cut = examples(p, end);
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
