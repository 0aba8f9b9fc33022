// decisiontree-mpi: the run one command line asks for, on the ranks of an MPI job, each rank
// one process of this program; the first rank tells and writes what one process would.

#include "cli/commandline.h"
#include "distributed/rankrun.h"
#include "platform/parallel.h"
#include "run/outcome.h"
#include "run/program.h"
#include "run/run.h"

int main(int argc, char *argv[])
{
    Program::holdStandardDescriptors();
    RankRun::start(argc, argv);
    Program::prepare();
    const CommandLine line = CommandLine::parse(argc, argv, true);
    const RankSteps steps = RankRun::steps();
    // The run's threads, kept to the end, whose pages are given back on as many.
    const int threadCount = RankRun::threads(line.threads);
    const Parallel::Threads threads(threadCount);
    RunControl control;
    control.threads = threadCount;
    control.leaveToExit = true;
    const Outcome outcome = line.outcome == CommandLine::Run ? carryOut(line, control, steps)
                                                             : Program::answer(line, steps.speaks);
    const int status = steps.speaks ? tell(outcome, true) : outcome.status;
    Program::flush();
    return Program::end(RankRun::end(status));
}
