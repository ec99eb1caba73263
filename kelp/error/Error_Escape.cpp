/*
 * Gives escapes their own ending rules on top of the base exception: ending one as an error throws
 * it again, while ending it as an escape stops it.
 */
#include <cstdio>

#include "kelp/error/error.h"

namespace Kez::Error {

Escape::Escape(const char* file, int line, int code)
    : Exception(file, line, code, false, nullptr) {}
Escape::Escape(const Escape& other) = default;
Escape& Escape::operator=(const Escape& other) = default;
Escape::~Escape() = default;

void Escape::acknowledge() {
  ERROR_lprintf("%s has been acknowledged - OOOXXXOOO\n", askLeaderLine());
}

ERROR_exception_type_t Escape::askType() const { return ERROR_exception_escape; }

Exception* Escape::makeCopy() const { return new Escape(*this); }

void Escape::doThrow() const { throw *this; }

const char* Escape::askLeaderLine() const {
  static char leader[100];
  std::snprintf(leader, sizeof leader, "ESCAPE: code  %d", askCode());
  return leader;
}

// An escape goes on past catch sites that end it as an error.
void Escape::doErrorEndAction() { reThrow(); }

// Overridden because the base version forwards to doErrorEndAction, which here would throw again.
void Escape::doEscapeEndAction() {}

void Escape::raise(const char* file, int line, int code) {
  Escape escape(file, line, code);
  // The base routine still reaches Escape's own makeCopy and doThrow.
  escape.Exception::throwException();
}

}  // namespace Kez::Error
