#include "run/outputs.h"

#include "cli/commandline.h"
#include "cli/modelfile.h"
#include "cli/outputfile.h"
#include "cli/report.h"
#include "decisiontree.h"
#include "learn/nodeclasses.h"
#include "run/input.h"
#include "tree.h"

#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

Written::Written(const char *which) : which(which) { }
Written::~Written() = default;

QString Written::cannotWrite(const QString &reason) const
{
    return QStringLiteral("cannot write %1 file %2: %3")
            .arg(QLatin1String(which), QString::fromUtf8(shellQuoted(path)), reason);
}

Outputs::Outputs() = default;
Outputs::~Outputs() = default;

bool Outputs::wantsReport() const
{
    return predictions.file || confusionMatrix;
}

namespace {

// The files a run reads, each with how messages name it, for the outputs not to write over.
using Inputs = std::vector<std::pair<QByteArray, const char *>>;

// Opens a file an option names: one that would write over an input is a usage error, one that
// cannot be made fails at once.
Outcome openWritten(Written &written, const Inputs &inputs)
{
    if (written.path.isEmpty())
        return {};
    for (const auto &[input, which] : inputs) {
        // "-" is standard input, whose file is as much an input as one named by its path.
        struct stat info;
        const int found = input == "-" ? ::fstat(STDIN_FILENO, &info)
                : input.isEmpty()      ? -1
                                       : ::stat(input.constData(), &info);
        if (found == 0 && S_ISREG(info.st_mode) && written.target.is(info))
            return Outcome::usageError(
                    QStringLiteral("the %1 file %2 is the %3 file: it is not written over")
                            .arg(QLatin1String(written.which),
                                 QString::fromUtf8(shellQuoted(written.path)),
                                 QLatin1String(which)));
    }
    written.file = std::make_unique<OutputFile>(written.target);
    if (!written.file->isOpen())
        return Outcome::failed(written.cannotWrite(written.file->errorString()));
    return {};
}

// Two outputs in one file, or one in the regular file of standard output or error, are a usage
// error, whatever their paths' spelling.
Outcome refuseSharing(const Outputs &outputs)
{
    const Written &p = outputs.predictions, &m = outputs.model;
    if (!p.path.isEmpty() && !m.path.isEmpty() && oneFile(p.target, m.target))
        return Outcome::usageError(
                QStringLiteral("the predictions and the model cannot go to one file"));
    const std::pair<int, const char *> streams[] {{STDOUT_FILENO, "standard output"},
                                                  {STDERR_FILENO, "standard error"}};
    for (const Written *written : {&p, &m})
        for (const auto &[fd, name] : streams)
            if (!written->path.isEmpty() && namesFileOf(written->target, fd))
                return Outcome::usageError(
                        QStringLiteral("the %1 and %2 cannot go to one file")
                                .arg(QLatin1String(written->which), QLatin1String(name)));
    return {};
}

} // namespace

Outcome openOutputs(const CommandLine &line, const QList<QByteArray> &shards, Outputs &outputs,
                    bool speaks)
{
    outputs.confusionMatrix = line.confusionMatrix;
    outputs.majorityForUnknown = line.majorityForUnknown;
    outputs.growth = line.growth();
    outputs.confidence = line.confidence;
    outputs.probabilities = line.probabilities;
    outputs.model.path = line.saveModelPath;
    // The ranks that only help need to know only whether majorities are kept for a model.
    if (!speaks)
        return {};
    outputs.predictions.path = line.predictionsPath;
    for (Written *written : {&outputs.predictions, &outputs.model})
        if (!written->path.isEmpty())
            written->target = OutputTarget::of(written->path);
    if (Outcome refused = refuseSharing(outputs); !refused.ok())
        return refused;
    Inputs inputs {{line.trainPath, "training"},
                   {line.testPath, "test"},
                   {line.loadModelPath, "model"},
                   {line.shardsPath, "shard list"}};
    for (const QByteArray &shard : shards)
        inputs.emplace_back(shard, "training");
    if (Outcome opened = openWritten(outputs.predictions, inputs); !opened.ok())
        return opened;
    return openWritten(outputs.model, inputs);
}

void tellUnlogged(qint64 length, const QByteArray &path)
{
    tell(QStringLiteral("the tree is too large to log (its line would hold up to %1 characters, "
                        "more than the %2 one message can hold): it is in the model file %3")
                 .arg(length)
                 .arg(Tree::maxLoggedLength())
                 .arg(QString::fromUtf8(shellQuoted(path))));
}

bool writeModelOf(OutputFile &file, const QStringList &columns, const QStringList &classes,
                  const DecisionTree &tree)
{
    return writeModel(file, columns, classes, tree.getroot(), tree.majorityClasses(),
                      tree.classCounts())
            && file.flush();
}

Outcome writeFiles(Outputs &outputs, Step &step)
{
    step.phase = "writing the model";
    if (OutputFile *file = outputs.model.file.get()) {
        if (!writeModelOf(*file, outputs.columns, outputs.classes, *outputs.tree))
            return Outcome::failed(outputs.model.cannotWrite(file->errorString()));
        // Told where the tree's line would be, once the model holds the tree.
        if (outputs.unloggedLength > 0)
            tellUnlogged(outputs.unloggedLength, outputs.model.path);
    }
    step.phase = "writing the predictions";
    if (OutputFile *file = outputs.predictions.file.get())
        if (!outputs.report->writePredictions(*file) || !file->flush())
            return Outcome::failed(outputs.predictions.cannotWrite(file->errorString()));
    return {};
}

Outcome placeFiles(Outputs &outputs)
{
    const OutputFile::Committing committing;
    for (const Written *written : {&outputs.model, &outputs.predictions})
        if (OutputFile *file = written->file.get(); file && !file->commit())
            return Outcome::failed(written->cannotWrite(file->errorString()));
    return {};
}
