// A host run whose journal zriop_journal_check.py compares with a golden file: one call of each
// kind of journal line, a nested call that writes nothing, a failure raised in a host callback
// and the call after it, and the stop. Exits 0 when every call gave the status it should.
//
// After the stop it writes a line to descriptor 1, which the stop must have left open.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "kelp/cfi/cfi.h"
#include "kelp/error/error.h"
#include "zriop/zriop.h"

namespace {

int failures = 0;

void expect(int want, int got, const char* what) {
  if (want == got) return;
  std::fprintf(stderr, "%s: %d, not %d\n", what, got, want);
  ++failures;
}

CSTREAM_s* memory = nullptr;

// Reads by writing the byte to the memory stream through the interface: an inner call.
int copying_read(void*, int, void* buffer, int* got) {
  int written = 0;
  expect(0, ZRIOP_stream_write(memory, 1, "!", &written), "inner write");
  static_cast<char*>(buffer)[0] = '!';
  *got = 1;
  return 0;
}

int raising_read(void*, int, void*, int*) {
  ERROR_raise(ERROR_line, CFI_err_end_of_file, "the host's stream has ended");
}

}  // namespace

int main() {
  expect(0, ZRIOP_init_module(), "init");
  ZRIOP_set_signals_enabled(0);
  ZRIOP_set_tracebacks(0);

  CSTREAM_memory_buffer_s* buffer = nullptr;
  expect(0, ZRIOP_create_memory_buffer(&buffer), "buffer");
  expect(0, ZRIOP_create_memory_stream(buffer, &memory), "memory stream");
  int n = 0;
  expect(0, ZRIOP_stream_write(memory, 6, "line\r\n", &n), "write");
  expect(0, ZRIOP_stream_seek(memory, 0, 0, &n), "seek");
  expect(0, ZRIOP_stream_size(memory, &n), "size");
  char line[80];
  expect(0, ZRIOP_stream_get_line(memory, sizeof line, line), "get line");
  expect(0, ZRIOP_stream_control(memory, CSTREAM_control_destroy_on_last_close, 1, nullptr),
         "control");

  CSTREAM_s* copying = nullptr;
  expect(0,
         ZRIOP_stream_create(copying_read, nullptr, nullptr, nullptr, nullptr, nullptr, &copying),
         "create");
  char byte = 0;
  expect(0, ZRIOP_stream_read(copying, 1, &byte, &n), "nested read");
  CSTREAM_s* raising = nullptr;
  expect(0,
         ZRIOP_stream_create(raising_read, nullptr, nullptr, nullptr, nullptr, nullptr, &raising),
         "create");
  expect(ZRIOP_err_end_of_stream, ZRIOP_stream_read(raising, 1, &byte, &n), "raising read");
  expect(0, ZRIOP_stream_close(raising), "close");
  expect(0, ZRIOP_stream_close(copying), "close");
  expect(0, ZRIOP_stream_close(memory), "close");

  CSTREAM_s* file = nullptr;
  expect(ZRIOP_err_cannot_open, ZRIOP_fopen("/nonexistent/missing", "r", &file), "fopen");

  char* uri = nullptr;
  expect(0, ZRIOP_local_file_to_uri("/dir/a b", &uri), "to uri");
  ZRIOP_free(uri);
  char* name = nullptr;
  expect(0, ZRIOP_uri_to_local_file("file:///dir/a%20b#frag", &name), "to file");
  ZRIOP_free(name);
  expect(1, ZRIOP_uri_to_local_file("http://x", &name), "not a file uri");

  ZRIOP_exit_module();
  std::fflush(stdout);
  if (fcntl(1, F_GETFD) == -1) {
    std::fprintf(stderr, "the stop closed the standard output\n");
    ++failures;
  } else {
    static const char after[] = "after the stop\n";
    if (write(1, after, sizeof after - 1) < 0) ++failures;
  }
  return failures == 0 ? 0 : 1;
}
