// The "qafmetadata" document: one folderProperties element per folder location under the root
// folderContents, each with a createTime and a modifyTime holding a UTC time text. The stored
// document is outside input: whatever it holds, these routines give a status, never a crash.

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "kelp/clock/clock.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/qaf/qaf_meta_private.h"
#include "kelp/qaf/qaf_private.h"
#include "kelp/sm/sm.h"
#include "kelp/zrxml/zrxml.h"

namespace {

// Keeps create and modify times per folder location in a small XML document stored in a folder of
// its own. The buffer routines turn stored bytes into a new document, a record or a list of names:
// parse_stream builds and checks the tree, helpers search or change it, and serialise writes it
// out again. The operations on a file wrap these in a MetaFolder, which opens the folder, reads
// the data, takes the result and closes. Expected failures travel as int statuses, while raised
// errors pass through as exceptions, so Block, Document and MetaFolder release what they hold on
// both ways out.
const char kRoot[] = "folderContents";
const char kEntry[] = "folderProperties";
const char kLocation[] = "location";
const char kCreateTime[] = "createTime";
const char kModifyTime[] = "modifyTime";

// The library's "unknown" code, for a document the library accepted without a usable root.
constexpr int kNoDocument = ZRXML_unknown_initialization_error;

constexpr int kElementNode = 1;
constexpr int kTextNode = 3;

// Dereferences the table without a check, so the library must be bound first. parse_stream calls
// init_zrxml_dom before any other use, and ~Document tests the pointer itself because that call
// may have failed.
ZRXML_vtbl_s& xml() { return *pvtbl_zrxml; }

// A transient block freed at the end of the scope.
struct Block {
  void* p = nullptr;
  Block() = default;
  explicit Block(void* q) : p(q) {}
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() { SM_free(p); }
  char* text() const { return (char*)p; }
  // Gives up ownership: p becomes null, so the destructor no longer frees the block and the caller
  // must.
  void* release() {
    void* q = p;
    p = nullptr;
    return q;
  }
};

// One document handle, ended with its document at the end of the scope.
struct Document {
  void* handle = nullptr;
  void* root = nullptr;  // the folderContents element
  Document() = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document() {
    // This also runs when init_zrxml_dom failed, so the handle, the table and the entry in it are
    // each tested before the call.
    if (handle != nullptr && pvtbl_zrxml != nullptr && xml().XERCES_DOM_term != nullptr)
      xml().XERCES_DOM_term(handle);
  }
  void* node() const { return xml().XERCES_DOM_getDocument(handle); }
};

// Gives nullptr for a type not listed here, which makes dump print the bare number instead.
const char* node_type_name(int type) {
  switch (type) {
    case 1: return "XERCES_DOM_ELEMENT_NODE";
    case 3: return "XERCES_DOM_TEXT_NODE";
    case 4: return "XERCES_DOM_CDATA_SECTION_NODE";
    case 5: return "XERCES_DOM_ENTITY_REFERENCE_NODE";
    case 7: return "XERCES_DOM_PROCESSING_INSTRUCTION_NODE";
    case 8: return "XERCES_DOM_COMMENT_NODE";
    case 9: return "XERCES_DOM_DOCUMENT_NODE";
    case 10: return "XERCES_DOM_DOCUMENT_TYPE_NODE";
    default: return nullptr;
  }
}

// Passing a null pointer to %s is undefined, and a node may have no name or value, so the trace
// calls put their strings through this.
const char* or_null(const char* s) { return s != nullptr ? s : "(null)"; }

// The tree below node, one line per node and its details on the following lines. Depth is
// bounded by the parser's own limits.
void dump(void* node, int depth) {
  // Siblings are taken by this loop and only children by recursion, so the stack grows with the
  // depth of the tree and not with the number of entries. A null node, as for a document that was
  // not made, prints nothing.
  for (; node != nullptr; node = xml().XERCES_DOM_getNextSibling(node)) {
    const int type = xml().XERCES_DOM_getNodeType(node);
    const char* name = node_type_name(type);
    if (name != nullptr)
      QAF_TRACE("DEPTH %d. %s\n", depth, name);
    else
      QAF_TRACE("DEPTH %d. Unrecognized DOM_node type %d\n", depth, type);
    QAF_TRACE("\tname '%s' value '%s'\n", or_null(xml().XERCES_DOM_getNodeName(node)),
          or_null(xml().XERCES_DOM_getNodeValue(node)));
    if (type == kElementNode) {
      QAF_TRACE("\ttag name '%s'\n", or_null(xml().XERCES_DOM_getTagName(node)));
      const int n = xml().XERCES_DOM_numAttributes(node);
      for (int i = 0; i < n; ++i) {
        void* attribute = xml().XERCES_DOM_getAttributeIndex(node, i);
        QAF_TRACE("\tattribute '%s' = '%s'\n", or_null(xml().XERCES_DOM_getNodeName(attribute)),
              or_null(xml().XERCES_DOM_getNodeValue(attribute)));
      }
    }
    dump(xml().XERCES_DOM_getFirstChild(node), depth + 1);
  }
}

void dump_document(const Document& doc) {
  // The flag is tested before the walk: otherwise the whole tree would be visited just for each
  // trace line to be dropped.
  if (QAF__tracing()) dump(doc.node(), 0);
}

bool is_element(void* node, const char* name) {
  if (xml().XERCES_DOM_getNodeType(node) != kElementNode) return false;
  const char* n = xml().XERCES_DOM_getNodeName(node);
  return n != nullptr && std::strcmp(n, name) == 0;
}

void* first_element_named(void* parent, const char* name) {
  for (void* c = xml().XERCES_DOM_getFirstChild(parent); c != nullptr;
       c = xml().XERCES_DOM_getNextSibling(c))
    if (is_element(c, name)) return c;
  return nullptr;
}

// Comments and other nodes before the text are passed over. A CDATA section has a type of its own
// and does not count as text here.
void* first_text_child(void* element) {
  for (void* c = xml().XERCES_DOM_getFirstChild(element); c != nullptr;
       c = xml().XERCES_DOM_getNextSibling(c))
    if (xml().XERCES_DOM_getNodeType(c) == kTextNode) return c;
  return nullptr;
}

// Reads the document of the folder's data into doc: a new one for a folder without data. A
// document that did not parse, or whose root is not folderContents, is a status, whatever the
// checking level.
int parse_stream(const char* data, int length, Document* doc) {
  int status = init_zrxml_dom(&doc->handle);
  if (status == 0) {
    // Null data means a folder without content and starts a fresh document. Data that is present
    // but of length 0 goes to the parser instead.
    if (data == nullptr) {
      if (xml().XERCES_DOM_createDocument(doc->handle, kRoot) == nullptr) status = kNoDocument;
    } else {
      status = xml().XERCES_DOM_parsebuf(doc->handle, data, length, 0,
                                         XERCES_PARSE_KEEP_IGNORABLE_WHITESPACE);
      // Joins neighbouring text nodes, so that first_text_child finds a time in one piece.
      if (status == 0 && doc->node() != nullptr) xml().XERCES_DOM_normalize(doc->node());
      if (QAF__tracing()) {
        // The length bounds the output because the data comes with a count and is not taken to end
        // in a NUL. It is printed even when the parse failed, which is when it helps most.
        QAF_TRACE("Stream data follows:\n%.*s\n", length, data);
        dump_document(*doc);
      }
    }
  }
  if (status == 0) {
    // The root is the first element child of the document node, so a comment or processing
    // instruction standing before it is skipped. doc->root is set only when the name fits, and
    // callers use it only after status 0.
    void* node = doc->node();
    void* root = nullptr;
    if (node != nullptr)
      for (void* c = xml().XERCES_DOM_getFirstChild(node); c != nullptr && root == nullptr;
           c = xml().XERCES_DOM_getNextSibling(c))
        if (xml().XERCES_DOM_getNodeType(c) == kElementNode) root = c;
    if (root == nullptr || !is_element(root, kRoot))
      status = kNoDocument;
    else
      doc->root = root;
  }
  if (status != 0) QAF_TRACE("QAF_meta: parse_stream returned error code %d\n", status);
  return status;
}

// How a stored location stands to the one asked for.
bool matches_exactly(const char* stored, const char* folder) {
  return stored != nullptr && std::strcmp(stored, folder) == 0;
}

// The folder itself or a location beneath it: whole components only, so that "images/pre" is
// not taken for "images/preview". A trailing '/' of the argument does not count.
bool is_at_or_below(const char* stored, const char* folder) {
  if (stored == nullptr) return false;
  size_t n = std::strlen(folder);
  while (n > 0 && folder[n - 1] == '/') --n;
  // For "images/drawings/" n drops from 16 to 15: "images/drawings/s1" has '/' at index 15 and
  // matches, while "images/drawingsX" has 'X' there and does not. A stored text shorter than n
  // already differs at its NUL, so stored[n] is never read past the end.
  return std::strncmp(stored, folder, n) == 0 && (stored[n] == '\0' || stored[n] == '/');
}

// The element's name is not looked at, only its location attribute, and the first match in
// document order wins if a location occurs twice. The comparison is exact: "x/" does not find "x",
// unlike the prefix rule used for deletion.
void* find_entry(const Document& doc, const char* folder) {
  for (void* c = xml().XERCES_DOM_getFirstChild(doc.root); c != nullptr;
       c = xml().XERCES_DOM_getNextSibling(c))
    if (xml().XERCES_DOM_getNodeType(c) == kElementNode &&
        matches_exactly(xml().XERCES_DOM_getAttribute(c, kLocation), folder))
      return c;
  return nullptr;
}

// The time text of t, checked by converting it back at checking level 1 or more.
char* time_text(int t) {
  // The caller owns the returned text and frees it with SM_free.
  const date_s date = CLOCK_time_to_date(t);
  char* text = CLOCK_format_date_time(&date, 12, 12);
  if (MACH__checking_level > 0) {
    date_s back;
    const int error = CLOCK_xml_dateTime_to_date(text, nullptr, nullptr, &back);
    const int computed = error == 0 ? CLOCK_date_to_time(&back) : 0;
    // A text that converts to another second is as wrong as one that does not convert, so both are
    // raised. The text is freed first, since raising leaves this function and nothing else holds
    // the pointer yet.
    if (error != 0 || computed != t) {
      SM_free(text);
      if (error != 0)
        ERROR_internal(ERROR_line, "Failed to get valid time for QAF: time %u, error %d",
                       (unsigned)t, error);
      ERROR_internal(ERROR_line, "Failed to match original time? Original %u computed %u",
                     (unsigned)t, (unsigned)computed);
    }
  }
  return text;
}

// The time of an entry's element; 0 when the element or its text is missing.
int stored_time(void* entry, const char* name, const char* what) {
  void* element = first_element_named(entry, name);
  void* text_node = element != nullptr ? first_text_child(element) : nullptr;
  const char* text = text_node != nullptr ? xml().XERCES_DOM_getNodeValue(text_node) : nullptr;
  if (text == nullptr) return 0;
  // Zeroed so that the epoch test below reads defined values even when the conversion failed and
  // left fields unset.
  date_s date{};
  // The conversion to seconds answers 0 for a date the int cannot hold: only 1970's first
  // second may give 0, any other date giving it does not convert.
  const int seconds =
      CLOCK_xml_dateTime_to_date(text, nullptr, nullptr, &date) == 0 ? CLOCK_date_to_time(&date) : 0;
  // Months count from 0 here and days from 1, so 1970-01-01T00:00:00 is month 0, day 1. For
  // 2038-01-19T03:14:08, one second past the int range, seconds is 0 but the year is 2038, so the
  // error is raised. The second before it reads as 2147483647.
  const bool epoch = date.year == 1970 && date.month == 0 && date.day == 1 && date.hour == 0 &&
                     date.minute == 0 && date.second == 0;
  if (seconds == 0 && !epoch)
    ERROR_internal(ERROR_line, "Failed to get a valid %s time: time %.200s\n", what, text);
  return seconds;
}

void* new_text(const Document& doc, const char* text) {
  void* node = xml().XERCES_DOM_createTextNode(doc.handle, text);
  if (node == nullptr) ERROR_raise(ERROR_line, kNoDocument, "QAF_meta: a text node could not be made");
  return node;
}

void* append(void* parent, void* child) {
  if (xml().XERCES_DOM_appendChild(parent, child) == nullptr)
    ERROR_raise(ERROR_line, kNoDocument, "QAF_meta: a node could not be added");
  return child;
}

// Gives the entry's element called name the text as its time. A missing element is added at the
// end of the entry, so the order of elements in an entry is the order in which the times were
// first set.
void set_time(const Document& doc, void* entry, const char* name, const char* text) {
  void* element = first_element_named(entry, name);
  if (element == nullptr) {
    element = xml().XERCES_DOM_createElement(doc.handle, name);
    if (element == nullptr) ERROR_raise(ERROR_line, kNoDocument, "QAF_meta: an element could not be made");
    append(entry, element);
    append(element, new_text(doc, text));
    return;
  }
  void* old = first_text_child(element);
  if (old != nullptr) {
    const char* value = xml().XERCES_DOM_getNodeValue(old);
    // An equal time leaves the nodes as they are. The comparison is of texts, so the same moment
    // written with an offset is still replaced.
    if (value != nullptr && std::strcmp(value, text) == 0) return;
    // Only this text node goes. Comments inside the element stay, and the new text is added after
    // them.
    xml().XERCES_DOM_removeChild(element, old);
  }
  append(element, new_text(doc, text));
}

// Each child of folderContents preceded by exactly one line end, whatever layout the stored
// document had.
void lay_out(const Document& doc) {
  // The root stands for "no sibling before this one", so the first child is told apart from a
  // child that follows a text node.
  void* previous = doc.root;
  void* node = xml().XERCES_DOM_getFirstChild(doc.root);
  while (node != nullptr) {
    // Taken before any change, because node itself may be removed below and its sibling link would
    // then no longer lead on through the tree.
    void* next = xml().XERCES_DOM_getNextSibling(node);
    const int type = xml().XERCES_DOM_getNodeType(node);
    if (type == kTextNode) {
      const char* value = xml().XERCES_DOM_getNodeValue(node);
      // Any text directly under the root becomes a single "\n", whatever it held: "\r\n  " and
      // stray words alike. Text inside an entry is not visited.
      if (value == nullptr || std::strcmp(value, "\n") != 0) {
        void* line_end = new_text(doc, "\n");
        // The order matters: the old node marks the place for the new one, so it must still be a
        // child when the line end goes in. It is removed afterwards, and node then names the
        // replacement, so that previous points into the tree.
        if (xml().XERCES_DOM_insertBefore(doc.root, line_end, node) == nullptr)
          ERROR_raise(ERROR_line, kNoDocument, "QAF_meta: a node could not be added");
        xml().XERCES_DOM_removeChild(doc.root, node);
        node = line_end;
      }
    } else if (type == kElementNode && (previous == doc.root ||
                                         xml().XERCES_DOM_getNodeType(previous) != kTextNode)) {
      if (xml().XERCES_DOM_insertBefore(doc.root, new_text(doc, "\n"), node) == nullptr)
        ERROR_raise(ERROR_line, kNoDocument, "QAF_meta: a node could not be added");
    }
    previous = node;
    node = next;
  }
}

int serialise(const Document& doc, char** text) {
  *text = xml().XERCES_DOM_writeDomTreeToBuffer(doc.node());
  // On success the caller owns the text. A null buffer becomes a status, so a zero status means
  // there is a document to write.
  return *text != nullptr ? 0 : QAF_err_zrxml_load;
}

}  // namespace

int QAF__meta_set_in_buffer(const char* data, int length, const char* folder,
                            const QAF_folder_stats_s* stats, char** text) {
  *text = nullptr;
  // Both texts are made before the document is parsed, so a time that fails its check is raised
  // before anything else is done. An unset pointer later means that the time was not asked for and
  // must stay as stored.
  Block create, modify;
  if (stats->flags & QAF_STATS_CREATE_TIME) create.p = time_text(stats->create_time);
  if (stats->flags & QAF_STATS_MODIFY_TIME) modify.p = time_text(stats->modify_time);
  Document doc;
  int status = parse_stream(data, length, &doc);
  if (status != 0) return status;
  void* entry = find_entry(doc, folder);
  if (entry == nullptr) {
    entry = xml().XERCES_DOM_createElement(doc.handle, kEntry);
    if (entry == nullptr) return kNoDocument;
    // The location is set before the entry joins the tree, so a failure here returns with no
    // nameless entry under the root.
    status = xml().XERCES_DOM_setAttribute(entry, kLocation, folder);
    if (status != 0) return status;
    append(doc.root, entry);
  }
  // Create goes before modify, which gives a new entry with both times the order createTime,
  // modifyTime.
  if (create.p != nullptr) set_time(doc, entry, kCreateTime, create.text());
  if (modify.p != nullptr) set_time(doc, entry, kModifyTime, modify.text());
  // lay_out turns each text node into one "\n", so runs of text must first be joined: two
  // neighbouring nodes would otherwise leave two line ends.
  xml().XERCES_DOM_normalize(doc.node());
  if (QAF__tracing()) {
    QAF_TRACE("+++before adding new lines\n");
    dump_document(doc);
  }
  lay_out(doc);
  if (QAF__tracing()) {
    QAF_TRACE("+++after adding new lines\n");
    dump_document(doc);
  }
  return serialise(doc, text);
}

int QAF__meta_delete_in_buffer(const char* data, int length, const char* folder, char** text) {
  *text = nullptr;
  Document doc;
  const int status = parse_stream(data, length, &doc);
  if (status != 0) return status;
  // Matches are collected first and removed after the walk, because removing the current node
  // would break the step to its next sibling.
  std::vector<void*> doomed;
  for (void* c = xml().XERCES_DOM_getFirstChild(doc.root); c != nullptr;
       c = xml().XERCES_DOM_getNextSibling(c))
    if (xml().XERCES_DOM_getNodeType(c) == kElementNode &&
        is_at_or_below(xml().XERCES_DOM_getAttribute(c, kLocation), folder))
      doomed.push_back(c);
  // The line ends around a removed entry stay behind. The next set joins them and lays them out as
  // one.
  for (void* c : doomed) xml().XERCES_DOM_removeChild(doc.root, c);
  return serialise(doc, text);
}

int QAF__meta_ask_in_buffer(const char* data, int length, const char* folder,
                            QAF_folder_stats_s** stats) {
  *stats = nullptr;
  Document doc;
  const int status = parse_stream(data, length, &doc);
  if (status != 0) return status;
  void* entry = find_entry(doc, folder);
  // No entry is not an error: the status is 0 and *stats stays null, so callers must test the
  // pointer as well.
  if (entry == nullptr) return 0;
  // Either conversion may raise, so both run before the record is allocated and *stats is still
  // null if they do.
  const int create_time = stored_time(entry, kCreateTime, "create");
  const int modify_time = stored_time(entry, kModifyTime, "modify");
  Block record(SM_alloc(sizeof(QAF_folder_stats_s)));
  auto* r = (QAF_folder_stats_s*)record.p;
  // The stored document holds only the two times, so flags, deletable and unsaved are reported as
  // zero.
  std::memset(r, 0, sizeof *r);
  // If the copy raises, record still owns the block and frees it. Ownership passes to the caller
  // only at the end, when every field is filled.
  r->location = SM_string_copy(folder);
  r->create_time = create_time;
  r->modify_time = modify_time;
  *stats = (QAF_folder_stats_s*)record.release();
  return 0;
}

int QAF__meta_folders_in_buffer(const char* data, int length, int* num_folders, char*** folders) {
  *num_folders = 0;
  *folders = nullptr;
  Document doc;
  const int status = parse_stream(data, length, &doc);
  if (status != 0) return status;
  // An element without a location names no folder.
  std::vector<const char*> locations;
  for (void* c = xml().XERCES_DOM_getFirstChild(doc.root); c != nullptr;
       c = xml().XERCES_DOM_getNextSibling(c)) {
    if (xml().XERCES_DOM_getNodeType(c) != kElementNode) continue;
    // The pointers gathered here are used only while doc is alive, and the caller receives copies.
    // As in find_entry the element's name does not matter, and an empty location counts as a name.
    const char* location = xml().XERCES_DOM_getAttribute(c, kLocation);
    if (location != nullptr) locations.push_back(location);
  }
  if (locations.empty()) return 0;
  // Zeroed memory is needed by the catch below: if the third copy raises, the first two names are
  // freed and the rest are null rather than stray values. The array itself is freed by its Block.
  Block array(SM_calloc(locations.size(), sizeof(char*)));
  char** names = (char**)array.p;
  try {
    for (size_t i = 0; i < locations.size(); ++i) names[i] = SM_string_copy(locations[i]);
  } catch (...) {
    for (size_t i = 0; i < locations.size(); ++i) SM_free(names[i]);
    throw;
  }
  *num_folders = (int)locations.size();
  *folders = (char**)array.release();
  return 0;
}

void QAF_meta_free_stats(QAF_folder_stats_s* stats) {
  // Accepts null, so a caller may pass on what an ask without a match gave it.
  if (stats == nullptr) return;
  SM_free(stats->location);
  SM_free(stats);
}

// ---- Through the "qafmetadata" folder ----

namespace {

const char kMetaFolder[] = "qafmetadata";
constexpr int kBookmarkFileType = 112;

// The metadata folder and what was read from and made for it, released at the end of the scope
// (the folder closed quietly when a failure is on its way).
struct MetaFolder {
  QAF_folder_s* folder = nullptr;
  char* data = nullptr;
  int length = 0;
  char* text = nullptr;

  MetaFolder() = default;
  MetaFolder(const MetaFolder&) = delete;
  MetaFolder& operator=(const MetaFolder&) = delete;
  // A destructor must not let an exception out, as that would end the process, so an error raised
  // by the close is caught and finished here. Normally close has already run and folder is null,
  // and this path serves when an exception cuts the work short.
  ~MetaFolder() {
    SM_free(data);
    SM_free(text);
    if (folder == nullptr) return;
    try {
      QAF_close_folder(folder);
    } catch (Kez::Error::Exception& ex) {
      ERROR_CATCH_START(ex, ERROR_recover_quiet);
      ex.doDefaultEndAction(ERROR_recover_quiet);
    }
  }
  // Opens the folder and reads its data: the first failing status.
  int read(const char* filename, const char* mode) {
    int status = QAF_open_folder(filename, kMetaFolder, mode, &folder);
    // The data is asked for only from a folder that opened. Whatever it yields belongs to this
    // object and is freed with it.
    if (status == 0) status = QAF_ask_data(folder, &length, &data);
    return status;
  }
  // Writes the new document.
  int write() {
    // The terminating NUL is not written. text must have been set by one of the buffer routines,
    // so callers write only after status 0.
    return QAF_write_data(folder, (int)std::strlen(text), text);
  }
  // Closes now; a write that succeeded is not success unless the close is too.
  int close(int status) {
    QAF_folder_s* f = folder;
    // Cleared before the call, so that a close that raises is not tried a second time by the
    // destructor.
    folder = nullptr;
    const int closed = QAF_close_folder(f);
    // The first failure wins: a failed write followed by a good close still reports the write, and
    // a good write followed by a failed close reports the close.
    return status != 0 ? status : closed;
  }
};

// The catch of the metadata operations: logged, then passed on.
[[noreturn]] void pass_on(Kez::Error::Exception& ex, const char* where) {
  ERROR_CATCH_START(ex, ERROR_recover_default);
  QAF_TRACE("%s: error code %d\n", where, ex.askCode());
  ex.reThrow();
}

}  // namespace

int QAF_meta_set_folder_stats(const char* filename, const char* folder, const char* mode,
                              QAF_folder_stats_s* stats) {
  if (filename == nullptr) return QAF_err_invalid_filename;
  if (folder == nullptr) return QAF_err_invalid_location;
  if (mode == nullptr) return QAF_err_invalid_mode;
  if (stats == nullptr) return CFI_err_bad_parameter;
  // Tested only at checking level 1 or more, and before the file is touched, since recording times
  // needs a mode that can write.
  if (MACH__checking_level > 0 && (std::strcmp(mode, "R") == 0 || std::strcmp(mode, "RT") == 0))
    ERROR_internal(ERROR_line, "assertion failed: mode is not a reading mode (%s)", mode);
  // The metadata folder is updated, never made afresh.
  const char* meta_mode = std::strcmp(mode, "NT") == 0 ? "WT" : std::strcmp(mode, "N") == 0 ? "W" : mode;
  int status = 0;
  try {
    MetaFolder meta;
    // The mode used here is the caller's, except that "NT" has become "WT" and "N" has become "W".
    status = meta.read(filename, meta_mode);
    if (status == 0) status = QAF__meta_set_in_buffer(meta.data, meta.length, folder, stats, &meta.text);
    if (status == 0) {
      status = meta.write();
      if (status == 0) QAF_TRACE("QAF_meta_set_folder_stats: writing the following stream\n%s\n", meta.text);
    }
    // Closed inside the try block and not left to the destructor, which swallows the error and
    // could not change status. A folder that did not open keeps the status of read.
    if (meta.folder != nullptr) status = meta.close(status);
  } catch (Kez::Error::Exception& ex) {
    pass_on(ex, "QAF_meta_set_folder_stats");
  } catch (const std::bad_alloc&) {
    status = CFI_err_out_of_memory;
  }
  if (status != 0) QAF_TRACE("QAF_meta_set_folder_stats: ifail %d\n", status);
  return status;
}

int QAF__meta_delete_folder_entry(const char* filename, const char* folder) {
  int status = 0;
  try {
    MetaFolder meta;
    status = meta.read(filename, "WT");
    if (status == 0) {
      QAF_TRACE("Before deleting meta entry: stream data is\n%.*s\n", meta.length,
                meta.data != nullptr ? meta.data : "");
      // A location without an entry still gives a document and status 0, so the stream is then
      // written back with nothing removed.
      status = QAF__meta_delete_in_buffer(meta.data, meta.length, folder, &meta.text);
    }
    if (status == 0) {
      QAF_TRACE("After deleting meta entry: stream data is\n%s\n", meta.text);
      status = meta.write();
    }
    if (meta.folder != nullptr) status = meta.close(status);
  } catch (Kez::Error::Exception& ex) {
    pass_on(ex, "QAF__meta_delete_folder_entry");
  } catch (const std::bad_alloc&) {
    // Standard containers report lack of memory by this exception, which becomes an ordinary
    // status here instead of reaching the caller.
    status = CFI_err_out_of_memory;
  }
  if (status != 0) QAF_TRACE("QAF__meta_delete_folder_entry: ifail %d\n", status);
  return status;
}

int QAF_meta_ask_folder_stats(const char* filename, const char* folder, QAF_folder_stats_s** stats) {
  if (stats == nullptr) return CFI_err_bad_parameter;
  *stats = nullptr;
  if (filename == nullptr) return QAF_err_invalid_filename;
  if (folder == nullptr) return QAF_err_invalid_location;
  int status = 0;
  try {
    MetaFolder meta;
    status = meta.read(filename, "RT");
    if (status == 0) status = QAF__meta_ask_in_buffer(meta.data, meta.length, folder, stats);
    if (meta.folder != nullptr) status = meta.close(status);
  } catch (Kez::Error::Exception& ex) {
    // The record may already be filled when the close raises. The caller gets no result from an
    // exception, so it is freed before the error is passed on.
    QAF_meta_free_stats(*stats);
    *stats = nullptr;
    pass_on(ex, "QAF_meta_ask_folder_stats ");
  } catch (const std::bad_alloc&) {
    status = CFI_err_out_of_memory;
  }
  // Reached when the ask succeeded but the close returned a failure: a non-zero status never comes
  // with a record.
  if (status != 0 && *stats != nullptr) {
    QAF_meta_free_stats(*stats);
    *stats = nullptr;
  }
  if (QAF__tracing()) {
    QAF__trace("QAF_meta_ask_folder_stats: (file '%s', folder = '%s') : ifail %d\n", filename,
               folder, status);
    const QAF_folder_stats_s* s = *stats;
    if (s != nullptr)
      QAF__trace("\tlocation '%s' created '%d', modified '%d' deletable '%s' unsaved '%s'\n",
                 s->location, s->create_time, s->modify_time, s->deletable ? "yes" : "no",
                 s->unsaved ? "yes" : "no");
  }
  return status;
}

int QAF_meta_ask_folders(const char* filename, int* num_folders, char*** folders) {
  if (num_folders == nullptr || folders == nullptr) return CFI_err_bad_parameter;
  *num_folders = 0;
  *folders = nullptr;
  if (filename == nullptr) return QAF_err_invalid_filename;
  int type = 0;
  CFI_get_file_type(filename, &type);
  // This type is answered with an empty list and status 0, without opening the metadata folder.
  if (type == kBookmarkFileType) return 0;
  // What was listed before a failure is not the caller's.
  auto drop = [&] {
    // Setting the count and the pointer back afterwards makes a second call harmless: after a
    // caught error drop runs in the handler and again near the end, and the second run finds no
    // names.
    for (int i = 0; i < *num_folders; ++i) SM_free((*folders)[i]);
    SM_free(*folders);
    *num_folders = 0;
    *folders = nullptr;
  };
  int status = 0;
  try {
    MetaFolder meta;
    status = meta.read(filename, "RT");
    if (status == 0) status = QAF__meta_folders_in_buffer(meta.data, meta.length, num_folders, folders);
    if (meta.folder != nullptr) status = meta.close(status);
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_default);
    const int code = ex.askCode();
    QAF_TRACE("QAF_meta_ask_folders : error code %d\n", code);
    drop();
    // These cases give the code as a status instead of an exception: two named error codes, the
    // library not started, or standalone use. Any other error is thrown on, after the partial list
    // has been dropped.
    const bool returned = code == QAF_err_not_structured_storage || code == QAF_err_folder_not_found ||
                          !QAF__is_started() || QAF__is_standalone();
    if (!returned) ex.reThrow();
    ex.doDefaultEndAction(ERROR_recover_default);
    status = code;
  } catch (const std::bad_alloc&) {
    status = CFI_err_out_of_memory;
  }
  if (status != 0) drop();
  if (QAF__tracing()) {
    QAF__trace("QAF_meta_ask_folders: (num_folders = %d) : ifail %d\n", *num_folders, status);
    // Runs after the cleanup, so the trace shows what the caller receives: nothing is listed after
    // a failure.
    for (int i = 0; i < *num_folders; ++i) QAF__trace("\t'%s'\n", (*folders)[i]);
  }
  return status;
}
