// Splits its input at the first "\x1e\x1e" into a training file and a test file (the whole input
// is both when there is no such mark), then loads, checks, trains, renders and evaluates, and
// aborts when something that must always hold does not. An input that starts with "\x1d" takes
// the hash key from its next 8 bytes and a probe limit from the 9th (0: the usual one), so that
// the fuzzer also walks the tables' keyings anew; any other input runs under key 0.

#include "cli/inputcheck.h"
#include "decisiontree.h"
#include "discretedataset.h"
#include "reference.h"
#include "testsupport.h"
#include "tree.h"

#include <QTemporaryDir>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// An abort is what the fuzzer records as a crash, with the input that led to it. Unlike assert,
// this check stays in a build with NDEBUG.
void require(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

QString write(const QString &name, const char *data, size_t size)
{
    // The directory is static, so one serves the whole process and each input overwrites the files
    // of the one before. Truncate drops what a longer earlier file would leave behind.
    static QTemporaryDir dir;
    const QString path = dir.filePath(name);
    QFile f(path);
    require(f.open(QIODevice::WriteOnly | QIODevice::Truncate), "cannot write a temporary file");
    require(f.write(data, qint64(size)) == qint64(size), "cannot write a temporary file");
    // The QFile is closed, and so flushed, as it goes out of scope here, before the caller opens
    // the path.
    return path;
}

void checkDataset(const DiscreteDataset &d, const QString &path, bool small)
{
    require(d.isOpen(), "a written file opens");
    require(d.features() == d.getheader().size() - 1, "features() is header.size() - 1");
    // The second reading with the plain reference loader compares every row, so it is kept to
    // small inputs.
    if (small) {
        const reference::Table t = reference::load(path);
        require(t.header == d.getheader(), "header as read line by line");
        require(t.x == reference::rows(d), "attribute rows as read line by line");
        require(t.y == reference::classes(d), "classes as read line by line");
    }
    const QStringList header = d.getheader();
    // At most three values of each of the first three attributes are tried, so one file costs at
    // most nine subsets. With no attribute column the loop does not run.
    for (int a = 0; a < qMin(d.features(), 3); ++a) {
        const QStringList values = d.enumerateValues(a);
        for (int k = 0; k < qMin(values.size(), 3); ++k) {
            std::unique_ptr<DiscreteDataset> s(d.subDataset(a, values[k]));
            require(s->getheader() == header, "a subset has the full header");
            require(s->getpoints() > 0, "a value that occurs gives a subset with examples");
        }
    }
}

// Looks through names, classes and values alike. A parenthesis in the data could reach the tree's
// text, where balanced() can't tell it from the tree's own brackets.
bool holdsParenthesis(const DiscreteDataset &d)
{
    auto has = [](const QString &s) {
        return s.contains(QLatin1Char('(')) || s.contains(QLatin1Char(')'));
    };
    for (const QString &h : d.getheader())
        if (has(h))
            return true;
    for (int i = 0; i < d.getpoints(); ++i) {
        if (has(d.gety(i)))
            return true;
        for (const QString &v : d.getx(i))
            if (has(v))
                return true;
    }
    return false;
}

// The depth may not fall below 0 on the way: "(a(b))" goes 1, 2, 1, 0 and passes, while ")(" fails
// at its first character though its counts match. Empty text fails too, as it does not start with
// a bracket.
bool balanced(const QString &text)
{
    int depth = 0;
    for (QChar c : text) {
        if (c == QLatin1Char('('))
            ++depth;
        else if (c == QLatin1Char(')') && --depth < 0)
            return false;
    }
    return depth == 0 && text.startsWith(QLatin1Char('('));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    quint64 secret = 0;
    size_t probeLimit = ValueDictionary::DefaultProbeLimit;
    // Ten bytes are needed: the mark, eight of key and one of probe limit. A shorter input that
    // starts with the mark is read as plain data.
    if (size >= 10 && data[0] == 0x1d) {
        // The lowest byte comes first, whatever the machine: 01 02 and six zero bytes give 0x0201.
        for (int i = 0; i < 8; ++i)
            secret |= quint64(data[1 + i]) << (8 * i);
        if (data[9] != 0)
            probeLimit = data[9] % 16;
        data += 10;
        size -= 10;
    }
    // Made before the datasets, so that loading them already runs under this key.
    const testsupport::Keying keying(secret, probeLimit);
    const char *bytes = reinterpret_cast<const char *>(data);
    // No copy is made: the array only views the fuzzer's buffer, and serves just to search for the
    // mark.
    const QByteArray all = QByteArray::fromRawData(bytes, int(size));
    const int mark = all.indexOf("\x1e\x1e");
    // For "ab", the mark and "cd", mark is 2 and size is 6: the training file gets bytes 0 and 1,
    // the test file the 6 - 2 - 2 = 2 bytes from offset 4.
    const size_t trainSize = mark < 0 ? size : size_t(mark);
    const QString trainPath = write(QStringLiteral("train.csv"), bytes, trainSize);
    const QString testPath = mark < 0
            ? trainPath
            : write(QStringLiteral("test.csv"), bytes + mark + 2, size - size_t(mark) - 2);

    // The learner is given pointers to both sets, so they are declared before it and outlive it.
    DiscreteDataset trainSet(trainPath);
    DiscreteDataset testSet(testPath);
    const bool small = size <= 4096;
    checkDataset(trainSet, trainPath, small);
    checkDataset(testSet, testPath, small);

    // The command line's checks: a file they let through is one the learner can use.
    const QString problem = unusableFile(trainSet, trainPath, testSet, testPath);
    // A file the checks refuse is not skipped: training below runs on it as well, and must not
    // break either.
    if (problem.isEmpty()) {
        require(trainSet.features() >= 1 && trainSet.getpoints() > 0, "usable training file");
        require(testSet.getpoints() > 0, "usable test file");
        for (int i = 0; i < trainSet.getpoints(); ++i)
            require(trainSet.store().rowSize(i) >= trainSet.features(),
                    "usable training rows are full");
    }

    DecisionTree learner(&trainSet, &testSet);
    QStringList messages;
    {
        // The collector lives only in this block, so its messages are copied out before it ends.
        testsupport::LogCollector log;
        learner.train();
        messages = log.messages();
    }
    const Tree *root = learner.getroot();
    if (trainSet.features() < 1) {
        require(!root && messages.isEmpty(), "no attribute column gives no tree and no log");
    } else {
        require(root && messages.size() == 1, "a tree is grown and logged once");
        const QString text = root->toString();
        if (!holdsParenthesis(trainSet))
            require(balanced(text), "the text form has balanced parentheses");
        // The reference learner is run on small sets only. Its tree must match in text, and so in
        // the order of the branches, not just in its error.
        if (small && trainSet.getpoints() <= 64 && trainSet.features() <= 8) {
            std::unique_ptr<Tree> expected(reference::train(&trainSet));
            require(expected && expected->toString() == text, "the tree the plain steps grow");
            const double e = reference::error(expected.get(), testSet);
            const double got = learner.getTestError();
            // NaN never equals NaN, so that case is asked for by itself. Numbers must match
            // exactly, with no tolerance.
            require((std::isnan(e) && std::isnan(got)) || e == got, "the plain steps' test error");
        }
    }

    // Asked for unusable files and for a learner without a tree too: only an empty test set may
    // give NaN.
    const double e = learner.getTestError();
    if (testSet.getpoints() == 0)
        require(std::isnan(e), "an empty test set gives NaN");
    else
        require(!std::isnan(e) && e >= 0.0 && e <= 100.0, "the error is a percentage");
    return 0;
}
