#include "run/program.h"

#include "cli/commandline.h"
#include "cli/messagewriter.h"
#include "cli/outputfile.h"
#include "platform/memory.h"
#include "tree.h"

#include <QtGlobal>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Ends the process by `signal`, as its default action does, once the outputs' temporary files are
// removed.
void endBySignal(int signal)
{
    if (OutputFile::committing())
        return; // the run has done its work: its outputs are being put in place
    OutputFile::removeTemporaries();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void endCleanlyBySignals()
{
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2,
                             SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGABRT}) {
        struct sigaction action
        { };
        if (::sigaction(signal, nullptr, &action) != 0 || action.sa_handler == SIG_IGN)
            continue;
        action.sa_handler = endBySignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(signal, &action, nullptr);
    }
}

} // namespace

namespace Program {

void holdStandardDescriptors()
{
    // In the one direction each is not used in, so that a run that uses a closed one still fails
    // as it would.
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int held = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        if (held > fd) {
            ::dup2(held, fd);
            ::close(held);
        }
    }
}

void prepare()
{
    endCleanlyBySignals();
    MessageWriter::install();
    // For tests: a lower limit on the tree's line, so that a small tree is too large to log.
    if (const qint64 limit = qEnvironmentVariable("DECISIONTREE_LOG_LIMIT").toLongLong(); limit > 0)
        Tree::limitLoggedLength(limit);
}

Outcome answer(const CommandLine &line, bool speaks)
{
    if (line.outcome == CommandLine::UsageError)
        return Outcome::usageError(line.error);
    if (!speaks)
        return {};
    return print(line.outcome == CommandLine::Help ? CommandLine::help(line.onRanks)
                                                   : CommandLine::version());
}

void flush()
{
    MessageWriter::wait();
    std::fflush(nullptr);
}

int end(int status)
{
#ifndef DECISIONTREE_FULL_TEARDOWN
    giveBackBeforeExit();
    std::_Exit(status);
#endif
    return status;
}

} // namespace Program
