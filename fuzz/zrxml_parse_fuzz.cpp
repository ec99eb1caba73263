// Arbitrary bytes as an XML document for libzrxml: parse, walk every node and attribute, write
// the tree back out. A parse ends in 0 with a document or in a code of the XML error table with
// its text and no document. A first byte with the low bit set also turns validation and the keeping of
// entity references on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kelp/zrxml/zrxml.h"

#define ZRXML_FUZZ_DECLARE(slot, name, result, params) extern "C" result name params;
ZRXML_SLOTS(ZRXML_FUZZ_DECLARE)
#undef ZRXML_FUZZ_DECLARE

namespace {

constexpr int kXmlErrorBase = 3340000;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Texts are read in UTF-8, as a session would.
const bool utf8_session = [] { return setenv("LC_ALL", "C.UTF-8", 1) == 0; }();

size_t touch(const char* s) { return s ? std::strlen(s) : 0; }

// Iterative, so a deeply nested document cannot exhaust the stack here.
void walk(void* root) {
  std::vector<void*> pending{root};
  size_t total = 0;
  while (!pending.empty()) {
    void* node = pending.back();
    pending.pop_back();
    total += touch(XERCES_DOM_getNodeName(node)) + touch(XERCES_DOM_getNodeValue(node));
    if (XERCES_DOM_getNodeType(node) == 1) {
      total += touch(XERCES_DOM_getTagName(node));
      int n = XERCES_DOM_numAttributes(node);
      for (int i = 0; i < n; ++i) {
        void* a = XERCES_DOM_getAttributeIndex(node, i);
        total += touch(XERCES_DOM_getAttribute(node, XERCES_DOM_getNodeName(a)));
      }
    }
    for (void* c = XERCES_DOM_getFirstChild(node); c; c = XERCES_DOM_getNextSibling(c))
      pending.push_back(c);
  }
  (void)total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)utf8_session;
  if (size > (1u << 20)) return 0;
  int status = 0;
  void* h = XERCES_DOM_init(&status, 0, 0);
  if (!h) return 0;
  const bool strict = size > 0 && (data[0] & 1);
  const int parsed = XERCES_DOM_parsebuf(h, reinterpret_cast<const char*>(data), int(size),
                                         strict ? 1 : 0, strict ? 3 : 2);
  // 0, or a code of the XML error table with the text of the failure.
  check(parsed == 0 || (parsed >= kXmlErrorBase && parsed < kXmlErrorBase + 10000 &&
                        XERCES_DOM_getErrorText(h) != nullptr));
  void* doc = XERCES_DOM_getDocument(h);
  // A parse gives a document exactly when it succeeds.
  check((parsed == 0) == (doc != nullptr));
  if (doc) {
    XERCES_DOM_normalize(doc);
    walk(doc);
    std::free(XERCES_DOM_writeDomTreeToBuffer(doc));
  } else {
    touch(XERCES_DOM_getErrorText(h));
  }
  XERCES_DOM_term(h);
  return 0;
}
