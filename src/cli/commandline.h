#ifndef COMMANDLINE_H
#define COMMANDLINE_H

#include "learn/nodedecision.h"

#include <QByteArray>
#include <QString>

// The command line: `decisiontree [OPTION]... TRAINING_FILE TEST_FILE`, or with a model file,
// `decisiontree --load-model=FILE [OPTION]... TEST_FILE`, or cross-validating one file,
// `decisiontree [OPTION]... -x K TRAINING_FILE`; on MPI ranks also from a list of training files,
// `decisiontree --shards=LIST [OPTION]... TEST_FILE`. Options come before the files and
// `--` ends them; arguments after the two files are ignored. Arguments are read as the
// bytes they are, so that a path reaches open(2) exactly as given.
struct CommandLine
{
    enum Outcome { Run, Help, Version, UsageError };

    Outcome outcome = UsageError;
    QByteArray trainPath, testPath; // "-" is standard input
    int threads = 0; // 0: as many as the process may use
    QByteArray predictionsPath; // --predictions=FILE ("-": standard output); empty without it
    bool confusionMatrix = false;
    bool majorityForUnknown = false; // --unknown=majority
    QByteArray saveModelPath, loadModelPath; // --save-model=FILE, --load-model=FILE
    // --shards=LIST, taken only by the program of MPI ranks (`onRanks`): a file naming the
    // training files, which then replace TRAINING_FILE
    QByteArray shardsPath;
    // --no-copy-check (only on MPI ranks): what each rank reads of its own copy of the training
    // file is not checked against another host's copy
    bool skipCopyCheck = false;
    bool onRanks = false;
    int maxDepth = 0, minSplit = 0; // --max-depth=N, --min-split=N; 0: no limit
    // --prune, --confidence=CF: pruning after growth at the confidence CF (0 without --prune)
    bool prune = false;
    double confidence = 0.0;
    bool probabilities = false; // --probabilities: the classes' shares in the predictions
    bool gainRatio = false; // --criterion=gain-ratio
    bool byBranch = false; // --choice=branch
    int folds = 0; // -x K: cross-validation of the training file alone; 0 without it
    QString error; // for UsageError: what was wrong, or empty when files are missing

    // The options as cli/options.h's table has them.
    static CommandLine parse(int argc, const char *const *argv, bool onRanks = false);
    // The rules of growth the options ask for.
    NodeDecision::Rules growth() const;
    void takeFiles(const char *const *argv, int argc, int i);
    QString combinationError() const;
    void takeOneFile(const char *const *argv, int argc, int i, QByteArray &path,
                     const QString &problem, const QString &tooMany);

    static QByteArray usage(bool onRanks = false);
    static QByteArray help(bool onRanks = false);
    static QByteArray version();
};

// `bytes` quoted as `ls --quoting-style=shell-escape-always` quotes a file name: always in single
// quotes, with control characters, invalid UTF-8 and the quote itself written as shell escapes,
// so that a message holding it is one line, sends no control sequence to a terminal, and can be
// pasted back into a shell.
QByteArray shellQuoted(const QByteArray &bytes);

#endif // COMMANDLINE_H
