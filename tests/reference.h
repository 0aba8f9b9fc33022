#ifndef REFERENCE_H
#define REFERENCE_H

// Straightforward references for the learner and the loader, written out as plainly as possible
// from the dataset's rows, subsets and values and from QTextStream::readLine. The tests and the
// fuzz target compare the program's fast paths with them. The arithmetic of the gain is written
// out here again on purpose, so that a fault in the program's own is caught, not copied.

#include "discretedataset.h"
#include "learn/errorestimate.h"
#include "tree.h"

#include <QFile>
#include <QHash>
#include <QTextStream>

#include <cmath>
#include <memory>

namespace reference {

// The learner: the steps of induction and classification with the dataset's public operations
// only, one subset copy per branch.

// Entropy in bits, each class's p log2 p subtracted in the order the classes first appear.
inline double entropyOf(const DiscreteDataset &s)
{
    double h = 0.0;
    for (const QString &c : s.getClass()) {
        int count = 0;
        for (int i = 0; i < s.getpoints(); ++i)
            count += s.gety(i) == c;
        const double p = double(count) / double(s.getpoints());
        h -= p * std::log2(p);
    }
    return h;
}

// The entropy less the subsets' entropies, each weighted by its share of the examples, added in
// the order the values first appear.
inline double gainOf(const DiscreteDataset &data, int index)
{
    double weighted = 0.0;
    for (const QString &v : data.enumerateValues(index)) {
        const DiscreteDataset *s = data.subDataset(index, v);
        weighted += entropyOf(*s) * (double(s->getpoints()) / double(data.getpoints()));
        delete s;
    }
    return entropyOf(data) - weighted;
}

// The attribute of highest gain not in `used`, the first of them on a tie; -1 when none is left.
inline int bestAttribute(const DiscreteDataset &data, const QVector<int> &used)
{
    int best = -1;
    double bestGain = 0.0;
    for (int i = 0; i < data.features(); ++i) {
        if (used.contains(i))
            continue;
        const double g = gainOf(data, i);
        if (best < 0 || g > bestGain) {
            best = i;
            bestGain = g;
        }
    }
    return best;
}

// The entropy of the examples over the attribute's values, in the order they first appear.
inline double splitInformationOf(const DiscreteDataset &data, int index)
{
    double h = 0.0;
    for (const QString &v : data.enumerateValues(index)) {
        const DiscreteDataset *s = data.subDataset(index, v);
        const double p = double(s->getpoints()) / double(data.getpoints());
        h -= p * std::log2(p);
        delete s;
    }
    return h;
}

// A test the gain ratio may take: two values of at least two examples each, and fewer values
// than three tenths of the examples.
inline bool validTest(const DiscreteDataset &data, int index)
{
    const QStringList values = data.enumerateValues(index);
    int large = 0;
    for (const QString &v : values) {
        const DiscreteDataset *s = data.subDataset(index, v);
        large += s->getpoints() >= 2;
        delete s;
    }
    return large >= 2 && double(values.size()) < 0.3 * double(data.getpoints());
}

// By gain ratio: among the valid tests not in `used` whose gain is at least their average less
// 1e-3, the first of highest ratio of gain to split information above 0; -1 when none.
inline int bestByRatio(const DiscreteDataset &data, const QVector<int> &used)
{
    double sum = 0.0;
    int valid = 0;
    for (int i = 0; i < data.features(); ++i)
        if (!used.contains(i) && validTest(data, i)) {
            sum += gainOf(data, i);
            ++valid;
        }
    int best = -1;
    double bestRatio = 0.0;
    for (int i = 0; valid > 0 && i < data.features(); ++i) {
        if (used.contains(i) || !validTest(data, i))
            continue;
        const double g = gainOf(data, i);
        const double ratio = g / splitInformationOf(data, i);
        if (g >= sum / double(valid) - 1e-3 && ratio > bestRatio) {
            best = i;
            bestRatio = ratio;
        }
    }
    return best;
}

inline QString majorityOf(const DiscreteDataset &s)
{
    QString best;
    int bestCount = -1;
    for (const QString &c : s.getClass()) {
        int count = 0;
        for (int i = 0; i < s.getpoints(); ++i)
            count += s.gety(i) == c;
        if (count > bestCount) {
            best = c;
            bestCount = count;
        }
    }
    return best;
}

// Each attribute node's most frequent class among its examples, when asked for.
using Majorities = QHash<const Tree *, QString>;

// Limits on growth: at most `maxDepth` attribute tests on a path, no split of a branch of fewer
// than `minSplit` examples; 0 for none. By gain ratio rather than gain; each branch choosing
// over its own examples rather than its node's.
struct Limits
{
    int maxDepth = 0, minSplit = 0;
    bool gainRatio = false, byBranch = false;
};

inline int chosen(const DiscreteDataset &data, const QVector<int> &used, const Limits &limits)
{
    return limits.gainRatio ? bestByRatio(data, used) : bestAttribute(data, used);
}

// The subtree testing attribute `index`, the `depth`th test on its path.
inline Tree *subTree(QVector<int> &used, DiscreteDataset *data, int index,
                     Majorities *majorities = nullptr, const Limits &limits = {}, int depth = 1)
{
    auto *node = new Tree(data->getheader()[index], Tree::AttributeNode);
    node->setposition(index);
    if (majorities && data->getpoints() > 0)
        majorities->insert(node, majorityOf(*data));
    used.append(index);
    const QStringList values = data->enumerateValues(index);
    for (const QString &v : values) {
        auto *branch = new Tree(v, Tree::ValueNode);
        node->addChild(branch);
        DiscreteDataset *s = data->subDataset(index, v);
        if (s->getClass().size() == 1) {
            branch->addChild(new Tree(s->getClass().first(), Tree::ValueNode));
        } else {
            const bool limited = (limits.maxDepth > 0 && depth + 1 > limits.maxDepth)
                    || s->getpoints() < limits.minSplit;
            const int next = limited ? -1 : chosen(limits.byBranch ? *s : *data, used, limits);
            if (next < 0 || limited) {
                branch->addChild(new Tree(majorityOf(*s), Tree::ValueNode));
            } else {
                QVector<int> copy = used;
                branch->addChild(subTree(copy, s, next, majorities, limits, depth + 1));
            }
        }
        delete s;
    }
    return node;
}

inline Tree *train(DiscreteDataset *data, Majorities *majorities = nullptr,
                   const Limits &limits = {})
{
    // The root tests an attribute even where the gain ratio finds no valid test: by gain.
    const int byRatio = limits.gainRatio ? bestByRatio(*data, {}) : -1;
    const int a = byRatio >= 0 ? byRatio : bestAttribute(*data, {});
    if (a < 0)
        return nullptr;
    QVector<int> used;
    return subTree(used, data, a, majorities, limits);
}

// The node the row's value leads to below the attribute node `node`, or null for none.
inline const Tree *below(const Tree *node, const QStringList &row)
{
    const int f = node->getposition();
    for (int i = 0; f < row.size() && i < node->nchildren(); ++i)
        if (node->getChild(i)->getvalue() == row[f])
            return node->getChild(i)->getChild(0);
    return nullptr;
}

// The class the reference tree gives with each attribute node's majority for a value without
// a branch (or a row too short for the node's column); "<none>" where no class is found.
inline QString predictionOf(const Tree *node, const QStringList &row, const Majorities &majorities)
{
    while (node && !node->isLeaf()) {
        const Tree *next = below(node, row);
        if (!next && majorities.contains(node))
            return majorities.value(node);
        node = next;
    }
    return node ? node->getvalue() : QStringLiteral("<none>");
}

// The class the reference tree gives, or null when the walk finds no branch.
inline const Tree *leaf(const Tree *node, const QStringList &row)
{
    while (node && !node->isLeaf())
        node = below(node, row);
    return node;
}

inline double error(const Tree *root, const DiscreteDataset &test)
{
    int errors = 0;
    for (int i = 0; i < test.getpoints(); ++i) {
        const Tree *end = leaf(root, test.getx(i));
        if (!end || end->getvalue() != test.gety(i))
            ++errors;
    }
    return double(errors) * 100.0 / double(test.getpoints());
}

// Pruning: each node's examples found again by a subset per branch, bottom up, by recursion.

// How many of `s`'s examples are of class `c`.
inline int countOf(const DiscreteDataset &s, const QString &c)
{
    int count = 0;
    for (int i = 0; i < s.getpoints(); ++i)
        count += s.gety(i) == c;
    return count;
}

// The errors a leaf of `s`'s majority is expected to make: its training errors plus the
// estimate's added errors.
inline double leafEstimate(const DiscreteDataset &s, double confidence)
{
    const double errors = double(s.getpoints() - countOf(s, majorityOf(s)));
    return errors + ErrorEstimate::addedErrors(double(s.getpoints()), errors, confidence);
}

// Prunes the subtree at the attribute node `node`, grown over `data`: its branches first, in
// order, then the node itself, which becomes a leaf of its majority when that leaf's estimate
// is at most its branches' (each the leaf's, or the pruned child's) plus 0.1. Returns the
// estimate of what is left; `replacement`, the leaf to put in the node's place, or null.
inline double prune(Tree *node, DiscreteDataset *data, double confidence, Tree *&replacement)
{
    double subtree = 0.0;
    for (int i = 0; i < node->nchildren(); ++i) {
        Tree *branch = node->getChild(i);
        DiscreteDataset *s = data->subDataset(node->getposition(), branch->getvalue());
        Tree *below = branch->getChild(0);
        if (below->getType() == Tree::AttributeNode && !below->isLeaf()) {
            Tree *leaf = nullptr;
            subtree += prune(below, s, confidence, leaf);
            if (leaf)
                branch->replaceChild(0, leaf);
        } else {
            subtree += leafEstimate(*s, confidence);
        }
        delete s;
    }
    replacement = nullptr;
    const double leaf = leafEstimate(*data, confidence);
    if (leaf > subtree + 0.1)
        return subtree;
    replacement = new Tree(majorityOf(*data), Tree::ValueNode);
    return leaf;
}

// The tree of `data`, pruned at `confidence`.
inline Tree *trainPruned(DiscreteDataset *data, double confidence, const Limits &limits = {})
{
    Tree *root = train(data, nullptr, limits);
    Tree *leaf = nullptr;
    if (root && !root->isLeaf())
        prune(root, data, confidence, leaf);
    if (leaf) {
        delete root;
        root = leaf;
    }
    return root;
}

// Each of `classes`' share of the training examples of `data` at the node that classifies
// `row`: its leaf, or with `majority`, an attribute node without a branch for the row; empty
// when none does. The subsets of the path are made again on the way down.
inline QVector<double> sharesOf(const Tree *root, const DiscreteDataset &data,
                                const QStringList &row, bool majority, const QStringList &classes)
{
    std::unique_ptr<DiscreteDataset> owned;
    const DiscreteDataset *at = &data;
    const Tree *node = root;
    while (node && !node->isLeaf()) {
        const Tree *next = below(node, row);
        if (!next && majority)
            break;
        if (!next)
            return {};
        const int f = node->getposition();
        owned.reset(at->subDataset(f, row[f]));
        at = owned.get();
        node = next;
    }
    QVector<double> shares;
    for (const QString &c : classes)
        shares.append(double(countOf(*at, c)) / double(at->getpoints()));
    return shares;
}

// A dataset's attribute rows and class column, as lists.
inline QVector<QStringList> rows(const DiscreteDataset &d)
{
    QVector<QStringList> x;
    for (int i = 0; i < d.getpoints(); ++i)
        x.append(d.getx(i));
    return x;
}

inline QStringList classes(const DiscreteDataset &d)
{
    QStringList y;
    for (int i = 0; i < d.getpoints(); ++i)
        y.append(d.gety(i));
    return y;
}

// The loader: a file read line by line with QTextStream::readLine, each line split at commas.
struct Table
{
    bool opened = false;
    QStringList header;
    QVector<QStringList> x;
    QStringList y;
};

inline Table load(const QString &path)
{
    Table t;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return t;
    t.opened = true;
    QTextStream in(&file);
    t.header = in.readLine().split(QLatin1Char(','), Qt::KeepEmptyParts, Qt::CaseSensitive);
    for (;;) {
        const QString line = in.readLine();
        if (line.isEmpty())
            break;
        QStringList parts = line.split(QLatin1Char(','), Qt::KeepEmptyParts, Qt::CaseSensitive);
        t.y.append(parts.takeLast());
        t.x.append(parts);
    }
    return t;
}

} // namespace reference

#endif // REFERENCE_H
