#ifndef KELP_CFI_CFI_CHANNEL_PRIVATE_H
#define KELP_CFI_CFI_CHANNEL_PRIVATE_H

/* Channels, their streams and the start of the file interface: inside the file interface only. */

#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kelp/cfi/cfi.h"

/* Formats of streams and channels. */
#define CFI__FMT_BINARY 1
#define CFI__FMT_TEXT 2
#define CFI__FMT_RECORD 3
#define CFI__FMT_COUNTED 4
#define CFI__FMT_DIRECTORY 5
#define CFI__FMT_LOCALE_TEXT 6

/* Bits of the control block's flags. */
#define CFI__CHAN_UNWRITTEN 0x02
#define CFI__CHAN_WRITING 0x04
#define CFI__CHAN_MARKED 0x08

/* Internal statuses used by channels. */
#define CFI__IER_EOF (-23)
#define CFI__IER_UNEXPECTED_EOF (-157)

/* Operations a structured-storage stream offers to a channel bridged to it. They return public
   codes (0 on success). */
struct CFI__bridge_ops_s {
  int (*read)(void* node, void* buffer, uint32_t n, uint32_t* got);
  int (*write)(void* node, const void* buffer, uint32_t n);
  int (*set_position)(void* node, uint32_t position);
  int (*ask_position)(void* node, uint32_t* position);
};

/* One open operating-system file. */
struct CFI__stream_s {
  int kind = 0;
  int mode = 0;
  int record_length = 0; /* format 4: 0 means variable */
  int fd = -1;
  FILE* fp = nullptr;
  DIR* dir = nullptr;
  void* pattern_first = nullptr;
  void* pattern_current = nullptr;
  char* spec = nullptr;   /* resolved name, or the printer name in mode 6 */
  char* second = nullptr; /* the temporary file of modes 3 and 6 */
  void* bridge_node = nullptr;
  const CFI__bridge_ops_s* bridge = nullptr;
  bool standard = false; /* one of the three standard streams: never closed */
  int claim = -1;           /* mode 3 over a file: the writer's claim on it, see CFI__claim_file */
  bool publish_new = false; /* mode 3 without a file: the close publishes, never replaces */
  /* The file that is incomplete until the close (mode 2's new file, the temporary file of modes
     3 and 6), kept outside the storage manager: a restart that lets the channel go removes it. */
  std::string incomplete;
};

/* The control block of a channel. */
struct FM_file_control_s {
  int format;
  int channel;
  int organisation;
  int mode;
  int file_type;
  int record_length;
  unsigned flags;
  char* buffer_start;
  char* buffer_cursor;
  char* buffer_limit;
  char* buffer_end; /* end of valid data */
  int buffer_size;
  int text_record_length;
  int stream;
  uint32_t position;
  uint32_t buffer_offset;
  uint32_t underlying_position;
  uint32_t file_size;
  int last_status;
  int parent;
  CFI_date_t created, modified, accessed;
  char* name;
  char* name_copy;
  int machine; /* of the old-style part-file header, as last read */
  int version;
};

/* Stream table. */
int CFI__alloc_stream(int mode, int kind);
void CFI__free_stream(int index);
CFI__stream_s* CFI__ask_stream(int index);
void CFI__attach_bridge(int index, void* node, const CFI__bridge_ops_s* ops);

/* Channel table. */
int fmAlcChn(int mode, int format, FM_file_control_s** block);
void FM_free_file_control(FM_file_control_s* block);
FM_file_control_s* CFI__find_channel(int chan);
int CFI__channel_count();
/* Empties the channel table without closing anything (start of the file interface). */
void CFI__empty_channel_table();

/* Open through the dispatcher; *chan receives the channel. Internal status. */
int CFI__open(const char* name, int mode, int type, int format_word, CFI_header_s* header,
              int* chan);
/* Closes with a disposition (0 keep). Internal status; directory channels through a hook. */
int CFI__close_channel(FM_file_control_s* cb, int disposition);
int CFI__flush(FM_file_control_s* cb);
/* Closes every channel, marked ones kept, and frees the table. Each file is converted as its
   own close would convert it; the first conversion that failed is returned as an ier, else 0. */
int CFI__close_all_channels();

/* Closing a directory channel: installed by directory listings. */
typedef int (*CFI__close_directory_fn_t)(CFI__stream_s* stream);
void CFI__set_close_directory_hook(CFI__close_directory_fn_t fn);
/* Forgets the listing of a directory stream whose storage a stop of the storage manager took. */
void CFI__forget_listing(const CFI__stream_s* stream);
/* Tests only: called with the formed name between the existence check and the exclusive create
   of a mode-2 open, so that a test can play the other process that creates the file first. */
void CFI__testonly_set_before_create(void (*fn)(const char* path));

/* Fills the attribute fields of a header (class, size, dates, h_fmt 100 for a directory) from
   the file at path (links followed). Internal status: the converted system error when the
   status cannot be read, -143 for a file of 4 GiB or more, whose size the header cannot hold;
   the header is then unchanged. */
int CFI__read_attributes(const char* path, CFI_header_s* header);
/* The same fields from a status already read (POSIX layer: st_ctime is the creation time). */
void CFI__header_from_stat(const struct stat* st, CFI_header_s* header);

/* The ier of a bridged transfer's public code. */
int CFI__bridge_ier(int code);

/* Start-up state that is not the name parser's. */
struct CFI__start_state_s {
  bool initialised = false;
  int debug_number = 0;
  int second_debug_value = 0;
  std::string unique_prefix;
  bool prefix_built = false;
  int counter = 0;
  uint32_t stamp = 0;
  int user_setting = 4;
  /* Tests inject the caller's group names; null uses the process's groups. */
  const std::vector<std::string>* injected_groups = nullptr;
};
CFI__start_state_s& CFI__start_state();
/* True when the debug number switches the entry point of this number off. */
bool CFI__debug_disables(int number);
/* Writable-directory probe: request 'w' write, 'r' read, 'e' existence. Internal status. */
int CFI__probe_access(const char* path, char request);
/* A new unique leaf name. Internal status. */
int CFI__unique_leaf(std::string* name);
/* CFI_replace_file; with keep_new, a failure leaves new_file where it is instead of deleting
   it, for a caller whose only copy of the new data it is. */
int CFI__replace_file(const char* existing, const char* new_file, bool keep_new);
/* A writer's claim on the file that it will replace, from its read of the file through the
   rename: an exclusive lock held on a descriptor open for writing, so that a second writer is
   refused (-1032) instead of overwriting the first one's file, and a file the caller may not
   write is refused (-10) before anything is written. Through a symbolic link the file it
   points to is claimed; a dangling link is refused as a missing file. *fd gets the claim;
   an ier. */
int CFI__claim_file(const char* existing, int* fd);
/* Whether a compound root open for writing, in this process or another, holds the file open
   on fd: the engine's share rule is a lock of its own, which flock does not see. */
bool CFI__held_by_storage_writer(int fd);
/* Lets go of a claim (-1: none). */
void CFI__release_claim(int fd);
/* Puts new_file under the name target where no file is, never over one that another writer
   made meanwhile (-4); with keep_new a failure leaves new_file, else it goes. An ier. */
int CFI__publish_file(const char* target, const char* new_file, bool keep_new);
/* A new temporary file in dir (the current directory when empty) that a writer publishes by
   rename: created exclusively with perm (less the umask), opened with open_flags, its name
   "<unique leaf>.<process id>.zrnew", and locked for as long as the descriptor is open. The
   same files that dead writers of this user left in dir go first: those of the pattern whose
   process is gone and whose lock nobody holds. The descriptor, or an ier. */
int CFI__create_replacement(const std::string& dir, std::string* path, int open_flags,
                            mode_t perm);
/* Removes the files "<stem>.<process id><end>" in dir (the current directory when empty) that
   dead writers of this user left: a regular file of the pattern, not a link, whose process is
   gone and whose lock no one holds (a process of another pid space still using it holds the
   lock). With also, also(directory descriptor, stem) is called for each first, under its lock.
   Anything else stays. */
void CFI__remove_dead_files(const std::string& dir, const char* end,
                            void (*also)(int dir_fd, const std::string& stem));
/* Parses a ZRII_OPTION text into the parser's options and the debug number. */
void CFI__apply_options(const char* text);

#endif
