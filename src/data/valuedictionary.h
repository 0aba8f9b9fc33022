#ifndef VALUEDICTIONARY_H
#define VALUEDICTIONARY_H

#include <QString>
#include <QStringView>
#include <QVector>

#include <vector>

// The distinct values of one column, each with its code (codes are given in order of first
// appearance, from 0), and the lookup from a value to its code. Loading looks up every field, so
// this lookup is the loader's inner loop. Equal strings get equal codes, so comparing codes is
// comparing strings exactly.
//
// The tables are placed by keyed hashes (HashKey), so input crafted to collide cannot make the
// lookups quadratic; the codes, and so every output, do not depend on the key. `origin` names
// the column the dictionary is for, from which its key follows.
class ValueDictionary
{
public:
    explicit ValueDictionary(quint64 origin = 0);

    // The code of `s`, or -1 when the column has no such value.
    int find(QStringView s) const;
    // The code of `s`, given the next code when it is new. `whole`, when given, is `s` as a
    // string already, and is shared instead of copied.
    quint32 intern(QStringView s, const QString *whole = nullptr)
    {
        const qint64 code = findShort(s);
        return code >= 0 ? quint32(code) : insert(s, whole);
    }
    // The same for text of ASCII bytes only (each byte one character), which needs no decoding.
    quint32 intern(QLatin1String ascii)
    {
        const qint64 code = findShort(ascii);
        if (code >= 0)
            return quint32(code);
        const QString whole(ascii);
        return insert(QStringView(whole), &whole);
    }

    int size() const { return values.size(); }
    const QString &value(quint32 code) const { return values[int(code)]; }

    // How many times the tables were keyed anew after an over-long probe.
    quint64 rekeyings() const { return generation; }
    // The probe length past which the tables are keyed anew: lowered by tests, so that small
    // tables go through what only large or unlucky ones reach. Set it before any thread loads.
    static void setProbeLimit(size_t limit);
    static constexpr size_t DefaultProbeLimit = 64;

private:
    // Values of up to four UTF-16 units, the most common kind, are found by their units packed
    // into one integer, without touching the strings.
    struct Short
    {
        quint64 key = 0;
        quint32 length = 0; // of the value, plus one; 0 for a free slot
        quint32 code = 0;
    };
    static constexpr qsizetype ShortLength = 4;
    // Below this size, a table of short values is grown until no value is displaced, so that a
    // lookup is one probe.
    static constexpr size_t SparseLimit = 1024;
    // A probe sequence longer than this means an unlucky key: both tables are keyed and placed
    // anew.
    static size_t probeLimit;

    // The code of a short value already in the table, found by its key alone; -1 otherwise.
    template<typename Text>
    qint64 findShort(Text s) const
    {
        if (s.size() > ShortLength || shorts.empty())
            return -1;
        const quint64 key = keyOf(s);
        const quint32 length = quint32(s.size()) + 1;
        const size_t mask = shorts.size() - 1;
        for (size_t i = shortHash(key, length) >> shortShift;; i = (i + 1) & mask) {
            const Short &slot = shorts[i];
            if (slot.key == key && slot.length == length)
                return slot.code;
            if (slot.length == 0)
                return -1;
        }
    }
    // A short value's units packed into one integer: the same for ASCII bytes as for the UTF-16
    // they decode to.
    static quint64 keyOf(QStringView s)
    {
        quint64 key = 0;
        const char16_t *p = s.utf16();
        for (qsizetype i = 0; i < s.size(); ++i)
            key |= quint64(p[i]) << (16 * i);
        return key;
    }
    static quint64 keyOf(QLatin1String s)
    {
        quint64 key = 0;
        const uchar *p = reinterpret_cast<const uchar *>(s.data());
        for (qsizetype i = 0; i < s.size(); ++i)
            key |= quint64(p[i]) << (16 * i);
        return key;
    }
    // The slot of a short value is the top bits of this hash: multiply-shift, with random
    // multipliers, so that any two values share a slot with a probability of about two in the
    // table's size, whatever values are chosen.
    quint64 shortHash(quint64 key, quint32 length) const
    {
        return key * seed[0] + quint64(length) * seed[1];
    }
    // Thirty-two bits of the value's SipHash: enough to place it in any table a column's codes
    // can fill, and kept per value in half the room of all 64.
    quint32 longHash(QStringView s) const;
    static bool equal(const QString &v, QStringView s);

    size_t shortSlotOf(quint64 key, quint32 length, size_t *probes = nullptr) const;
    size_t longSlotOf(QStringView s, quint32 h, size_t *probes = nullptr) const;
    Q_NEVER_INLINE quint32 insert(QStringView s, const QString *whole);
    quint32 insertShort(QStringView s, const QString *whole);
    quint32 insertLong(QStringView s, const QString *whole);
    quint32 add(QStringView s, const QString *whole, quint32 h);
    bool collisionFree() const;
    void placeShorts(size_t size);
    void placeLongs(size_t size);
    void rehashLongs();
    void takeKey();
    void rekey();

    QVector<QString> values; // code -> value
    std::vector<quint32> hashes; // code -> hash of its value, for values longer than four units
    std::vector<quint32> buckets; // code + 1, or 0 for a free slot; a power of two in size
    std::vector<Short> shorts; // a power of two in size
    int shortShift = 64; // 64 - log2 of the size of `shorts`
    size_t shortCount = 0, longCount = 0;
    quint64 origin; // what the dictionary is, for its key
    quint64 generation = 0; // keys drawn before the current one
    quint64 seed[2]; // the hash key of both tables; seed[0] is odd
};

#endif // VALUEDICTIONARY_H
