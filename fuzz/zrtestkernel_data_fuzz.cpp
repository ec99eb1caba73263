// The stand-in kernel's reader of transmit data (platform/kernel), which takes what the part
// reader's file callbacks hand it: any input either decodes or is refused, and what decodes
// comes back the same through both forms the kernel writes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/kernel/zrtestkernel_format.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  size_t offset = 0;
  if (!zrtk::strip_header(bytes, size, offset)) return 0;
  check(offset <= size);
  zrtk::Content content;
  std::string why;
  if (!zrtk::decode(bytes + offset, size - offset, content, why)) {
    check(!why.empty());
    return 0;
  }
  const std::string dumped = zrtk::dump(content);
  // The kernel writes its own free text; everything else it writes as it read it.
  content.free_text = "zrtestkernel";
  for (bool text_form : {false, true}) {
    const std::string again = zrtk::encode(content, text_form);
    zrtk::Content back;
    check(zrtk::decode(again.data(), again.size(), back, why));
    check(zrtk::dump(back) == dumped);
  }
  return 0;
}
