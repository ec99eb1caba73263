#ifndef ZRIOP_ZRIOP_PRIVATE_H
#define ZRIOP_ZRIOP_PRIVATE_H

#include <cxxabi.h>

#include <cstdint>
#include <new>
#include <type_traits>

#include "kelp/error/error.h"
#include "kelp/sm/sm_private.h"
#include "zriop/zriop.h"

ZR_BEGIN_C

/* The two journal writers. Both count the call depth whether or not a journal is open; the
   entry line is written when the depth is now 1 or less, the result line, after four blanks,
   when it is now 0 or less. */
void ZRIOP__journal_in(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ZRIOP__journal_out(const char* format, ...) __attribute__((format(printf, 1, 2)));
/* Calls made into the interface and not yet returned. */
int ZRIOP__ask_depth(void);

/* An internal code as the interface returns it. */
int ZRIOP__translate_error(int code);

/* Work that ZRIOP_exit_module does for the modules of later parts of the interface: the unload
   of the modelling kernel while the file interface still runs, and the clearing of cached ids
   once the storage is released. Each function is kept once per stage, in the order given, and
   across restarts; it runs whether or not it raises, and so does the rest of the stop. */
typedef enum ZRIOP__exit_stage_e {
  ZRIOP__exit_unload_kernel = 0,
  ZRIOP__exit_clear_caches = 1
} ZRIOP__exit_stage_t;
#define ZRIOP__EXIT_WORK_MAX 16
void ZRIOP__register_exit_work(ZRIOP__exit_stage_t stage, void (*fn)(void));

/* ---- Parts ---- */

struct PFEDIT_stream_s;
struct ZRIOP_QB_interface_s;

/* The part's file, opened again when it was closed; the partition count and flags of the
   record are kept as they are. Raises what the part-file layer raises. */
struct PFEDIT_stream_s* ZRIOP__part_file(ZRIOP_part_s* part);
/* Closes the part's file and keeps the record, which opens the file again on its next use. */
void ZRIOP__close_part_file(ZRIOP_part_s* part);
void ZRIOP__set_keep_read_data(ZRIOP_part_s* part, bool keep);
/* Closes every part that is open, as ZRIOP_close_part does; the stop calls it. */
void ZRIOP__close_open_parts(void);
/* How many times the stop has closed every open part: a record kept across calls under an
   older count is gone, and must be neither read nor closed. */
unsigned ZRIOP__ask_parts_run(void);
/* Closes a part file; a failing close is logged, not raised. */
void ZRIOP__close_quietly(struct PFEDIT_stream_s* file);
/* The part's number among the open parts with its leaf name: 0 for the first. */
int ZRIOP__ask_leaf_number(const ZRIOP_part_s* part);
/* Gives each open part whose maps an undo to that object-manager mark took away new maps. */
void ZRIOP__renew_part_maps(int om_mark);
/* Cuts the host's partition streams loose from a part file about to be closed. */
void ZRIOP__detach_partition_streams(struct PFEDIT_stream_s* file);
/* ZRIOP_stream_get_line, also giving the count of bytes in the line: a line may hold NUL
   bytes, which its terminator does not tell from its end. */
int ZRIOP__stream_get_line(CSTREAM_s* stream, int max, char* line, int* length);
/* Collects the part's object data into its record, once: 0 or the raw code of the failure,
   after which the record is as it was before. */
int ZRIOP__get_rm_data(ZRIOP_part_s* part);
#if defined(ZRIOP_THIN) && defined(__cplusplus)
} /* extern "C" */
#include <unordered_map>
extern "C" {
/* The thin record's index of its solid records by object tag (record index + 1), kept on the
   C++ heap: the object manager may not run yet when a part opens. */
typedef std::unordered_map<unsigned, int> ZRIOP__record_map;
#endif
/* The reported-body mark of a partition, which the collection sets: the full record keeps a
   flag word per partition (0 not reported), the thin one an ignore byte (1 not reported). */
#ifdef ZRIOP_THIN
static inline bool ZRIOP__is_reported(const ZRIOP_part_s* part, int i) { return part->ignore[i] == 0; }
static inline void ZRIOP__set_reported(ZRIOP_part_s* part, int i, bool on) { part->ignore[i] = on ? 0 : 1; }
#else
static inline bool ZRIOP__is_reported(const ZRIOP_part_s* part, int i) {
  return part->partition_flags[i] != 0;
}
static inline void ZRIOP__set_reported(ZRIOP_part_s* part, int i, bool on) {
  part->partition_flags[i] = on ? 1 : 0;
}
#endif
/* Frees what the part's partition queries keep of its partition table. */
void ZRIOP__free_partition_index(ZRIOP_part_s* part);
/* The partition index of a reported body (collected first), or -1 when the index names none. */
int body_index_to_partition_index(ZRIOP_part_s* part, int body);
/* How many times a part's partition count has been read from its file (tests). */
int ZRIOP__ask_partition_count_reads(void);
/* The in-memory kernel-tag field of a solid object: its record index, or -1. */
int ZRIOP__kernel_tag_field(const void* object);
/* The id of the facet partition whose tag file holds the tag: the number after the last blank of
   the file's name, which the part must have (ZRIOP_err_no_such_body otherwise). */
int ZRIOP__facet_partition_of(ZRIOP_part_s* part, unsigned tag);
/* ZRIOP_ask_zr_attributes with the arrays made in a storage area of the caller's. */
int ZRIOP__ask_zr_attributes_in_area(ZRIOP_part_s* part, int area, ZRIOP_attribute_s** attributes,
                                     int* count);
/* A release name as ZRIOP_ask_part_format gives it: at most 31 characters and a NUL. */
#define ZRIOP_RELEASE_NAME_SIZE 32
void ZRIOP__copy_release_name(const char* text, size_t length, char name[ZRIOP_RELEASE_NAME_SIZE]);

/* A byte stream over the first partition (lowest index) of the type, or over the partition of
   the id: 0 and the stream, or ZRIOP_err_no_such_body and none. Failures of the part-file
   layer are raised. The stream has no write operation; its seek takes origins 0 and 1, its
   control code 2 gives the partition's size; its close closes the partition, not the file. */
int ZRIOP__open_partition(ZRIOP_part_s* part, int type, CSTREAM_s** stream);
int ZRIOP__open_partition_of_id(ZRIOP_part_s* part, int id, CSTREAM_s** stream);
/* The same over the partition of that index: ZRIOP_err_no_such_body outside the file's table;
   a stream that cannot be made gives its status, the partition closed again. */
int ZRIOP__open_partition_index(ZRIOP_part_s* part, int index, CSTREAM_s** stream);

/* ---- The modelling kernel ---- */

/* Binding modes. */
#define ZRIOP_KERNEL_NONE 1
#define ZRIOP_KERNEL_LIBRARY 2
#define ZRIOP_KERNEL_HOST_TABLE 3
/* Binds the kernel before a use: 0, or ZRIOP_err_kernel_not_available. */
int initializeKorvadineInterface(void);
/* The bound operations; valid after initializeKorvadineInterface gave 0. */
const struct ZRIOP_QB_interface_s* ZRIOP__kernel(void);
/* The binding mode, the library name and whether the library is loaded (tests). */
int ZRIOP__ask_kernel_mode(void);
const char* ZRIOP__ask_kernel_library(void);
bool ZRIOP__kernel_loaded(void);
/* Back to no kernel, the library unloaded (tests). */
void ZRIOP__forget_kernel(void);

/* GUID texts: "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}" in 48 bytes. A text shorter
   than 38 characters, or with a field that does not begin with a hexadecimal digit, is not a
   GUID; the characters between fields are not looked at. */
#define ZRIOP_GUID_TEXT_ROOM 48
bool string_to_guid(const char* text, UUID_t* guid);
void guid_to_string(const UUID_t* guid, char text[ZRIOP_GUID_TEXT_ROOM]);

/* The converters behind the URI exports: 0 and a transient string, or the failure and null. */
int ZRIOP__local_file_to_uri(const char* file, char** uri);
int ZRIOP__uri_to_local_file(const char* uri, char** file);

ZR_END_C

/* Storage the interface keeps across calls lives in the storage manager's run. The full library
   holds the storage manager and sees its runs; the thin one takes it from libkelp.so, where the
   runs are private, and gives everything back at its own stop instead. */
#ifdef ZRIOP_THIN
class ZRIOP__Hold {
 public:
  bool current() const { return m_taken; }
  bool lapsed() const { return false; }
  void take() { m_taken = true; }
  void drop() { m_taken = false; }

 private:
  bool m_taken = false;
};
#else
using ZRIOP__Hold = SM__Hold;
#endif

/* One call of an export: counts the depth on entry and gives it back on every way out, so a
   raise that leaves an inner export does not silence the journal for good. */
class ZRIOP__Call {
 public:
  /* A call that writes no journal line; it does not count in the depth, so the exports it
     calls are journalled. */
  ZRIOP__Call();
  /* The start's: counted in the depth, its entry line written later through entry(). */
  struct Start {};
  explicit ZRIOP__Call(Start);
  /* Counts the call and writes the entry line. */
  explicit ZRIOP__Call(const char* format, ...) __attribute__((format(printf, 2, 3)));
  ~ZRIOP__Call();
  ZRIOP__Call(const ZRIOP__Call&) = delete;
  ZRIOP__Call& operator=(const ZRIOP__Call&) = delete;

  /* Whether the host called this export itself (no export is below it on the stack). */
  bool outermost() const { return m_outermost; }
  /* The entry line, for the start, whose line is known only part way. */
  void entry(const char* format, ...) __attribute__((format(printf, 2, 3)));
  /* The result line; the call is over for the depth. */
  void result(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  bool m_outermost;
  bool m_journalled = true;
  bool m_done = false;
};

/* How an export that the host called itself ends a failure raised inside it. */
enum class ZRIOP__on_raise { translate, raw };

/* Ends an exception caught at the interface and gives the code to return. */
int ZRIOP__end_at_boundary(Kez::Error::Exception& ex, ZRIOP__on_raise how);
/* The code for a C++ exception that is none of the system's own. */
int ZRIOP__foreign_code(bool out_of_memory);
/* Called inside a catch: the code of the exception being handled, the system's own ended as a
   catch does by default, any other (a refused heap too) given its foreign code; a thread's
   cancellation unwinds on. */
int ZRIOP__code_of_current(void);
/* The status an outermost call gives the host, passed through: a failure keeps the system log
   at the stop, where its records tell the host what the code alone does not. */
int ZRIOP__returned(int status);

#ifdef ZRIOP_THIN
/* The thin library's way to stop a failure, the error module's recovery points: runs work(data)
   with a point set, true when it returned. When a failure of the error module came back to the
   point: false and its code, the failure acknowledged there (an escape goes on from the
   acknowledgement, and the code that only a catch-all stops passes the point). Any other C++
   exception gives false and its foreign code; a thread's cancellation unwinds on. The point is
   cancelled on every way out. */
bool ZRIOP__run_at_point(void (*work)(void*), void* data, int* code);
template <typename Fn>
void ZRIOP__run_work(void* data) {
  (*static_cast<Fn*>(data))();
}
#endif

/* Runs work, which returns nothing: 0 when it returned, else the code of what it raised, ended
   as ZRIOP__code_of_current ends it (the thin library: at a recovery point). */
template <typename Work>
int ZRIOP__protect(Work&& work) {
#ifdef ZRIOP_THIN
  int code = 0;
  using Fn = std::remove_reference_t<Work>;
  return ZRIOP__run_at_point(ZRIOP__run_work<Fn>, &work, &code) ? 0 : code;
#else
  try {
    work();
    return 0;
  } catch (...) {
    return ZRIOP__code_of_current();
  }
#endif
}

/* Runs an export's work, which returns a status. Called by the host, the work's raise ends
   here and its code is returned; called from inside the library, the raise passes on to the
   inner caller's catch. */
template <typename Work>
int ZRIOP__guard(const ZRIOP__Call& call, ZRIOP__on_raise how, Work&& work) {
  if (!call.outermost()) return work();
#ifdef ZRIOP_THIN
  try {
    int result = 0;
    int code = 0;
    auto run = [&] { result = work(); };
    if (ZRIOP__run_at_point(ZRIOP__run_work<decltype(run)>, &run, &code)) return result;
    return how == ZRIOP__on_raise::translate ? ZRIOP__translate_error(code) : code;
  } catch (Kez::Error::Exception& ex) {
    // An escape, or the code that only a catch-all stops: past this frame is the host.
    return ZRIOP__end_at_boundary(ex, how);
  }
#else
  try {
    return ZRIOP__returned(work());
  } catch (Kez::Error::Exception& ex) {
    return ZRIOP__returned(ZRIOP__end_at_boundary(ex, how));
  } catch (abi::__forced_unwind&) {
    throw;  // a cancelled thread must unwind to its end
  } catch (std::bad_alloc&) {
    return ZRIOP__returned(ZRIOP__foreign_code(true));
  } catch (...) {
    return ZRIOP__returned(ZRIOP__foreign_code(false));
  }
#endif
}

/* The same for an export that returns nothing: a failure is recorded in the system log. */
void ZRIOP__log_ended(const char* function, int code);
template <typename Work>
void ZRIOP__guard_void(const ZRIOP__Call& call, const char* function, Work&& work) {
  const int code = ZRIOP__guard(call, ZRIOP__on_raise::raw, [&] {
    work();
    return 0;
  });
  if (code != 0) ZRIOP__log_ended(function, code);
}

/* Standard containers whose storage is the storage manager's persistent area, for what the
   library keeps across calls: it lives in the same run as the records that own it, and a host
   that never hands a record back leaves nothing on the C++ heap. */
template <class T>
struct ZRIOP__sm_allocator {
  using value_type = T;
  ZRIOP__sm_allocator() = default;
  template <class U>
  ZRIOP__sm_allocator(const ZRIOP__sm_allocator<U>&) {}
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(SM_alloc_persistent(n * sizeof(T)));
  }
  void deallocate(T* p, size_t) { SM_free(p); }
  template <class U>
  bool operator==(const ZRIOP__sm_allocator<U>&) const {
    return true;
  }
};

/* A new T in the persistent area, and its end. */
template <class T>
T* ZRIOP__sm_new() {
  void* block = SM_alloc_persistent(sizeof(T));
  try {
    return new (block) T();
  } catch (...) {
    SM_free(block);
    throw;
  }
}
template <class T>
void ZRIOP__sm_delete(T* p) {
  if (p == nullptr) return;
  p->~T();
  SM_free(p);
}

#endif
