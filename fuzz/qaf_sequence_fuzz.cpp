// Sequences of quick-access folder calls on one compound part file, held against the reference
// model of testkit/qaf_model.h. The input picks the calls: transacted writes and appends ("WT"),
// new transacted folders ("NT"), transacted deletes, saves by the part-file layer, saves under a
// new name, commits into another file, discards and existence queries, over nested locations and locations that bear
// the part's own storage names below the root; before a call it may arm a failure of the
// compound-file engine (the next open, create, read, write, set size or commit).
//
// After every call, whatever it gave: "R" reads every location as the model's committed folders
// say, "RT" as the transaction's; a failed call left the model's state as it was, a call that
// succeeded moved it as the model says; the part has a transaction file exactly while the model
// has a transaction, and nothing else is left in the scratch directory. A save leaves the file
// holding exactly the committed folders, a commit into another file writes exactly the
// transaction's folders. Nothing may crash or leave a storage-manager block or object behind.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/error/error.h"
#include "kelp/pfedit/pfedit.h"
#include "kelp/qaf/qaf.h"
#include "kelp/qaf/qaf_private.h"
#include "kelp/sm/sm.h"
#include "kelp/zrxml/zrxml.h"
#include "platform/cfb/cfb.h"
#include "testkit/qaf_model.h"

#include "fuzz_support.h"
#include "qaf_host.h"

namespace {

// A failed check names its line before it stops the process, and with QAF_SEQUENCE_TRACE set
// every call is named as it is made: a sequence that fails is read from its report.
bool tracing() {
  static const bool on = getenv("QAF_SEQUENCE_TRACE") != nullptr;
  return on;
}
void check_at(bool ok, int line) {
  if (ok) return;
  std::fprintf(stderr, "qaf_sequence: check at line %d failed\n", line);
  __builtin_trap();
}
#define check(ok) check_at((ok), __LINE__)
using Tree = testkit::QafModel::Tree;
namespace inject = cfb::testonly;

constexpr int kFolderNotFound = 3315002;
constexpr size_t kMaxSteps = 24;
const char kPartStream[] = "ZR_PART/ZR_PART";
const char kMetadata[] = "qafmetadata";

// Streams the calls write, read and ask for, nested, and beside and below the part's own
// storage names; and the storages a delete may take whole.
const char* const kLocations[] = {"images/preview", "images/gif",  "images/drawings/s1",
                                  "images/drawings/DFA", "notes", "Drawing QAF/Stream 1"};
const char* const kStorages[] = {"images", "images/drawings", "Drawing QAF"};

const Tree& first_tree() {
  static const Tree t = {{"images/preview", "PREVIEW"},
                         {"images/gif", "GIF89a"},
                         {"images/drawings/DFA", "nested sheet"},
                         {"notes", "NOTES"}};
  return t;
}

bool documented(int code) {
  return fuzz_support::documented(code, {QAF_ERROR_BASE, CFI_ERROR_BASE, ZRXML_ERROR_BASE}) ||
         code == 640000 + 5;
}

// The status of a call, returned or raised as a host sees the module's failures.
template <class F>
int status_of(F f) {
  return qaf_host::status_of(f, documented);
}

struct Scratch {
  fuzz_support::ScratchFile part{"qaf_sequence_fuzz_", "part.prt"};
  std::string dir, out;
};

Scratch& start() {
  static Scratch s;
  check(!s.part.path().empty());
  s.dir = qaf_host::directory_of(s.part.path());
  s.out = s.dir + "/out.prt";
  qaf_host::start(s.dir, ZRXML_LIB_DIR);
  return s;
}

// A compound part file holding the part stream and the tree, written through the file layer.
void write_part(const std::string& path, const Tree& tree) {
  CFI__struct_store_s* root = CFI_open_storage_file(path.c_str(), "N");
  Tree all = tree;
  all[kPartStream] = "part data";
  for (const auto& [location, bytes] : all) {
    std::vector<CFI__struct_store_s*> open{root};
    size_t from = 0;
    for (size_t slash; (slash = location.find('/', from)) != std::string::npos; from = slash + 1) {
      const std::string name = location.substr(from, slash - from);
      const bool there = CFI_ask_if_storage_child_exists(open.back(), name.c_str(), nullptr);
      open.push_back(CFI_open_storage(open.back(), name.c_str(), there ? "W" : "N"));
    }
    CFI__struct_store_s* stream =
        CFI_open_stream(open.back(), location.substr(from).c_str(), "N");
    check(CFI_write_to_stream(stream, (unsigned)bytes.size(), bytes.data()) == bytes.size());
    check(CFI_close_stream(stream) == 0);
    while (open.size() > 1) {
      check(CFI_close_storage(open.back()) == 0);
      open.pop_back();
    }
  }
  check(CFI_close_storage(root) == 0);
}

// The streams of a compound file through the file layer, the part's own storages and the
// metadata left out.
void read_into(CFI__struct_store_s* storage, const std::string& prefix, Tree* tree) {
  UF_CFI_stg_stats_s* list = nullptr;
  const int n = CFI_ask_storage_contents(storage, &list);
  for (int i = 0; i < n; ++i) {
    const std::string name = list[i].name;
    if (prefix.empty() && (QAF__is_part_storage(name.c_str()) || name == kMetadata)) continue;
    if (list[i].kind == CFI_STG_KIND_STORAGE) {
      CFI__struct_store_s* sub = CFI_open_storage(storage, name.c_str(), "R");
      read_into(sub, prefix + name + "/", tree);
      CFI_close_storage(sub);
    } else {
      CFI__struct_store_s* s = CFI_open_stream(storage, name.c_str(), "R");
      char* data = nullptr;
      const int len = QAF__read_stream_data(s, &data);
      (*tree)[prefix + name] = std::string(data != nullptr ? data : "", (size_t)len);
      SM_free(data);
      CFI_close_stream(s);
    }
  }
  SM_free(list);
}

Tree read_file(const std::string& path) {
  Tree tree;
  CFI__struct_store_s* root = CFI_open_storage_file(path.c_str(), "R");
  read_into(root, "", &tree);
  check(CFI_close_storage(root) == 0);
  return tree;
}

// The bytes of a folder read in mode, or nothing for a folder that is not there.
std::optional<std::string> read_folder(const std::string& part, const char* location,
                                       const char* mode) {
  QAF_folder_s* folder = nullptr;
  const int status = QAF_open_folder(part.c_str(), location, mode, &folder);
  check((status == 0) == (folder != nullptr));
  if (status == kFolderNotFound) return std::nullopt;
  check(status == 0);
  int length = -1;
  char* data = nullptr;
  check(QAF_ask_data(folder, &length, &data) == 0);
  std::string bytes(data != nullptr ? data : "", (size_t)length);
  SM_free(data);
  check(QAF_close_folder(folder) == 0);
  return bytes;
}

// The part against the model, no failure armed.
void compare(const Scratch& s, const testkit::QafModel& model) {
  const std::string& part = s.part.path();
  for (const char* location : kLocations) {
    for (const bool transacted : {false, true}) {
      const auto got = read_folder(part, location, transacted ? "RT" : "R");
      const auto want = model.read(location, transacted);
      if (got != want && tracing())
        std::fprintf(stderr, "%s %s: read '%s', the model '%s'\n", transacted ? "RT" : "R",
                     location, got.value_or("(none)").c_str(), want.value_or("(none)").c_str());
      check(got == want);
    }
  }
  check((QAF_ask_transactions_filename(part.c_str()) != nullptr) == model.transacted());
  // The part file, and the transaction file with its claim while there is a transaction: no
  // other claim or temporary file is left behind.
  const char* temp = QAF_ask_transactions_filename(part.c_str());
  const std::string leaf = temp != nullptr ? std::string(temp).substr(std::string(temp).rfind('/') + 1) : "";
  DIR* d = opendir(s.dir.c_str());
  check(d != nullptr);
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name == "part.prt") continue;
    check(!leaf.empty() && name.compare(0, leaf.size(), leaf) == 0);
  }
  closedir(d);
}

// A save of the part by the part-file layer, no failure armed.
void save_part(const std::string& path) {
  PFEDIT_storage_s* pfs = PFEDIT_open_storage_file(path.c_str(), 2, 3);
  const std::string data = "part data";
  check(CFI_write_to_stream(pfs->current_stream, (unsigned)data.size(), data.data()) ==
        data.size());
  check(PFEDIT_close_storage_file(pfs, false) == 0);
}

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool more() const { return at_ < size_; }
  uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// One transacted write ("WT", append or not, or "NT") moving the model as it goes: an open
// that succeeds starts the transaction, a write and close that succeed change its folder.
int write_folder(const std::string& part, const char* location, const char* mode,
                 const std::string& bytes, bool append, testkit::QafModel* model) {
  QAF_folder_s* folder = nullptr;
  int status = status_of([&] { return QAF_open_folder(part.c_str(), location, mode, &folder); });
  check((status == 0) == (folder != nullptr));
  if (status != 0) return status;
  model->open_transaction();
  const std::string start = std::strcmp(mode, "NT") == 0 ? std::string() : model->start_of(location);
  status = status_of([&] {
    return append ? QAF_append_data(folder, (int)bytes.size(), bytes.data())
                  : QAF_write_data(folder, (int)bytes.size(), bytes.data());
  });
  const int closed = status_of([&] { return QAF_close_folder(folder); });
  const std::string written = append ? start + bytes : bytes;
  if (status == 0 && closed == 0) {
    model->write(location, written);
    return 0;
  }
  // A failed write is whole or nothing: the folder holds what it held (nothing, once an "NT"
  // open made the stream anew), or (the write done and the update of the folders' metadata that
  // follows it failed) what was written.
  inject::reset();
  const auto now = read_folder(part, location, "RT");
  if (now == std::optional<std::string>(written))
    model->write(location, written);
  else if (std::strcmp(mode, "NT") == 0 && now == std::optional<std::string>(""))
    model->write(location, "");
  else
    check(now == model->read(location, true));
  return status != 0 ? status : closed;
}

void run(Scratch& s, const uint8_t* data, size_t size) {
  const std::string& part = s.part.path();
  unlink(s.out.c_str());
  unlink(part.c_str());
  write_part(part, first_tree());
  testkit::QafModel model(first_tree());
  Input in(data, size);
  for (size_t step = 0; step < kMaxSteps && in.more(); ++step) {
    const uint8_t op = in.next();
    const uint8_t arg = in.next();
    const uint8_t fail = in.next();
    const char* location = kLocations[arg % std::size(kLocations)];
    const std::string bytes = "v" + std::to_string(step) + std::string(arg % 7, 'x');
    if (fail & 0x80)
      inject::fail_next(static_cast<inject::Op>((fail & 0x7f) % (int)inject::Op::count_), 1,
                        cfb::STG_E_MEDIUMFULL);
    if (tracing())
      std::fprintf(stderr, "step %zu: op %d location %s fail %d\n", step, op % 8, location,
                   fail & 0x80 ? (fail & 0x7f) % (int)inject::Op::count_ : -1);
    testkit::QafModel after = model;
    int status = 0;
    switch (op % 8) {
      case 0:
      case 1:
        write_folder(part, location, "WT", bytes, op % 8 == 1, &model);
        after = model;
        break;
      case 2:
        write_folder(part, location, "NT", bytes, false, &model);
        after = model;
        break;
      case 3: {
        const char* gone = arg & 1 ? location : kStorages[arg % std::size(kStorages)];
        after.remove(gone);
        status = status_of([&] { return QAF_delete_folder(part.c_str(), gone); });
        break;
      }
      case 4: {
        after.save();
        PFEDIT_storage_s* pfs = nullptr;
        status = status_of([&] {
          pfs = PFEDIT_open_storage_file(part.c_str(), 2, 3);
          return 0;
        });
        if (status != 0) break;
        const std::string written = "part data";
        status = status_of([&] {
          const unsigned n =
              CFI_write_to_stream(pfs->current_stream, (unsigned)written.size(), written.data());
          return n == written.size() ? 0 : 1021112;
        });
        const int closed = status_of([&] { return PFEDIT_close_storage_file(pfs, status != 0); });
        if (status == 0) status = closed;
        break;
      }
      case 5:
        after.discard();
        status = status_of([&] { return QAF_discard_transacted_data(part.c_str()); });
        break;
      case 6: {
        const Tree written = after.seen();
        after.discard();
        unlink(s.out.c_str());
        CFI__struct_store_s* source = nullptr;
        CFI__struct_store_s* target = nullptr;
        status = status_of([&] {
          source = CFI_open_storage_file(part.c_str(), "R");
          target = CFI_open_storage_file(s.out.c_str(), "N");
          return QAF_commit_transacted_data(part.c_str(), source, target);
        });
        // The commit ends the transaction when it succeeds, whatever becomes of the file it
        // wrote into: that file is the caller's to close.
        const int closed = target != nullptr ? status_of([&] { return CFI_close_storage(target); }) : 0;
        if (source != nullptr) CFI_close_storage(source);
        inject::reset();
        if (status == 0 && closed == 0) check(read_file(s.out) == written);
        unlink(s.out.c_str());
        break;
      }
      default: {
        inject::reset();
        if ((op >> 3) % 4 == 3) {
          // A save under a new name: the transaction goes with the name, the new part takes
          // the old one's folders as the transaction sees them, and the old part keeps its own.
          const std::string b = s.dir + "/b.prt";
          QAF_prepare_for_saveas(part.c_str(), b.c_str());
          check(status_of([&] {
                  QAF_copy_storage_data(part.c_str(), b.c_str());
                  return 0;
                }) == 0);
          save_part(b);
          check(read_file(b) == model.seen());
          check(QAF_ask_transactions_filename(b.c_str()) == nullptr);
          model.discard();
          after = model;
          unlink(b.c_str());
          break;
        }
        for (const char* asked : kLocations) {
          int exists = -1, details = -1;
          check(QAF_does_folder_exist(part.c_str(), asked, &exists, &details) == 0);
          if ((exists == 1) != model.exists(asked) && tracing())
            std::fprintf(stderr, "exists %s: %d details %d, the model %d\n", asked, exists,
                         details, model.exists(asked) ? 1 : 0);
          check((exists == 1) == model.exists(asked));
        }
        break;
      }
    }
    inject::reset();
    if (tracing()) std::fprintf(stderr, "  status %d\n", status);
    if (status == 0) model = after;
    compare(s, model);
    if (op % 8 == 4 && status == 0) check(read_file(part) == model.committed());
  }
  check(status_of([&] { return QAF_discard_transacted_data(part.c_str()); }) == 0);
  unlink(s.out.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch& s = start();
  if (size > 3 * kMaxSteps) return 0;
  // A sequence may be the first to reach a table the module makes on demand and keeps (which the
  // first input of the process cannot warm for every kind of call): one that leaves more blocks or
  // objects than it found runs again, and the second run must leave them as the first did.
  return fuzz_support::first_input_twice([&] {
    const int64_t blocks = fuzz_support::live_blocks();
    const int64_t objects = qaf_host::live_objects();
    run(s, data, size);
    if (fuzz_support::detail::warming()) return 0;
    const int64_t blocks_after = fuzz_support::live_blocks();
    const int64_t objects_after = qaf_host::live_objects();
    if (blocks_after != blocks || objects_after != objects) {
      run(s, data, size);
      check(fuzz_support::live_blocks() == blocks_after);
      check(qaf_host::live_objects() == objects_after);
    }
    return 0;
  });
}
