#include "zriop/zriop_frustrum.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "zriop/zriop.h"
#include "zriop/zriop_private.h"

namespace {

/* ---- Module state ---- */

file_s* first_file = nullptr;
file_s* last_file = nullptr;
int open_count = 0;
int stream_ids[ZRIOP_MAX_OPEN_FILES] = {};

char* line_buffer = nullptr;
size_t line_capacity = 0;

char* schema_directory = nullptr;

/* The streams the library has offered to the kernel. Few at a time: one in, one out. */
constexpr int kMaxKernelStreams = 16;
const CSTREAM_s* kernel_streams[kMaxKernelStreams] = {};

/* The open files' streams and the offered ones live in the storage manager's run. */
ZRIOP__Hold streams_hold;

bool header_built = false;
char header_lines[3][82];

void forget_files() {
  for (file_s* file = first_file; file != nullptr;) {
    file_s* next = file->next;
    std::free(file);
    file = next;
  }
  first_file = last_file = nullptr;
  open_count = 0;
  std::memset(stream_ids, 0, sizeof stream_ids);
  std::memset(kernel_streams, 0, sizeof kernel_streams);
}

/* A restart of the storage manager took every stream with it; the records go too. */
void check_run() {
  if (streams_hold.lapsed()) {
    forget_files();
    streams_hold.drop();
  }
}

void close_all_files() {
  check_run();
  for (file_s* file = first_file; file != nullptr; file = file->next) {
    if (file->stream != nullptr) ZRIOP_stream_close(file->stream);
    file->stream = nullptr;
  }
  forget_files();
  streams_hold.drop();
}

/* The library's stop: the streams are closed while the storage manager still runs. */
void stop_files() {
  try {
    close_all_files();
  } catch (...) {
    forget_files();
  }
  streams_hold.drop();
}

void clear_settings() {
  std::free(schema_directory);
  schema_directory = nullptr;
}

void keep_streams() {
  if (!streams_hold.current()) streams_hold.take();
  ZRIOP__register_exit_work(ZRIOP__exit_unload_kernel, stop_files);
  ZRIOP__register_exit_work(ZRIOP__exit_clear_caches, clear_settings);
}

/* Runs a callback's work; nothing may be raised into the kernel, so a raise ends here and
   the fail code stays where the work left it, unless that was success: work cut short never
   reports success. */
template <typename Work>
void callback(int* ifail, Work&& work) {
  int ignored = 0;
  int* code = ifail != nullptr ? ifail : &ignored;
  try {
    work(code);
    return;
  } catch (Kez::Error::Exception& ex) {
    ZRIOP__end_at_boundary(ex, ZRIOP__on_raise::raw);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
  if (*code == ZRIOP_KF_ok) *code = ZRIOP_KF_unset;
}

bool grow_line_buffer(size_t needed) {
  if (needed <= line_capacity) return true;
  std::free(line_buffer);
  line_buffer = static_cast<char*>(std::malloc(needed));
  line_capacity = line_buffer != nullptr ? needed : 0;
  return line_buffer != nullptr;
}

/* ---- Streams offered to the kernel ---- */

int registered_slot(const CSTREAM_s* stream) {
  check_run();
  for (int i = 0; i < kMaxKernelStreams; ++i)
    if (stream != nullptr && kernel_streams[i] == stream) return i;
  return -1;
}

/* The registered stream a "stream:" name gives, or null: 1 to 16 hexadecimal digits and
   nothing else. */
CSTREAM_s* named_stream(const char* name) {
  static const char kPrefix[] = "stream:";
  const size_t prefix = sizeof kPrefix - 1;
  if (std::strncmp(name, kPrefix, prefix) != 0) return nullptr;
  const char* digits = name + prefix;
  const size_t n = std::strlen(digits);
  if (n == 0 || n > 2 * sizeof(uintptr_t)) return nullptr;
  uintptr_t value = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = digits[i];
    int digit = 0;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return nullptr;
    value = value * 16 + static_cast<uintptr_t>(digit);
  }
  if (value == 0) return nullptr;
  const int slot = registered_slot(reinterpret_cast<const CSTREAM_s*>(value));
  if (slot < 0) return nullptr;
  // From here on the kernel's file owns it, and a second open of the name finds nothing.
  kernel_streams[slot] = nullptr;
  return reinterpret_cast<CSTREAM_s*>(value);
}

/* ---- Files ---- */

int open_count_now() {
  check_run();
  return open_count;
}

file_s* find_file(int strid) {
  check_run();
  for (file_s* file = first_file; file != nullptr; file = file->next)
    if (file->strid == strid) return file;
  return nullptr;
}

/* The record for an open; without memory for it the stream is closed and 10 given. */
file_s* new_open_file(CSTREAM_s* stream, int guise, int format, int access, const char* name,
                      const char* key, int* ifail) {
  check_run();
  auto* file = static_cast<file_s*>(std::calloc(1, sizeof(file_s)));
  if (file == nullptr) {
    ZRIOP_stream_close(stream);
    *ifail = ZRIOP_KF_no_file;
    return nullptr;
  }
  keep_streams();
  file->prev = last_file;
  if (last_file != nullptr)
    last_file->next = file;
  else
    first_file = file;
  last_file = file;
  // Ids are freed only with their records, so with fewer than 32 records one is free.
  for (int i = 0; i < ZRIOP_MAX_OPEN_FILES; ++i) {
    if (stream_ids[i] == 0) {
      stream_ids[i] = i + 1;
      file->strid = i + 1;
      break;
    }
  }
  file->guise = guise;
  file->format = format;
  file->access = access;
  file->stream = stream;
  std::strcpy(file->name, name);
  std::strcpy(file->key, key);
  ++open_count;
  return file;
}

void unlink_file(file_s* file) {
  if (file->prev != nullptr)
    file->prev->next = file->next;
  else
    first_file = file->next;
  if (file->next != nullptr)
    file->next->prev = file->prev;
  else
    last_file = file->prev;
  if (file->strid >= 1 && file->strid <= ZRIOP_MAX_OPEN_FILES) stream_ids[file->strid - 1] = 0;
  --open_count;
  std::free(file);
}

/* The kernel's name into key and name, the schema form made for a schema: 0 or the fail code. */
int take_names(int guise, const char* given, const int* namlen, bool lower_schema,
               char key[ZRIOP_FILE_NAME_ROOM], char name[ZRIOP_FILE_NAME_ROOM]) {
  const int length = namlen != nullptr ? *namlen : -1;
  if (length < 0 || length >= ZRIOP_FILE_NAME_ROOM || (given == nullptr && length > 0))
    return ZRIOP_KF_name_too_long;
  if (length > 0) std::memcpy(key, given, static_cast<size_t>(length));
  key[length] = '\0';
  std::strcpy(name, key);
  if (guise != ZRIOP_GUISE_schema) return 0;
  // The key comes from part data: it must not lead out of the schema directory.
  if (std::strchr(key, '/') != nullptr || std::strcmp(key, "..") == 0) return ZRIOP_KF_cannot_open;
  if (lower_schema)
    for (char* c = name; *c != '\0'; ++c)
      *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
  // extend_schema_filename
  const char* dir = schema_directory != nullptr ? schema_directory : "";
  const size_t dir_length = std::strlen(dir);
  const char* separator = dir_length == 0 || dir[dir_length - 1] == '/' ? "" : "/";
  char extended[ZRIOP_FILE_NAME_ROOM];
  const int n = std::snprintf(extended, sizeof extended, "%s%s%s.sch_txt", dir, separator, name);
  if (n < 0 || n >= ZRIOP_FILE_NAME_ROOM) return ZRIOP_KF_name_too_long;
  std::strcpy(name, extended);
  return 0;
}

/* What both opens do first: no id yet, room for one more file, the kernel's name taken. */
bool begin_open(const int* guise, const int* format, const char* name, const int* namlen,
                bool lower_schema, int* strid, char key[ZRIOP_FILE_NAME_ROOM],
                char file_name[ZRIOP_FILE_NAME_ROOM], int* code) {
  *code = ZRIOP_KF_unset;
  if (strid != nullptr) *strid = -1;
  if (guise == nullptr || format == nullptr) return false;
  if (open_count_now() >= ZRIOP_MAX_OPEN_FILES) {
    *code = ZRIOP_KF_no_file;
    return false;
  }
  *code = take_names(*guise, name, namlen, lower_schema, key, file_name);
  return *code == 0;
}

/* Writes through the line buffer for a text file and for every piece of a header, straight
   for binary data. A write that fails or falls short gives 12. */
int write_to_file(file_s* file, int nchars, const char* buffer, bool header) {
  if (nchars < 0 || (buffer == nullptr && nchars > 0)) return ZRIOP_KF_short_write;
  if (file->stream == nullptr) return ZRIOP_KF_short_write;
  const char* bytes = buffer;
  if (header || file->format == ZRIOP_FORMAT_text) {
    if (!grow_line_buffer(static_cast<size_t>(nchars) + 1)) return ZRIOP_KF_unset;
    if (nchars > 0) std::memcpy(line_buffer, buffer, static_cast<size_t>(nchars));
    line_buffer[nchars] = '\0';
    bytes = line_buffer;
  }
  int written = 0;
  const int status = ZRIOP_stream_write(file->stream, nchars, bytes, &written);
  return status != 0 || written != nchars ? ZRIOP_KF_short_write : 0;
}

int write_piece(file_s* file, const std::string& text) {
  if (text.size() > INT_MAX) return ZRIOP_KF_unset;
  return write_to_file(file, static_cast<int>(text.size()), text.data(), true);
}

int read_status(int status) {
  if (status == 0) return 0;
  return status == ZRIOP_err_end_of_stream ? ZRIOP_KF_end_of_stream : ZRIOP_KF_read_failed;
}

/* A line of at most max - 1 bytes into the line buffer, and their count. */
int read_line(file_s* file, int max, int* length) {
  *length = 0;
  if (file->stream == nullptr) return ZRIOP_KF_read_failed;
  return read_status(ZRIOP__stream_get_line(file->stream, max, line_buffer, length));
}

const char kPreamble1[] =
    "**ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz**************************\n";
const char kPreamble2[] =
    "**KORVADINE !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~0123456789**************************\n";
const char kEndLine[] =
    "**END_OF_HEADER*****************************************************************\n";
static_assert(sizeof kPreamble1 == 82 && sizeof kPreamble2 == 82 && sizeof kEndLine == 82,
              "each fixed header line is 80 characters and a newline");

/* How long a header line read for skipping may be, its newline included. */
constexpr int kSkipLine = 288;

}  // namespace

/* ---- The text header ---- */

void setup_header(void) {
  if (header_built) return;
  std::memcpy(header_lines[0], kPreamble1, sizeof kPreamble1);
  std::memcpy(header_lines[1], kPreamble2, sizeof kPreamble2);
  std::memcpy(header_lines[2], kEndLine, sizeof kEndLine);
  header_built = true;
}

const char* ZRIOP__header_line(int which) {
  setup_header();
  return which >= 0 && which < 3 ? header_lines[which] : "";
}

const char* guise_string(int guise) {
  switch (guise) {
    case 1:
      return "rollback";
    case 2:
      return "snapshot";
    case 3:
      return "journal";
    case 4:
      return "transmit";
    case 6:
      return "schema";
    case 8:
      return "transmit_partition";
    case 9:
      return "transmit_delta";
#ifndef ZRIOP_THIN
    case 10:
      return "debug_report";
#endif
    default:
      return "unknown";
  }
}

const char* format_string(int format) {
  switch (format) {
    case ZRIOP_FORMAT_binary:
      return "binary";
    case ZRIOP_FORMAT_text:
      return "text";
    default:
      return "unknown";
  }
}

void write_header(file_s* file, const char* pd2hdr, int pd2len, int* ifail) {
  callback(ifail, [&](int* code) {
    setup_header();
    const std::string pieces[] = {
        header_lines[0],
        header_lines[1],
        "**PART1;\n",
        "MC=unknown;\n",
        "MC_MODEL=unknown;\n",
        "MC_ID=unknown;\n",
        "OS=unknown;\n",
        "OS_RELEASE=unknown;\n",
        "APPL=zriop_zr_prt_adapter;\n",
        "SITE=unknown;\n",
        "USER=unknown;\n",
        std::string("FORMAT=") + format_string(file->format) + ";\n",
        std::string("GUISE=") + guise_string(file->guise) + ";\n",
        std::string("KEY=") + file->key + ";\n",
        std::string("FILE=") + file->name + ";\n",
        "DATE=unknown;\n",
        "**PART2;\n",
    };
    for (const std::string& piece : pieces)
      if ((*code = write_piece(file, piece)) != 0) return;
    // Each item of the kernel's own text ends in ';' and gets a line, however long.
    std::string line;
    for (int i = 0; pd2hdr != nullptr && i < pd2len; ++i) {
      line += pd2hdr[i];
      if (pd2hdr[i] != ';') continue;
      line += '\n';
      if ((*code = write_piece(file, line)) != 0) return;
      line.clear();
    }
    if ((*code = write_piece(file, "**PART3;\n")) != 0) return;
    *code = write_piece(file, header_lines[2]);
  });
}

void write_xml_declaration(file_s* file, int* ifail) {
  callback(ifail, [&](int* code) { *code = write_piece(file, "<?xml version=\"1.0\" ?>"); });
}

void skip_header(file_s* file, int* ifail) {
  callback(ifail, [&](int* code) {
    setup_header();
    if (!grow_line_buffer(kSkipLine)) {
      *code = ZRIOP_KF_unset;
      return;
    }
    for (bool first = true;; first = false) {
      int length = 0;
      if ((*code = read_line(file, kSkipLine, &length)) != 0) return;
      if (std::strncmp(line_buffer, "**END_OF_HEADER", 15) == 0) return;
      if (first && std::strncmp(line_buffer, header_lines[0], 81) != 0) return;
    }
  });
}

/* ---- Streams offered to the kernel ---- */

void ZRIOP__kernel_stream_name(const CSTREAM_s* stream, char name[ZRIOP_STREAM_NAME_ROOM]) {
  std::snprintf(name, ZRIOP_STREAM_NAME_ROOM, "stream:%lx",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(stream)));
}

void ZRIOP__register_kernel_stream(CSTREAM_s* stream) {
  if (stream == nullptr || registered_slot(stream) >= 0) return;
  for (int i = 0; i < kMaxKernelStreams; ++i) {
    if (kernel_streams[i] == nullptr) {
      keep_streams();
      kernel_streams[i] = stream;
      return;
    }
  }
  ERROR_internal(ERROR_line, "More than %d streams offered to the kernel at once",
                 kMaxKernelStreams);
}

void ZRIOP__unregister_kernel_stream(const CSTREAM_s* stream) {
  const int slot = registered_slot(stream);
  if (slot >= 0) kernel_streams[slot] = nullptr;
}

bool ZRIOP__close_kernel_stream(CSTREAM_s* stream) {
  if (stream == nullptr) return false;
  const int slot = registered_slot(stream);
  if (slot >= 0) {
    kernel_streams[slot] = nullptr;
    ZRIOP_stream_close(stream);
    return true;
  }
  for (file_s* file = first_file; file != nullptr; file = file->next) {
    if (file->stream != stream) continue;
    file->stream = nullptr;
    unlink_file(file);
    ZRIOP_stream_close(stream);
    return true;
  }
  return false;
}

int ZRIOP__count_open_files(void) { return open_count_now(); }

file_s* ZRIOP__find_open_file(int strid) { return find_file(strid); }

int ZRIOP_set_kd_schema_directory(const char* directory) {
  ZRIOP__Call call;  // no journal line
  return ZRIOP__guard(call, ZRIOP__on_raise::raw, [&] {
    char* copy = nullptr;
    if (directory != nullptr) {
      copy = strdup(directory);
      if (copy == nullptr) return static_cast<int>(SM_err_out_of_memory);
    }
    std::free(schema_directory);
    schema_directory = copy;
    ZRIOP__register_exit_work(ZRIOP__exit_clear_caches, clear_settings);
    return 0;
  });
}

/* ---- Callbacks ---- */

void FSTART(int* ifail) {
  callback(ifail, [&](int* code) {
    // StartFileFrustrum
    check_run();
    if (open_count == 0) std::memset(stream_ids, 0, sizeof stream_ids);
    setup_header();
    *code = 0;
  });
}

void FABORT(int* ifail) {
  if (ifail != nullptr) *ifail = 0;
}

void FSTOP(int* ifail) {
  callback(ifail, [&](int* code) {
    // StopFileFrustrum
    std::free(line_buffer);
    line_buffer = nullptr;
    line_capacity = 0;
    close_all_files();
    *code = 0;
  });
}

void FMALLO(int* nbytes, char** memory, int* ifail) {
  callback(ifail, [&](int* code) {
    *code = ZRIOP_KF_no_memory;
    if (nbytes == nullptr || memory == nullptr || *nbytes < 0) return;
    *memory = static_cast<char*>(std::malloc(*nbytes > 0 ? static_cast<size_t>(*nbytes) : 1));
    if (*memory != nullptr) *code = 0;
  });
}

void FMFREE(int* /*nbytes*/, char** memory, int* ifail) {
  if (memory != nullptr) std::free(*memory);
  if (ifail != nullptr) *ifail = 0;
}

void* allocate_memory(size_t size) { return std::malloc(size); }

void free_memory(void* pointer) { std::free(pointer); }

void FFOPRD(int* guise, int* format, const char* name, int* namlen, int* skiphd, int* strid,
            int* ifail) {
  callback(ifail, [&](int* code) {
    char key[ZRIOP_FILE_NAME_ROOM];
    char file_name[ZRIOP_FILE_NAME_ROOM];
    if (!begin_open(guise, format, name, namlen, true, strid, key, file_name, code)) return;
    CSTREAM_s* stream = *guise == ZRIOP_GUISE_transmit ? named_stream(file_name) : nullptr;
    if (stream == nullptr && ZRIOP_fopen(file_name, "rb", &stream) != 0) {
      *code = ZRIOP_KF_cannot_open;
      return;
    }
    file_s* file = new_open_file(stream, *guise, *format, 1, file_name, key, code);
    if (file == nullptr) return;
    // The kernel is told the id even when skipping fails, so that it can close the file.
    if (strid != nullptr) *strid = file->strid;
    *code = 0;
    if (skiphd != nullptr && *skiphd == 1) skip_header(file, code);
  });
}

void FFOPWR(int* guise, int* format, const char* name, int* namlen, const char* pd2hdr,
            int* pd2len, int* strid, int* ifail) {
  callback(ifail, [&](int* code) {
    char key[ZRIOP_FILE_NAME_ROOM];
    char file_name[ZRIOP_FILE_NAME_ROOM];
    if (!begin_open(guise, format, name, namlen, false, strid, key, file_name, code)) return;
    // Nothing but a transmit stream of the library is written: no disk file is made.
    if (*guise != ZRIOP_GUISE_transmit) {
      *code = ZRIOP_KF_not_writable;
      return;
    }
    CSTREAM_s* stream = named_stream(file_name);
    if (stream == nullptr) {
      *code = ZRIOP_KF_no_file;
      return;
    }
    file_s* file = new_open_file(stream, *guise, *format, 2, file_name, key, code);
    if (file == nullptr) return;
    if (strid != nullptr) *strid = file->strid;
    *code = 0;
    write_header(file, pd2hdr, pd2len != nullptr ? *pd2len : 0, code);
  });
}

void FFCLOS(int* /*guise*/, int* strid, int* action, int* ifail) {
  callback(ifail, [&](int* code) {
    *code = ZRIOP_KF_unset;
    file_s* file = strid != nullptr ? find_file(*strid) : nullptr;
    if (file == nullptr) {
      *code = ZRIOP_KF_close_failed;
      return;
    }
    const bool discard = file->access == 3 || (file->access == 2 && action != nullptr && *action == 2);
    CSTREAM_s* stream = file->stream;
    // The stream is gone whatever its close says; a failed close keeps the record and its id.
    file->stream = nullptr;
    if (stream == nullptr || ZRIOP_stream_close(stream) != 0) {
      *code = ZRIOP_KF_close_failed;
      return;
    }
    unlink_file(file);
    // Every writable file is a stream of the library, which is never removed by name; the
    // kernel still learns that its data was not kept.
    *code = discard ? ZRIOP_KF_close_failed : 0;
  });
}

void FFREAD(int* guise, int* strid, int* nmax, char* buffer, int* nactual, int* ifail) {
  callback(ifail, [&](int* code) {
    *code = ZRIOP_KF_unset;
    if (nactual != nullptr) *nactual = 0;
    if (guise == nullptr || strid == nullptr || nmax == nullptr || nactual == nullptr) return;
    file_s* file = find_file(*strid);
    if (file == nullptr || file->guise != *guise || (file->access != 1 && file->access != 3))
      return;
    if (file->stream == nullptr || *nmax < 0 || (buffer == nullptr && *nmax > 0)) {
      *code = ZRIOP_KF_read_failed;
      return;
    }
    if (file->format == ZRIOP_FORMAT_text && *nmax != 1) {
      if (*nmax == INT_MAX || !grow_line_buffer(static_cast<size_t>(*nmax) + 1)) return;
      int n = 0;
      *code = read_line(file, *nmax + 1, &n);
      if (*code != 0) return;
      // Counted, not measured: a NUL byte in the line is data like any other.
      std::memcpy(buffer, line_buffer, static_cast<size_t>(n));
      *nactual = n;
      return;
    }
    int got = 0;
    *code = read_status(ZRIOP_stream_read(file->stream, *nmax, buffer, &got));
    *nactual = got;
  });
}

void FFWRIT(int* guise, int* strid, int* nchars, const char* buffer, int* ifail) {
  callback(ifail, [&](int* code) {
    *code = ZRIOP_KF_unset;
    if (guise == nullptr || strid == nullptr || nchars == nullptr) return;
    file_s* file = find_file(*strid);
    if (file == nullptr || file->guise != *guise || (file->access != 2 && file->access != 3))
      return;
    // The kernel ends text lines with single-character writes that the stream does not want.
    if (file->format == ZRIOP_FORMAT_text && *nchars == 1) {
      *code = 0;
      return;
    }
    *code = write_to_file(file, *nchars, buffer, false);
  });
}

/* ---- Sessions ---- */

namespace {

void report(const char* text) { std::fputs(text, stderr); }

QB_SESSION_frustrum_s with_file_callbacks(QB_SESSION_frustrum_s table) {
  table.ffoprd = FFOPRD;
  table.ffopwr = FFOPWR;
  table.ffclos = FFCLOS;
  table.ffread = FFREAD;
  table.ffwrit = FFWRIT;
  return table;
}

}  // namespace

int ZRIOP__start_session(ZRIOP_QB_interface_s* qbif, session_data_s** session) {
  auto* data = static_cast<session_data_s*>(SM_alloc_persistent(sizeof(session_data_s)));
  std::memset(static_cast<void*>(data), 0, sizeof *data);
  *session = nullptr;
#ifdef ZRIOP_THIN
  // The earlier table has no way to ask for the kernel's callbacks or whether it runs: every
  // session installs the whole table and starts the kernel, and its end stops it.
  data->started_kernel = true;
#else
  if (qbif->QB_SESSION_ask_frustrum(&data->original_frustrum) != 0)
    report("qbif->qb_session_ask_frustrum(&frustrum_data->original_frustrum) failed");
  double precision = 0.0;
  data->started_kernel = qbif->QB_SESSION_ask_precision(&precision) == QB_err_no_session;
#endif
  QB_SESSION_frustrum_s installed{};
  if (data->started_kernel) {
    installed.fstart = FSTART;
    installed.fabort = FABORT;
    installed.fstop = FSTOP;
    installed.fmallo = FMALLO;
    installed.fmfree = FMFREE;
    installed = with_file_callbacks(installed);
  } else {
    installed = with_file_callbacks(data->original_frustrum);
    // A running kernel will not call FSTART.
    setup_header();
  }
  // register_frustrum
  if (qbif->QB_SESSION_register_frustrum(&installed) != 0)
    report("qbif->qb_session_register_frustrum(&installed_frustrum) failed");
  int status = 0;
  if (data->started_kernel) {
    // register_memory_frustrum
    const QB_MEMORY_frustrum_s memory = {allocate_memory, free_memory};
    if (qbif->QB_MEMORY_register_callbacks(&memory) != 0)
      report("qbif->qb_memory_register_callbacks(MemoryFrustrum) failed");
    status = qbif->STAMOD(0, 0, nullptr);
    if (status != 0) {
#ifndef ZRIOP_THIN
      // No stop follows a failed start: the kernel gets its own callbacks back now.
      if (qbif->QB_SESSION_register_frustrum(&data->original_frustrum) != 0)
        report("qbif->qb_session_register_frustrum(&session_data->original_frustrum) failed");
#endif
      SM_free(data);
      return status;
    }
  }
  *session = data;
  return 0;
}

int ZRIOP__stop_session(ZRIOP_QB_interface_s* qbif, session_data_s* session) {
  if (session == nullptr) return 0;
  int status = 0;
  if (session->started_kernel) status = qbif->STOMOD();
#ifndef ZRIOP_THIN
  if (qbif->QB_SESSION_register_frustrum(&session->original_frustrum) != 0)
    report("qbif->qb_session_register_frustrum(&session_data->original_frustrum) failed");
#endif
  SM_free(session);
  return status;
}
