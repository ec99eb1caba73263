/* A C host of the part reader's interface, linked with libzriop alone: starts it with a journal,
   turns a file name into a URI and back, reads lines from a memory stream, shows how a failure
   arrives (as a status: nothing is thrown at a host), stops, and counts the journal's lines.

     zriop_host <journal file> */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zriop/zriop.h"

/* The line with its newline shown as \n. */
static void print_line(int i, const char* line, int status) {
  const size_t n = strlen(line);
  const int newline = n > 0 && line[n - 1] == '\n';
  printf("line %d: \"%.*s%s\" %d\n", i, (int)(n - (size_t)newline), line, newline ? "\\n" : "",
         status);
}

static int count_lines(const char* name) {
  FILE* f = fopen(name, "r");
  int lines = 0;
  int c;
  if (f == NULL) return -1;
  while ((c = fgetc(f)) != EOF) lines += c == '\n';
  fclose(f);
  return lines;
}

int main(int argc, char** argv) {
  char* uri = NULL;
  char* file = NULL;
  char line[16];
  CSTREAM_memory_buffer_s* buffer = NULL;
  CSTREAM_s* stream = NULL;
  int written = 0;
  int position = 0;
  int i;
  if (argc != 2) {
    fprintf(stderr, "usage: %s <journal file>\n", argv[0]);
    return 2;
  }
  setenv("ZRIOP_JOURNAL", argv[1], 1);
  printf("start %d\n", ZRIOP_init_module());

  ZRIOP_local_file_to_uri("/w/a b~", &uri);
  ZRIOP_uri_to_local_file(uri, &file);
  printf("%s -> %s\n", uri, file);
  ZRIOP_free(uri);
  ZRIOP_free(file);
  printf("http://x: %d\n", ZRIOP_uri_to_local_file("http://x", &file));

  ZRIOP_create_memory_buffer(&buffer);
  ZRIOP_create_memory_stream(buffer, &stream);
  ZRIOP_stream_write(stream, 7, "one\ntwo", &written);
  ZRIOP_stream_seek(stream, 0, 0, &position);
  for (i = 1; i <= 3; ++i) {
    const int status = ZRIOP_stream_get_line(stream, sizeof line, line);
    print_line(i, line, status);
  }
  ZRIOP_stream_close(stream);
  ZRIOP_destroy_memory_buffer(buffer);
  printf("missing: %d\n", ZRIOP_fopen("/nonexistent/missing", "r", &stream));

  ZRIOP_exit_module();
  printf("journal lines %d\n", count_lines(argv[1]));
  return 0;
}
