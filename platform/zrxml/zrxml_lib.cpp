// libzrxml.so: the run-time XML library that the binder loads by name, written over Xerces-C.
// The entry points and their signatures come from the binder's slot list, so both sides agree.
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <unordered_set>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/framework/MemBufFormatTarget.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/framework/XMLPScanToken.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLEntityResolver.hpp>
#include <xercesc/util/XMLExceptMsgs.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "kelp/zrxml/zrxml.h"

#define ZRXML_DECLARE(slot, name, result, params) \
  extern "C" __attribute__((visibility("default"))) result name params;
ZRXML_SLOTS(ZRXML_DECLARE)
#undef ZRXML_DECLARE
extern "C" __attribute__((visibility("default"))) void XERCES_set_allocator(
    XERCES_alloc_f alloc, XERCES_release_f release);

using namespace XERCES_CPP_NAMESPACE;

namespace {

// Expanding more entity references than this in one document is refused: nested entities could
// otherwise grow a small file into gigabytes.
constexpr XMLSize_t kEntityExpansionLimit = 1000;

// Writing, copying, comparing and normalising follow the tree recursively; a tree nested deeper
// than this is refused rather than allowed to exhaust the stack. The parse refuses elements
// nested deeper as it meets them, so a hostile document costs neither time nor stack.
constexpr int kMaxDepth = 1000;

// The characters a parse delivers (text and attribute values, in UTF-16 units) may pass the
// size of the input in bytes, which no plain text can, by at most this many: beyond it they
// come from entities or attribute defaults multiplying a small file, and the document is
// refused. Part descriptions expand nothing beyond the predefined entities, so 4 Mi is far
// above any real one. Text is counted as it comes; an attribute value is whole before it can
// be counted, so there the count of expansions above bounds what is built first.
constexpr XMLSize_t kMaxExpansion = XMLSize_t(4) << 20;

const XMLCh kHandleKey[] = u"zrxml.handle";
const XMLCh kUserKey[] = u"zrxml.user";

// One document's state. Texts handed out are interned here so they stay valid until the handle
// ends, without growing when the same text is asked for again.
struct Handle {
  DOMDocument* doc = nullptr;
  std::unordered_set<std::string> texts;
  std::string error;
};

struct State {
  bool xerces_up = false;
  std::set<Handle*> handles;
  std::unordered_set<std::string> orphan_texts;  // texts of nodes that belong to no document
  XERCES_alloc_f alloc = std::malloc;
  XERCES_release_f release = std::free;
  // The session code set, found once; empty until then.
  std::string codeset;
  bool codeset_is_utf8 = true;
};

// The state lives as long as the library: exit handlers must not destroy it before the
// library's own destructor releases the documents still open in it.
State* the_state = nullptr;

State& state() {
  if (the_state == nullptr) the_state = new State;
  return *the_state;
}

int xerces_code_position(int code) {
  struct Row {
    int code;
    int position;
  };
  static const Row rows[] = {
#include "platform/zrxml/xerces_codes.inc"
  };
  for (const Row& r : rows)
    if (r.code == code) return r.position;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Texts: UTF-16 inside, UTF-8 or the session code set outside.

const std::string& session_codeset() {
  State& s = state();
  if (s.codeset.empty()) {
    // The environment's LC_CTYPE, asked without touching the process's own locale.
    locale_t loc = newlocale(LC_CTYPE_MASK, "", (locale_t)0);
    if (!loc) loc = newlocale(LC_CTYPE_MASK, "C", (locale_t)0);
    const char* cs = loc ? nl_langinfo_l(CODESET, loc) : nullptr;
    s.codeset = (cs && *cs) ? cs : "ANSI_X3.4-1968";
    if (loc) freelocale(loc);
    s.codeset_is_utf8 = s.codeset == "UTF-8" || s.codeset == "utf8" || s.codeset == "UTF8";
  }
  return s.codeset;
}

bool utf8_to_utf16(const char* in, size_t n, std::u16string& out) {
  out.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(in);
  size_t i = 0;
  while (i < n) {
    unsigned c = p[i];
    uint32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if (c >= 0xc2 && c <= 0xdf) {
      cp = c & 0x1f;
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      cp = c & 0x0f;
      len = 3;
    } else if (c >= 0xf0 && c <= 0xf4) {
      cp = c & 0x07;
      len = 4;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(char16_t(0xd800 + (cp >> 10)));
      out.push_back(char16_t(0xdc00 + (cp & 0x3ff)));
    } else {
      out.push_back(char16_t(cp));
    }
    i += len;
  }
  return true;
}

bool utf16_to_utf8(const XMLCh* s, std::string& out) {
  out.clear();
  for (size_t i = 0; s[i]; ++i) {
    uint32_t cp = s[i];
    if (cp >= 0xd800 && cp <= 0xdbff) {
      if (s[i + 1] < 0xdc00 || s[i + 1] > 0xdfff) return false;
      cp = 0x10000 + ((cp - 0xd800) << 10) + (s[i + 1] - 0xdc00);
      ++i;
    } else if (cp >= 0xdc00 && cp <= 0xdfff) {
      return false;
    }
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xc0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xe0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(char(0x80 | (cp & 0x3f)));
    } else {
      out.push_back(char(0xf0 | (cp >> 18)));
      out.push_back(char(0x80 | ((cp >> 12) & 0x3f)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(char(0x80 | (cp & 0x3f)));
    }
  }
  return true;
}

bool iconv_all(const char* to, const char* from, const std::string& in, std::string& out) {
  iconv_t cd = iconv_open(to, from);
  if (cd == (iconv_t)-1) return false;
  out.assign(in.size() * 2 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  size_t used = 0;
  bool ok = true;
  // The input, then the shift back to the initial state that a stateful code set may need.
  for (bool flushing = false;;) {
    char* dst = out.data() + used;
    size_t dst_left = out.size() - used;
    size_t r = flushing ? iconv(cd, nullptr, nullptr, &dst, &dst_left)
                        : iconv(cd, &src, &src_left, &dst, &dst_left);
    used = out.size() - dst_left;
    if (r != (size_t)-1) {
      if (flushing) break;
      flushing = true;
    } else if (errno == E2BIG) {
      out.resize(out.size() * 2);
    } else {
      ok = false;
      break;
    }
  }
  iconv_close(cd);
  out.resize(used);
  return ok;
}

// A text from the caller; utf8 says the caller gives UTF-8 whatever the session code set.
bool text_in(const char* s, std::u16string& out, bool utf8 = false) {
  if (!s) return false;
  size_t n = std::strlen(s);
  if (utf8 || (session_codeset(), state().codeset_is_utf8)) return utf8_to_utf16(s, n, out);
  std::string u8;
  if (!iconv_all("UTF-8", state().codeset.c_str(), std::string(s, n), u8)) return false;
  return utf8_to_utf16(u8.data(), u8.size(), out);
}

bool text_out(const XMLCh* s, std::string& out) {
  std::string u8;
  if (!utf16_to_utf8(s, u8)) return false;
  session_codeset();
  if (state().codeset_is_utf8) {
    out.swap(u8);
    return true;
  }
  return iconv_all(state().codeset.c_str(), "UTF-8", u8, out);
}

// ---------------------------------------------------------------------------------------------
// Handles, nodes and failures.

Handle* as_handle(void* p) {
  if (!p) return nullptr;
  Handle* h = static_cast<Handle*>(p);
  return state().handles.count(h) ? h : nullptr;
}

DOMNode* as_node(void* p) { return static_cast<DOMNode*>(p); }
void* opaque(DOMNode* n) { return n; }

Handle* handle_of(DOMNode* n) {
  if (!n) return nullptr;
  try {
    DOMDocument* doc = n->getNodeType() == DOMNode::DOCUMENT_NODE ? dynamic_cast<DOMDocument*>(n)
                                                                  : n->getOwnerDocument();
    return doc ? as_handle(doc->getUserData(kHandleKey)) : nullptr;
  } catch (...) {
    return nullptr;
  }
}

void set_error(Handle* h, const std::string& text) {
  if (h) h->error = text;
}

std::string plain(const XMLCh* s) {
  std::string out;
  if (s && !utf16_to_utf8(s, out)) out = "(text not shown)";
  return out;
}

int status_of_xml_exception(Handle* h, const XMLException& e) {
  int n = xerces_code_position(e.getCode());
  set_error(h, plain(e.getMessage()));
  return n ? ZRXML_xmlexception_base + n : ZRXML_unknown_initialization_error;
}

// Runs body, turning every exception into a failure recorded on h; status gets the code.
template <class R, class F>
R guarded(Handle* h, R fail, int* status, F body) {
  int code = 0;
  try {
    return body();
  } catch (const DOMException& e) {
    code = ZRXML_dom_exception_base + int(e.code);
    set_error(h, plain(e.getMessage()));
  } catch (const OutOfMemoryException&) {
    code = ZRXML_xmlexception_base + xerces_code_position(XMLExcepts::Out_Of_Memory);
    set_error(h, "out of memory");
  } catch (const XMLException& e) {
    code = status_of_xml_exception(h, e);
  } catch (const std::bad_alloc&) {
    code = ZRXML_xmlexception_base + xerces_code_position(XMLExcepts::Out_Of_Memory);
    set_error(h, "out of memory");
  } catch (...) {
    code = ZRXML_unknown_initialization_error;
    set_error(h, "unexpected failure");
  }
  if (status) *status = code;
  return fail;
}

// A returned text, interned with the node's document.
const char* give(Handle* h, const XMLCh* s) {
  if (!s) return nullptr;
  std::string out;
  if (!text_out(s, out)) {
    set_error(h, "text cannot be shown in the session code set " + state().codeset);
    return nullptr;
  }
  auto& pool = h ? h->texts : state().orphan_texts;
  return pool.insert(std::move(out)).first->c_str();
}

struct Failure {
  int code;
  const char* text;
};

const Failure kNullArgument{ZRXML_unknown_initialization_error, "null argument"};
const Failure kWrongType{3340002, "wrong node type"};
const Failure kBadText{ZRXML_icu_transcoding_failure, "text is not valid in its code set"};
const Failure kIndex{ZRXML_dom_exception_base + 1, "index out of range"};
const Failure kTooDeep{ZRXML_unknown_initialization_error,
                       "the tree nests more than 1000 levels deep"};
const Failure kTooExpanded{ZRXML_unknown_initialization_error,
                           "entity expansion passes 4194304 characters beyond the input"};

// Whether the tree under top nests deeper than kMaxDepth; a walk without recursion.
bool too_deep(DOMNode* top) {
  int depth = 0;
  DOMNode* n = top;
  for (;;) {
    if (DOMNode* child = n->getFirstChild()) {
      if (++depth > kMaxDepth) return true;
      n = child;
      continue;
    }
    while (n != top && !n->getNextSibling()) {
      n = n->getParentNode();
      --depth;
    }
    if (n == top) return false;
    n = n->getNextSibling();
  }
}

int fail(Handle* h, const Failure& f) {
  set_error(h, f.text);
  return f.code;
}

template <class T>
T* node_as(void* p) {
  return p ? dynamic_cast<T*>(as_node(p)) : nullptr;
}

// Runs body(node as T, handle) for a node of kind T; null or a wrong kind gives fail_value.
template <class T, class R, class F>
R with(void* p, R fail_value, F body) {
  if (!p) return fail_value;
  DOMNode* n = as_node(p);
  Handle* h = handle_of(n);
  return guarded<R>(h, fail_value, nullptr, [&]() -> R {
    T* t = dynamic_cast<T*>(n);
    if (!t) {
      set_error(h, kWrongType.text);
      return fail_value;
    }
    return body(t, h);
  });
}

// The same for entry points that return a status.
template <class T, class F>
int with_status(void* p, F body) {
  if (!p) return kNullArgument.code;
  DOMNode* n = as_node(p);
  Handle* h = handle_of(n);
  int status = 0;
  int r = guarded<int>(h, -1, &status, [&]() -> int {
    T* t = dynamic_cast<T*>(n);
    if (!t) return fail(h, kWrongType);
    return body(t, h);
  });
  return r == -1 ? status : r;
}

void ensure_xerces() {
  State& s = state();
  if (!s.xerces_up) {
    XMLPlatformUtils::Initialize();
    s.xerces_up = true;
  }
}

DOMImplementation* impl() {
  static const XMLCh ls[] = u"LS";
  return DOMImplementationRegistry::getDOMImplementation(ls);
}

void adopt(Handle* h, DOMDocument* doc) {
  if (h->doc) h->doc->release();
  h->doc = doc;
  if (doc) doc->setUserData(kHandleKey, h, nullptr);
}

// A source that cannot be opened: what the resolver gives for everything outside the document.
class Refused : public InputSource {
 public:
  explicit Refused(const XMLCh* system_id) : InputSource(system_id) {}
  BinInputStream* makeStream() const override { return nullptr; }
};

// Nothing outside the document is ever read: every external DTD or entity is refused.
class Refuser : public XMLEntityResolver {
 public:
  InputSource* resolveEntity(XMLResourceIdentifier* id) override {
    const XMLCh* system_id = id ? id->getSystemId() : nullptr;
    if (!refused) what = plain(system_id);
    refused = true;
    return new Refused(system_id ? system_id : u"");
  }
  bool refused = false;
  std::string what;
};

class Collector : public ErrorHandler {
 public:
  void warning(const SAXParseException&) override {}
  void error(const SAXParseException& e) override { note(e); }
  void fatalError(const SAXParseException& e) override { note(e); }
  void resetErrors() override {}
  void note(const SAXParseException& e) {
    if (failed) return;
    failed = true;
    char where[64];
    std::snprintf(where, sizeof where,
                  "line %llu, column %llu: ", (unsigned long long)e.getLineNumber(),
                  (unsigned long long)e.getColumnNumber());
    text = where + plain(e.getMessage());
  }
  bool failed = false;
  std::string text;
};

// Keeps the code of the first error the scanner reports, so a parser exception (reported, not
// thrown) keeps its own code.
class Parser : public XercesDOMParser {
 public:
  void error(const unsigned int code, const XMLCh* const domain,
             const XMLErrorReporter::ErrTypes type, const XMLCh* const text,
             const XMLCh* const system_id, const XMLCh* const public_id, const XMLFileLoc line,
             const XMLFileLoc column) override {
    if (type != XMLErrorReporter::ErrType_Warning && first_code < 0) {
      first_code = int(code);
      first_is_exception = XMLString::equals(domain, XMLUni::fgExceptDomain);
    }
    XercesDOMParser::error(code, domain, type, text, system_id, public_id, line, column);
  }
  // Counting what the document delivers, so that the parse can stop at the first element
  // nested too deeply or the first expansion too large.
  void startElement(const XMLElementDecl& decl, const unsigned int url, const XMLCh* const prefix,
                    const RefVectorOf<XMLAttr>& attributes, const XMLSize_t count,
                    const bool empty, const bool root) override {
    if (stopped()) return;
    if (depth >= kMaxDepth) {
      too_deep = true;
      return;
    }
    for (XMLSize_t i = 0; i < count; ++i)
      deliver(XMLString::stringLen(attributes.elementAt(i)->getValue()));
    if (!empty) ++depth;
    XercesDOMParser::startElement(decl, url, prefix, attributes, count, empty, root);
  }
  void endElement(const XMLElementDecl& decl, const unsigned int url, const bool root,
                  const XMLCh* const prefix) override {
    if (stopped()) return;
    if (depth > 0) --depth;
    XercesDOMParser::endElement(decl, url, root, prefix);
  }
  void docCharacters(const XMLCh* const chars, const XMLSize_t length, const bool cdata) override {
    if (stopped()) return;
    deliver(length);
    XercesDOMParser::docCharacters(chars, length, cdata);
  }
  void ignorableWhitespace(const XMLCh* const chars, const XMLSize_t length,
                           const bool cdata) override {
    if (stopped()) return;
    deliver(length);
    XercesDOMParser::ignorableWhitespace(chars, length, cdata);
  }
  void deliver(XMLSize_t n) {
    delivered += n;
    if (delivered > input_size + kMaxExpansion) too_expanded = true;
  }
  bool stopped() const { return too_deep || too_expanded; }

  int first_code = -1;
  bool first_is_exception = false;
  XMLSize_t input_size = 0;
  XMLSize_t delivered = 0;
  int depth = 0;
  bool too_deep = false;
  bool too_expanded = false;
};

int parse_source(Handle* h, const InputSource& source, XMLSize_t input_size, int validate,
                 int flags) {
  adopt(h, nullptr);
  h->error.clear();
  SecurityManager security;
  security.setEntityExpansionLimit(kEntityExpansionLimit);
  Refuser refuser;
  Collector collector;
  Parser parser;
  parser.setValidationScheme(validate ? XercesDOMParser::Val_Auto : XercesDOMParser::Val_Never);
  parser.setDoNamespaces(true);
  parser.setDoSchema(false);
  parser.setLoadExternalDTD(false);
  parser.setDisableDefaultEntityResolution(true);
  parser.setXMLEntityResolver(&refuser);
  parser.setSecurityManager(&security);
  parser.setCreateEntityReferenceNodes((flags & XERCES_PARSE_KEEP_ENTITY_REFERENCES) != 0);
  parser.setIncludeIgnorableWhitespace((flags & XERCES_PARSE_KEEP_IGNORABLE_WHITESPACE) != 0);
  parser.setCreateCommentNodes(true);
  parser.setErrorHandler(&collector);
  parser.input_size = input_size;
  // Token by token, so that a refusal ends the scan at once.
  XMLPScanToken token;
  bool more = parser.parseFirst(source, token);
  while (more && !parser.stopped()) more = parser.parseNext(token);
  if (parser.stopped()) {
    parser.parseReset(token);
    return fail(h, parser.too_deep ? kTooDeep : kTooExpanded);
  }
  if (refuser.refused) {
    // Outside content would change what the document means; a document that needs it fails.
    h->error = "an external entity or DTD was refused: " + refuser.what;
    return ZRXML_xmlexception_base + xerces_code_position(XMLExcepts::Gen_CouldNotOpenExtEntity);
  }
  if (collector.failed || parser.getErrorCount() != 0 || parser.first_code >= 0) {
    h->error = collector.failed ? collector.text : "the document is not well-formed";
    // A parser exception keeps its own code; a well-formedness or validity error has no row.
    int n = parser.first_is_exception ? xerces_code_position(parser.first_code) : 0;
    return n ? ZRXML_xmlexception_base + n : ZRXML_unknown_initialization_error;
  }
  adopt(h, parser.adoptDocument());
  if (!h->doc) return fail(h, {ZRXML_unknown_initialization_error, "no document"});
  if (too_deep(h->doc)) {
    adopt(h, nullptr);
    return fail(h, kTooDeep);
  }
  return 0;
}

// A new node of the handle's document made by make(document).
template <class F>
void* create(void* handle, F make) {
  Handle* h = as_handle(handle);
  if (!h) return nullptr;
  return guarded<void*>(h, nullptr, nullptr, [&]() -> void* {
    if (!h->doc) {
      set_error(h, "the handle holds no document");
      return nullptr;
    }
    return opaque(make(h->doc));
  });
}

// Serialises node into a buffer from the installed allocator, ending in four zero bytes so a
// NUL ends it in any encoding.
char* serialise(void* node, const XMLCh* encoding) {
  if (!node) return nullptr;
  DOMNode* n = as_node(node);
  Handle* h = handle_of(n);
  return guarded<char*>(h, nullptr, nullptr, [&]() -> char* {
    if (too_deep(n)) {
      fail(h, kTooDeep);
      return nullptr;
    }
    DOMImplementation* im = impl();
    std::unique_ptr<DOMLSSerializer, void (*)(DOMLSSerializer*)> writer(
        im->createLSSerializer(), [](DOMLSSerializer* w) { w->release(); });
    std::unique_ptr<DOMLSOutput, void (*)(DOMLSOutput*)> output(
        im->createLSOutput(), [](DOMLSOutput* o) { o->release(); });
    DOMConfiguration* config = writer->getDomConfig();
    config->setParameter(XMLUni::fgDOMWRTFormatPrettyPrint, false);
    config->setParameter(XMLUni::fgDOMXMLDeclaration, true);
    MemBufFormatTarget target;
    output->setByteStream(&target);
    output->setEncoding(encoding);
    if (!writer->write(n, output.get())) {
      set_error(h, "the node could not be written");
      return nullptr;
    }
    size_t len = target.getLen();
    char* buffer = static_cast<char*>(state().alloc(len + 4));
    if (!buffer) {
      set_error(h, "out of memory");
      return nullptr;
    }
    std::memcpy(buffer, target.getRawBuffer(), len);
    std::memset(buffer + len, 0, 4);
    return buffer;
  });
}

// Character-data offsets come as int; a negative one is an index error, as the DOM has it.
bool bad_offset(int v) { return v < 0; }

void release_all() {
  if (the_state == nullptr) return;
  State& s = *the_state;
  for (Handle* h : s.handles) {
    try {
      if (h->doc) h->doc->release();
    } catch (...) {
    }
    delete h;
  }
  s.handles.clear();
  s.orphan_texts.clear();
}

// The library's Xerces-C goes with the library; documents still open are released first.
__attribute__((destructor)) void unload() {
  if (the_state == nullptr) return;
  if (the_state->xerces_up) {
    release_all();
    try {
      XMLPlatformUtils::Terminate();
    } catch (...) {
    }
  }
  delete the_state;
  the_state = nullptr;
}

constexpr int kNotSupported = ZRXML_dom_not_supported_err;

}  // namespace

// =============================================================================================
// The allocator

void XERCES_set_allocator(XERCES_alloc_f alloc, XERCES_release_f release) {
  State& s = state();
  if (alloc && release) {
    s.alloc = alloc;
    s.release = release;
  } else {
    s.alloc = std::malloc;
    s.release = std::free;
  }
}

// =============================================================================================
// SAX: not offered. No caller fixes how these are used.

void* XERCES_SAX_init(int* status, int, int) {
  if (status) *status = kNotSupported;
  return nullptr;
}
int XERCES_SAX_parse(void*, const char*) { return kNotSupported; }
int XERCES_SAX_parsebuf(void*, const char*, int, int, int) { return kNotSupported; }
int XERCES_SAX_term(void*) { return kNotSupported; }
const char* XERCES_SAX_getErrorText(void*) { return nullptr; }
int XERCES_SAX_set_start_document_handler(void*, XERCES_SAX_handler_f) { return kNotSupported; }
int XERCES_SAX_set_end_document_handler(void*, XERCES_SAX_handler_f) { return kNotSupported; }
int XERCES_SAX_set_start_element_handler(void*, XERCES_SAX_handler_f) { return kNotSupported; }
int XERCES_SAX_set_end_element_handler(void*, XERCES_SAX_handler_f) { return kNotSupported; }
int XERCES_SAX_set_characters_handler(void*, XERCES_SAX_handler_f) { return kNotSupported; }
int XERCES_SAX_set_ignorable_whitespace_handler(void*, XERCES_SAX_handler_f) {
  return kNotSupported;
}
int XERCES_SAX_set_processing_instruction_handler(void*, XERCES_SAX_handler_f) {
  return kNotSupported;
}
int XERCES_SAX_set_notation_decl_handler(void*, XERCES_SAX_handler_f) { return kNotSupported; }
int XERCES_SAX_set_unparsed_entity_decl_handler(void*, XERCES_SAX_handler_f) {
  return kNotSupported;
}
// No SAX attribute list can exist, so it has no entries.
int XERCES_SAX_attribute_get_length(void*) { return 0; }
const char* XERCES_SAX_attribute_get_nth_name(void*, int) { return nullptr; }
const char* XERCES_SAX_attribute_get_nth_value(void*, int) { return nullptr; }

// =============================================================================================
// Handles and documents

// The two integers are reserved; parsing takes its own.
void* XERCES_DOM_init(int* status, int, int) {
  if (!status) return nullptr;
  *status = 0;
  return guarded<void*>(nullptr, nullptr, status, [&]() -> void* {
    ensure_xerces();
    auto h = std::make_unique<Handle>();
    state().handles.insert(h.get());
    return h.release();
  });
}

int XERCES_DOM_term(void* handle) {
  Handle* h = as_handle(handle);
  if (!h) return kNullArgument.code;
  state().handles.erase(h);
  int status = 0;
  guarded<int>(nullptr, 0, &status, [&] {
    if (h->doc) h->doc->release();
    return 0;
  });
  delete h;
  return status;
}

int XERCES_DOM_parse(void* handle, const char* file, int validate, int flags) {
  Handle* h = as_handle(handle);
  if (!h || !file) return h ? fail(h, kNullArgument) : kNullArgument.code;
  std::u16string name;
  if (!text_in(file, name)) return fail(h, kBadText);
  int status = 0;
  int r = guarded<int>(h, -1, &status, [&] {
    LocalFileInputSource source(name.c_str());
    struct stat st {};
    const XMLSize_t size = stat(file, &st) == 0 && st.st_size > 0 ? XMLSize_t(st.st_size) : 0;
    return parse_source(h, source, size, validate, flags);
  });
  return r == -1 ? status : r;
}

int XERCES_DOM_parsebuf(void* handle, const char* data, int length, int validate, int flags) {
  Handle* h = as_handle(handle);
  if (!h) return kNullArgument.code;
  if (!data || length < 0) return fail(h, kNullArgument);
  int status = 0;
  int r = guarded<int>(h, -1, &status, [&] {
    MemBufInputSource source(reinterpret_cast<const XMLByte*>(data), XMLSize_t(length), u"buffer",
                             false);
    return parse_source(h, source, XMLSize_t(length), validate, flags);
  });
  return r == -1 ? status : r;
}

const char* XERCES_DOM_getErrorText(void* handle) {
  Handle* h = as_handle(handle);
  if (!h || h->error.empty()) return nullptr;
  return h->texts.insert(h->error).first->c_str();
}

char* XERCES_DOM_writeDomTreeToBuffer(void* node) { return serialise(node, u"UTF-8"); }

char* XERCES_DOM_writeDomTreeToBufferEncoded(void* node, const char* encoding) {
  std::u16string enc;
  if (!node || !text_in(encoding, enc)) return nullptr;
  return serialise(node, enc.c_str());
}

int XERCES_DOM_writeDomTreeToFile(void*, const char*) { return kNotSupported; }
int XERCES_DOM_writeDomTreeToStream(void*, void*) { return kNotSupported; }
int XERCES_DOM_writeDomTreeToStreamEncoded(void*, void*, const char*) { return kNotSupported; }
int XERCES_DOM_writeDomTreeToFileEncoded(void*, const char*, const char*) { return kNotSupported; }
// Fetches nothing: a document must never make the library reach the network.
int XERCES_writeUrlFileToStream(const char*, void*) { return kNotSupported; }

void* XERCES_DOM_getDocument(void* handle) {
  Handle* h = as_handle(handle);
  return h ? opaque(h->doc) : nullptr;
}

void* XERCES_DOM_createDocument(void* handle, const char* root_name) {
  Handle* h = as_handle(handle);
  if (!h) return nullptr;
  std::u16string name;
  if (!text_in(root_name, name)) {
    fail(h, root_name ? kBadText : kNullArgument);
    return nullptr;
  }
  return guarded<void*>(h, nullptr, nullptr, [&]() -> void* {
    DOMDocument* doc = impl()->createDocument(nullptr, name.c_str(), nullptr);
    adopt(h, doc);
    return opaque(doc);
  });
}

void* XERCES_DOM_createDocumentNS(void* handle, const char* uri, const char* qualified_name) {
  Handle* h = as_handle(handle);
  if (!h) return nullptr;
  std::u16string ns, name;
  if ((uri && !text_in(uri, ns)) || !text_in(qualified_name, name)) {
    fail(h, qualified_name ? kBadText : kNullArgument);
    return nullptr;
  }
  return guarded<void*>(h, nullptr, nullptr, [&]() -> void* {
    DOMDocument* doc = impl()->createDocument(uri ? ns.c_str() : nullptr, name.c_str(), nullptr);
    adopt(h, doc);
    return opaque(doc);
  });
}

void* XERCES_DOM_getDocumentElement(void* document) {
  return with<DOMDocument>(document, (void*)nullptr,
                           [](DOMDocument* d, Handle*) { return opaque(d->getDocumentElement()); });
}

void* XERCES_DOM_getDocumentType(void* document) {
  return with<DOMDocument>(document, (void*)nullptr,
                           [](DOMDocument* d, Handle*) { return opaque(d->getDoctype()); });
}

void* XERCES_DOM_getOwnerDocument(void* node) {
  return with<DOMNode>(node, (void*)nullptr,
                       [](DOMNode* n, Handle*) { return opaque(n->getOwnerDocument()); });
}

// =============================================================================================
// Nodes

const char* XERCES_DOM_getNodeName(void* node) {
  return with<DOMNode>(node, (const char*)nullptr,
                       [](DOMNode* n, Handle* h) { return give(h, n->getNodeName()); });
}

const char* XERCES_DOM_getNodeValue(void* node) {
  return with<DOMNode>(node, (const char*)nullptr,
                       [](DOMNode* n, Handle* h) { return give(h, n->getNodeValue()); });
}

int XERCES_DOM_getNodeType(void* node) {
  return with<DOMNode>(node, 0, [](DOMNode* n, Handle*) { return int(n->getNodeType()); });
}

#define ZRXML_NODE_TO_NODE(entry, call)                                                           \
  void* entry(void* node) {                                                                       \
    return with<DOMNode>(node, (void*)nullptr, [](DOMNode* n, Handle*) { return opaque(call); }); \
  }
ZRXML_NODE_TO_NODE(XERCES_DOM_getParentNode, n->getParentNode())
ZRXML_NODE_TO_NODE(XERCES_DOM_getFirstChild, n->getFirstChild())
ZRXML_NODE_TO_NODE(XERCES_DOM_getLastChild, n->getLastChild())
ZRXML_NODE_TO_NODE(XERCES_DOM_getPreviousSibling, n->getPreviousSibling())
ZRXML_NODE_TO_NODE(XERCES_DOM_getNextSibling, n->getNextSibling())
#undef ZRXML_NODE_TO_NODE

void* XERCES_DOM_getChildNodes(void* node) {
  return with<DOMNode>(node, (void*)nullptr,
                       [](DOMNode* n, Handle*) -> void* { return n->getChildNodes(); });
}

void* XERCES_DOM_getAttributes(void* node) {
  return with<DOMNode>(node, (void*)nullptr,
                       [](DOMNode* n, Handle*) -> void* { return n->getAttributes(); });
}

void* XERCES_DOM_getUserData(void* node) {
  return with<DOMNode>(node, (void*)nullptr,
                       [](DOMNode* n, Handle*) { return n->getUserData(kUserKey); });
}

// Gives the data the node held before.
void* XERCES_DOM_setUserData(void* node, void* data) {
  return with<DOMNode>(node, (void*)nullptr, [&](DOMNode* n, Handle*) {
    return n->setUserData(kUserKey, data, nullptr);
  });
}

int XERCES_DOM_hasChildNodes(void* node) {
  return with<DOMNode>(node, 0, [](DOMNode* n, Handle*) { return n->hasChildNodes() ? 1 : 0; });
}

void* XERCES_DOM_cloneNode(void* node, int deep) {
  return with<DOMNode>(node, (void*)nullptr, [&](DOMNode* n, Handle* h) -> void* {
    if (n->getNodeType() == DOMNode::DOCUMENT_NODE) {
      // A copy of the document would belong to no handle, and nothing would ever release it.
      fail(h, {kNotSupported, "a document is not copied"});
      return nullptr;
    }
    if (deep && too_deep(n)) {
      fail(h, kTooDeep);
      return nullptr;
    }
    return opaque(n->cloneNode(deep != 0));
  });
}

int XERCES_DOM_isEqualNode(void* node, void* other) {
  if (!other) return 0;
  return with<DOMNode>(node, 0, [&](DOMNode* n, Handle* h) {
    if (too_deep(n) || too_deep(as_node(other))) {
      fail(h, kTooDeep);
      return 0;
    }
    return n->isEqualNode(as_node(other)) ? 1 : 0;
  });
}

const char* XERCES_DOM_getNamespaceURI(void* node) {
  return with<DOMNode>(node, (const char*)nullptr,
                       [](DOMNode* n, Handle* h) { return give(h, n->getNamespaceURI()); });
}

const char* XERCES_DOM_getPrefix(void* node) {
  return with<DOMNode>(node, (const char*)nullptr,
                       [](DOMNode* n, Handle* h) { return give(h, n->getPrefix()); });
}

int XERCES_DOM_setPrefix(void* node, const char* prefix) {
  return with_status<DOMNode>(node, [&](DOMNode* n, Handle* h) {
    std::u16string p;
    if (prefix && !text_in(prefix, p)) return fail(h, kBadText);
    n->setPrefix(prefix ? p.c_str() : nullptr);
    return 0;
  });
}

int XERCES_DOM_normalize(void* node) {
  return with_status<DOMNode>(node, [](DOMNode* n, Handle* h) {
    if (too_deep(n)) return fail(h, kTooDeep);
    n->normalize();
    return 0;
  });
}

// The tree changes below give the DOM's result node, or null with the failure recorded.
void* XERCES_DOM_insertBefore(void* parent, void* child, void* reference) {
  if (!child) return nullptr;
  return with<DOMNode>(parent, (void*)nullptr, [&](DOMNode* p, Handle*) {
    return opaque(p->insertBefore(as_node(child), as_node(reference)));
  });
}

void* XERCES_DOM_appendChild(void* parent, void* child) {
  if (!child) return nullptr;
  return with<DOMNode>(parent, (void*)nullptr,
                       [&](DOMNode* p, Handle*) { return opaque(p->appendChild(as_node(child))); });
}

void* XERCES_DOM_removeChild(void* parent, void* child) {
  if (!child) return nullptr;
  return with<DOMNode>(parent, (void*)nullptr,
                       [&](DOMNode* p, Handle*) { return opaque(p->removeChild(as_node(child))); });
}

void* XERCES_DOM_replaceChild(void* parent, void* child, void* old_child) {
  if (!child || !old_child) return nullptr;
  return with<DOMNode>(parent, (void*)nullptr, [&](DOMNode* p, Handle*) {
    return opaque(p->replaceChild(as_node(child), as_node(old_child)));
  });
}

void* XERCES_DOM_importNode(void* handle, void* node, int deep) {
  if (!node) return nullptr;
  Handle* h = as_handle(handle);
  if (deep && h && too_deep(as_node(node))) {
    fail(h, kTooDeep);
    return nullptr;
  }
  return create(handle, [&](DOMDocument* d) { return d->importNode(as_node(node), deep != 0); });
}

// =============================================================================================
// Node lists and maps

int XERCES_DOM_getNodeListLength(void* list) {
  if (!list) return 0;
  return guarded<int>(nullptr, 0, nullptr,
                      [&] { return int(static_cast<DOMNodeList*>(list)->getLength()); });
}

void* XERCES_DOM_getNodeListItem(void* list, int index) {
  if (!list || index < 0) return nullptr;
  return guarded<void*>(nullptr, nullptr, nullptr,
                        [&] { return opaque(static_cast<DOMNodeList*>(list)->item(index)); });
}

int XERCES_DOM_getNodeMapLength(void* map) {
  if (!map) return 0;
  return guarded<int>(nullptr, 0, nullptr,
                      [&] { return int(static_cast<DOMNamedNodeMap*>(map)->getLength()); });
}

void* XERCES_DOM_getNodeMapItem(void* map, int index) {
  if (!map || index < 0) return nullptr;
  return guarded<void*>(nullptr, nullptr, nullptr,
                        [&] { return opaque(static_cast<DOMNamedNodeMap*>(map)->item(index)); });
}

namespace {
// Runs body on a map with its text arguments in UTF-16; null anywhere gives null.
template <class F>
void* map_call(void* map, const char* a, const char* b, F body) {
  std::u16string x, y;
  if (!map || !text_in(a, x) || (b && !text_in(b, y))) return nullptr;
  return guarded<void*>(nullptr, nullptr, nullptr, [&] {
    return opaque(body(static_cast<DOMNamedNodeMap*>(map), x.c_str(), b ? y.c_str() : nullptr));
  });
}
}  // namespace

void* XERCES_DOM_getNamedItem(void* map, const char* name) {
  return map_call(map, name, nullptr, [](DOMNamedNodeMap* m, const XMLCh* n, const XMLCh*) {
    return m->getNamedItem(n);
  });
}

void* XERCES_DOM_removeNamedItem(void* map, const char* name) {
  return map_call(map, name, nullptr, [](DOMNamedNodeMap* m, const XMLCh* n, const XMLCh*) {
    return m->removeNamedItem(n);
  });
}

void* XERCES_DOM_getNamedItemNS(void* map, const char* uri, const char* local_name) {
  if (!local_name) return nullptr;
  // The namespace may be null (no namespace); the local name may not.
  std::u16string ns, local;
  if (!map || (uri && !text_in(uri, ns)) || !text_in(local_name, local)) return nullptr;
  return guarded<void*>(nullptr, nullptr, nullptr, [&] {
    return opaque(static_cast<DOMNamedNodeMap*>(map)->getNamedItemNS(uri ? ns.c_str() : nullptr,
                                                                     local.c_str()));
  });
}

void* XERCES_DOM_removeNamedItemNS(void* map, const char* uri, const char* local_name) {
  std::u16string ns, local;
  if (!map || (uri && !text_in(uri, ns)) || !text_in(local_name, local)) return nullptr;
  return guarded<void*>(nullptr, nullptr, nullptr, [&] {
    return opaque(static_cast<DOMNamedNodeMap*>(map)->removeNamedItemNS(uri ? ns.c_str() : nullptr,
                                                                        local.c_str()));
  });
}

void* XERCES_DOM_setNamedItem(void* map, void* node) {
  if (!map || !node) return nullptr;
  return guarded<void*>(nullptr, nullptr, nullptr, [&] {
    return opaque(static_cast<DOMNamedNodeMap*>(map)->setNamedItem(as_node(node)));
  });
}

void* XERCES_DOM_setNamedItemNS(void* map, void* node) {
  if (!map || !node) return nullptr;
  return guarded<void*>(nullptr, nullptr, nullptr, [&] {
    return opaque(static_cast<DOMNamedNodeMap*>(map)->setNamedItemNS(as_node(node)));
  });
}

// =============================================================================================
// Elements and attributes

const char* XERCES_DOM_getTagName(void* element) {
  return with<DOMElement>(element, (const char*)nullptr,
                          [](DOMElement* e, Handle* h) { return give(h, e->getTagName()); });
}

const char* XERCES_DOM_getAttribute(void* element, const char* name) {
  std::u16string n;
  if (!text_in(name, n)) return nullptr;
  return with<DOMElement>(element, (const char*)nullptr, [&](DOMElement* e, Handle* h) {
    // The DOM gives "" for a missing attribute; callers here need to tell the two apart.
    DOMAttr* a = e->getAttributeNode(n.c_str());
    return a ? give(h, a->getValue()) : nullptr;
  });
}

void* XERCES_DOM_getAttributeNode(void* element, const char* name) {
  std::u16string n;
  if (!text_in(name, n)) return nullptr;
  return with<DOMElement>(element, (void*)nullptr, [&](DOMElement* e, Handle*) {
    return opaque(e->getAttributeNode(n.c_str()));
  });
}

int XERCES_DOM_hasAttribute(void* element, const char* name) {
  std::u16string n;
  if (!text_in(name, n)) return 0;
  return with<DOMElement>(
      element, 0, [&](DOMElement* e, Handle*) { return e->hasAttribute(n.c_str()) ? 1 : 0; });
}

void* XERCES_DOM_getElementsByTagName(void* element, const char* name) {
  std::u16string n;
  if (!text_in(name, n)) return nullptr;
  return with<DOMElement>(element, (void*)nullptr, [&](DOMElement* e, Handle*) -> void* {
    return e->getElementsByTagName(n.c_str());
  });
}

namespace {
int set_attribute(void* element, const char* name, const char* value, bool utf8) {
  return with_status<DOMElement>(element, [&](DOMElement* e, Handle* h) {
    if (!name || !value) return fail(h, kNullArgument);
    std::u16string n, v;
    if (!text_in(name, n, utf8) || !text_in(value, v, utf8)) return fail(h, kBadText);
    e->setAttribute(n.c_str(), v.c_str());
    return 0;
  });
}
}  // namespace

int XERCES_DOM_setAttribute(void* element, const char* name, const char* value) {
  return set_attribute(element, name, value, false);
}

int XERCES_DOM_setAttributeUTF8(void* element, const char* name, const char* value) {
  return set_attribute(element, name, value, true);
}

int XERCES_DOM_removeAttribute(void* element, const char* name) {
  return with_status<DOMElement>(element, [&](DOMElement* e, Handle* h) {
    std::u16string n;
    if (!text_in(name, n)) return fail(h, name ? kBadText : kNullArgument);
    e->removeAttribute(n.c_str());
    return 0;
  });
}

void* XERCES_DOM_setAttributeNode(void* element, void* attribute) {
  DOMAttr* a = node_as<DOMAttr>(attribute);
  if (!a) return nullptr;
  return with<DOMElement>(element, (void*)nullptr,
                          [&](DOMElement* e, Handle*) { return opaque(e->setAttributeNode(a)); });
}

void* XERCES_DOM_setAttributeNodeNS(void* element, void* attribute) {
  DOMAttr* a = node_as<DOMAttr>(attribute);
  if (!a) return nullptr;
  return with<DOMElement>(element, (void*)nullptr,
                          [&](DOMElement* e, Handle*) { return opaque(e->setAttributeNodeNS(a)); });
}

void* XERCES_DOM_removeAttributeNode(void* element, void* attribute) {
  DOMAttr* a = node_as<DOMAttr>(attribute);
  if (!a) return nullptr;
  return with<DOMElement>(element, (void*)nullptr, [&](DOMElement* e, Handle*) {
    return opaque(e->removeAttributeNode(a));
  });
}

int XERCES_DOM_numAttributes(void* element) {
  return with<DOMElement>(
      element, 0, [](DOMElement* e, Handle*) { return int(e->getAttributes()->getLength()); });
}

void* XERCES_DOM_getAttributeIndex(void* element, int index) {
  if (index < 0) return nullptr;
  return with<DOMElement>(element, (void*)nullptr, [&](DOMElement* e, Handle*) {
    return opaque(e->getAttributes()->item(XMLSize_t(index)));
  });
}

const char* XERCES_DOM_getAttrName(void* attribute) {
  return with<DOMAttr>(attribute, (const char*)nullptr,
                       [](DOMAttr* a, Handle* h) { return give(h, a->getName()); });
}

const char* XERCES_DOM_getAttrValue(void* attribute) {
  return with<DOMAttr>(attribute, (const char*)nullptr,
                       [](DOMAttr* a, Handle* h) { return give(h, a->getValue()); });
}

int XERCES_DOM_getAttrSpecified(void* attribute) {
  return with<DOMAttr>(attribute, 0, [](DOMAttr* a, Handle*) { return a->getSpecified() ? 1 : 0; });
}

int XERCES_DOM_setAttrValue(void* attribute, const char* value) {
  return with_status<DOMAttr>(attribute, [&](DOMAttr* a, Handle* h) {
    std::u16string v;
    if (!text_in(value, v)) return fail(h, value ? kBadText : kNullArgument);
    a->setValue(v.c_str());
    return 0;
  });
}

void* XERCES_DOM_getOwnerElement(void* attribute) {
  return with<DOMAttr>(attribute, (void*)nullptr,
                       [](DOMAttr* a, Handle*) { return opaque(a->getOwnerElement()); });
}

const char* XERCES_DOM_getAttributeNS(void* element, const char* uri, const char* local_name) {
  std::u16string ns, local;
  if ((uri && !text_in(uri, ns)) || !text_in(local_name, local)) return nullptr;
  return with<DOMElement>(element, (const char*)nullptr, [&](DOMElement* e, Handle* h) {
    DOMAttr* a = e->getAttributeNodeNS(uri ? ns.c_str() : nullptr, local.c_str());
    return a ? give(h, a->getValue()) : nullptr;
  });
}

void* XERCES_DOM_getAttributeNodeNS(void* element, const char* uri, const char* local_name) {
  std::u16string ns, local;
  if ((uri && !text_in(uri, ns)) || !text_in(local_name, local)) return nullptr;
  return with<DOMElement>(element, (void*)nullptr, [&](DOMElement* e, Handle*) {
    return opaque(e->getAttributeNodeNS(uri ? ns.c_str() : nullptr, local.c_str()));
  });
}

void* XERCES_DOM_getElementsByTagNameNS(void* element, const char* uri, const char* local_name) {
  std::u16string ns, local;
  if ((uri && !text_in(uri, ns)) || !text_in(local_name, local)) return nullptr;
  return with<DOMElement>(element, (void*)nullptr, [&](DOMElement* e, Handle*) -> void* {
    return e->getElementsByTagNameNS(uri ? ns.c_str() : nullptr, local.c_str());
  });
}

int XERCES_DOM_hasAttributeNS(void* element, const char* uri, const char* local_name) {
  std::u16string ns, local;
  if ((uri && !text_in(uri, ns)) || !text_in(local_name, local)) return 0;
  return with<DOMElement>(element, 0, [&](DOMElement* e, Handle*) {
    return e->hasAttributeNS(uri ? ns.c_str() : nullptr, local.c_str()) ? 1 : 0;
  });
}

int XERCES_DOM_setAttributeNS(void* element, const char* uri, const char* qualified_name,
                              const char* value) {
  return with_status<DOMElement>(element, [&](DOMElement* e, Handle* h) {
    if (!qualified_name || !value) return fail(h, kNullArgument);
    std::u16string ns, q, v;
    if ((uri && !text_in(uri, ns)) || !text_in(qualified_name, q) || !text_in(value, v))
      return fail(h, kBadText);
    e->setAttributeNS(uri ? ns.c_str() : nullptr, q.c_str(), v.c_str());
    return 0;
  });
}

int XERCES_DOM_removeAttributeNS(void* element, const char* uri, const char* local_name) {
  return with_status<DOMElement>(element, [&](DOMElement* e, Handle* h) {
    if (!local_name) return fail(h, kNullArgument);
    std::u16string ns, local;
    if ((uri && !text_in(uri, ns)) || !text_in(local_name, local)) return fail(h, kBadText);
    e->removeAttributeNS(uri ? ns.c_str() : nullptr, local.c_str());
    return 0;
  });
}

// =============================================================================================
// Character data, entities, processing instructions, document types

const char* XERCES_DOM_getCharData(void* chardata) {
  return with<DOMCharacterData>(chardata, (const char*)nullptr, [](DOMCharacterData* c, Handle* h) {
    return give(h, c->getData());
  });
}

int XERCES_DOM_getCharLength(void* chardata) {
  return with<DOMCharacterData>(chardata, 0,
                                [](DOMCharacterData* c, Handle*) { return int(c->getLength()); });
}

const char* XERCES_DOM_getSubstringData(void* chardata, int offset, int count) {
  if (bad_offset(offset) || bad_offset(count)) return nullptr;
  return with<DOMCharacterData>(
      chardata, (const char*)nullptr, [&](DOMCharacterData* c, Handle* h) {
        const XMLCh* part = c->substringData(XMLSize_t(offset), XMLSize_t(count));
        return give(h, part);
      });
}

namespace {
template <class F>
int char_change(void* chardata, const char* text, F body) {
  return with_status<DOMCharacterData>(chardata, [&](DOMCharacterData* c, Handle* h) {
    std::u16string t;
    if (text && !text_in(text, t)) return fail(h, kBadText);
    return body(c, h, t.c_str());
  });
}
}  // namespace

int XERCES_DOM_appendCharData(void* chardata, const char* text) {
  if (!text) return kNullArgument.code;
  return char_change(chardata, text, [](DOMCharacterData* c, Handle*, const XMLCh* t) {
    c->appendData(t);
    return 0;
  });
}

int XERCES_DOM_insertCharData(void* chardata, int offset, const char* text) {
  if (!text) return kNullArgument.code;
  return char_change(chardata, text, [&](DOMCharacterData* c, Handle* h, const XMLCh* t) {
    if (bad_offset(offset)) return fail(h, kIndex);
    c->insertData(XMLSize_t(offset), t);
    return 0;
  });
}

int XERCES_DOM_deleteCharData(void* chardata, int offset, int count) {
  return char_change(chardata, nullptr, [&](DOMCharacterData* c, Handle* h, const XMLCh*) {
    if (bad_offset(offset) || bad_offset(count)) return fail(h, kIndex);
    c->deleteData(XMLSize_t(offset), XMLSize_t(count));
    return 0;
  });
}

int XERCES_DOM_replaceCharData(void* chardata, int offset, int count, const char* text) {
  if (!text) return kNullArgument.code;
  return char_change(chardata, text, [&](DOMCharacterData* c, Handle* h, const XMLCh* t) {
    if (bad_offset(offset) || bad_offset(count)) return fail(h, kIndex);
    c->replaceData(XMLSize_t(offset), XMLSize_t(count), t);
    return 0;
  });
}

int XERCES_DOM_setCharData(void* chardata, const char* text) {
  if (!text) return kNullArgument.code;
  return char_change(chardata, text, [](DOMCharacterData* c, Handle*, const XMLCh* t) {
    c->setData(t);
    return 0;
  });
}

void* XERCES_DOM_splitText(void* text, int offset) {
  if (bad_offset(offset)) return nullptr;
  return with<DOMText>(text, (void*)nullptr, [&](DOMText* t, Handle*) {
    return opaque(t->splitText(XMLSize_t(offset)));
  });
}

const char* XERCES_DOM_getEntityPublicID(void* entity) {
  return with<DOMEntity>(entity, (const char*)nullptr,
                         [](DOMEntity* e, Handle* h) { return give(h, e->getPublicId()); });
}
const char* XERCES_DOM_getEntitySystemID(void* entity) {
  return with<DOMEntity>(entity, (const char*)nullptr,
                         [](DOMEntity* e, Handle* h) { return give(h, e->getSystemId()); });
}
const char* XERCES_DOM_getEntityNotationName(void* entity) {
  return with<DOMEntity>(entity, (const char*)nullptr,
                         [](DOMEntity* e, Handle* h) { return give(h, e->getNotationName()); });
}

const char* XERCES_DOM_getPITarget(void* pi) {
  return with<DOMProcessingInstruction>(
      pi, (const char*)nullptr,
      [](DOMProcessingInstruction* p, Handle* h) { return give(h, p->getTarget()); });
}
const char* XERCES_DOM_getPIData(void* pi) {
  return with<DOMProcessingInstruction>(
      pi, (const char*)nullptr,
      [](DOMProcessingInstruction* p, Handle* h) { return give(h, p->getData()); });
}

const char* XERCES_DOM_getDocTypeName(void* doctype) {
  return with<DOMDocumentType>(doctype, (const char*)nullptr,
                               [](DOMDocumentType* d, Handle* h) { return give(h, d->getName()); });
}
const char* XERCES_DOM_getDocTypePublicID(void* doctype) {
  return with<DOMDocumentType>(doctype, (const char*)nullptr, [](DOMDocumentType* d, Handle* h) {
    return give(h, d->getPublicId());
  });
}
const char* XERCES_DOM_getDocTypeSystemID(void* doctype) {
  return with<DOMDocumentType>(doctype, (const char*)nullptr, [](DOMDocumentType* d, Handle* h) {
    return give(h, d->getSystemId());
  });
}
void* XERCES_DOM_getDocTypeEntities(void* doctype) {
  return with<DOMDocumentType>(doctype, (void*)nullptr, [](DOMDocumentType* d, Handle*) -> void* {
    return d->getEntities();
  });
}
void* XERCES_DOM_getDocTypeNotations(void* doctype) {
  return with<DOMDocumentType>(doctype, (void*)nullptr, [](DOMDocumentType* d, Handle*) -> void* {
    return d->getNotations();
  });
}
const char* XERCES_DOM_getNotationTypePublicID(void* notation) {
  return with<DOMNotation>(notation, (const char*)nullptr,
                           [](DOMNotation* n, Handle* h) { return give(h, n->getPublicId()); });
}
const char* XERCES_DOM_getNotationTypeSystemID(void* notation) {
  return with<DOMNotation>(notation, (const char*)nullptr,
                           [](DOMNotation* n, Handle* h) { return give(h, n->getSystemId()); });
}

void* XERCES_DOM_getDocElementsByTagName(void* document, const char* name) {
  std::u16string n;
  if (!text_in(name, n)) return nullptr;
  return with<DOMDocument>(document, (void*)nullptr, [&](DOMDocument* d, Handle*) -> void* {
    return d->getElementsByTagName(n.c_str());
  });
}

void* XERCES_DOM_getDocElementsByTagNameNS(void* document, const char* uri,
                                           const char* local_name) {
  std::u16string ns, local;
  if ((uri && !text_in(uri, ns)) || !text_in(local_name, local)) return nullptr;
  return with<DOMDocument>(document, (void*)nullptr, [&](DOMDocument* d, Handle*) -> void* {
    return d->getElementsByTagNameNS(uri ? ns.c_str() : nullptr, local.c_str());
  });
}

void* XERCES_DOM_getElementById(void* document, const char* id) {
  std::u16string n;
  if (!text_in(id, n)) return nullptr;
  return with<DOMDocument>(document, (void*)nullptr, [&](DOMDocument* d, Handle*) {
    return opaque(d->getElementById(n.c_str()));
  });
}

// =============================================================================================
// Making nodes

namespace {
// A node made from one text of the caller's.
template <class F>
void* create_with_text(void* handle, const char* text, bool utf8, F make) {
  Handle* h = as_handle(handle);
  if (!h) return nullptr;
  std::u16string t;
  if (!text_in(text, t, utf8)) {
    fail(h, text ? kBadText : kNullArgument);
    return nullptr;
  }
  return create(h, [&](DOMDocument* d) { return make(d, t.c_str()); });
}
}  // namespace

void* XERCES_DOM_createElement(void* handle, const char* name) {
  return create_with_text(handle, name, false, [](DOMDocument* d, const XMLCh* t) -> DOMNode* {
    return d->createElement(t);
  });
}

void* XERCES_DOM_createTextNode(void* handle, const char* text) {
  return create_with_text(handle, text, false, [](DOMDocument* d, const XMLCh* t) -> DOMNode* {
    return d->createTextNode(t);
  });
}

void* XERCES_DOM_createTextNodeUTF8(void* handle, const char* text) {
  return create_with_text(handle, text, true, [](DOMDocument* d, const XMLCh* t) -> DOMNode* {
    return d->createTextNode(t);
  });
}

void* XERCES_DOM_createComment(void* handle, const char* text) {
  return create_with_text(handle, text, false, [](DOMDocument* d, const XMLCh* t) -> DOMNode* {
    return d->createComment(t);
  });
}

void* XERCES_DOM_createCDATASection(void* handle, const char* text) {
  return create_with_text(handle, text, false, [](DOMDocument* d, const XMLCh* t) -> DOMNode* {
    return d->createCDATASection(t);
  });
}

void* XERCES_DOM_createAttribute(void* handle, const char* name) {
  return create_with_text(handle, name, false, [](DOMDocument* d, const XMLCh* t) -> DOMNode* {
    return d->createAttribute(t);
  });
}

void* XERCES_DOM_createEntityReference(void* handle, const char* name) {
  return create_with_text(handle, name, false, [](DOMDocument* d, const XMLCh* t) -> DOMNode* {
    return d->createEntityReference(t);
  });
}

void* XERCES_DOM_createDocumentFragment(void* handle) {
  return create(handle, [](DOMDocument* d) -> DOMNode* { return d->createDocumentFragment(); });
}

void* XERCES_DOM_createProcessingInstruction(void* handle, const char* target, const char* data) {
  Handle* h = as_handle(handle);
  if (!h) return nullptr;
  std::u16string t, v;
  if (!text_in(target, t) || !text_in(data, v)) {
    fail(h, target && data ? kBadText : kNullArgument);
    return nullptr;
  }
  return create(h, [&](DOMDocument* d) -> DOMNode* {
    return d->createProcessingInstruction(t.c_str(), v.c_str());
  });
}

namespace {
// A node made from a namespace URI, which may be null, and a qualified name that may not.
template <class F>
void* create_with_qualified_name(void* handle, const char* uri, const char* qualified_name,
                                 F make) {
  Handle* h = as_handle(handle);
  if (!h) return nullptr;
  std::u16string ns, q;
  if ((uri && !text_in(uri, ns)) || !text_in(qualified_name, q)) {
    fail(h, qualified_name ? kBadText : kNullArgument);
    return nullptr;
  }
  return create(h, [&](DOMDocument* d) { return make(d, uri ? ns.c_str() : nullptr, q.c_str()); });
}
}  // namespace

void* XERCES_DOM_createElementNS(void* handle, const char* uri, const char* qualified_name) {
  return create_with_qualified_name(
      handle, uri, qualified_name, [](DOMDocument* d, const XMLCh* ns, const XMLCh* q) -> DOMNode* {
        return d->createElementNS(ns, q);
      });
}

void* XERCES_DOM_createAttributeNS(void* handle, const char* uri, const char* qualified_name) {
  return create_with_qualified_name(
      handle, uri, qualified_name, [](DOMDocument* d, const XMLCh* ns, const XMLCh* q) -> DOMNode* {
        return d->createAttributeNS(ns, q);
      });
}
