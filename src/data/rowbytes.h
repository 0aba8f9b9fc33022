#ifndef ROWBYTES_H
#define ROWBYTES_H

#include "data/codedstore.h"

#include <QByteArray>

#include <algorithm>
#include <cstring>
#include <vector>

// Rows of a store as bytes, for a rank of the same dictionaries: per row a word of 4 bytes (its
// attribute count, or whatever its sender tags it with), then its attribute codes and its class
// code, `width` bytes each.
struct RowBytes
{
    int width = 4; // 1, 2 or 4: enough for every code of the store

    // The width for the codes of `store`'s first `columns` columns and its classes.
    static int widthFor(const CodedStore &store, int columns)
    {
        int most = store.classValueCount();
        for (int c = 0; c < columns; ++c)
            most = std::max(most, store.valueCount(c));
        return most <= 0x100 ? 1 : most <= 0x10000 ? 2 : 4;
    }
    qint64 bytesOf(int rowSize) const { return 4 + qint64(width) * (rowSize + 1); }

    static void put(char *&p, quint32 value, int w)
    {
        for (int k = 0; k < w; ++k)
            *p++ = char(quint8(value >> (8 * k)));
    }
    static quint32 take(const char *&p, int w)
    {
        quint32 value = 0;
        for (int k = 0; k < w; ++k)
            value |= quint32(quint8(*p++)) << (8 * k);
        return value;
    }

    // Row i of `store`, its first `cells` attribute codes after the word `tag`.
    void putRow(char *&p, quint32 tag, const CodedStore &store, int i, int cells) const
    {
        put(p, tag, 4);
        if (width == 1 && store.oneByteEach() && store.rowSize(i) == cells) {
            // The row's codes are its bytes already.
            std::memcpy(p, store.rowBytes(i), size_t(cells));
            p += cells;
        } else {
            for (int k = 0; k < cells; ++k)
                put(p, store.codeAt(i, k), width);
        }
        put(p, store.classCodeOf(i), width);
    }
    // A row's codes after its word, as many as `codes` holds; its class code.
    quint32 takeCodes(const char *&p, std::vector<quint32> &codes) const
    {
        for (quint32 &code : codes)
            code = take(p, width);
        return take(p, width);
    }

    QByteArray of(const CodedStore &store, qint64 lo, qint64 hi) const
    {
        qint64 size = 0;
        for (int i = int(lo); i < int(hi); ++i)
            size += bytesOf(store.rowSize(i));
        QByteArray bytes(qsizetype(size), Qt::Uninitialized);
        char *p = bytes.data();
        for (int i = int(lo); i < int(hi); ++i)
            putRow(p, quint32(store.rowSize(i)), store, i, store.rowSize(i));
        return bytes;
    }
    // Appends the rows of `bytes` to `store`, which codes with the first rank's dictionaries.
    void appendTo(CodedStore &store, const QByteArray &bytes) const
    {
        std::vector<quint32> codes;
        for (const char *p = bytes.constData(), *end = p + bytes.size(); p < end;) {
            codes.resize(take(p, 4));
            const quint32 c = takeCodes(p, codes);
            store.putRow(codes.data(), codes.size(), c);
        }
    }
};

#endif // ROWBYTES_H
