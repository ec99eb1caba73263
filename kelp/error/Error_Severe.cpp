/*
 * Builds and throws errors that are severe whatever their code. raise packs its arguments for
 * vraise, which constructs a local object and hands it to the base class to throw. The constructor
 * counts the raise and asks for a trace back, whatever the trace-back flag says.
 */
#include <cstdio>

#include "kelp/error/error.h"

namespace Kez::Error {

int Severe::nCountRaises = 0;

Severe::Severe(const char* file, int line, int code, const char* format, va_list args)
    : Exception(file, line, code, true, format, args) {
  // Copies do not pass through this constructor, so copying or rethrowing an error leaves the
  // count alone.
  ++nCountRaises;
  doTraceback(true);
}
Severe::Severe(const Severe& other) = default;
Severe& Severe::operator=(const Severe& other) = default;
Severe::~Severe() = default;

Exception* Severe::makeCopy() const { return new Severe(*this); }

// A throw copies by static type, so the class needs its own override to stay a Severe at the catch
// site.
void Severe::doThrow() const { throw *this; }

const char* Severe::askLeaderLine() const {
  static char leader[100];
  if (askCode() == ERROR_code_internal) {
    std::snprintf(leader, sizeof leader, "INTERNAL ERROR");
  } else {
    std::snprintf(leader, sizeof leader, "Severe error  %d", askCode());
  }
  return leader;
}

void Severe::raise(const char* file, int line, int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vraise(file, line, code, format, args);
}

void Severe::vraise(const char* file, int line, int code, const char* format, va_list args) {
  Severe severe(file, line, code, format, args);
  severe.Exception::throwException();
}

int Severe::askCountRaises() { return nCountRaises; }

}  // namespace Kez::Error
