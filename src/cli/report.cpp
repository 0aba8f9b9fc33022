#include "cli/report.h"

#include "cli/outputfile.h"
#include "discretedataset.h"
#include "tree.h"

#include <QHash>

#include <algorithm>
#include <charconv>

namespace {

// Columns two blanks apart: the first left-aligned and padded to its longest entry, the others
// right-aligned to theirs.
QByteArray aligned(const std::vector<std::vector<QByteArray>> &rows)
{
    std::vector<int> width;
    for (const std::vector<QByteArray> &row : rows) {
        width.resize(std::max(width.size(), row.size()), 0);
        for (size_t k = 0; k < row.size(); ++k)
            width[k] = std::max(width[k], int(QString::fromUtf8(row[k]).size()));
    }
    QByteArray text;
    for (const std::vector<QByteArray> &row : rows) {
        for (size_t k = 0; k < row.size(); ++k) {
            const QByteArray pad(width[k] - int(QString::fromUtf8(row[k]).size()), ' ');
            if (k > 0)
                text += "  ";
            text += k == 0 ? row[k] + (k + 1 < row.size() ? pad : QByteArray()) : pad + row[k];
        }
        text += '\n';
    }
    return text;
}

// A ratio with four decimals and a decimal point whatever the locale; "-" for 0/0.
QByteArray ratio(qint64 part, qint64 whole)
{
    if (whole == 0)
        return "-";
    return QByteArray::number(double(part) / double(whole), 'f', 4);
}

} // namespace

Report::Report(const QStringList &trainingClasses, const DiscreteDataset &test,
               const std::vector<const Tree *> &leaves)
    : classes(trainingClasses)
{
    for (const QString &c : test.getClass())
        if (!classes.contains(c))
            classes.append(c);
    const int n = test.getpoints();
    // By test class code, and by the string a leaf holds (shared by many leaves).
    std::vector<int> ofTestCode(size_t(test.store().classValueCount()), -1);
    QHash<const QChar *, int> ofLeafValue;
    actual.resize(size_t(n));
    predicted.resize(size_t(n));
    for (int i = 0; i < n; ++i) {
        const quint32 code = test.store().classCodeOf(i);
        int &a = ofTestCode[code];
        if (a < 0)
            a = indexOf(test.store().classValueAt(code));
        actual[size_t(i)] = a;
        const Tree *leaf = leaves[size_t(i)];
        if (!leaf) {
            predicted[size_t(i)] = -1;
            continue;
        }
        const QStringView value = leaf->valueView();
        auto known = ofLeafValue.constFind(value.data());
        if (known == ofLeafValue.constEnd())
            known = ofLeafValue.insert(value.data(), indexOf(value.toString()));
        predicted[size_t(i)] = *known;
    }
    for (const QString &c : qAsConst(classes))
        names.push_back(c.toUtf8());
}

int Report::indexOf(const QString &name)
{
    const int at = classes.indexOf(name);
    if (at >= 0)
        return at;
    classes.append(name);
    return classes.size() - 1;
}

bool Report::writePredictions(OutputFile &out) const
{
    if (!out.write(QByteArray("row,actual,predicted,outcome\n")))
        return false;
    static const QByteArray outcomes[] = {",right\n", ",wrong\n", ",unclassified\n"};
    char number[24];
    for (size_t i = 0; i < actual.size(); ++i) {
        const auto end = std::to_chars(number, number + sizeof number, i + 1).ptr;
        const int p = predicted[i];
        const QByteArray &outcome = outcomes[p < 0 ? 2 : p == actual[i] ? 0 : 1];
        if (!out.write(number, size_t(end - number)) || !out.write(",", 1)
            || !out.write(names[size_t(actual[i])]) || !out.write(",", 1)
            || (p >= 0 && !out.write(names[size_t(p)])) || !out.write(outcome))
            return false;
    }
    return true;
}

QByteArray Report::confusionMatrix() const
{
    return matrixTable() + '\n' + measuresTable();
}

// A line per actual class: its count per predicted class, then its unclassified rows.
QByteArray Report::matrixTable() const
{
    const size_t k = size_t(classes.size());
    std::vector<qint64> counts(k * (k + 1), 0);
    for (size_t i = 0; i < actual.size(); ++i)
        ++counts[size_t(actual[i]) * (k + 1) + (predicted[i] < 0 ? k : size_t(predicted[i]))];
    std::vector<std::vector<QByteArray>> rows(1, {"actual\\predicted"});
    rows[0].insert(rows[0].end(), names.begin(), names.end());
    rows[0].push_back("unclassified");
    for (size_t a = 0; a < k; ++a) {
        rows.push_back({names[a]});
        for (size_t p = 0; p <= k; ++p)
            rows.back().push_back(QByteArray::number(counts[a * (k + 1) + p]));
    }
    return aligned(rows);
}

// Per class: precision (of the rows predicted as it), recall (of its rows), their harmonic
// mean, and its rows.
QByteArray Report::measuresTable() const
{
    const size_t k = size_t(classes.size());
    std::vector<qint64> right(k, 0), asIt(k, 0), support(k, 0);
    for (size_t i = 0; i < actual.size(); ++i) {
        ++support[size_t(actual[i])];
        if (predicted[i] >= 0)
            ++asIt[size_t(predicted[i])];
        right[size_t(actual[i])] += predicted[i] == actual[i];
    }
    std::vector<std::vector<QByteArray>> rows {{"class", "precision", "recall", "f1", "support"}};
    for (size_t c = 0; c < k; ++c) {
        // f1 = 2 tp / (predicted as it + its rows): the harmonic mean of the two ratios.
        rows.push_back({names[c], ratio(right[c], asIt[c]), ratio(right[c], support[c]),
                        ratio(2 * right[c], asIt[c] + support[c]), QByteArray::number(support[c])});
    }
    return aligned(rows);
}
