// The trace-back server: on request from another process of the same user, the main thread's
// stack is written into a file and into the trace-back output.
//
// It runs only when asked for (ZRII_TRACEBACK_SERVER=1) and listens on a FIFO in a private
// directory of its own, where it also creates the files asked for; a request names a plain file
// there and nothing else. The main thread is never suspended: a real-time signal makes it store
// its own return addresses, and the server thread names the frames and writes them.
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kelp/error/error.h"
#include "kelp/error/error_private.h"

namespace {

constexpr int capture_capacity = ERROR_MAX_TRACE_FRAMES + 16;
// A request longer than this is not read further.
constexpr size_t request_read_limit = 65536;
constexpr int capture_wait_seconds = 5;
// How long the reply waits for the client to open its end, in steps of 10 ms.
constexpr int reply_attempts = 200;

bool server_started = false;
std::atomic<bool> server_running{false};
std::string server_directory;
int directory_fd = -1;

int capture_signal = 0;
struct sigaction previous_capture_action;
sem_t capture_done;
void* capture_frames[capture_capacity];
volatile sig_atomic_t capture_count = 0;
volatile uintptr_t capture_pc = 0;
std::atomic<int> captures_outstanding{0};

// Runs on the main thread: stores the stack and nothing else, since the thread may be inside
// malloc or stdio. backtrace was primed at the start, so it loads nothing here.
void capture_handler(int, siginfo_t*, void* context) {
  const int saved_errno = errno;
  capture_count = backtrace(capture_frames, capture_capacity);
  const auto* uc = static_cast<const ucontext_t*>(context);
  capture_pc = uc != nullptr ? uintptr_t(uc->uc_mcontext.gregs[REG_RIP]) : 0;
  --captures_outstanding;
  sem_post(&capture_done);
  errno = saved_errno;
}

// A real-time signal that nobody else handles.
int free_realtime_signal() {
  for (int s = SIGRTMIN + 4; s <= SIGRTMAX; ++s) {
    struct sigaction current;
    if (sigaction(s, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
        current.sa_handler == SIG_DFL)
      return s;
  }
  return 0;
}

void remove_fifos() {
  if (directory_fd < 0) return;
  unlinkat(directory_fd, ERROR__TRACEBACK_FIFO, 0);
  unlinkat(directory_fd, ERROR__TRACEBACK_REPLY_FIFO, 0);
}

void at_exit() {
  if (server_running) remove_fifos();
}

// Reads one request line; false on a read error. The line end is kept when there is one; an
// end of file before any data leaves the line empty.
bool read_request(int fd, std::string& line) {
  line.clear();
  size_t total = 0;
  char buffer[512];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    const char* end = static_cast<const char*>(std::memchr(buffer, '\n', size_t(n)));
    const size_t take = end != nullptr ? size_t(end - buffer) + 1 : size_t(n);
    // Only the first bytes are needed to judge the request.
    if (line.size() < ERROR__TRACEBACK_REQUEST_MAX + 2)
      line.append(buffer, std::min(take, ERROR__TRACEBACK_REQUEST_MAX + 2 - line.size()));
    total += take;
    if (end != nullptr || total >= request_read_limit) return true;
  }
}

bool capture_main_stack() {
  pthread_t main_thread;
  if (!CPUTHREAD__ask_main_thread(&main_thread)) return false;
  while (sem_trywait(&capture_done) == 0) {
  }
  ++captures_outstanding;
  if (pthread_kill(main_thread, capture_signal) != 0) {
    --captures_outstanding;
    return false;
  }
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += capture_wait_seconds;
  for (;;) {
    if (sem_timedwait(&capture_done, &until) == 0) return true;
    if (errno != EINTR) return false;
  }
}

void write_trace_file(const char* name) {
  const int fd =
      openat(directory_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (!capture_main_stack()) {
    close(fd);
    return;
  }
  // The handler is done with the buffer once it has posted; copy before naming anything.
  void* frames[capture_capacity];
  const int count = capture_count;
  const uintptr_t pc = capture_pc;
  std::memcpy(frames, capture_frames, sizeof(void*) * size_t(count));
  FILE* file = fdopen(fd, "w");
  if (file == nullptr) {
    close(fd);
    return;
  }
  ERROR__write_captured_stack(file, frames, count, pc);
  std::fclose(file);
  FILE* output = ERROR__lock_trace_output();
  ERROR__write_captured_stack(output, frames, count, pc);
  ERROR__unlock_trace_output(output);
}

void reply() {
  for (int attempt = 0; attempt < reply_attempts; ++attempt) {
    const int fd =
        openat(directory_fd, ERROR__TRACEBACK_REPLY_FIFO, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      // SIGPIPE is blocked in this thread: a client that went away gives EPIPE.
      if (write(fd, "x", 1) < 0) {
      }
      close(fd);
      return;
    }
    if (errno != ENXIO && errno != EINTR) return;
    usleep(10000);
  }
}

void* serve(void*) {
  std::string line;
  char name[ERROR__TRACEBACK_REQUEST_MAX + 1];
  for (;;) {
    const int fd = openat(directory_fd, ERROR__TRACEBACK_FIFO, O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == EINTR) continue;
    if (fd < 0) break;
    const bool ok = read_request(fd, line);
    close(fd);
    if (!ok) break;
    // A client that closes its end without writing (or after its reply) asks for nothing:
    // only an empty line ends the server.
    if (line.empty()) continue;
    if (line == "\n") {
      reply();
      break;
    }
    if (ERROR__traceback_request_name(line.data(), line.size(), name)) write_trace_file(name);
    reply();
  }
  server_running = false;
  remove_fifos();
  // A capture that timed out may still arrive; then the handler must stay.
  if (captures_outstanding == 0) sigaction(capture_signal, &previous_capture_action, nullptr);
  return nullptr;
}

std::string runtime_base() {
  for (const char* variable : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] == '/') return value;
  }
  return "/tmp";
}

bool make_fifo(const char* name) {
  return mkfifoat(directory_fd, name, 0600) == 0 && fchmodat(directory_fd, name, 0600, 0) == 0;
}

}  // namespace

extern "C" {

bool ERROR__traceback_request_name(const char* data, size_t size, char* name) {
  if (name != nullptr) name[0] = '\0';
  if (data == nullptr || name == nullptr) return false;
  if (size > 0 && data[size - 1] == '\n') --size;
  if (size == 0 || size > ERROR__TRACEBACK_REQUEST_MAX) return false;
  for (size_t i = 0; i < size; ++i)
    if (data[i] == '/' || data[i] == '\0' || data[i] == '\n') return false;
  if ((size == 1 && data[0] == '.') || (size == 2 && data[0] == '.' && data[1] == '.'))
    return false;
  std::memcpy(name, data, size);
  name[size] = '\0';
  return true;
}

const char* ERROR__ask_trace_back_server_directory(void) {
  return server_running ? server_directory.c_str() : nullptr;
}

void ERROR__start_trace_back_server(void) {
  const char* wanted = std::getenv("ZRII_TRACEBACK_SERVER");
  if (server_started || wanted == nullptr || std::strcmp(wanted, "1") != 0) return;
  server_started = true;
  capture_signal = free_realtime_signal();
  if (capture_signal == 0 || sem_init(&capture_done, 0, 0) != 0) return;
  // Loads the unwinder now, so that the capture handler never has to.
  void* prime[2];
  backtrace(prime, 2);

  std::string pattern = runtime_base() + "/ZRII_traceback.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return;
  server_directory = pattern;
  directory_fd = open(server_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory_fd < 0) return;
  if (!make_fifo(ERROR__TRACEBACK_FIFO) || !make_fifo(ERROR__TRACEBACK_REPLY_FIFO)) {
    remove_fifos();
    return;
  }

  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = capture_handler;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(capture_signal, &action, &previous_capture_action) != 0) {
    remove_fifos();
    return;
  }

  // The server thread takes no asynchronous signal: interrupts stay with the main thread, and a
  // reply to a vanished client gives EPIPE instead of ending the process.
  sigset_t all, previous;
  sigfillset(&all);
  for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP}) sigdelset(&all, s);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  server_running = true;
  const int rc = pthread_create(&thread, &attributes, serve, nullptr);
  pthread_attr_destroy(&attributes);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (rc != 0) {
    server_running = false;
    sigaction(capture_signal, &previous_capture_action, nullptr);
    remove_fifos();
    return;
  }
  std::atexit(at_exit);
  const std::string note = "Trace-back requests: write a file name to " + server_directory + "/" +
                           ERROR__TRACEBACK_FIFO + "\n";
  ERROR__note_at_log_open(note.c_str());
}

}  // extern "C"
