/*
 * Gives each distinct string a code, its index in `values`, and finds it again through two
 * open-addressed tables with linear probing: one keyed by the packed units of short strings, one
 * by a SipHash of longer ones. insert() records a new string through add(), fills the free slot
 * its probe ended at, and only then rekeys or grows the table, which moves slots but never changes
 * a code. Nothing is removed, so a probe may stop at the first free slot.
 */
#include "data/valuedictionary.h"

#include "platform/hashkey.h"

namespace {

// `b` must be from 1 to 63, since a shift by 64 is undefined.
quint64 rotl(quint64 x, int b)
{
    return (x << b) | (x >> (64 - b));
}

// SipHash-1-3: a keyed hash made for tables that face chosen input.
struct SipHash
{
    quint64 v0, v1, v2, v3;

    SipHash(const quint64 key[2])
        : v0(key[0] ^ 0x736f6d6570736575ull),
          v1(key[1] ^ 0x646f72616e646f6dull),
          v2(key[0] ^ 0x6c7967656e657261ull),
          v3(key[1] ^ 0x7465646279746573ull)
    { }
    void round()
    {
        v0 += v1;
        v1 = rotl(v1, 13) ^ v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16) ^ v2;
        v0 += v3;
        v3 = rotl(v3, 21) ^ v0;
        v2 += v1;
        v1 = rotl(v1, 17) ^ v2;
        v2 = rotl(v2, 32);
    }
    void block(quint64 m)
    {
        v3 ^= m;
        round();
        v0 ^= m;
    }
    quint64 finish(quint64 last)
    {
        block(last);
        v2 ^= 0xff;
        round();
        round();
        round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

} // namespace

size_t ValueDictionary::probeLimit = ValueDictionary::DefaultProbeLimit;

ValueDictionary::ValueDictionary(quint64 origin) : origin(origin)
{
    takeKey();
}

void ValueDictionary::takeKey()
{
    const std::array<quint64, 2> key = HashKey::keyOf(origin, generation);
    seed[0] = key[0];
    seed[1] = key[1];
}

void ValueDictionary::setProbeLimit(size_t limit)
{
    probeLimit = limit;
}

// A new key for both tables, and both placed by it: a value left where the old key put it
// could no longer be found, and would be given a second code.
void ValueDictionary::rekey()
{
    ++generation;
    takeKey();
    if (!shorts.empty())
        placeShorts(shorts.size());
    if (!buckets.empty()) {
        // The stored hashes were made with the old key, so they are remade before placeLongs()
        // reads them; the short table hashes its packed keys afresh.
        rehashLongs();
        placeLongs(buckets.size());
    }
}

quint32 ValueDictionary::longHash(QStringView s) const
{
    SipHash h(seed);
    const char16_t *p = s.utf16();
    qsizetype i = 0;
    for (; i + 4 <= s.size(); i += 4)
        h.block(quint64(p[i]) | quint64(p[i + 1]) << 16 | quint64(p[i + 2]) << 32
                | quint64(p[i + 3]) << 48);
    // The length and the up to three units left over share the last block: for six units, units 4
    // and 5 take bits 0 to 31 and the 6 starts at bit 56.
    quint64 last = quint64(s.size()) << 56;
    for (int k = 0; i < s.size(); ++i, ++k)
        last |= quint64(p[i]) << (16 * k);
    return quint32(h.finish(last));
}

bool ValueDictionary::equal(const QString &v, QStringView s)
{
    return QStringView(v) == s;
}

// The slot holding the value, or the free slot where it belongs.
size_t ValueDictionary::shortSlotOf(quint64 key, quint32 length, size_t *probes) const
{
    const size_t mask = shorts.size() - 1;
    size_t i = shortHash(key, length) >> shortShift;
    size_t n = 0;
    // Ends because a free slot is always left: the inserts keep the table at most half full.
    while (shorts[i].length != 0 && !(shorts[i].key == key && shorts[i].length == length)) {
        i = (i + 1) & mask;
        ++n;
    }
    if (probes)
        *probes = n;
    return i;
}

size_t ValueDictionary::longSlotOf(QStringView s, quint32 h, size_t *probes) const
{
    const size_t mask = buckets.size() - 1;
    size_t i = size_t(h) & mask;
    size_t n = 0;
    // The stored hash is compared first, so strings are read only when all 32 bits agree; equal
    // hashes alone do not prove equal strings.
    while (buckets[i] != 0
           && !(hashes[buckets[i] - 1] == h && equal(values[int(buckets[i] - 1)], s))) {
        i = (i + 1) & mask;
        ++n;
    }
    if (probes)
        *probes = n;
    return i;
}

int ValueDictionary::find(QStringView s) const
{
    if (s.size() <= ShortLength) {
        if (shorts.empty())
            return -1;
        const Short &slot = shorts[shortSlotOf(keyOf(s), quint32(s.size()) + 1)];
        return slot.length ? int(slot.code) : -1;
    }
    if (buckets.empty())
        return -1;
    // A free bucket holds 0, so a missing value comes out as -1.
    return int(buckets[longSlotOf(s, longHash(s))]) - 1;
}

quint32 ValueDictionary::insert(QStringView s, const QString *whole)
{
    return s.size() <= ShortLength ? insertShort(s, whole) : insertLong(s, whole);
}

quint32 ValueDictionary::insertShort(QStringView s, const QString *whole)
{
    if (shorts.empty())
        placeShorts(16);
    const quint64 key = keyOf(s);
    const quint32 length = quint32(s.size()) + 1;
    size_t probes = 0;
    const size_t at = shortSlotOf(key, length, &probes);
    if (shorts[at].length != 0)
        return shorts[at].code;
    const quint32 code = add(s, whole, 0);
    // Filled before any rekey or growth, since placeShorts() copies the slots it finds and would
    // lose the new value.
    shorts[at] = {key, length, code};
    if (probes > probeLimit)
        rekey();
    // Below 1024 slots one displaced value is enough to double; from there only the load counts,
    // so the 513th short value takes 1024 slots to 2048.
    if (shortCount * 2 > shorts.size() || (probes > 0 && shorts.size() < SparseLimit))
        placeShorts(shorts.size() * 2);
    // Doubling may still leave two values on one slot, so it repeats until none is displaced or
    // the limit is reached.
    while (shorts.size() < SparseLimit && !collisionFree())
        placeShorts(shorts.size() * 2);
    return code;
}

quint32 ValueDictionary::insertLong(QStringView s, const QString *whole)
{
    if (buckets.empty())
        buckets.assign(16, 0);
    const quint32 h = longHash(s);
    size_t probes = 0;
    const size_t at = longSlotOf(s, h, &probes);
    // findShort() turns long values away unsearched, so this is where one seen before gets its
    // code.
    if (buckets[at] != 0)
        return buckets[at] - 1;
    const quint32 code = add(s, whole, h);
    buckets[at] = code + 1;
    if (probes > probeLimit)
        rekey();
    if (longCount * 2 > buckets.size())
        placeLongs(buckets.size() * 2);
    return code;
}

quint32 ValueDictionary::add(QStringView s, const QString *whole, quint32 h)
{
    const quint32 code = quint32(values.size());
    values.append(whole ? *whole : s.toString());
    // Short values store 0 here too, which keeps `hashes` indexed by code.
    hashes.push_back(h);
    if (s.size() <= ShortLength)
        ++shortCount;
    else
        ++longCount;
    return code;
}

bool ValueDictionary::collisionFree() const
{
    for (size_t i = 0; i < shorts.size(); ++i)
        if (shorts[i].length != 0 && (shortHash(shorts[i].key, shorts[i].length) >> shortShift) != i)
            return false;
    return true;
}

void ValueDictionary::placeShorts(size_t size)
{
    std::vector<Short> placed(size);
    const size_t mask = size - 1;
    // Set before the slots are hashed below: 16 slots give a shift of 60, leaving the top four
    // bits, 0 to 15, as the index.
    shortShift = 64;
    for (size_t n = size; n > 1; n /= 2)
        --shortShift;
    for (const Short &slot : shorts) {
        if (slot.length == 0)
            continue;
        size_t i = shortHash(slot.key, slot.length) >> shortShift;
        while (placed[i].length != 0)
            i = (i + 1) & mask;
        placed[i] = slot;
    }
    shorts.swap(placed);
}

void ValueDictionary::rehashLongs()
{
    for (size_t code = 0; code < hashes.size(); ++code)
        if (values[int(code)].size() > ShortLength)
            hashes[code] = longHash(QStringView(values[int(code)]));
}

void ValueDictionary::placeLongs(size_t size)
{
    std::vector<quint32> placed(size, 0);
    const size_t mask = size - 1;
    // Rebuilt from the codes, not the old buckets; the values are distinct, so a free slot is all
    // it looks for.
    for (size_t code = 0; code < hashes.size(); ++code) {
        if (values[int(code)].size() <= ShortLength)
            continue;
        size_t i = size_t(hashes[code]) & mask;
        while (placed[i] != 0)
            i = (i + 1) & mask;
        placed[i] = quint32(code + 1);
    }
    buckets.swap(placed);
}
