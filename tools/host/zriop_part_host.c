/* A C host that reads a part file through the part reader's interface, linked with libzriop
   alone: it starts the library, says where the part-data schemas are, prints the part's format
   and its bodies, writes the first body's kernel data (as the part stores it) to a file, and
   stops. Every call returns a status; the first one that is not 0 ends the run.

     zriop_part_host <part file> <schema directory> <output file> */
#include <stdio.h>
#include <stdlib.h>

#include "zriop/zriop.h"

/* Says which call failed with which code, and where to read more: the library writes what went
   wrong, in words, to its system log, a new file zriopXXXXXX in $TMPDIR (/tmp when that is not
   set or not writable). The stop deletes the log after a run without failures and keeps it
   after one in which a call failed. */
static void failed(const char* function, int status) {
  const char* dir = getenv("TMPDIR");
  fprintf(stderr, "%s failed: %d\nthe system log, zriopXXXXXX, is kept in %s\n", function,
          status, dir != NULL && dir[0] != '\0' ? dir : "/tmp");
}

/* A call to the library that ends the read when it fails, naming itself. */
#define CALL(function, arguments)         \
  if ((status = function arguments) != 0) { \
    failed(#function, status);              \
    goto done;                              \
  }

/* Everything between the start and the stop; 0 or the status of the call that failed. */
static int read_part(const char* file, const char* schemas, const char* output) {
  ZRIOP_part_s* part = NULL; /* the library's record: ZRIOP_close_part frees it */
  CSTREAM_s* stream = NULL;  /* ZRIOP_stream_close frees it */
  FILE* out = NULL;
  char format[32]; /* texts asked for are copied into the host's own arrays */
  char key[64];
  char chunk[4096];
  int release = 0, bodies = 0, type = 0, got = 0, total = 0, status = 0, i;

  /* The part-data schemas must be set before the part's bodies are asked for. */
  CALL(ZRIOP_set_zr_schema_directory, (schemas));
  CALL(ZRIOP_open_part, (file, &part));
  /* The bodies as the part stores them, which needs no modelling kernel. */
  CALL(ZRIOP_set_options, (part, 0));
  CALL(ZRIOP_ask_part_format, (part, &release, format));
  CALL(ZRIOP_ask_body_count, (part, &bodies));
  printf("format %d (%s), %d bodies\n", release, format, bodies);
  for (i = 0; i < bodies; ++i) {
    CALL(ZRIOP_ask_body_key, (part, i, key));
    CALL(ZRIOP_ask_body_type, (part, i, &type));
    printf("body %d: key %s, type %d\n", i, key, type);
  }
  if (bodies == 0) goto done;

  CALL(ZRIOP_open_korvadine_stream, (part, 0, 0, &stream));
  if ((out = fopen(output, "wb")) == NULL) {
    perror(output);
    status = -1;
    goto done;
  }
  for (;;) {
    status = ZRIOP_stream_read(stream, (int)sizeof chunk, chunk, &got);
    if (status != 0 && status != ZRIOP_err_end_of_stream) {
      failed("ZRIOP_stream_read", status);
      goto done;
    }
    if (status != 0 || got <= 0) break; /* the end of the stream */
    if (fwrite(chunk, 1, (size_t)got, out) != (size_t)got) break;
    total += got;
  }
  status = ferror(out);
  if (fclose(out) != 0) status = -1;
  out = NULL;
  if (status != 0) {
    perror(output);
    status = -1;
    goto done;
  }
  printf("wrote body 0 to %s: %d bytes\n", output, total);

done:
  if (out != NULL && fclose(out) != 0 && status == 0) status = -1;
  if (stream != NULL) ZRIOP_stream_close(stream);
  if (part != NULL) ZRIOP_close_part(part);
  return status;
}

int main(int argc, char** argv) {
  int status;
  if (argc != 4) {
    fprintf(stderr, "usage: %s <part file> <schema directory> <output file>\n", argv[0]);
    return 2;
  }
  if ((status = ZRIOP_init_module()) != 0) {
    failed("ZRIOP_init_module", status);
    ZRIOP_exit_module(); /* stops whatever did start */
    return 1;
  }
  status = read_part(argv[1], argv[2], argv[3]);
  ZRIOP_exit_module();
  return status == 0 ? 0 : 1;
}
