#ifndef CSVREADER_H
#define CSVREADER_H

#include "data/codedstore.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class QFile;
class QTextStream;

// Reads one comma-separated file into a header and a coded store: the header line, then one
// example per line up to the end of the file or the first empty line. Lines and fields may span
// the chunks the text stream hands over; the reader's state between chunks lives here.
class CsvReader
{
public:
    explicit CsvReader(CodedStore &store) : store(store) { }

    // Reads the whole stream; `fileBytes` (0 when unknown) sizes the tables from the first chunk.
    void read(QTextStream &in, qint64 fileBytes);
    // Reads the whole file: a regular UTF-8 one by blocks (readBlocks()), anything else (pipes,
    // devices, other encodings) through a text stream, which decodes with the locale's codec
    // unless a byte-order mark names a Unicode encoding (the mark is not part of the text).
    void readFile(QFile &file);
    // Reads a regular file that the stream would decode as UTF-8 (no byte-order mark) by blocks
    // of lines, each block on a thread of its own into a store of its own, then joined in file
    // order; the same header, rows and codes as read(). False, with nothing read, for any other
    // file: the caller streams it instead.
    bool readBlocks(QFile &file);
    // readBlocks() of a share: the header, then the lines that start in parts [from, to) of the
    // examples' bytes cut into `parts` even parts (so that processes reading shares of one file
    // together read each line once). False, with nothing read, for any file readBlocks() would
    // not read.
    bool readShare(QFile &file, qint64 from, qint64 to, qint64 parts);
    // After readShare(): the header's bytes end at `headerEnd`, the share's lines are bytes
    // [begin, end).
    struct ShareBytes
    {
        qint64 headerEnd = 0, begin = 0, end = 0;
    };
    ShareBytes shareBytes() const { return share; }
    QStringList header() const { return headerFields; }
    // Whether an empty line ended the examples read, before the end of what was read.
    bool stoppedEarly() const { return stopped; }

    // Blocks are at least this many bytes (less only in tests).
    static constexpr qint64 DefaultMinBlockBytes = qint64(1) << 20;
    static void setMinBlockBytes(qint64 bytes);

private:
    template<bool EndsWithLine, typename Char>
    const Char *examples(const Char *p, const Char *end);
    static quint32 codeOf(ValueDictionary &values, quint16 *cached, const char *p, const char *q);
    static quint32 codeOf(ValueDictionary &values, quint16 *, const char16_t *p, const char16_t *q)
    {
        return values.intern(QStringView(p, q - p));
    }
    bool quickCode(ValueDictionary &values, size_t position, const char *p, const char *q,
                   quint32 &code) const;
    bool quickCode(ValueDictionary &values, size_t position, const char16_t *p, const char16_t *q,
                   quint32 &code) const;
    template<typename Char>
    size_t quickColumns();
    bool hasColumn(size_t position);
    template<typename Char>
    size_t storeCode(size_t position, const Char *p, const Char *q, size_t quick);
    const char16_t *completeCarried(const char16_t *p, const char16_t *end);
    void carriedExamples();
    void sizeFromFirstChunk(qint64 done, qint64 fileBytes);
    struct Block;
    qint64 readHeader(int fd, qint64 size);
    bool giveUp();
    static void readBlock(int fd, Block &block);
    bool readLines(int fd, qint64 begin, qint64 end, quint64 firstBlock);
    static bool readPiece(int fd, qint64 at, qint64 end, QByteArray &piece);
    void piece(QByteArray &bytes);

    CodedStore &store;
    QStringList headerFields;
    bool inHeader = true;
    bool stopped = false; // an empty line after the header ended the data
    bool sized = false;
    ShareBytes share; // where readShare() read
    QString carry; // the start of a line that began in an earlier chunk
    std::vector<quint32> rowCodes; // the attribute codes of the line being read
    // Before the dictionaries, for ASCII bytes: the codes of one- and two-byte values met in each
    // of the first columns and in the class, a slot for each pair of bytes (null: not used). The
    // slots are pages of their own, zeroed by the system: only the pages of slots met take memory
    // (doc/performance.md, "pair tables").
    static constexpr size_t CachedColumns = 64, CacheSlots = size_t(1) << 14;
    struct UnmapSlots
    {
        static constexpr size_t Bytes = (CachedColumns + 1) * CacheSlots * sizeof(quint16);
        void operator()(quint16 *table) const;
    };
    std::unique_ptr<quint16[], UnmapSlots> shortCodes;
};

#endif // CSVREADER_H
