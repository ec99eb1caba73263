/*
 * Implements ordinary errors, which count as open until they are acknowledged. Construction raises
 * the shared count and acknowledge lowers it, so the count tells how many errors were never
 * handled. Suppressed errors are acknowledged before they are thrown and so leave no trace in the
 * count.
 */
#include <cstdio>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"

namespace Kez::Error {

int Standard::nCountUnAcknowledged = 0;

Standard::Standard(const char* file, int line, int code, bool report, const char* format,
                   va_list args)
    : Exception(file, line, code, report, format, args) {
  ++nCountUnAcknowledged;
  doTraceback(report);
}
Standard::Standard(const Standard& other) = default;
Standard& Standard::operator=(const Standard& other) = default;
Standard::~Standard() = default;

void Standard::acknowledge() {
  if (!isAcknowledged()) {
    // The check comes before any change: if the assertion raises, both this error and the count
    // are still as they were.
    if (MACH__checking_level >= 1 && nCountUnAcknowledged < 1) {
      ERROR_assertion_failed(ERROR_line, "nCountUnAcknowledged > 0");
    }
    setAcknowledge();
    // With one open error the count goes from 1 to 0; a second call on the same object takes the
    // else branch and leaves it at 0.
    --nCountUnAcknowledged;
    if (!isSuppressed()) {
      ERROR_lprintf(">>>> %s successfully handled and acknowledged\n", askLeaderLine());
    }
  } else if (!isSuppressed() && MACH__checking_level >= 1) {
    ERROR_internal(ERROR_line, "Cannot acknowledge %s twice.", askLeaderLine());
  }
}

// A quiet error never counts as unacknowledged, also when it is thrown again.
void Standard::throwException() {
  if (isSuppressed() && !isAcknowledged()) acknowledge();
  Exception::throwException();
}

Exception* Standard::makeCopy() const { return new Standard(*this); }

void Standard::doThrow() const { throw *this; }

const char* Standard::askLeaderLine() const {
  static char leader[100];
  std::snprintf(leader, sizeof leader, "Error code  %d", askCode());
  return leader;
}

void Standard::raise(const char* file, int line, int code, bool report, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vraise(file, line, code, report, format, args);
}

void Standard::vraise(const char* file, int line, int code, bool report, const char* format,
                      va_list args) {
  Standard standard(file, line, code, report, format, args);
  // The constructor has already counted the error, so a quiet one is taken off again here. The
  // qualified call below then goes past the override in this class, whose only extra step is this
  // one.
  if (standard.isSuppressed() && !standard.isAcknowledged()) standard.acknowledge();
  standard.Exception::throwException();
}

int Standard::askCountUnAcknowledged() { return nCountUnAcknowledged; }

}  // namespace Kez::Error
