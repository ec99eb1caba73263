/*
 * Ties the faces of a solid body to GUIDs by writing attributes through a kernel's table of
 * function pointers. The attribute definitions are looked up or created first, since the later
 * steps work with their tags. A body that already has face monikers gets its GUID texts rewritten
 * in canonical form and nothing else. Another body gets a body id, then one GUID row per distinct
 * part key, and every readable face record becomes a face attribute holding the index of its row.
 * The two GUID text functions are used for both writing and mending, so they must agree on the
 * layout.
 */
#include <cstdio>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/rt_hash/rt_hash.h"
#include "kelp/str/str.h"
#include "kelp/tag/tag.h"
#include "zriop/zriop.h"
#include "zriop/zriop_private.h"
#include "zriop/zriop_qb.h"

namespace {

constexpr char kApplication[] = "Calvermoore";
constexpr char kBodyIdApplication[] = "ZRIOP";

// Definition tags for one call. A 0 means the definition was neither found nor made.
struct ZRIOP_moniker_attdefs_s {
  int MONIKER_DATA_ATTRIB;
  int GUID_TABLE_ATTRIB;
  int BODY_ID_ATTRIB;
  int CMOD_FACR_ATTRIBUTE;
  int body_id;
};

/* A list or text the kernel handed out, given back on every way out. */
template <typename T>
class KernelOwned {
 public:
  // The interface is borrowed and must outlive this object, because the destructor frees through
  // it.
  explicit KernelOwned(const ZRIOP_QB_interface_s* qbif) : qbif_(qbif) {}
  ~KernelOwned() {
    if (p_ != nullptr) qbif_->QB_MEMORY_free(p_);
  }
  // A copy would hold the same pointer and free it a second time.
  KernelOwned(const KernelOwned&) = delete;
  KernelOwned& operator=(const KernelOwned&) = delete;
  // Meant to be filled once per object: a second kernel call through it would overwrite the first
  // pointer, which would then not be given back.
  T** out() { return &p_; }
  T* get() const { return p_; }

 private:
  const ZRIOP_QB_interface_s* qbif_;
  T* p_ = nullptr;
};

// Maps a part key to the index of its GUID row. One table serves a whole call, so faces that share
// a part key share the row.
class GuidIndexTable {
 public:
  GuidIndexTable()
      : table_(RT_HASH_create_table(RT_HASH_key_int, RT_HASH_data_int, nullptr, nullptr, nullptr,
                                    150, 1)) {}
  ~GuidIndexTable() { RT_HASH_delete_table(table_); }
  GuidIndexTable(const GuidIndexTable&) = delete;
  GuidIndexTable& operator=(const GuidIndexTable&) = delete;
  RT_HASH_table_s* get() const { return table_; }

 private:
  RT_HASH_table_s* table_;
};

int find_or_create(const ZRIOP_QB_interface_s* qbif, const char* name, int attdef_class,
                   int n_owners, const int* owners, int n_fields, const int* fields,
                   int* attdef) {
  *attdef = 0;
  // A failed find counts as not found, so creation is still tried. Success is judged by the tag,
  // since a find may return 0 as its status and still leave the tag 0.
  if (qbif->QB_ATTDEF_find(name, attdef) != 0) *attdef = 0;
  if (*attdef != 0) return 0;
  const QB_ATTDEF_sf definition = {name, attdef_class, n_owners, owners, n_fields, fields};
  const int status = qbif->QB_ATTDEF_create(&definition, attdef);
  if (status != 0) *attdef = 0;
  return status;
}

// The first two definitions are looked up but not created. The other three are created when
// missing, and the first failure ends the work, leaving the later tags 0.
int get_moniker_attdefs(const ZRIOP_QB_interface_s* qbif, ZRIOP_moniker_attdefs_s* defs) {
  *defs = ZRIOP_moniker_attdefs_s{};
  if (qbif->QB_ATTDEF_find("ZR2/CMOD_FACR_ATTRIBUTE", &defs->CMOD_FACR_ATTRIBUTE) != 0)
    defs->CMOD_FACR_ATTRIBUTE = 0;
  if (qbif->QB_ATTDEF_find("body_id", &defs->body_id) != 0) defs->body_id = 0;
  // These arrays are static because the definition passes their addresses to the kernel, so they
  // stay valid even if it keeps the pointers after the call.
  static const int kFaceOwners[] = {5004, 5002, 5001};
  static const int kBodyOwner[] = {QB_CLASS_body};
  // The order must match create_face_moniker_data: row index, face number, text.
  static const int kMonikerFields[] = {QB_FIELD_TYPE_integer, QB_FIELD_TYPE_integer,
                                       QB_FIELD_TYPE_string};
  // The order must match create_guid_table: GUID text, application name, row index.
  static const int kGuidFields[] = {QB_FIELD_TYPE_string, QB_FIELD_TYPE_string,
                                    QB_FIELD_TYPE_integer};
  // The id is stored as a real, which is why create_moniker_id converts its integer to double.
  static const int kBodyIdFields[] = {QB_FIELD_TYPE_real, QB_FIELD_TYPE_string};
  int status = find_or_create(qbif, "MONIKER/MONIKER_DATA_ATTRIB", 5806, 3, kFaceOwners, 3,
                              kMonikerFields, &defs->MONIKER_DATA_ATTRIB);
  if (status != 0) return status;
  status = find_or_create(qbif, "MONIKER/GUID_TABLE_ATTRIB", 5806, 1, kBodyOwner, 3, kGuidFields,
                          &defs->GUID_TABLE_ATTRIB);
  if (status != 0) return status;
  return find_or_create(qbif, "MONIKER/BODY_ID_ATTRIB", 5807, 1, kBodyOwner, 2, kBodyIdFields,
                        &defs->BODY_ID_ATTRIB);
}

// A failed query gives false, so the caller goes on as for a body without monikers.
bool body_has_moniker_data(const ZRIOP_QB_interface_s* qbif, int body,
                           const ZRIOP_moniker_attdefs_s& defs) {
  int n = 0;
  KernelOwned<int> attributes(qbif);
  if (qbif->QB_PART_ask_all_attribs(body, defs.MONIKER_DATA_ATTRIB, &n, attributes.out()) != 0)
    return false;
  return n > 0;
}

// Parses each stored GUID text and formats it again. A text that differs from the result is
// replaced, for example one with upper-case digits, and one that does not parse is reported and
// left as it was.
void fixup_monikers(const ZRIOP_QB_interface_s* qbif, int body,
                    const ZRIOP_moniker_attdefs_s& defs) {
  int n = 0;
  KernelOwned<int> attributes(qbif);
  if (qbif->QB_PART_ask_all_attribs(body, defs.GUID_TABLE_ATTRIB, &n, attributes.out()) != 0)
    return;
  for (int i = 0; i < n && attributes.get() != nullptr; ++i) {
    const int attribute = attributes.get()[i];
    KernelOwned<char> text(qbif);
    if (qbif->QB_ATTRIB_ask_string(attribute, 0, text.out()) != 0 || text.get() == nullptr)
      continue;
    UUID_t guid{};
    if (!string_to_guid(text.get(), &guid)) {
      std::printf("Malformed guid %s\n", text.get());
      continue;
    }
    char canonical[ZRIOP_GUID_TEXT_ROOM];
    guid_to_string(&guid, canonical);
    // A text already in canonical form is not written again, so the body is left untouched by it.
    if (std::strcmp(canonical, text.get()) == 0) continue;
    ERROR_lprintf("Fixup %s to %s\n", text.get(), canonical);
    qbif->QB_ATTRIB_set_string(attribute, 0, canonical);
  }
}

void create_moniker_id(const ZRIOP_QB_interface_s* qbif, int body,
                       const ZRIOP_moniker_attdefs_s& defs) {
  int n = 0;
  int value = 0;
  {
    KernelOwned<int> attributes(qbif);
    // The id is taken from a single attribute. With none or several there is no one value to copy,
    // and the body gets no moniker id.
    if (qbif->QB_ENTITY_ask_attribs(body, defs.body_id, &n, attributes.out()) != 0 || n != 1 ||
        attributes.get() == nullptr)
      return;
    if (qbif->QB_ATTRIB_ask_nth_int(attributes.get()[0], 0, 0, &value) != 0) return;
  }
  int attribute = 0;
  if (qbif->QB_ATTRIB_create_empty(body, defs.BODY_ID_ATTRIB, &attribute) != 0) return;
  const double id = value;
  if (qbif->QB_ATTRIB_set_doubles(attribute, 0, 1, &id) != 0) return;
  qbif->QB_ATTRIB_set_string(attribute, 1, kBodyIdApplication);
}

// Writes one row of the body's GUID table. Face attributes refer to the row by the index in field
// 2, not by the row's position.
void create_guid_table(const ZRIOP_QB_interface_s* qbif, int body,
                       const ZRIOP_moniker_attdefs_s& defs, const UUID_t& guid, int index) {
  char text[ZRIOP_GUID_TEXT_ROOM];
  guid_to_string(&guid, text);
  int attribute = 0;
  if (qbif->QB_ATTRIB_create_empty(body, defs.GUID_TABLE_ATTRIB, &attribute) != 0) return;
  if (qbif->QB_ATTRIB_set_string(attribute, 0, text) != 0) return;
  if (qbif->QB_ATTRIB_set_string(attribute, 1, kApplication) != 0) return;
  qbif->QB_ATTRIB_set_ints(attribute, 2, 1, &index);
}

void create_face_moniker_data(const ZRIOP_QB_interface_s* qbif, int face,
                              const ZRIOP_moniker_attdefs_s& defs, int index, int face_number) {
  int attribute = 0;
  if (qbif->QB_ATTRIB_create_empty(face, defs.MONIKER_DATA_ATTRIB, &attribute) != 0) return;
  if (qbif->QB_ATTRIB_set_ints(attribute, 0, 1, &index) != 0) return;
  if (qbif->QB_ATTRIB_set_ints(attribute, 1, 1, &face_number) != 0) return;
  qbif->QB_ATTRIB_set_string(attribute, 2, "");
}

/* Up to width hexadecimal digits at text; at least one. */
bool hex_field(const char* text, int width, unsigned* value) {
  unsigned v = 0;
  int n = 0;
  // Stops at the first character that is no hexadecimal digit, the terminator included, so a short
  // field is not read past its end. With width 2, "7}" gives 7 and "}7" fails.
  for (; n < width; ++n) {
    const char c = text[n];
    unsigned digit = 0;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      break;
    // "1f" goes from 0 to 1 and then to 1 * 16 + 15 = 31.
    v = v * 16 + digit;
  }
  *value = v;
  return n > 0;
}

void add_moniker_data(const ZRIOP_QB_interface_s* qbif, int body, UUID_t guid,
                      bool use_sub_file_id) {
  ZRIOP_moniker_attdefs_s defs{};
  get_moniker_attdefs(qbif, &defs);  // what could not be made stays 0, and its uses fail
  RT_HASH_init_module();
  // Without this definition no face record can be found, so the body is left without new
  // attributes, although the moniker definitions may have been created by now.
  if (defs.CMOD_FACR_ATTRIBUTE == 0) return;
  if (body_has_moniker_data(qbif, body, defs)) {
    fixup_monikers(qbif, body, defs);
    return;
  }
  create_moniker_id(qbif, body, defs);
  int n_faces = 0;
  KernelOwned<int> faces(qbif);
  if (qbif->QB_BODY_ask_faces(body, &n_faces, faces.out()) != 0 || faces.get() == nullptr)
    return;
  GuidIndexTable table;
  int next_index = 0;
  // The rows share the caller's GUID with Data2 cleared and differ in Data1, which is set for each
  // record below.
  UUID_t working = guid;
  working.Data2 = 0;
  for (int f = 0; f < n_faces; ++f) {
    const int face = faces.get()[f];
    int n_records = 0;
    KernelOwned<int> records(qbif);
    if (qbif->QB_ENTITY_ask_attribs(face, defs.CMOD_FACR_ATTRIBUTE, &n_records, records.out()) !=
            0 ||
        records.get() == nullptr)
      continue;
    // Example: face 10 has record (7, 1), face 11 has (9, 2) and face 12 has (7, 3) and (9, 4).
    // Key 7 gets row 0 and key 9 row 1, so two rows are made, and face 12 gets the two attributes
    // (0, 3) and (1, 4).
    for (int r = 0; r < n_records; ++r) {
      int part_key = 0;
      int face_number = 0;
      // A face record whose numbers cannot be read names no face.
      if (qbif->QB_ATTRIB_ask_nth_int(records.get()[r], 0, 0, &part_key) != 0 ||
          qbif->QB_ATTRIB_ask_nth_int(records.get()[r], 1, 0, &face_number) != 0)
        continue;
      working.Data1 = use_sub_file_id ? TAG_ask_sub_file_id_of_tag(static_cast<unsigned>(part_key))
                                      : static_cast<uint32_t>(part_key);
      int index = 0;
      // The key looked up is the part key even when Data1 holds a sub-file id, so rows are told
      // apart by part key. A row is written when its key is first met.
      if (!RT_HASH_find_key(table.get(), &part_key, &index)) {
        index = next_index++;
        RT_HASH_add_key(table.get(), &part_key, &index);
        create_guid_table(qbif, body, defs, working, index);
      }
      create_face_moniker_data(qbif, face, defs, index, face_number);
    }
  }
}

}  // namespace

// Returns false for null and for a text with a missing or empty field. The GUID is filled after
// the last field has converted, so a failure leaves it unchanged.
bool string_to_guid(const char* text, UUID_t* guid) {
  if (text == nullptr) return false;
  // A text shorter than the full form is read all the same, for its fixup; a field that
  // begins past its end converts nothing, and nothing beyond the end is read.
  const size_t length = std::strlen(text);
  unsigned v[11] = {};
  // Offsets into "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}". The braces and dashes are skipped by
  // position and not checked, and characters after the last field are ignored.
  static const int kPosition[11] = {1, 10, 15, 20, 22, 25, 27, 29, 31, 33, 35};
  static const int kWidth[11] = {8, 4, 4, 2, 2, 2, 2, 2, 2, 2, 2};
  for (int i = 0; i < 11; ++i)
    if (static_cast<size_t>(kPosition[i]) >= length ||
        !hex_field(text + kPosition[i], kWidth[i], &v[i]))
      return false;
  guid->Data1 = v[0];
  guid->Data2 = static_cast<uint16_t>(v[1]);
  guid->Data3 = static_cast<uint16_t>(v[2]);
  for (int i = 0; i < 8; ++i) guid->Data4[i] = static_cast<uint8_t>(v[3 + i]);
  return true;
}

// Gives lower-case digits with leading zeros, 38 characters before the terminator. Equal GUIDs
// thus give equal texts, which the comparison in fixup_monikers relies on.
void guid_to_string(const UUID_t* guid, char text[ZRIOP_GUID_TEXT_ROOM]) {
  STR_snprintf(text, ZRIOP_GUID_TEXT_ROOM, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
               guid->Data1, guid->Data2, guid->Data3, guid->Data4[0], guid->Data4[1],
               guid->Data4[2], guid->Data4[3], guid->Data4[4], guid->Data4[5], guid->Data4[6],
               guid->Data4[7]);
}

// A null interface makes this a no-op. The result is 0 whatever happened inside the guard, so it
// does not tell the caller whether monikers were added.
int ZRIOP_add_moniker_data(ZRIOP_QB_interface_s* qbif, int body, UUID_t guid,
                           bool use_sub_file_id) {
  if (qbif == nullptr) return 0;
  ZRIOP__Call call;
  ZRIOP__guard(call, ZRIOP__on_raise::raw, [&] {
    add_moniker_data(qbif, body, guid, use_sub_file_id);
    return 0;
  });
  return 0;
}
