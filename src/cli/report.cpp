#include "cli/report.h"

#include "cli/outputfile.h"
#include "data/codedstore.h"
#include "discretedataset.h"
#include "platform/parallel.h"
#include "tree.h"

#include <QHash>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace {

// The width of a cell's text, in characters.
int widthOf(const QByteArray &cell)
{
    return int(QString::fromUtf8(cell).size());
}

// Appends `cell` padded after it to `width`: a first column's.
void appendLeft(QByteArray &line, const QByteArray &cell, int width)
{
    line += cell;
    line += QByteArray(width - widthOf(cell), ' ');
}

// Appends `cell` two blanks after the column before it, padded before it to `width`.
void appendRight(QByteArray &line, const QByteArray &cell, int width)
{
    line += "  ";
    line += QByteArray(width - widthOf(cell), ' ');
    line += cell;
}

// Columns two blanks apart: the first left-aligned and padded to its longest entry, the others
// right-aligned to theirs.
QByteArray aligned(const std::vector<std::vector<QByteArray>> &rows)
{
    std::vector<int> width;
    for (const std::vector<QByteArray> &row : rows) {
        width.resize(std::max(width.size(), row.size()), 0);
        for (size_t k = 0; k < row.size(); ++k)
            width[k] = std::max(width[k], widthOf(row[k]));
    }
    QByteArray text;
    for (const std::vector<QByteArray> &row : rows) {
        for (size_t k = 0; k < row.size(); ++k)
            if (k > 0)
                appendRight(text, row[k], width[k]);
            else if (row.size() > 1)
                appendLeft(text, row[k], width[k]);
            else
                text += row[k];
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

// How many blocks of rows `rows` rows make, for the threads to take one at a time.
int blocksOf(qint64 rows)
{
    constexpr qint64 BlockRows = 1 << 16;
    return int(std::min<qint64>((rows + BlockRows - 1) / BlockRows, 1 << 14));
}

// The cells of a block of prediction lines: 2^16 lines of the four columns.
constexpr qint64 BlockCells = qint64(1) << 18;

} // namespace

Report::Report(const QStringList &trainingClasses, const DiscreteDataset &test,
               const std::vector<const Tree *> &leaves)
    : classes(trainingClasses), trainingCount(int(trainingClasses.size()))
{
    for (const QString &c : test.getClass())
        if (!classes.contains(c))
            classes.append(c);
    QHash<QString, int> byName;
    for (int i = 0; i < classes.size(); ++i)
        byName.insert(classes[i], i);
    // By test class code; and by the string a leaf holds (shared by many leaves), per block of
    // rows, the blocks on several threads (doc/performance.md, "report in blocks").
    const CodedStore &store = test.store();
    std::vector<int> ofTestCode(size_t(store.classValueCount()));
    for (size_t code = 0; code < ofTestCode.size(); ++code) {
        const QString &name = store.classValueAt(quint32(code));
        if (!byName.contains(name))
            byName.insert(name, indexOf(name));
        ofTestCode[code] = byName.value(name);
    }
    const qint64 n = test.getpoints();
    actual.resize(size_t(n));
    predicted.resize(size_t(n));
    const int blocks = blocksOf(n);
    std::vector<char> metUnnamed(static_cast<size_t>(blocks), 0);
    Parallel::run(blocks, [&](int b) {
        QHash<const QChar *, int> ofLeafValue;
        for (qint64 i = Parallel::blockStart(n, b, blocks);
             i < Parallel::blockStart(n, b + 1, blocks); ++i) {
            actual[size_t(i)] = ofTestCode[store.classCodeOf(int(i))];
            const Tree *leaf = leaves[size_t(i)];
            int &p = predicted[size_t(i)];
            if (!leaf) {
                p = -1;
                continue;
            }
            const QStringView value = leaf->valueView();
            auto known = ofLeafValue.constFind(value.data());
            if (known == ofLeafValue.constEnd())
                known = ofLeafValue.insert(value.data(), byName.value(value.toString(), Unnamed));
            p = *known;
            metUnnamed[size_t(b)] |= p == Unnamed;
        }
    });
    // A leaf's class that is none of the classes (a model's, say) is named after them.
    if (std::find(metUnnamed.begin(), metUnnamed.end(), 1) != metUnnamed.end())
        for (size_t i = 0; i < predicted.size(); ++i)
            if (predicted[i] == Unnamed)
                predicted[i] = indexOf(leaves[i]->getvalue());
    for (const QString &c : qAsConst(classes))
        names.push_back(c.toUtf8());
}

void Report::addShares(std::vector<const quint64 *> counts)
{
    shares = std::move(counts);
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
    QByteArray head("row,actual,predicted,outcome");
    for (int c = 0; c < trainingCount && !shares.empty(); ++c)
        head += ",p:" + names[size_t(c)];
    if (!out.write(head + '\n'))
        return false;
    // Blocks of lines made on several threads a round at a time, written in order: a round's
    // text is held, not the file's, which with a share per class can be many times the input.
    const qint64 n = qint64(actual.size());
    const qint64 cells = 4 + (shares.empty() ? 0 : trainingCount);
    const qint64 rowsPerBlock = std::max<qint64>(1, BlockCells / cells);
    const qint64 blocks = (n + rowsPerBlock - 1) / rowsPerBlock;
    std::vector<QByteArray> text(static_cast<size_t>(2 * Parallel::threads()));
    for (qint64 first = 0; first < blocks; first += qint64(text.size())) {
        const int round = int(std::min<qint64>(qint64(text.size()), blocks - first));
        Parallel::run(round, [&](int k) {
            const qint64 from = (first + k) * rowsPerBlock;
            const qint64 to = std::min(n, from + rowsPerBlock);
            for (qint64 i = from; i < to; ++i) {
                // Each example's counts are asked for a few examples ahead: they lie anywhere in
                // memory, and waiting on each in turn is most of the time.
                if (!shares.empty() && i + SharesAhead < to)
                    __builtin_prefetch(shares[size_t(i + SharesAhead)]);
                appendPrediction(text[size_t(k)], i);
            }
        });
        for (int k = 0; k < round; ++k) {
            if (!out.write(text[size_t(k)]))
                return false;
            text[size_t(k)].clear();
        }
    }
    return true;
}

// Example `i`'s line: its number, actual class, predicted class and outcome.
void Report::appendPrediction(QByteArray &to, qint64 i) const
{
    static const char *const outcomes[] = {",right\n", ",wrong\n", ",unclassified\n"};
    char number[24];
    const auto end = std::to_chars(number, number + sizeof number, i + 1).ptr;
    const int p = predicted[size_t(i)];
    to.append(number, int(end - number));
    to += ',';
    to += names[size_t(actual[size_t(i)])];
    to += ',';
    if (p >= 0)
        to += names[size_t(p)];
    const char *outcome = outcomes[p < 0 ? 2 : p == actual[size_t(i)] ? 0 : 1];
    if (shares.empty()) {
        to += outcome;
        return;
    }
    to.append(outcome, int(std::strlen(outcome)) - 1);
    appendShares(to, i);
    to += '\n';
}

// Example `i`'s share of each training class at the node that classified it, with 6 decimals
// (whatever the locale); empty cells for an example none classified. A class none or all of the
// node's examples have, as most leaves' classes, takes its text as it is: the same digits.
void Report::appendShares(QByteArray &to, qint64 i) const
{
    const quint64 *counts = shares[size_t(i)];
    quint64 total = 0;
    for (int c = 0; counts && c < trainingCount; ++c)
        total += counts[c];
    for (int c = 0; c < trainingCount; ++c) {
        if (!counts || total == 0) {
            to += ',';
            continue;
        }
        if (counts[c] == 0 || counts[c] == total) {
            to.append(counts[c] == 0 ? ",0.000000" : ",1.000000", 9);
            continue;
        }
        char number[64];
        number[0] = ',';
        const double share = double(counts[c]) / double(total);
        const auto end = std::to_chars(number + 1, number + sizeof number, share,
                                       std::chars_format::fixed, 6)
                                 .ptr;
        to.append(number, int(end - number));
    }
}

bool Report::writeConfusionMatrix(const std::function<bool(const QByteArray &)> &write) const
{
    return writeMatrix(write) && write('\n' + measuresTable());
}

namespace {

// The matrix's cells that are not 0, as actual x (k + 1) + predicted (k: none), in increasing
// order, with their counts.
std::vector<std::pair<quint64, qint64>> cellsMet(const std::vector<int> &actual,
                                                 const std::vector<int> &predicted, size_t k)
{
    std::vector<quint64> cell(actual.size());
    for (size_t i = 0; i < actual.size(); ++i)
        cell[i] = quint64(actual[i]) * (k + 1) + (predicted[i] < 0 ? k : size_t(predicted[i]));
    std::sort(cell.begin(), cell.end());
    std::vector<std::pair<quint64, qint64>> counted;
    for (quint64 c : cell)
        if (counted.empty() || counted.back().first != c)
            counted.push_back({c, 1});
        else
            ++counted.back().second;
    return counted;
}

} // namespace

// A line per actual class: its count per predicted class, then its unclassified rows. Aligned as
// aligned() does, but from the cells that are not 0 and a line at a time: with many classes the
// whole table would be classes squared cells.
bool Report::writeMatrix(const std::function<bool(const QByteArray &)> &write) const
{
    const size_t k = size_t(classes.size());
    const std::vector<std::pair<quint64, qint64>> counted = cellsMet(actual, predicted, k);
    std::vector<QByteArray> header {"actual\\predicted"};
    header.insert(header.end(), names.begin(), names.end());
    header.push_back("unclassified");
    std::vector<int> width(k + 2, 1);
    for (size_t column = 0; column < header.size(); ++column)
        width[column] = std::max(width[column], widthOf(header[column]));
    for (size_t a = 0; a < k; ++a)
        width[0] = std::max(width[0], widthOf(names[a]));
    for (const auto &[c, n] : counted)
        width[c % (k + 1) + 1] = std::max(width[c % (k + 1) + 1], widthOf(QByteArray::number(n)));
    QByteArray text;
    appendLeft(text, header[0], width[0]);
    for (size_t column = 1; column < header.size(); ++column)
        appendRight(text, header[column], width[column]);
    text += '\n';
    auto next = counted.begin();
    for (size_t a = 0; a < k; ++a) {
        appendLeft(text, names[a], width[0]);
        for (size_t p = 0; p <= k; ++p) {
            const bool met = next != counted.end() && next->first == a * (k + 1) + p;
            appendRight(text, met ? QByteArray::number((next++)->second) : "0", width[p + 1]);
        }
        text += '\n';
        if (text.size() >= (1 << 20)) {
            if (!write(text))
                return false;
            text.clear();
        }
    }
    return write(text);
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
