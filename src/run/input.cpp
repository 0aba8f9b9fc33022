/*
 * Opens, reads and checks the training and test files, keeping each failure in its Input so that
 * both can be read at once yet told training first. An Input must be opened before it is read, and
 * reading releases the file. Step follows the file in hand so that Step::outOfMemory can name it.
 */
#include "run/input.h"

#include "cli/commandline.h"
#include "cli/inputcheck.h"
#include "cli/inputfile.h"
#include "discretedataset.h"
#include "platform/parallel.h"

#include <new>
#include <stdexcept>

#include <sys/stat.h>

// Defined where InputFile and DiscreteDataset are complete, which the unique_ptr members need to
// delete them.
Input::Input() = default;
Input::~Input() = default;

bool Input::open(const char *which)
{
    const QString quoted = QString::fromUtf8(shellQuoted(path));
    name = QStringLiteral("%1 file %2").arg(QLatin1String(which), quoted);
    file = std::make_unique<InputFile>(path);
    if (!file->isOpen())
        unusable = QStringLiteral("cannot open %1: %2").arg(name, file->errorString());
    return unusable.isEmpty();
}

void Input::read(QString (*unusableIn)(const DiscreteDataset &, const QString &))
{
    try {
        data = std::make_unique<DiscreteDataset>(file->device(), origin);
        unusable = unusableIn(*data, name);
    } catch (const std::bad_alloc &) {
        outOfMemory = true;
    } catch (const std::length_error &) {
        // A container asked to exceed its maximum size counts as running out of memory too.
        outOfMemory = true;
    }
    file.reset();
}

QString Input::problem() const
{
    if (outOfMemory)
        return QStringLiteral("out of memory while reading the %1").arg(name);
    return unusable;
}

QString Step::outOfMemory() const
{
    return QStringLiteral("out of memory while %1")
            .arg(reading ? QStringLiteral("reading the %1").arg(reading->name)
                         : QString::fromLatin1(phase));
}

namespace {

// Whether the file at `path` is a regular one: reading it early has no effect beyond its own
// examples. A pipe or a terminal is read only in its turn, once the training file has passed.
bool readableEarly(const QByteArray &path)
{
    struct stat info;
    // A failed stat also gives false, so a missing test file is left to readTest, after the
    // training file.
    return path != "-" && ::stat(path.constData(), &info) == 0 && S_ISREG(info.st_mode);
}

} // namespace

QString readBoth(Input &train, Input &test, Step &step)
{
    step.reading = &train;
    if (!train.open("training"))
        return train.problem();
    step.reading = &test;
    const bool early = readableEarly(test.path);
    const bool both = early && test.open("test");
    step.reading = &train;
    // With one job only index 0 runs, the training file: for a test path of "-", early is false
    // and readTest follows below. If an early open failed, its message waits in test.
    Parallel::run(both ? 2 : 1, [&](int i) {
        if (i == 0)
            train.read(unusableTrainingFile);
        else
            test.read(unusableTestFile);
    });
    if (const QString problem = train.problem(); !problem.isEmpty())
        return problem;
    step.reading = &test;
    return early ? test.problem() : readTest(test, step);
}

QString readTraining(Input &train, Step &step)
{
    step.reading = &train;
    if (train.open("training"))
        train.read(unusableTrainingFile);
    return train.problem();
}

QString readTest(Input &test, Step &step)
{
    step.reading = &test;
    if (test.open("test"))
        test.read(unusableTestFile);
    return test.problem();
}
