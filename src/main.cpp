// decisiontree: the run one command line asks for, in one process.

#include "cli/commandline.h"
#include "platform/parallel.h"
#include "run/outcome.h"
#include "run/program.h"
#include "run/run.h"

int main(int argc, char *argv[])
{
    Program::holdStandardDescriptors();
    Program::prepare();
    const CommandLine line = CommandLine::parse(argc, argv);
    // The run's threads, kept to the end, whose pages are given back on as many.
    const Parallel::Threads threads(line.threads);
    RunControl control;
    control.threads = line.threads;
    control.leaveToExit = true;
    const Outcome outcome = line.outcome == CommandLine::Run ? carryOut(line, control)
                                                             : Program::answer(line, true);
    const int status = tell(outcome, false);
    Program::flush();
    return Program::end(status);
}
