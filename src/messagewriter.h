#ifndef MESSAGEWRITER_H
#define MESSAGEWRITER_H

#include <QtGlobal>

// Writes Qt's log messages to standard error, formatted by the message pattern as Qt's own
// handler formats them, but whole and checked: a descriptor that is full (non-blocking) is
// waited for, and a real write error is remembered instead of ignored.
namespace MessageWriter {

void install();
// Whether some message could not be written in full.
bool failed();

} // namespace MessageWriter

#endif // MESSAGEWRITER_H
