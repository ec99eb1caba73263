/*
 * Starts programs with posix_spawn from an argument vector held for the whole process, and keeps a
 * record of each child that is not started to be forgotten. Callers fill the vector with the add
 * calls, start the program, and reset the vector before building another, because a start keeps
 * the arguments. Later calls find a child by its pid; a wait or poll stores how it ended, and
 * results are worked out from that record. A child may also leave one line of text in a file named
 * after its pid, which the parent collects once the child has ended. The state is plain globals
 * without a lock, so calls must not overlap.
 */
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/cfi/cfi_private.h"
#include "kelp/cfi/cfi_spawn_private.h"
#include "kelp/env/env.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"

extern char** environ;

namespace {

// A slot keeps what the child receives and, apart, how the log shows it.
struct Slot {
  // Goes into argv byte for byte, so it carries no added quotes.
  std::string value;
  // Used for the joined command line alone; a file name with a blank is quoted here.
  std::string shown;
};

// The record outlives the process: once waitpid has reaped a child its status cannot be read
// again, so later questions are answered from here.
struct Child {
  pid_t pid;
  bool running;
  // False while the child runs, and also after its end when another waiter took the status;
  // wait_status means nothing then.
  bool known;      /* the wait status was read */
  int wait_status; /* as waitpid gives it */
};

// Slot 0 is reserved for the program name and is filled at the start, so the vector is never empty
// and arguments begin at index 1.
std::vector<Slot> slots(1);
// Set when an argument was refused for lack of room. It stays set until CFI__reset_arguments, and
// CFI__spawn starts nothing meanwhile, so no program runs with part of its arguments.
bool overfull = false;
// A list, because Child pointers are held across waits and adding a child must not move the
// others.
std::list<Child> children; /* newest first */
// Pids of start-and-forget children. They have no Child record, so status and wait calls do not
// know them.
std::vector<pid_t> forgotten;
CFI_zr_events_fn_t events = nullptr;

constexpr int kNameLimit = 132;

// Reports only under checking. Callers test the same condition again afterwards, as this may do
// nothing.
void assert_that(bool ok, const char* text) {
  if (!ok && MACH__checking_level >= 1) ERROR_assertion_failed(ERROR_line, "%s", text);
}

// The limit counts slot 0, so at most CFI__SPAWN_SLOTS - 1 arguments fit. Only the first refusal
// is logged; later ones are dropped quietly until the reset.
void append(std::string value, std::string shown) {
  if (static_cast<int>(slots.size()) >= CFI__SPAWN_SLOTS) {
    if (!overfull)
      ERROR_lprintf("CFI: argument vector full, \"%.40s\" and later arguments refused\n",
                    value.c_str());
    overfull = true;
    return;
  }
  slots.push_back({std::move(value), std::move(shown)});
}

// For the log text only: argv elements reach the child whole, blanks included.
std::string quoted_if_blank(const std::string& v) {
  return v.find(' ') != std::string::npos ? "\"" + v + "\"" : v;
}

// Children started and forgotten are reaped here, so that none stays a zombie; only our own
// pids are waited for, because any other child belongs to the host.
void reap_forgotten() {
  auto it = forgotten.begin();
  while (it != forgotten.end()) {
    int st = 0;
    pid_t r;
    do {
      r = waitpid(*it, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    // Zero means the child still runs, so its pid is kept. The pid itself or an error such as
    // ECHILD means there is nothing left to wait for, and the entry goes.
    if (r == 0) {
      ++it;
    } else {
      it = forgotten.erase(it);
    }
  }
}

// New children go to the front, so if the system has reused a pid the latest child is found. The
// pointer holds until CFI__forget_child removes the record.
Child* find_child(int pid) {
  if (pid <= 0) return nullptr;
  for (Child& c : children)
    if (c.pid == pid) return &c;
  return nullptr;
}

// For the calls where 0 means every child: reaps the forgotten ones, then *child is the child
// pid names, or null for 0. False, with -178 in *status, when pid names no child of ours.
bool child_or_every(int pid, Child** child, int* status) {
  reap_forgotten();
  *child = nullptr;
  if (pid < 0) {
    *status = -178;
    return false;
  }
  if (pid == 0) return true;
  *child = find_child(pid);
  if (*child == nullptr) {
    *status = -178;
    return false;
  }
  return true;
}

// The one place where a record leaves the running state; poll, wait_for and lost all end here.
void finished(Child* c, bool known, int st) {
  c->running = false;
  c->known = known;
  c->wait_status = st;
}

// One rule for every path: a signal -1, a non-zero exit -2, exit 0 gives 1.
int outcome(const Child& c) {
  // An unknown end counts as a failure, the same as a signal. Exit code 3 gives -2.
  if (!c.known || WIFSIGNALED(c.wait_status)) return -1;
  if (WIFEXITED(c.wait_status) && WEXITSTATUS(c.wait_status) != 0) return -2;
  return 1;
}

// Follows the shell's convention for signals: a child killed by signal 9 gives 128 + 9 = 137. An
// unknown end gives -1.
int exit_code(const Child& c) {
  if (!c.known) return -1;
  if (WIFSIGNALED(c.wait_status)) return 128 + WTERMSIG(c.wait_status);
  if (WIFEXITED(c.wait_status)) return WEXITSTATUS(c.wait_status);
  return -1;
}

// The child was reaped by someone else (the host's own waitpid(-1) or an ignored SIGCHLD):
// its end is unknown.
void lost(Child* c) {
  // Logged before anything else can change errno, which still holds the reason waitpid failed.
  ERROR_lprintf("CFI: the status of child %d cannot be read: %s\n", static_cast<int>(c->pid),
                strerror(errno));
  finished(c, false, 0);
}

// Never blocks: a waitpid result of 0 leaves the record running. An ended child is skipped,
// because its pid is no longer ours to wait for.
void poll(Child* c) {
  if (!c->running) return;
  int st = 0;
  pid_t r;
  do {
    r = waitpid(c->pid, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == c->pid) {
    finished(c, true, st);
  } else if (r < 0) {
    lost(c);
  }
}

void call_events(int when) {
  if (events != nullptr) events(when);
}

// Blocks until the child ends. The events routine hears of the wait before and after, also
// when an error passes through. Internal status.
int wait_for(Child* c) {
  // A child that has already ended costs no wait and no events calls. This holds for a lost one
  // too: the status is 0 and outcome then reports -1.
  if (!c->running) return 0;
  call_events(0);
  int ier = 0;
  try {
    int st = 0;
    pid_t r;
    do {
      r = waitpid(c->pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    if (r == c->pid) {
      finished(c, true, st);
    } else {
      lost(c);
      // The child is marked as ended all the same, so a later wait returns at once instead of
      // failing again.
      ier = -181;
    }
  } catch (...) {
    call_events(1);
    throw;
  }
  call_events(1);
  return ier;
}

// Reads a 32-bit length followed by the characters. The length comes from the caller and is cut to
// capacity, so 300 with a capacity of 132 yields 132 characters. A null pointer gives an empty
// string.
std::string from_counted(const void* counted, size_t capacity) {
  if (counted == nullptr) return std::string();
  uint32_t length = 0;
  memcpy(&length, counted, sizeof length);
  const char* text = static_cast<const char*>(counted) + sizeof(uint32_t);
  return std::string(text, std::min<size_t>(length, capacity));
}

// Longer text is cut to CFI_LINE_MAX_LENGTH. The closing NUL is not counted in length.
void to_counted(C_LINE* out, const std::string& text) {
  const size_t n = std::min<size_t>(text.size(), CFI_LINE_MAX_LENGTH);
  memcpy(out->text, text.data(), n);
  out->text[n] = '\0';
  out->length = static_cast<uint32_t>(n);
}

// Writer and reader must build the same name: fm2350 passes its own pid, fm2351 the pid the start
// returned.
std::string status_file(const std::string& dir, int pid) {
  return dir + "/spawn_" + std::to_string(pid) + ".tmp";
}

// Uses lstat so that a symbolic link is refused rather than followed. Any group or other
// permission fails the test: mode 0750 leaves 0750 & 077 = 050.
bool directory_sound(const std::string& dir) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

/* ---- module-private ---- */

void CFI__reset_arguments() {
  // Leaves slot 0 in place but empty, as the vector must keep at least one element.
  slots.assign(1, Slot{});
  overfull = false;
}

// Empty slots are skipped here and in the child's arguments alike: a command line joined by
// blanks has no word for them, and callers build their vectors for that.
std::string CFI__spawn_command_line() {
  std::string line = slots[0].value;
  for (size_t i = 1; i < slots.size(); ++i) {
    if (slots[i].value.empty()) continue;
    if (!line.empty()) line += ' ';
    line += slots[i].shown;
  }
  return line;
}

int CFI__argument_count() { return static_cast<int>(slots.size()) - 1; }

// Parent and child each work out the directory from their own environment, so they meet only if
// XDG_RUNTIME_DIR, or else TMPDIR, agrees. The caller picks the failure status: -179 when writing,
// -180 when reading.
int CFI__status_directory(std::string* dir, int failure) {
  const char* runtime = ENV_translate_variable("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') {
    *dir = std::string(runtime) + "/zrii";
  } else {
    const char* tmp = ENV_translate_variable("TMPDIR");
    *dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zrii-" +
           std::to_string(static_cast<unsigned long>(geteuid()));
  }
  // An existing entry is no error here, but it may be a plain file or belong to another user,
  // which the check below turns away.
  if (mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST) {
    ERROR_lprintf("CFI: cannot create the return-status directory %s: %s\n", dir->c_str(),
                  strerror(errno));
    return failure;
  }
  if (!directory_sound(*dir)) {
    ERROR_lprintf(
        "CFI: refusing the return-status directory %s: it must be a directory of user %lu with "
        "mode 0700\n",
        dir->c_str(), static_cast<unsigned long>(geteuid()));
    return failure;
  }
  return 0;
}

// Returns an internal status: 0 or a negative ier. Without options the call waits for the child.
// *pid stays 0 for a forgotten child, and *result is set only when the call waited.
int CFI__spawn(const char* program, const CFI_spawn_options_s* options, int* pid, int* result) {
  reap_forgotten();
  CFI_spawn_options_s none{};
  const CFI_spawn_options_s& o = options != nullptr ? *options : none;
  if (pid != nullptr) *pid = 0;
  if (result != nullptr) *result = 0;
  if (program == nullptr || *program == '\0') return -121;
  if (overfull) {
    ERROR_lprintf("CFI: not starting %s: too many arguments\n", program);
    return -121;
  }
  slots[0].value = program;
  slots[0].shown = program;
  // Output still buffered in this process is written first, so that it comes before what the child
  // writes to the same place.
  std::fflush(nullptr);

  // The pointers lead into the slots' own strings, so the slots must not change until the spawn
  // call has returned.
  std::vector<char*> argv;
  argv.reserve(slots.size() + 1);
  for (Slot& s : slots) {
    if (!s.value.empty()) argv.push_back(s.value.data());
  }
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The child inherits standard input, output and error but no other open descriptor of the host.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A child nobody waits for gets its own session, which detaches it from the host's controlling
  // terminal.
  if (o.start_and_forget || o.no_wait) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t child = 0;
  // A name with a slash is taken as a path; a bare name is searched for along PATH. The error
  // comes back as the return value, not in errno.
  const int rc = strchr(program, '/') != nullptr
                     ? posix_spawn(&child, program, &actions, &attr, argv.data(), environ)
                     : posix_spawnp(&child, program, &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    ERROR_lprintf("CFI: cannot start \"%s\": %s\n", CFI__spawn_command_line().c_str(),
                  strerror(rc));
    return -59;
  }
  if (MACH__checking_level >= 1)
    ERROR_lprintf("CFI: started %d: %s\n", static_cast<int>(child),
                  CFI__spawn_command_line().c_str());
  if (o.start_and_forget) {
    forgotten.push_back(child);
    return 0;
  }
  children.push_front(Child{child, true, false, 0});
  if (pid != nullptr) *pid = child;
  if (o.no_wait) return 0;
  Child* c = &children.front();
  const int ier = wait_for(c);
  if (result != nullptr) *result = outcome(*c);
  return ier;
}

// An unknown pid is a success, so forgetting twice does no harm. A child still running is kept and
// gives -181, since dropping its record would leave nobody to reap it.
int CFI__forget_child(int pid) {
  Child* c = find_child(pid);
  if (c == nullptr) return 0;
  poll(c);
  if (c->running) return -181;
  children.remove_if([pid](const Child& k) { return k.pid == pid; });
  return 0;
}

/* ---- public ---- */

extern "C" {

void CFI_add_argument(const char* value) {
  assert_that(value != nullptr, "value != NULL");
  if (value == nullptr) return;
  append(value, value);
}

// Builds "-name" or "-name:value". A null value leaves out the colon, while an empty one keeps it.
void CFI_add_switch_argument(const char* name, const char* value) {
  assert_that(name != nullptr, "name != NULL");
  if (name == nullptr) return;
  std::string s = std::string("-") + name;
  if (value != nullptr) s += std::string(":") + value;
  append(s, s);
}

void CFI_add_filename_argument(const char* value) {
  assert_that(value != nullptr, "value != NULL");
  if (value == nullptr) return;
  append(value, quoted_if_blank(value));
}

void CFI_add_filename_switch_argument(const char* name, const char* value) {
  assert_that(name != nullptr, "name != NULL");
  if (name == nullptr) return;
  const std::string head = std::string("-") + name;
  if (value == nullptr) {
    append(head, head);
    return;
  }
  // With name "o" and value "a b" the child receives -o:a b as one argument, and the log shows
  // -o:"a b".
  append(head + ":" + value, head + ":" + quoted_if_blank(value));
}

// On success *program is a new SM string that the caller frees with SM_free; on failure it stays
// null. The return value is a public code.
int CFI_spawn_format_program_name(const char* name, int kind, int flag, char** program) {
  (void)flag;
  if (program == nullptr) return CFI_err_bad_parameter;
  *program = nullptr;
  const std::string given = name != nullptr ? name : "";
  int ier = 0;
  switch (kind) {
    case 1: {
      // Without a root the converter would be looked for relative to the current directory,
      // where anyone who can write there could plant one.
      const char* root = nullptr;
      try {
        root = ENV_translate_variable("ZRII_ROOT_DIR");
      } catch (Kez::Error::Exception& ex) {
        // A failing lookup is treated as an unset variable and ends in the same refusal below.
        ERROR_CATCH_START(ex, ERROR_recover_default);
        ex.doDefaultEndAction(ERROR_recover_default);
        root = nullptr;
      }
      if (root == nullptr || *root == '\0') {
        ERROR_lprintf("CFI: ZRII_ROOT_DIR is not set: cannot locate %s\n", given.c_str());
        ier = -1;
        break;
      }
      char* out1 = nullptr;
      char* out2 = SM_string_copy_persistent(given.c_str());
      ier = CFI_udsetspec(root, 0, CFI_SPEC_ADD_EXTENSION | CFI_SPEC_MERGE, &out1, &out2);
      if (out2 != nullptr) SM_free(out2);
      // A conversion that succeeds without giving a name is turned into a failure, so *program is
      // never copied from null.
      if (ier >= 0 && out1 == nullptr) ier = -5;
      if (ier >= 0) {
        *program = SM_string_copy(out1);
        ier = 0;
      }
      if (out1 != nullptr) SM_free(out1);
      break;
    }
    case 3:
    case 4:
      *program = SM_string_copy(given.c_str());
      break;
    case 5: {
      const char* editor = nullptr;
      // The environment is asked only when no name was given; a given name always wins.
      if (given.empty()) editor = ENV_translate_variable("ZRII_EDITOR");
      *program = SM_string_copy(!given.empty()                         ? given.c_str()
                                : editor != nullptr && *editor != '\0' ? editor
                                                                       : "notepad");
      break;
    }
    default:
      ier = -121;
      break;
  }
  if (ier < 0) assert_that(ier > CFI_ERRLST + 1, "((ier) < 0) && ((ier) > -187)");
  return ier < 0 ? CFI_ERROR_BASE - ier : 0;
}

void CFI_spawn_initialize_options(CFI_spawn_options_s* options) {
  if (options != nullptr) *options = CFI_spawn_options_s{};
}

int CFI_spawn(const char* program, const CFI_spawn_options_s* options, int* pid, int* result) {
  const int ier = CFI__spawn(program, options, pid, result);
  return ier < 0 ? CFI_ERROR_BASE - ier : 0;
}

// Under checking, a routine must be unregistered with null before another is registered.
void CFI_register_zr_events_func(CFI_zr_events_fn_t routine) {
  assert_that(routine == nullptr || events == nullptr, "allow_zr_events == NULL");
  events = routine;
}

int CFI_ask_child_status(int pid, bool* running, int* exit_code_out) {
  reap_forgotten();
  // These defaults are what an unknown pid reports: running, with code 0. Callers must therefore
  // look at the result, 1020178, before they use either value.
  bool r = true;
  int code = 0;
  int result = 0;
  if (Child* c = find_child(pid)) {
    poll(c);
    r = c->running;
    if (!r) code = exit_code(*c);
  } else {
    result = 1020178;
  }
  if (running != nullptr) *running = r;
  if (exit_code_out != nullptr) *exit_code_out = code;
  return result;
}

void fm2300(const int* kind, const FNAME* program, const C_LINE* arguments, int* pid, int* result,
            int* status) {
  (void)arguments;
  *pid = 0;
  *result = 0;
  // The hundreds of *kind give the style and the rest the kind of program name: 203 is style 2,
  // started without waiting, with name kind 3. Style 0 waits and style 1 forgets the child.
  if (*kind < 1 || *kind % 100 >= 6 || *kind / 100 >= 3 || program == nullptr ||
      program->length > kNameLimit) {
    *status = -121;
    return;
  }
  const int style = *kind / 100;
  const std::string name = from_counted(program, CFI_FNAME_MAX_LENGTH);
  char* located = nullptr;
  int code = CFI_spawn_format_program_name(name.c_str(), *kind % 100, style == 1, &located);
  if (code != 0) {
    if (located != nullptr) SM_free(located);
    *status = CFI__status_of_public(code);
    return;
  }
  CFI_spawn_options_s o{};
  o.start_and_forget = style == 1;
  o.no_wait = style == 2;
  *status = CFI__spawn(located, &o, pid, result);
  SM_free(located);
}

void fm2301(const int* pid, int* status) {
  reap_forgotten();
  *status = CFI__forget_child(*pid);
}

void fm2310(int* status) {
  CFI__reset_arguments();
  *status = 0;
}

void fm2320(const int* unused, const C_LINE* argument, int* status) {
  (void)unused;
  // The longest argument accepted has 130 characters: 130 + 2 is 132, while 131 reaches 133. The
  // sum is made in 64 bits so that a huge length cannot wrap round and pass.
  if (argument == nullptr || static_cast<uint64_t>(argument->length) + 2 >= 133 ||
      static_cast<int>(slots.size()) >= CFI__SPAWN_SLOTS) {
    // Marks the vector here because append is not reached, so that a caller who ignores the status
    // still cannot start the program with an argument missing.
    if (argument != nullptr && static_cast<int>(slots.size()) >= CFI__SPAWN_SLOTS) overfull = true;
    *status = -121;
    return;
  }
  const std::string v = from_counted(argument, CFI_LINE_MAX_LENGTH);
  append(v, v);
  *status = 0;
}

void fm2330(const C_LINE* name, const C_LINE* value, int* status) {
  // Name and value together may have up to 129 characters, as 129 + 3 is 132.
  if (name == nullptr || value == nullptr ||
      static_cast<uint64_t>(name->length) + value->length + 3 > 132 ||
      static_cast<int>(slots.size()) >= CFI__SPAWN_SLOTS) {
    if (name != nullptr && static_cast<int>(slots.size()) >= CFI__SPAWN_SLOTS) overfull = true;
    *status = -121;
    return;
  }
  const std::string n = from_counted(name, CFI_LINE_MAX_LENGTH);
  const std::string v = from_counted(value, CFI_LINE_MAX_LENGTH);
  // A counted line has no null form, so an empty value stands for a switch without one.
  CFI_add_switch_argument(n.c_str(), v.empty() ? nullptr : v.c_str());
  *status = 0;
}

void fm2340(const int* pid, int* result, int* status) {
  *result = 0;
  Child* one = nullptr;
  if (!child_or_every(*pid, &one, status)) return;
  if (one != nullptr) {
    *status = wait_for(one);
    *result = outcome(*one);
    return;
  }
  *status = 0;
  // Waits for the running children in turn, newest first. *result ends as the outcome of the last
  // one waited for and stays 0 if none was running; *status keeps the latest failure, if there was
  // one.
  for (Child& c : children) {
    if (!c.running) continue;
    const int ier = wait_for(&c);
    if (ier < 0) *status = ier;
    *result = outcome(c);
  }
}

// For one child *status is 1 while it runs and 0 once it has ended; for pid 0 it is the number
// still running.
void fm2341(const int* pid, int* status) {
  Child* one = nullptr;
  if (!child_or_every(*pid, &one, status)) return;
  if (one != nullptr) {
    poll(one);
    *status = one->running ? 1 : 0;
    return;
  }
  int count = 0;
  for (Child& c : children) {
    poll(&c);
    if (c.running) ++count;
  }
  *status = count;
}

void fm2342(const FNAME* name, int* status) {
  (void)name;
  *status = -181;
}

// Called in the child, before it ends: its own pid names the file that the parent looks for in
// fm2351.
void fm2350(const C_LINE* text, int* status) {
  if (text != nullptr && text->length > CFI_LINE_MAX_LENGTH) {
    *status = -37;
    return;
  }
  std::string dir;
  int ier = CFI__status_directory(&dir, -179);
  if (ier < 0) {
    *status = ier;
    return;
  }
  const std::string file = status_file(dir, static_cast<int>(getpid()));
  int chan = -1;
  int code = CFI_open_file(file.c_str(), 103, 80, 1, &chan);
  if (code != 0) {
    *status = CFI__status_of_public(code);
    return;
  }
  const uint32_t length = text != nullptr ? text->length : 0;
  // A four-byte length, then the text padded with NULs to a multiple of four: 5 characters take 4
  // + 8 = 12 bytes, and no text takes 4.
  std::vector<char> record(4 + ((length + 3) & ~3u), '\0');
  memcpy(record.data(), &length, 4);
  if (length > 0) memcpy(record.data() + 4, text->text, length);
  const int n = static_cast<int>(record.size());
  int st = 0;
  fm1203(&chan, &n, record.data(), &st);
  const bool wrote = st == 0;
  code = CFI_close_file(&chan, wrote ? 0 : 1);
  *status = wrote && code == 0 ? 0 : -179;
}

void fm2351(const int* pid, C_LINE* text, int* status) {
  // A room the line cannot have is refused before the child's text is taken.
  if (text->length > CFI_LINE_MAX_LENGTH) {
    *status = -37;
    return;
  }
  reap_forgotten();
  // On entry text->length is the room the caller offers. It must be saved before the line is
  // cleared, which sets it to 0.
  const uint32_t room = text->length;
  to_counted(text, "");
  Child* c = find_child(*pid);
  if (c == nullptr) {
    *status = -178;
    return;
  }
  // The child may write its text at any time until it ends, so the file is not looked for earlier.
  if (c->running) {
    const int ier = wait_for(c);
    if (c->running || ier < 0) {
      *status = ier;
      return;
    }
  }
  std::string dir;
  int ier = CFI__status_directory(&dir, -180);
  if (ier < 0) {
    *status = ier;
    return;
  }
  const std::string file = status_file(dir, *pid);
  struct stat info {};
  // No file means that the child left no text: the line stays empty and the status is 0.
  if (lstat(file.c_str(), &info) != 0 && errno == ENOENT) {
    *status = 0;
    return;
  }
  int chan = -1;
  if (CFI_open_file(file.c_str(), 101, 80, 1, &chan) != 0) {
    unlink(file.c_str());
    *status = -180;
    return;
  }
  *status = -180;
  uint32_t length = 0;
  int four = 4, st = 0;
  fm1103(&chan, &four, &length, &st);
  // The stored length is checked before it is used, since buf holds CFI_LINE_MAX_LENGTH
  // characters. Text longer than the caller's room is cut to it: 50 stored with room for 20 gives
  // 20.
  if (st == 0 && length <= CFI_LINE_MAX_LENGTH) {
    const int take = static_cast<int>(std::min(length, room));
    char buf[CFI_LINE_MAX_LENGTH];
    if (take > 0) fm1103(&chan, &take, buf, &st);
    if (st == 0) {
      to_counted(text, std::string(buf, static_cast<size_t>(take)));
      *status = 0;
    }
  }
  CFI_close_file(&chan, 0);
  // The text can be collected once. Removing the file also keeps a later child with the same pid
  // from appearing to have left it.
  unlink(file.c_str());
}

void fm2360(const FNAME* name, int* status) {
  (void)name;
  *status = 1;
}

void fm2361(const FSPEC* program, int* status) {
  const int type = 0;
  fm1500(program, &type, status);
}

// Gives the number under which fm2350 files this process's text.
void fm2370(int* pid, int* status) {
  *pid = static_cast<int>(getpid());
  *status = 0;
}

}  // extern "C"
