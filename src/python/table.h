#ifndef PYTHON_TABLE_H
#define PYTHON_TABLE_H

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <memory>
#include <vector>

class DiscreteDataset;

// One column as the Python module hands it over: a code per row, signed integers of `width`
// bytes (null: every row code 0), and the text of each code, which need be neither in order of
// first appearance nor distinct. Refers to the codes, owns the texts.
struct CodeColumn
{
    const void *codes = nullptr;
    int width = 1; // 1, 2, 4 or 8
    QStringList texts;
};

// A code of a column outside its texts (negative, or past their end).
struct CodeOutOfRange
{
    int column; // -1 for the class column
};

// The fewest rows a thread codes on its own.
constexpr size_t TableBlockRows = 1 << 16;

// The table the CSV reader would make of `rows` rows of these columns written out as their
// texts, the class last: each column's dictionary holds its texts in order of first appearance,
// equal texts one value; blocks of TableBlockRows rows or more are coded on several threads.
// `header` names every column, the class's last. Dictionaries are keyed from `origin`, as a file's
// are. Throws CodeOutOfRange.
std::unique_ptr<DiscreteDataset> codedTable(const std::vector<CodeColumn> &attributes,
                                            const CodeColumn &classes, size_t rows,
                                            const QStringList &header, quint64 origin);

#endif // PYTHON_TABLE_H
