/*
 * Turns operating system signals into exceptions and counts them. raise forwards to vraise, which
 * constructs a local object and lets the base class throw it; construction does the counting and
 * requests the trace back.
 */
#include <cstdio>

#include "kelp/error/error.h"

namespace Kez::Error {

// Only the constructor with a source place raises this; the defaulted copy operations leave it
// unchanged.
int Signal::nCountRaises = 0;

Signal::Signal(const char* file, int line, int code, const char* format, va_list args)
    : Exception(file, line, code, true, format, args) {
  ++nCountRaises;
  doTraceback(true);
}
Signal::Signal(const Signal& other) = default;
Signal& Signal::operator=(const Signal& other) = default;
Signal::~Signal() = default;

Exception* Signal::makeCopy() const { return new Signal(*this); }

void Signal::doThrow() const { throw *this; }

const char* Signal::askLeaderLine() const {
  // The buffer is shared by all Signal objects, so the text holds only until the next call.
  static char leader[100];
  std::snprintf(leader, sizeof leader, "O/S ERROR: signal  %d", askCode());
  return leader;
}

void Signal::raise(const char* file, int line, int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vraise(file, line, code, format, args);
}

void Signal::vraise(const char* file, int line, int code, const char* format, va_list args) {
  Signal signal(file, line, code, format, args);
  signal.Exception::throwException();
}

int Signal::askCountRaises() { return nCountRaises; }

}  // namespace Kez::Error
