// Tag handles: a tag's persistent name as text, data manager, file name, sub-file id and
// version run together.

#include <cctype>
#include <cstdint>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag_private.h"

namespace {

TAG__module_s& m = TAG__module;

constexpr size_t kDigits = 8;
// 2 + 16 = 18 characters, so the shortest handle, with a name of one character, has 19.
constexpr size_t kFixed = 2 + 2 * kDigits;  // data manager and the two numbers
constexpr size_t kLocalName = 1024;

const char kHex[] = "0123456789abcdef";

// Writes the highest digit first, with leading zeros and no terminator: 42 becomes "0000002a". The
// caller must have room for eight characters.
void write_number(char* out, unsigned value) {
  for (size_t i = 0; i < kDigits; ++i) out[i] = kHex[(value >> (4 * (kDigits - 1 - i))) & 0xF];
}

// Handles are written in lower case, but a handle with upper-case digits passes the handle
// test, so it must read back as the same number.
unsigned read_number(const char* in) {
  unsigned value = 0;
  for (size_t i = 0; i < kDigits; ++i) {
    const char c = in[i];
    unsigned digit = 0;
    if (c >= '0' && c <= '9')
      digit = unsigned(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = unsigned(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = unsigned(c - 'A' + 10);
    // Eight digits fill the 32 bits exactly, so nothing is shifted out. For "0000002a" the value
    // is 2 before the last digit, then 2 * 16 + 10 = 42.
    value = (value << 4) | digit;
  }
  return value;
}

// The result is a persistent block that the caller owns. Data manager "ab", name "part", sub-file
// id 42 and version 1 give "abpart0000002a00000001": 4 + 18 characters and the terminator, 23
// bytes.
char* write_handle(const char* dm_name, const char* name, unsigned sub_file_id, unsigned version) {
  const size_t n = std::strlen(name);
  auto* handle = static_cast<char*>(SM_alloc_persistent(n + kFixed + 1));
  handle[0] = dm_name[0];
  handle[1] = dm_name[1];
  std::memcpy(handle + 2, name, n);
  write_number(handle + 2 + n, sub_file_id);
  write_number(handle + 2 + n + kDigits, version);
  handle[n + kFixed] = '\0';
  return handle;
}

enum class Parse { ok, not_a_handle, unknown_dm };

// A handle taken apart. The name lies in the local buffer, or in a block of its own when it is
// longer; the block goes with the record, whichever way the operation ends.
struct Parsed {
  unsigned char dm = 0;
  char* name = nullptr;
  unsigned sub_file_id = 0;
  unsigned version = 0;
  char local[kLocalName];
  char* block = nullptr;

  Parsed() = default;
  // A copy would free the block twice, and its name could point into the local buffer of the
  // original.
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;
  ~Parsed() {
    if (block != nullptr) SM_free(block);
  }
};

// Compares the first two characters, so callers check the length beforehand. The index found is
// the data manager's number; on failure *dm is left alone.
bool dm_of_prefix(const char* handle, unsigned char* dm) {
  if (!TAG__running()) return false;
  for (int i = 0; i < m.n_dms; ++i) {
    if (m.dms[i].name[0] == handle[0] && m.dms[i].name[1] == handle[1]) {
      *dm = (unsigned char)i;
      return true;
    }
  }
  return false;
}

// The two numbers are cut from the end by length, so the name may itself contain digits. A handle
// of 22 characters has a name of 22 - 18 = 4. Null and anything shorter than 19 characters is not
// a handle.
Parse parse(const char* handle, Parsed* p) {
  if (handle == nullptr) return Parse::not_a_handle;
  const size_t length = std::strlen(handle);
  if (length < kFixed + 1) return Parse::not_a_handle;
  if (!dm_of_prefix(handle, &p->dm)) return Parse::unknown_dm;
  const size_t n = length - kFixed;
  // A name of 1023 characters still fits with its terminator; from 1024 on it gets a block.
  if (n < kLocalName) {
    p->name = p->local;
  } else {
    p->block = static_cast<char*>(SM_alloc(n + 1));
    p->name = p->block;
  }
  std::memcpy(p->name, handle + 2, n);
  p->name[n] = '\0';
  p->sub_file_id = read_number(handle + 2 + n);
  p->version = read_number(handle + 2 + n + kDigits);
  return Parse::ok;
}

const char* shown(const char* handle) { return handle != nullptr ? handle : "(NULL)"; }

void parse_or_raise(const char* handle, Parsed* p) {
  switch (parse(handle, p)) {
    case Parse::ok:
      return;
    case Parse::not_a_handle:
      ERROR_raise(ERROR_line, TAG__code_bad_handle, "%s is not a valid handle", shown(handle));
    case Parse::unknown_dm:
      // The handle has at least 19 characters when this case is reached, so both of these can be
      // read.
      ERROR_raise(ERROR_line, TAG__code_bad_dm, "Data manager %c%c is not registered", handle[0],
                  handle[1]);
  }
}

// A page holds 64 entries and the low six bits of the tag choose one: tag 130 takes entry 2. The
// result is null if the tag has no page.
TAG_entry_s* entry(unsigned tag) {
  TAG_page_s* r = TAG__row_of(tag);
  return r != nullptr ? &r->entries[tag & 63] : nullptr;
}

// The first tag of the file with the sub-file id, or, with all, every such tag.
unsigned find_in_file(TAG_file_s* file, unsigned sub_file_id, unsigned** all, int* count) {
  // The location decides which member of tag_index is read, so this test must come first. Such a
  // file has a single tag, returned whatever the sub-file id.
  if (file->data_manager->location == TAG_database) {
    const unsigned tag = file->tag_index.tag;
    if (all != nullptr && tag != NULL_TAG) {
      *all = static_cast<unsigned*>(SM_alloc_persistent(sizeof(unsigned)));
      (*all)[0] = tag;
      *count = 1;
    }
    return tag;
  }
  const TAG_file_index_s* index = file->tag_index.index;
  // Bounds the walk by the number of tags allocated, so that a chain that loops back on itself
  // cannot hold the search for ever.
  const uint64_t limit = uint64_t(TAG_last_allocated_page) * TAG_PAGE_SIZE;
  uint64_t steps = 0;
  unsigned first = NULL_TAG;
  int found = 0;
  for (int pass = 0; pass < 2; ++pass) {
    // The first pass counts, the second fills the array.
    if (pass == 1) {
      // With no match nothing is allocated: *all keeps the caller's null and the count becomes 0.
      if (all == nullptr || found == 0) break;
      *all = static_cast<unsigned*>(SM_alloc_persistent(size_t(found) * sizeof(unsigned)));
      // Becomes the write index for the second pass, and the step count restarts so that this pass
      // gets as far as the first.
      found = 0;
      steps = 0;
    }
    // The mask picks a bucket when the size is a power of two: with 8 buckets, id 42 goes to
    // bucket 2. Ids 2 and 10 land there too, hence the comparison in the loop.
    for (unsigned tag = index->buckets[sub_file_id & (index->size - 1)];
         tag != NULL_TAG && steps++ <= limit;) {
      const TAG_entry_s* e = entry(tag);
      if (e == nullptr) break;
      if (e->sub_file_id == sub_file_id) {
        if (first == NULL_TAG) first = tag;
        // Without an array to fill, the first match ends the search.
        if (all == nullptr) return first;
        if (pass == 1) (*all)[found] = tag;
        ++found;
      }
      tag = unsigned(e->link.next_tag);
    }
  }
  if (count != nullptr) *count = found;
  return first;
}

char* handle_of_tag(unsigned tag, bool stripped) {
  const unsigned version = TAG_ask_version_of_tag(tag);
  TAG_page_s* r = TAG__row_of(tag);
  if (r == nullptr)
    ERROR_raise(ERROR_line, TAG__code_bad_tag, "Invalid tag %u passed to ask_handle_of_tag", tag);
  const TAG_data_manager_s* dm = &m.dms[r->data_manager];
  const TAG_entry_s* e = &r->entries[tag & 63];
  if (e->file == nullptr || e->file->filename == nullptr)
    ERROR_raise(ERROR_line, TAG__code_no_filename,
                "Can't hash a tag (%08x, DM:%s) until the file it is in has a name", tag,
                dm->name);
  // A handle leaves exactly two characters for the data manager, and parsing looks at no more than
  // those.
  if (std::strlen(dm->name) != 2)
    ERROR_internal(ERROR_line, "Data manager name must be 2 characters! (not %.42s)", dm->name);
  if (!stripped) return write_handle(dm->name, e->file->filename, e->sub_file_id, version);
  char* name = TAG_ask_stripped_filename_of_file_id(e->file);
  char* handle = nullptr;
  // Writing the handle allocates and may raise, so the stripped name is freed on that path too.
  try {
    handle = write_handle(dm->name, name, e->sub_file_id, version);
  } catch (...) {
    SM_free(name);
    throw;
  }
  SM_free(name);
  return handle;
}

}  // namespace

extern "C" {

char* TAG_ask_handle_of_tag(unsigned tag) { return handle_of_tag(tag, false); }

char* TAG_ask_stripped_handle_of_tag(unsigned tag) { return handle_of_tag(tag, true); }

char* TAG_compose_handle(unsigned char dm, const char* name, unsigned sub_file_id,
                         unsigned version) {
  if (!TAG__running() || int(dm) >= m.n_dms)
    ERROR_raise(ERROR_line, TAG__code_bad_dm, "Data manager #%d is not registered", int(dm));
  if (name == nullptr)
    ERROR_raise(ERROR_line, TAG__code_illegal_file, "NULL filename passed to compose handle");
  return write_handle(m.dms[dm].name, name, sub_file_id, version);
}

void TAG_decompose_handle(const char* handle, unsigned char* dm, char** name,
                          unsigned* sub_file_id, unsigned* version) {
  Parsed p;
  parse_or_raise(handle, &p);
  // Copied before any output is written, so an allocation that raises leaves the caller's
  // variables untouched. The caller owns the copy.
  char* copy = name != nullptr ? SM_string_copy_persistent(p.name) : nullptr;
  if (dm != nullptr) *dm = p.dm;
  if (name != nullptr) *name = copy;
  if (sub_file_id != nullptr) *sub_file_id = p.sub_file_id;
  if (version != nullptr) *version = p.version;
}

bool TAG_string_is_handle_tol(const char* string, unsigned char* dm, char** name) {
  if (name != nullptr) *name = nullptr;
  if (string == nullptr) return false;
  const size_t length = std::strlen(string);
  if (length < kFixed + 1) return false;
  unsigned char index = 0;
  if (!dm_of_prefix(string, &index)) return false;
  // The last 16 characters must be hex digits of either case. The cast matters because isxdigit is
  // undefined for negative values.
  for (size_t i = length - 2 * kDigits; i < length; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(string[i]))) return false;
  if (dm != nullptr) *dm = index;
  if (name != nullptr) *name = SM_string_ncopy(string + 2, int(length - kFixed));
  return true;
}

// Stricter than the tolerant form: a file of that name must also be known to the data manager.
bool TAG_string_is_handle(const char* string) {
  unsigned char dm = 0;
  char* name = nullptr;
  if (!TAG_string_is_handle_tol(string, &dm, &name)) return false;
  TAG_file_s* file = nullptr;
  try {
    file = TAG_ask_file_id_of_filename_tol(dm, name);
  } catch (...) {
    SM_free(name);
    throw;
  }
  SM_free(name);
  return file != nullptr;
}

unsigned TAG_ask_tag_of_handle_tol(const char* handle) {
  Parsed p;
  if (parse(handle, &p) != Parse::ok) return NULL_TAG;
  TAG_file_s* file = TAG_ask_file_id_of_filename_tol(p.dm, p.name);
  if (file == nullptr) return NULL_TAG;
  // The version in the handle plays no part in the search; the first tag with the sub-file id is
  // returned.
  return find_in_file(file, p.sub_file_id, nullptr, nullptr);
}

unsigned TAG_ask_tag_of_handle(const char* handle) {
  const unsigned tag = TAG_ask_tag_of_handle_tol(handle);
  if (tag == NULL_TAG)
    ERROR_raise(ERROR_line, TAG__code_bad_handle, "Failed to find tag for handle %s",
                shown(handle));
  return tag;
}

void TAG_ask_all_tags_of_handle_tol(const char* handle, unsigned** tags, int* count) {
  // Cleared first, so that the early returns below leave a null array and a count of 0.
  if (tags != nullptr) *tags = nullptr;
  if (count != nullptr) *count = 0;
  Parsed p;
  if (parse(handle, &p) != Parse::ok) return;
  TAG_file_s* file = TAG_ask_file_id_of_filename_tol(p.dm, p.name);
  if (file == nullptr) return;
  unsigned* all = nullptr;
  int n = 0;
  find_in_file(file, p.sub_file_id, &all, &n);
  if (tags != nullptr)
    *tags = all;
  else
    SM_free(all);
  if (count != nullptr) *count = n;
}

void TAG_ask_all_tags_of_handle(const char* handle, unsigned** tags, int* count) {
  // Local results keep the caller's variables unchanged if the error is raised.
  unsigned* all = nullptr;
  int n = 0;
  TAG_ask_all_tags_of_handle_tol(handle, &all, &n);
  if (n == 0)
    ERROR_raise(ERROR_line, TAG__code_bad_handle, "Failed to find any tags for handle %s",
                shown(handle));
  if (tags != nullptr)
    *tags = all;
  else
    SM_free(all);
  if (count != nullptr) *count = n;
}

// Does not look for an existing tag, unlike TAG_establish_tag_of_handle, which creates one only
// when the search finds none.
unsigned TAG_create_tag_for_handle(const char* handle) {
  Parsed p;
  parse_or_raise(handle, &p);
  TAG_file_s* file = TAG_ask_file_id_of_filename(p.dm, p.name);
  return TAG_create_tag_for_pointer(file, p.sub_file_id, p.version, nullptr);
}

unsigned TAG_establish_tag_of_handle(const char* handle) {
  Parsed p;
  parse_or_raise(handle, &p);
  TAG_file_s* file = TAG_ask_file_id_of_filename(p.dm, p.name);
  const unsigned tag = find_in_file(file, p.sub_file_id, nullptr, nullptr);
  if (tag != NULL_TAG) return tag;
  return TAG_create_tag_for_pointer(file, p.sub_file_id, p.version, nullptr);
}

unsigned TAG_ask_tag_of_handle_info_tol(TAG_file_s* file, unsigned sub_file_id, unsigned version) {
  (void)version;
  if (file == nullptr) return NULL_TAG;
  // The search reads the file's data manager, so a missing or unregistered one has to be caught
  // before it.
  if (!TAG__running() || file->data_manager == nullptr ||
      int(TAG__dm_index(file->data_manager)) >= m.n_dms)
    ERROR_raise(ERROR_line, TAG__code_bad_dm, "Data manager %d invalid",
                TAG__running() && file->data_manager != nullptr
                    ? int(TAG__dm_index(file->data_manager))
                    : -1);
  return find_in_file(file, sub_file_id, nullptr, nullptr);
}

}  // extern "C"
