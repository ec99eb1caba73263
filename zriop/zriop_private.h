#ifndef ZRIOP_ZRIOP_PRIVATE_H
#define ZRIOP_ZRIOP_PRIVATE_H

#include <cxxabi.h>

#include <new>

#include "kelp/error/error.h"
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

/* The converters behind the URI exports: 0 and a transient string, or the failure and null. */
int ZRIOP__local_file_to_uri(const char* file, char** uri);
int ZRIOP__uri_to_local_file(const char* uri, char** file);

ZR_END_C

/* One call of an export: counts the depth on entry and gives it back on every way out, so a
   raise that leaves an inner export does not silence the journal for good. */
class ZRIOP__Call {
 public:
  /* Counts the call; writes no entry line (the start writes its own later). */
  ZRIOP__Call();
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
  bool m_done = false;
};

/* How an export that the host called itself ends a failure raised inside it. */
enum class ZRIOP__on_raise { translate, raw };

/* Ends an exception caught at the interface and gives the code to return. */
int ZRIOP__end_at_boundary(Kez::Error::Exception& ex, ZRIOP__on_raise how);
/* The code for a C++ exception that is none of the system's own. */
int ZRIOP__foreign_code(bool out_of_memory);

/* Runs an export's work, which returns a status. Called by the host, the work's raise ends
   here and its code is returned; called from inside the library, the raise passes on to the
   inner caller's catch. */
template <typename Work>
int ZRIOP__guard(const ZRIOP__Call& call, ZRIOP__on_raise how, Work&& work) {
  if (!call.outermost()) return work();
  try {
    return work();
  } catch (Kez::Error::Exception& ex) {
    return ZRIOP__end_at_boundary(ex, how);
  } catch (abi::__forced_unwind&) {
    throw;  // a cancelled thread must unwind to its end
  } catch (std::bad_alloc&) {
    return ZRIOP__foreign_code(true);
  } catch (...) {
    return ZRIOP__foreign_code(false);
  }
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

#endif
