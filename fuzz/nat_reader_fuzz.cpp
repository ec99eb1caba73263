// Translation files from outside bytes: the three readers, then the national language module's
// entry building and a few lookups, on a file that is built and freed again (loaded files are
// kept for good, so the loading entry point itself would pile them up).
//
// Input: the file's bytes.
//
// The readers either fail or give an index whose offsets lie in a NUL-ended text area; the
// sanitizers see any read outside what was allocated.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "kelp/cfi/cfi.h"
#include "kelp/mach/mach.h"
#include "kelp/nat/nat.h"
#include "kelp/nlm/nlm_private.h"
#include "kelp/sm/sm.h"
#include "kelp/text/text.h"

#include "fuzz_support.h"

namespace {

using fuzz_support::check;

fuzz_support::InputFile* input = nullptr;  // for the whole run
std::string file_path;

void readers() {
  int chan = -1;
  if (NAT_open_file(file_path.c_str(), 1, &chan) != 0) return;
  MACH_representation_s pair[2] = {*MACH_ask_local_representation(),
                                   *MACH_ask_local_representation()};
  NAT_file_header_s header;
  NAT_indextable_s* index = nullptr;
  char* texts = nullptr;
  int status = NAT_read_header(chan, pair, &header);
  if (status == 0) status = NAT_read_indextable(chan, pair, &header, &index);
  if (status == 0) status = NAT_read_text(chan, pair, &header, index, &texts);
  if (status == 0) {
    check(header.entries >= 0);
    for (int32_t i = 0; i < header.entries; ++i) {
      check(index[i].source >= 0 && index[i].source < header.text_size);
      check(index[i].translation >= 0 && index[i].translation < header.text_size);
      (void)std::strlen(texts + index[i].source);
      (void)std::strlen(texts + index[i].translation);
    }
  } else {
    check(texts == nullptr);
  }
  SM_free(index);
  SM_free(texts);
  CFI_close_file(&chan, 0);
}

void entries() {
  int status = 0;
  NLM__file_s* f = NLM__read_file(file_path.c_str(), &status);
  check((f == nullptr) == (status != 0));
  if (f == nullptr) return;
  for (const char* key : {"OK", "File", "Open-", "Resume", "Euro", ""})
    NLM__lookup_in(f, key, int(std::strlen(key)));
  // Every entry once, so every version-4 translation is converted.
  for (int i = 0; i < f->count; ++i) {
    const char* r = NLM__lookup_in(f, f->entries[i].source, int(std::strlen(f->entries[i].source)));
    if (r != nullptr) (void)std::strlen(r);
  }
  NLM__free_file(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = [] {
    MACH_init_module();
    SM_init_module();
    setenv("LC_ALL", "C", 1);
    TEXT_init_module();
    input = new fuzz_support::InputFile("natfuzz", "in.lng");
    file_path = input->path();
    if (file_path.empty()) return false;
    return CFI_initialize() == 0;
  }();
  if (!started) return 0;
  if (!input->write(data, size)) return 0;
  readers();
  entries();
  return 0;
}
