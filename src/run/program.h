#ifndef PROGRAM_H
#define PROGRAM_H

#include "run/outcome.h"

struct CommandLine;

// What the two programs' entry points share around a run: the settings of the whole process,
// the answers to a command line that asks for no run, and the end of the process.
namespace Program {

// Opens /dev/null on whichever of standard input, output and error is closed, so that no file
// the process opens takes its place (before anything else is opened).
void holdStandardDescriptors();
// The signals that end a run from outside remove its temporary files first (one the process was
// started ignoring stays ignored); Qt's messages go through MessageWriter; a test's lower limit
// on the tree's line (DECISIONTREE_LOG_LIMIT) is taken.
void prepare();
// Help, version or a usage error, as `line` asks (printed where this process `speaks`).
Outcome answer(const CommandLine &line, bool speaks);
// Every write flushed once the tree's line is written.
void flush();
// Ends the process with `status`, without the teardown of its statics (the pool of threads among
// them, which would wake its threads and wait for each in turn): the pages of what was left to
// the exit are given back on all threads first. Sanitizer builds return `status` for main to
// end as usual, so that their leak checks see everything freed.
int end(int status);

} // namespace Program

#endif // PROGRAM_H
