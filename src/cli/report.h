#ifndef REPORT_H
#define REPORT_H

#include <QByteArray>
#include <QStringList>

#include <functional>
#include <vector>

class DiscreteDataset;
class OutputFile;
class Tree;

// What a run tells of its test examples beyond the result line: each example's prediction, and
// the confusion matrix with each class's precision and recall. Classes are named in the order
// of their first appearance in the training file, then those seen only in the test file.
class Report
{
public:
    // `leaves`: the leaf each test example reaches, in test order, null where none.
    Report(const QStringList &trainingClasses, const DiscreteDataset &test,
           const std::vector<const Tree *> &leaves);
    // With --probabilities: per test example, the counts per training class (in the order of
    // `trainingClasses`) of the node that classified it, null for none; the pointed-to counts
    // must outlive the report.
    void addShares(std::vector<const quint64 *> shares);

    // "row,actual,predicted,outcome" (then "p:CLASS" per training class, with shares), then a
    // line per test example; false once a write fails.
    bool writePredictions(OutputFile &out) const;
    // The matrix, a blank line and the table of precision, recall, f1 and support, each line
    // ending in a line end, given to `write` in parts; false once it returns false.
    bool writeConfusionMatrix(const std::function<bool(const QByteArray &)> &write) const;

private:
    static constexpr qint64 SharesAhead = 16; // examples whose counts are asked for ahead
    static constexpr int Unnamed = -2; // a prediction not yet given its class's index
    int indexOf(const QString &name);
    void appendPrediction(QByteArray &to, qint64 i) const;
    void appendShares(QByteArray &to, qint64 i) const;
    bool writeMatrix(const std::function<bool(const QByteArray &)> &write) const;
    QByteArray measuresTable() const;

    QStringList classes; // training classes, then test-only ones, then any other prediction
    std::vector<QByteArray> names; // each class's name in UTF-8
    std::vector<int> actual, predicted; // per test example: class index; -1 for no prediction
    int trainingCount; // of the classes
    std::vector<const quint64 *> shares; // addShares()'s; empty without
};

#endif // REPORT_H
