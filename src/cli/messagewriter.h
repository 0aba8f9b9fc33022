#ifndef MESSAGEWRITER_H
#define MESSAGEWRITER_H

#include <QtGlobal>

// Writes Qt's log messages to standard error, formatted by the message pattern as Qt's own
// handler formats them, but whole and checked: a descriptor that is full (non-blocking) is
// waited for, and a real write error is remembered instead of ignored. Where the run has
// threads, a long message is written on a thread of its own while the run goes on.
namespace MessageWriter {

void install();
// Returns once no message is still being written.
void wait();
// As wait(), then throws std::bad_alloc where a message could not be written for want of memory.
void finish();
// Whether some message could not be written in full (waits as wait() does).
bool failed();

} // namespace MessageWriter

#endif // MESSAGEWRITER_H
