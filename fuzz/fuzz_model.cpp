// Reads its input as a model file and aborts when something that must always hold does not: a
// model the reader takes has a root and counts whose shares add up to 1, and writing it and
// reading it back gives the same columns, classes, tree, majorities and class counts; the
// reading in parts (of a size the input's length picks) takes nothing the reading on one thread
// refuses, and makes the same model.

#include "cli/modelfile.h"
#include "cli/outputfile.h"
#include "learn/nodeclasses.h"
#include "tree.h"

#include <QFile>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

void require(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

QByteArray pathOf(const char *name)
{
    static QTemporaryDir dir;
    return QFile::encodeName(dir.filePath(QLatin1String(name)));
}

// Every attribute node's majority, in the text's order; with `counts`, each counted node's
// class counts after it.
std::vector<qint64> majoritiesOf(const Tree *root, const NodeClasses *counts = nullptr)
{
    std::vector<qint64> out;
    std::vector<const Tree *> pending {root};
    while (!pending.empty()) {
        const Tree *node = pending.back();
        pending.pop_back();
        if (node->getType() == Tree::AttributeNode)
            out.push_back(node->majority());
        for (quint32 c = 0; counts && counts->of(node) && c < counts->classes(); ++c)
            out.push_back(qint64(counts->of(node)[c]));
        for (int i = node->nchildren() - 1; i >= 0; --i)
            pending.push_back(node->getChild(i));
    }
    return out;
}

// Whether every counted node's shares, as --probabilities gives them, are numbers that add up to
// 1: its counts' sum at least 1 and within 64 bits.
bool sharesAddUp(const Tree *root, const NodeClasses &counts)
{
    std::vector<const Tree *> pending {root};
    while (!pending.empty()) {
        const Tree *node = pending.back();
        pending.pop_back();
        for (int i = node->nchildren() - 1; i >= 0; --i)
            pending.push_back(node->getChild(i));
        const quint64 *c = counts.of(node);
        quint64 total = 0;
        for (quint32 k = 0; c && k < counts.classes(); ++k)
            if (__builtin_add_overflow(total, c[k], &total))
                return false;
        double shares = 0.0;
        for (quint32 k = 0; c && k < counts.classes(); ++k)
            shares += double(c[k]) / double(total);
        if (c && !(std::fabs(shares - 1.0) < 1e-9))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = pathOf("input.json");
    {
        QFile f(QString::fromLocal8Bit(input));
        require(f.open(QIODevice::WriteOnly | QIODevice::Truncate), "cannot write the input");
        require(f.write(reinterpret_cast<const char *>(data), qint64(size)) == qint64(size),
                "cannot write the input");
    }
    Model model;
    QString problem;
    bool opened = false;
    const bool read = readModelSerially(input, model, problem, opened);
    require(opened, "the input opens");
    Model parts;
    if (readModelInParts(input, parts, qint64(1 + size % 61))) {
        require(read, "the parts take only what the reading on one thread takes");
        require(parts.columns == model.columns && parts.classes == model.classes
                        && parts.root->toString() == model.root->toString()
                        && majoritiesOf(parts.root.get(), parts.counts.get())
                                == majoritiesOf(model.root.get(), model.counts.get()),
                "the parts make the same model");
    }
    if (!read) {
        require(!problem.isEmpty() && problem.contains(QLatin1String("(at byte ")),
                "a refused model says why and where");
        return 0;
    }
    require(model.root != nullptr && model.columns.size() >= 2 && !model.classes.isEmpty(),
            "a model has a root, an attribute column and a class");
    require(!model.counts || sharesAddUp(model.root.get(), *model.counts),
            "a model's counts give shares that add up to 1");
    const QByteArray copy = pathOf("copy.json");
    {
        OutputFile out(copy);
        require(writeModel(out, model.columns, model.classes, model.root.get(), model.classes,
                           model.counts.get())
                        && out.commit(),
                "the model is written");
    }
    Model again;
    require(readModel(copy, again, problem, opened), "a written model reads back");
    require(again.columns == model.columns && again.classes == model.classes,
            "the same columns and classes");
    require(again.root->toString() == model.root->toString(), "the same tree");
    require(majoritiesOf(again.root.get(), again.counts.get())
                    == majoritiesOf(model.root.get(), model.counts.get()),
            "the same majorities and counts");
    return 0;
}
