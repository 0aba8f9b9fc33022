#include "discretedataset.h"

#include <QFile>
#include <QStringView>
#include <QTextStream>

#include <algorithm>
#include <cmath>
#include <cstring>

// One dictionary per attribute position, and one for the class column. Built once while a
// dataset is made from a file or from rows, then shared, read-only, by every subset cut from it.
struct DiscreteDataset::Dictionary
{
    // The distinct values of one position, each with its code, and open-addressing tables from
    // value to code: loading looks up every field, so this lookup is the loader's inner loop.
    struct Column
    {
        QVector<QString> values; // code -> value
        std::vector<quint32> hashes; // code -> hash of its value, for values longer than four units
        std::vector<quint32> buckets; // code + 1, or 0 for a free slot; a power of two in size

        static quint32 hash(QStringView s)
        {
            quint32 h = 2166136261u; // FNV-1a over the UTF-16 units
            const char16_t *p = s.utf16();
            for (qsizetype i = 0; i < s.size(); ++i) {
                h ^= p[i];
                h *= 16777619u;
            }
            return h;
        }

        static bool equal(const QString &v, QStringView s)
        {
            if (v.size() != s.size())
                return false;
            const char16_t *a = reinterpret_cast<const char16_t *>(v.utf16());
            const char16_t *b = s.utf16();
            for (qsizetype i = 0; i < s.size(); ++i)
                if (a[i] != b[i])
                    return false;
            return true;
        }

        // The slot holding s, or the free slot where it belongs.
        size_t slotOf(QStringView s, quint32 h) const
        {
            const size_t mask = buckets.size() - 1;
            size_t i = h & mask;
            while (buckets[i] != 0
                   && !(hashes[buckets[i] - 1] == h && equal(values[int(buckets[i] - 1)], s)))
                i = (i + 1) & mask;
            return i;
        }

        // Values of up to four UTF-16 units, the most common kind, are also found by their units
        // packed into one integer, without touching the strings.
        struct Short
        {
            quint64 key = 0;
            quint32 length = 0; // of the value, plus one; 0 for a free slot
            quint32 code = 0;
        };
        static constexpr qsizetype ShortLength = 4;
        std::vector<Short> shorts; // a power of two in size

        static quint64 keyOf(QStringView s)
        {
            quint64 key = 0;
            const char16_t *p = s.utf16();
            for (qsizetype i = 0; i < s.size(); ++i)
                key |= quint64(p[i]) << (16 * i);
            return key;
        }

        static size_t shortHash(quint64 key, quint32 length)
        {
            return size_t(((key ^ (quint64(length) << 61)) * 0x9e3779b97f4a7c15ull) >> 32);
        }

        size_t shortSlotOf(quint64 key, quint32 length) const
        {
            const size_t mask = shorts.size() - 1;
            size_t i = shortHash(key, length) & mask;
            while (shorts[i].length != 0 && !(shorts[i].key == key && shorts[i].length == length))
                i = (i + 1) & mask;
            return i;
        }

        int find(QStringView s) const
        {
            if (s.size() <= ShortLength) {
                if (shorts.empty())
                    return -1;
                const Short &slot = shorts[shortSlotOf(keyOf(s), quint32(s.size()) + 1)];
                return slot.length ? int(slot.code) : -1;
            }
            if (buckets.empty())
                return -1;
            return int(buckets[slotOf(s, hash(s))]) - 1;
        }

        // `whole`, when given, is s as a string already, and is shared instead of copied.
        quint32 intern(QStringView s, const QString *whole = nullptr)
        {
            if (s.size() <= ShortLength && !shorts.empty()) {
                const quint64 key = keyOf(s);
                const quint32 length = quint32(s.size()) + 1;
                const size_t mask = shorts.size() - 1;
                for (size_t i = shortHash(key, length) & mask;; i = (i + 1) & mask) {
                    const Short &slot = shorts[i];
                    if (slot.key == key && slot.length == length)
                        return slot.code;
                    if (slot.length == 0)
                        break;
                }
            }
            return insert(s, whole);
        }

        Q_NEVER_INLINE quint32 insert(QStringView s, const QString *whole)
        {
            if (s.size() <= ShortLength) {
                if (shorts.empty())
                    shorts.resize(16);
                const quint64 key = keyOf(s);
                const quint32 length = quint32(s.size()) + 1;
                Short &slot = shorts[shortSlotOf(key, length)];
                if (slot.length != 0)
                    return slot.code;
                const quint32 code = add(s, whole, 0);
                const bool collided
                        = &slot != &shorts[shortHash(key, length) & (shorts.size() - 1)];
                slot = {key, length, code};
                // Small columns get a table without collisions, so that a lookup is one probe.
                if (shortCount * 2 > shorts.size() || (collided && shorts.size() < SparseLimit))
                    rehashShorts();
                while (shorts.size() < SparseLimit && !collisionFree())
                    rehashShorts();
                return code;
            }
            if (buckets.empty())
                buckets.assign(16, 0);
            const quint32 h = hash(s);
            const size_t slot = slotOf(s, h);
            if (buckets[slot] != 0)
                return buckets[slot] - 1;
            const quint32 code = add(s, whole, h);
            buckets[slot] = code + 1;
            if (longCount * 2 > buckets.size())
                rehash();
            return code;
        }

        quint32 add(QStringView s, const QString *whole, quint32 h)
        {
            const quint32 code = quint32(values.size());
            values.append(whole ? *whole : s.toString());
            hashes.push_back(h);
            if (s.size() <= ShortLength)
                ++shortCount;
            else
                ++longCount;
            return code;
        }

        static constexpr size_t SparseLimit = 1024;

        bool collisionFree() const
        {
            const size_t mask = shorts.size() - 1;
            for (size_t i = 0; i < shorts.size(); ++i)
                if (shorts[i].length != 0
                    && (shortHash(shorts[i].key, shorts[i].length) & mask) != i)
                    return false;
            return true;
        }

        void rehashShorts()
        {
            std::vector<Short> bigger(shorts.size() * 2);
            const size_t mask = bigger.size() - 1;
            for (const Short &slot : shorts) {
                if (slot.length == 0)
                    continue;
                size_t i = shortHash(slot.key, slot.length) & mask;
                while (bigger[i].length != 0)
                    i = (i + 1) & mask;
                bigger[i] = slot;
            }
            shorts.swap(bigger);
        }

        size_t shortCount = 0, longCount = 0;

        void rehash()
        {
            std::vector<quint32> bigger(buckets.size() * 2, 0);
            const size_t mask = bigger.size() - 1;
            for (size_t code = 0; code < hashes.size(); ++code) {
                if (values[int(code)].size() <= ShortLength)
                    continue;
                size_t i = hashes[code] & mask;
                while (bigger[i] != 0)
                    i = (i + 1) & mask;
                bigger[i] = quint32(code + 1);
            }
            buckets.swap(bigger);
        }
    };

    // Shared, never copied.
    Dictionary() = default;
    Dictionary(const Dictionary &) = delete;
    Dictionary &operator=(const Dictionary &) = delete;

    Column &column(int position)
    {
        while (columns.size() <= size_t(position))
            columns.emplace_back();
        return columns[size_t(position)];
    }

    std::vector<Column> columns;
    Column classes;
};

namespace {

// Characters handed over by the text stream at a time. Lines and fields may span chunks; the
// fuzz build makes chunks tiny so that they do all the time.
#ifdef DECISIONTREE_CHUNK_CHARS
constexpr qint64 ChunkChars = DECISIONTREE_CHUNK_CHARS;
#else
constexpr qint64 ChunkChars = 1 << 18;
#endif

} // namespace

DiscreteDataset::DiscreteDataset(QString path) : rowStart {0}
{
    auto dict = std::make_shared<Dictionary>();
    dictionary = dict;

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        opened = false;
        error = file.errorString();
        return;
    }

    // Text mode drops every carriage return before decoding, so no '\r' reaches the chunks and
    // "\r\n" ends a line as "\n" does. The stream decodes with the locale's codec unless a
    // byte-order mark names a Unicode encoding; the mark is not part of the text.
    QTextStream in(&file);
    const qint64 fileBytes = file.size(); // 0 for pipes and devices

    std::vector<Dictionary::Column> &columns = dict->columns;
    Dictionary::Column &classColumn = dict->classes;
    bool inHeader = true;
    bool stopped = false; // an empty line after the header ends the data
    bool sized = false;
    QString carry; // the start of a line that began in an earlier chunk

    // The example lines of [p, end) in one pass: for each, the attribute values (every field but
    // the last) and the class (the last field). Returns where a line that `end` cuts short
    // begins, or `end`; that line is undone, and its finished fields come again, unchanged, once
    // the rest of it has been read.
    auto examples = [&](const char16_t *p, const char16_t *const end) {
        size_t knownColumns = columns.size();
        while (p != end) {
            if (*p == u'\n') {
                stopped = true;
                return end;
            }
            const char16_t *const lineStart = p;
            const size_t mark = cells.count;
            size_t position = 0;
            for (;;) {
                const char16_t *q = p;
                while (q != end && *q != u',' && *q != u'\n')
                    ++q;
                if (q == end) {
                    cells.count = mark;
                    return lineStart;
                }
                const QStringView value(p, q - p);
                p = q + 1;
                if (*q == u'\n') {
                    ycodes.push_back(classColumn.intern(value));
                    rowStart.push_back(qint64(cells.count));
                    break;
                }
                // Positions grow one field at a time, so a new one is always the next column.
                if (position == knownColumns) {
                    columns.emplace_back();
                    knownColumns = columns.size();
                }
                cells.put(columns[position].intern(value));
                ++position;
            }
        }
        return end;
    };
    auto carriedExamples = [&]() {
        const char16_t *text = reinterpret_cast<const char16_t *>(carry.utf16());
        examples(text, text + carry.size());
    };

    while (!stopped) {
        const QString chunk = in.read(ChunkChars);
        if (chunk.isEmpty())
            break;
        const char16_t *p = reinterpret_cast<const char16_t *>(chunk.utf16());
        const char16_t *const end = p + chunk.size();
        if (inHeader || !carry.isEmpty()) {
            // Complete the header, or the carried line, with the start of this chunk.
            const char16_t *eol = std::find(p, end, u'\n');
            if (eol == end) {
                carry.append(QStringView(p, end - p));
                continue;
            }
            if (inHeader) {
                carry.append(QStringView(p, eol - p));
                header = carry.split(QLatin1Char(','));
                inHeader = false;
            } else {
                carry.append(QStringView(p, eol + 1 - p));
                carriedExamples();
            }
            carry.clear();
            p = eol + 1;
        }
        if (!stopped) {
            const char16_t *cut = examples(p, end);
            carry.append(QStringView(cut, end - cut));
        }
        if (!sized && fileBytes > 0) {
            // Size the tables once from the first chunk, so that they grow without copies.
            sized = true;
            const qint64 done = file.pos();
            if (done > 0 && done < fileBytes) {
                const double scale = double(fileBytes) / double(done) * 1.02;
                cells.expect(size_t(double(cells.count) * scale) + 1024);
                ycodes.reserve(size_t(double(ycodes.size()) * scale) + 64);
                rowStart.reserve(size_t(double(rowStart.size()) * scale) + 64);
            }
        }
    }
    // The last line had no terminator, or the file held nothing: the header is then one empty
    // name, as splitting an empty line gives. (A carried line is never empty.)
    if (inHeader) {
        header = carry.split(QLatin1Char(','));
    } else if (!stopped && !carry.isEmpty()) {
        carry.append(QLatin1Char('\n'));
        carriedExamples();
    }
    cells.finish();

    makeClass();
    file.close();
}

DiscreteDataset::DiscreteDataset(QStringList header, QVector<QStringList> x, QStringList y)
    : header(header), rowStart {0}
{
    auto dict = std::make_shared<Dictionary>();
    qint64 total = 0;
    for (const QStringList &row : x)
        total += row.size();
    cells.expect(size_t(total));
    rowStart.reserve(size_t(x.size()) + 1);
    for (const QStringList &row : x) {
        for (int k = 0; k < row.size(); ++k)
            cells.put(dict->column(k).intern(QStringView(row[k]), &row[k]));
        rowStart.push_back(qint64(cells.count));
    }
    cells.finish();
    ycodes.reserve(size_t(y.size()));
    for (const QString &value : y)
        ycodes.push_back(dict->classes.intern(QStringView(value), &value));
    dictionary = dict;
    makeClass();
}

DiscreteDataset::DiscreteDataset(QStringList header, std::shared_ptr<const Dictionary> dictionary)
    : header(header), dictionary(std::move(dictionary)), rowStart {0}
{ }

DiscreteDataset::~DiscreteDataset() = default;

void DiscreteDataset::Cells::widen(quint32 code)
{
    int wider = width;
    while (wider < 4 && code >> (8 * wider) != 0)
        wider *= 2;
    Cells grown;
    grown.width = wider;
    grown.bytes.resize(std::max(bytes.size() / size_t(width), count + 1) * size_t(wider));
    for (size_t i = 0; i < count; ++i)
        grown.put(get(i));
    *this = std::move(grown);
}

void DiscreteDataset::Cells::append(const Cells &from, size_t first, size_t n)
{
    if (n == 0)
        return;
    if (from.width != width) {
        for (size_t i = 0; i < n; ++i)
            put(from.get(first + i));
        return;
    }
    const size_t w = size_t(width);
    if ((count + n) * w > bytes.size())
        bytes.resize(std::max((count + n) * w, bytes.size() + bytes.size() / 2));
    std::memcpy(bytes.data() + count * w, from.bytes.data() + first * w, n * w);
    count += n;
}

int DiscreteDataset::features() const
{
    return header.size() - 1;
}

int DiscreteDataset::getpoints() const
{
    return int(ycodes.size());
}

QStringList DiscreteDataset::getheader() const
{
    return header;
}

QStringList DiscreteDataset::getClass() const
{
    return classes;
}

QStringList DiscreteDataset::getx(int i) const
{
    QStringList row;
    const int n = rowSize(i);
    row.reserve(n);
    for (int k = 0; k < n; ++k)
        row.append(dictionary->columns[size_t(k)].values[int(codeAt(i, k))]);
    return row;
}

QString DiscreteDataset::gety(int i) const
{
    return dictionary->classes.values[int(ycodes[size_t(i)])];
}

int DiscreteDataset::getfeature(QString name) const
{
    return header.indexOf(name);
}

void DiscreteDataset::makeClass()
{
    // Equal codes are equal strings, so "not yet in classes" is "code not yet seen".
    std::vector<bool> seen(size_t(dictionary->classes.values.size()), false);
    for (const QString &c : qAsConst(classes)) {
        const int code = dictionary->classes.find(QStringView(c));
        if (code >= 0)
            seen[size_t(code)] = true;
    }
    for (quint32 code : ycodes) {
        if (!seen[code]) {
            seen[code] = true;
            classes.append(dictionary->classes.values[int(code)]);
        }
    }
}

int DiscreteDataset::valueCount(int position) const
{
    if (position < 0 || size_t(position) >= dictionary->columns.size())
        return 0;
    return dictionary->columns[size_t(position)].values.size();
}

QString DiscreteDataset::valueAt(int position, quint32 code) const
{
    return dictionary->columns[size_t(position)].values[int(code)];
}

int DiscreteDataset::valueCode(int position, QStringView value) const
{
    if (position < 0 || size_t(position) >= dictionary->columns.size())
        return -1;
    return dictionary->columns[size_t(position)].find(value);
}

int DiscreteDataset::classValueCount() const
{
    return dictionary->classes.values.size();
}

QString DiscreteDataset::classValueAt(quint32 code) const
{
    return dictionary->classes.values[int(code)];
}

int DiscreteDataset::classValueCode(QStringView value) const
{
    return dictionary->classes.find(value);
}

double DiscreteDataset::entropy() const
{
    const int n = getpoints();
    std::vector<qint64> count(size_t(classValueCount()), 0);
    for (quint32 code : ycodes)
        ++count[code];
    double h = 0.0;
    for (const QString &c : classes) {
        const double p = double(count[size_t(classValueCode(QStringView(c)))]) / double(n);
        h = h - p * std::log2(p);
    }
    return h;
}

QStringList DiscreteDataset::enumerateValues(int index) const
{
    QStringList values;
    std::vector<bool> seen(size_t(valueCount(index)), false);
    const int n = getpoints();
    for (int i = 0; i < n; ++i) {
        // A row too short to hold this attribute has no value for it and matches none.
        if (!hasValue(i, index))
            continue;
        const quint32 code = codeAt(i, index);
        if (!seen[code]) {
            seen[code] = true;
            values.append(valueAt(index, code));
        }
    }
    return values;
}

DiscreteDataset *DiscreteDataset::subDataset(int index, QString value) const
{
    auto *subset = new DiscreteDataset(header, dictionary);
    const int code = valueCode(index, QStringView(value));
    const int n = getpoints();
    if (code >= 0) {
        for (int i = 0; i < n; ++i) {
            if (!hasValue(i, index) || codeAt(i, index) != quint32(code))
                continue;
            subset->cells.append(cells, size_t(rowStart[i]), size_t(rowSize(i)));
            subset->rowStart.push_back(qint64(subset->cells.count));
            subset->ycodes.push_back(ycodes[size_t(i)]);
        }
    }
    subset->cells.finish();
    subset->makeClass();
    return subset;
}

double DiscreteDataset::gain(int index) const
{
    const QStringList values = enumerateValues(index);
    const double h = entropy();
    if (values.isEmpty())
        return h;
    double r = 0.0;
    for (const QString &v : values) {
        const DiscreteDataset *s = subDataset(index, v);
        r = s->entropy() * (double(s->getpoints()) / double(getpoints())) + r;
        delete s;
    }
    return h - r;
}

int DiscreteDataset::featureWithHighestGain() const
{
    QVector<int> none;
    return featureWithHighestGain(none);
}

int DiscreteDataset::featureWithHighestGain(QVector<int> &used) const
{
    if (header.size() < 2)
        return -1;
    int best = -1;
    double bestGain = -1e100;
    for (int i = 0; i <= header.size() - 2; ++i) {
        if (used.contains(i))
            continue;
        const double g = gain(i);
        if (g > bestGain) {
            best = i;
            bestGain = g;
        } else if (i == 0) {
            best = 0;
            bestGain = g;
        }
    }
    return best;
}
