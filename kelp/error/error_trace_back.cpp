// Trace back without a stack walker: every trace back writes nothing, and there is no
// trace-back server to start. The walker replaces this file.
#include <cstdio>

#include "kelp/error/error.h"
#include "kelp/error/error_private.h"

namespace {

FILE* trace_output = nullptr;

}  // namespace

extern "C" {

void ERROR_trace_back(FILE* stream) {
  if (stream == nullptr) stream = trace_output;
  (void)stream;
}

void ERROR_trace_set_output(FILE* stream) { trace_output = stream; }

void ERROR__start_trace_back_server(void) {}

}  // extern "C"
