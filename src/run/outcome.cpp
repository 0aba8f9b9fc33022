/*
 * Builds the outcomes of a run and tells them: messages and usage go to standard error, results to
 * standard output, and the exit status goes back to the caller.
 */
#include "run/outcome.h"

#include "cli/commandline.h"
#include "cli/messagewriter.h"

#include <cstdio>

Outcome Outcome::failed(const QString &message, int status)
{
    return {Failed, status, message};
}

Outcome Outcome::usageError(const QString &message)
{
    return {UsageError, 2, message};
}

Outcome Outcome::cancelled()
{
    return {Cancelled, 1, QStringLiteral("the run was cancelled")};
}

void tell(const QString &message)
{
    MessageWriter::wait(); // after the tree's line
    std::fprintf(stderr, "decisiontree: %s\n", message.toLocal8Bit().constData());
}

int tell(const Outcome &outcome, bool onRanks)
{
    if (!outcome.message.isEmpty())
        tell(outcome.message);
    if (outcome.kind == Outcome::UsageError)
        std::fputs(CommandLine::usage(onRanks).constData(), stderr);
    return outcome.status;
}

Outcome print(const QByteArray &text)
{
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    // Buffered text may fail only when flushed, and ferror catches a write that failed before, so
    // fwrite's count goes unread.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return Outcome::failed(QStringLiteral("cannot write to standard output"));
    return {};
}
