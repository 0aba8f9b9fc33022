#include "decisiontree.h"
#include "discretedataset.h"
#include "inputcheck.h"

#include <clocale>
#include <cstdio>

namespace {

int fail(const QString &message)
{
    std::fprintf(stderr, "decisiontree: %s\n", message.toLocal8Bit().constData());
    return 1;
}

QString cannotOpen(const char *which, const QString &path, const DiscreteDataset &data)
{
    return QStringLiteral("cannot open %1 file '%2': %3")
            .arg(QLatin1String(which), path, data.errorString());
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: decisiontree TRAINING_FILE TEST_FILE\n");
        return 2;
    }
    const QString trainPath = QString::fromUtf8(argv[1]);
    const QString testPath = QString::fromUtf8(argv[2]);

    DiscreteDataset trainSet(trainPath);
    if (!trainSet.isOpen())
        return fail(cannotOpen("training", trainPath, trainSet));
    DiscreteDataset testSet(testPath);
    if (!testSet.isOpen())
        return fail(cannotOpen("test", testPath, testSet));
    const QString problem = unusableFile(trainSet, trainPath, testSet, testPath);
    if (!problem.isEmpty())
        return fail(problem);

    DecisionTree tree(&trainSet, &testSet);
    tree.train();
    const double e = tree.getTestError();

    // Qt sets the locale from the environment; the result line always uses a decimal point.
    std::setlocale(LC_NUMERIC, "C");
    std::printf("Classfication Error = %.2lf%%\n", e);
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return fail(QStringLiteral("cannot write the result to standard output"));
    return 0;
}
