/*
 * Fills a coded table from a file, from string lists or from ready codes, and computes information
 * gain over it. However the rows arrive, makeClass() runs once they are all in place, since
 * entropy() counts by the class list it builds. The gain of a column lists its values, cuts one
 * subset per value and combines the subsets' entropies with that of the whole. Rows are compared
 * by code, and strings are looked up again only for what is returned.
 */
#include "discretedataset.h"

#include "data/csvreader.h"
#include "learn/gaincriterion.h"

#include <QFile>

#include <algorithm>
#include <vector>

DiscreteDataset::DiscreteDataset(QString path)
{
    QFile file(path);
    // Text mode drops every carriage return before decoding, so "\r\n" ends a line as "\n"
    // does.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        opened = false;
        error = file.errorString();
        return;
    }
    load(file);
    file.close();
}

DiscreteDataset::DiscreteDataset(QFile &file, quint64 origin) : coded(origin)
{
    load(file);
}

void DiscreteDataset::load(QFile &file)
{
    CsvReader reader(coded);
    reader.readFile(file);
    header = reader.header();
    makeClass();
}

// Examples are taken from x alone: classes in y beyond its length are ignored.
DiscreteDataset::DiscreteDataset(QStringList header, QVector<QStringList> x, QStringList y)
    : header(header)
{
    qint64 total = 0;
    for (const QStringList &row : x)
        total += row.size();
    coded.expect(size_t(total), size_t(x.size()));
    Dictionaries &dict = coded.dictionariesToFill();
    for (int i = 0; i < x.size(); ++i) {
        const QStringList &row = x[i];
        for (int k = 0; k < row.size(); ++k)
            coded.putCode(dict.column(k).intern(QStringView(row[k]), &row[k]));
        // A row without its class would break the rule that x and y have one length.
        const QString &value = i < y.size() ? y[i] : QString();
        coded.endRow(dict.classes.intern(QStringView(value), &value));
    }
    coded.finish();
    makeClass();
}

DiscreteDataset::DiscreteDataset(QStringList header, CodedStore coded)
    : header(header), coded(std::move(coded))
{
    makeClass();
}

DiscreteDataset::~DiscreteDataset() = default;

int DiscreteDataset::features() const
{
    return header.size() - 1;
}

int DiscreteDataset::getpoints() const
{
    return coded.rows();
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
    const int n = coded.rowSize(i);
    row.reserve(n);
    for (int k = 0; k < n; ++k)
        row.append(coded.valueAt(k, coded.codeAt(i, k)));
    return row;
}

QString DiscreteDataset::gety(int i) const
{
    return coded.classValueAt(coded.classCodeOf(i));
}

// Gives the first column of that name, or -1 for none. The class column is searched too, and its
// position equals features().
int DiscreteDataset::getfeature(QString name) const
{
    return header.indexOf(name);
}

// Lists the classes in the order the rows first show them, so rows of yes, no, yes give yes, no.
// Classes already listed keep their places, and a second call adds no duplicate.
void DiscreteDataset::makeClass()
{
    // Equal codes are equal strings, so "not yet in classes" is "code not yet seen".
    std::vector<bool> seen(size_t(coded.classValueCount()), false);
    for (const QString &c : qAsConst(classes)) {
        const int code = coded.classValueCode(QStringView(c));
        if (code >= 0)
            seen[size_t(code)] = true;
    }
    // Once every class is met, the rows left can add none.
    int unseen = int(std::count(seen.begin(), seen.end(), false));
    for (int i = 0; i < coded.rows() && unseen > 0; ++i) {
        const quint32 code = coded.classCodeOf(i);
        if (!seen[code]) {
            seen[code] = true;
            classes.append(coded.classValueAt(code));
            --unseen;
        }
    }
}

double DiscreteDataset::entropy() const
{
    std::vector<quint32> perCode(size_t(coded.classValueCount()), 0);
    for (int i = 0; i < coded.rows(); ++i)
        ++perCode[coded.classCodeOf(i)];
    // A subset shares its parent's dictionary, which may hold classes its own rows lack; going by
    // the class list leaves those out.
    std::vector<quint32> counts; // in the order of `classes`
    for (const QString &c : classes)
        counts.push_back(perCode[size_t(coded.classValueCode(QStringView(c)))]);
    return GainCriterion::entropy(counts.data(), counts.size(), quint32(getpoints()));
}

QStringList DiscreteDataset::enumerateValues(int index) const
{
    QStringList values;
    std::vector<bool> seen(size_t(coded.valueCount(index)), false);
    for (int i = 0; i < getpoints(); ++i) {
        const quint32 code = coded.codeAt(i, index);
        if (code != NoValue && !seen[code]) {
            seen[code] = true;
            values.append(coded.valueAt(index, code));
        }
    }
    return values;
}

// The caller owns the result. A value unknown to the column's dictionary gives a subset without
// examples but with the same header.
DiscreteDataset *DiscreteDataset::subDataset(int index, QString value) const
{
    std::vector<int> rows;
    const int code = coded.valueCode(index, QStringView(value));
    if (code >= 0)
        for (int i = 0; i < getpoints(); ++i)
            if (coded.codeAt(i, index) == quint32(code))
                rows.push_back(i);
    return rowSubset(rows);
}

DiscreteDataset *DiscreteDataset::rowSubset(const std::vector<int> &rows) const
{
    // The codes can be copied as they are because both stores read them through the same
    // dictionaries.
    CodedStore subset = CodedStore::sharing(coded);
    for (const int i : rows)
        subset.appendRow(coded, i);
    subset.finish();
    return new DiscreteDataset(header, std::move(subset));
}

double DiscreteDataset::gain(int index) const
{
    const QStringList values = enumerateValues(index);
    const double h = entropy();
    // No example has a value in this column, so there is no subset entropy to subtract.
    if (values.isEmpty())
        return h;
    double r = 0.0;
    for (const QString &v : values) {
        const DiscreteDataset *s = subDataset(index, v);
        // Rows too short for the column are in no subset but still count in the total: with 2 such
        // rows among 10, the subset sizes add up to 8 while the last argument stays 10.
        r = GainCriterion::addSubset(r, s->entropy(), quint32(s->getpoints()), quint32(getpoints()));
        delete s;
    }
    return GainCriterion::gain(h, r);
}

int DiscreteDataset::featureWithHighestGain() const
{
    // The overload takes a non-const reference, which a temporary can't bind to.
    QVector<int> none;
    return featureWithHighestGain(none);
}

int DiscreteDataset::featureWithHighestGain(QVector<int> &used) const
{
    if (header.size() < 2)
        return -1;
    GainCriterion::Choice choice;
    // Stops before the class column: a header of 4 names offers columns 0 to 2.
    for (int i = 0; i <= header.size() - 2; ++i)
        if (!used.contains(i))
            choice.offer(i, gain(i));
    return choice.best;
}
