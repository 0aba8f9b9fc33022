#include "discretedataset.h"

#include <QFile>
#include <QHash>
#include <QStringView>
#include <QTextStream>

#include <cmath>
#include <cstring>

// One dictionary per attribute position, and one for the class column. Built once while a
// dataset is made from a file or from rows, then shared, read-only, by every subset cut from it.
struct DiscreteDataset::Dictionary
{
    struct Column
    {
        // Most columns hold a handful of values; below this size a scan beats hashing.
        static constexpr int LinearLimit = 8;

        QVector<QString> values; // code -> value
        QHash<QStringView, quint32> index; // value -> code, once the column outgrows LinearLimit

        int find(QStringView s) const
        {
            if (values.size() <= LinearLimit) {
                for (int k = 0; k < values.size(); ++k) {
                    const QString &v = values[k];
                    if (v.size() == s.size()
                        && std::memcmp(v.constData(), s.data(), size_t(s.size()) * sizeof(QChar))
                                == 0)
                        return k;
                }
                return -1;
            }
            const auto it = index.constFind(s);
            return it == index.constEnd() ? -1 : int(it.value());
        }

        // `whole`, when given, is s as a string already, and is shared instead of copied.
        quint32 intern(QStringView s, const QString *whole = nullptr)
        {
            const int found = find(s);
            if (found >= 0)
                return quint32(found);
            const quint32 code = quint32(values.size());
            values.append(whole ? *whole : s.toString());
            if (values.size() > LinearLimit) {
                if (index.isEmpty()) {
                    for (int k = 0; k < values.size(); ++k)
                        index.insert(QStringView(values[k]), quint32(k));
                } else {
                    index.insert(QStringView(values.last()), code);
                }
            }
            return code;
        }
    };

    // Views in `index` point into the strings' own buffers, which stay put when `values` or
    // `columns` reallocate; the dictionary is never copied.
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

// Characters handed over by the text stream at a time. Lines and fields may span chunks.
constexpr qint64 ChunkChars = 1 << 18;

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

    bool inHeader = true;
    bool lineEmpty = true; // nothing of the current line seen yet
    bool stopped = false; // an empty line after the header ends the data
    int position = 0; // attribute position of the next field of the current line
    QString carry; // the part of the current field that ended a previous chunk

    // The field ends at a comma (an attribute value, or a header name) or at the end of its
    // line (the class value, or the last header name).
    auto field = [&](QStringView piece, bool lastOfLine) {
        QStringView value = piece;
        if (!carry.isEmpty()) {
            carry.append(piece);
            value = QStringView(carry);
        }
        if (inHeader) {
            header.append(value.toString());
        } else if (!lastOfLine) {
            cells.push_back(dict->column(position).intern(value));
            ++position;
        } else {
            ycodes.push_back(dict->classes.intern(value));
            rowStart.push_back(qint64(cells.size()));
        }
        carry.resize(0);
    };

    while (!stopped) {
        const QString chunk = in.read(ChunkChars);
        if (chunk.isEmpty())
            break;
        const QChar *text = chunk.constData();
        const int size = chunk.size();
        int start = 0;
        for (int i = 0; i < size; ++i) {
            const char16_t c = text[i].unicode();
            if (c != u',' && c != u'\n')
                continue;
            const QStringView piece(text + start, i - start);
            start = i + 1;
            if (c == u',') {
                lineEmpty = false;
                field(piece, false);
                continue;
            }
            if (!inHeader && lineEmpty && piece.isEmpty() && carry.isEmpty()) {
                stopped = true;
                break;
            }
            field(piece, true);
            inHeader = false;
            lineEmpty = true;
            position = 0;
        }
        if (!stopped && start < size)
            carry.append(QStringView(text + start, size - start));
    }
    // The last line had no terminator, or the file held nothing: the header is then one empty
    // name, as splitting an empty line gives.
    if (!stopped && (inHeader || !lineEmpty || !carry.isEmpty()))
        field(QStringView(), true);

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
    cells.reserve(size_t(total));
    rowStart.reserve(size_t(x.size()) + 1);
    for (const QStringList &row : x) {
        for (int k = 0; k < row.size(); ++k)
            cells.push_back(dict->column(k).intern(QStringView(row[k]), &row[k]));
        rowStart.push_back(qint64(cells.size()));
    }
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
    const quint32 *codes = rowCodes(i);
    for (int k = 0; k < n; ++k)
        row.append(dictionary->columns[size_t(k)].values[int(codes[k])]);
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
            subset->cells.insert(subset->cells.end(), rowCodes(i), rowCodes(i) + rowSize(i));
            subset->rowStart.push_back(qint64(subset->cells.size()));
            subset->ycodes.push_back(ycodes[size_t(i)]);
        }
    }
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
