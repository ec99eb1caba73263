/* A body's kernel stream: the partition as stored, or refiled through the modelling kernel with
   the part's face colours and the body identities added, at the asked or the saved version. */

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "kelp/error/error.h"
#include "kelp/md5/md5.h"
#include "kelp/pfedit/pfedit.h"
#include "kelp/sm/sm.h"
#include "zriop/zriop.h"
#include "zriop/zriop_bodystream.h"
#include "zriop/zriop_frustrum.h"
#include "zriop/zriop_om.h"
#include "zriop/zriop_private.h"
#include "zriop/zriop_qb.h"

namespace {

/* A kernel status as the host gets it: in the kernel's own range of codes, which no module of
   the library shares, so that no kernel status can pass for another module's code. */
int kernel_code(int status) {
  constexpr int kLargest = ZRIOP_KERNEL_ERROR_LAST - ZRIOP_KERNEL_ERROR_OFFSET;
  if (status >= 1 && status <= kLargest) return ZRIOP_KERNEL_ERROR_OFFSET + status;
#ifndef ZRIOP_THIN
  ERROR_lprintf("Kernel failure %d is outside the kernel's codes\n", status);
#endif
  return ZRIOP_err_kernel_code_out_of_range;
}
constexpr short kNoColor = 32767;
constexpr int kFaceClass = 5004;

const char kEndLine[] = "\n**END_OF_HEADER";

uint32_t big_endian(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

/* A field of the schema key: only decimal digits read; a sign or a blank does not. */
bool read_digits(const char* text, int count, int* value) {
  int v = 0;
  for (int i = 0; i < count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *value = v;
  return true;
}

/* Opens the kernel with the library's callbacks for one exchange and stops it on every way out,
   raises included: a kernel the refile started must not stay running. */
class Session {
 public:
  explicit Session(ZRIOP_QB_interface_s* qbif) : m_qbif(qbif) {}
  ~Session() {
    if (m_session != nullptr) ZRIOP__stop_session(m_qbif, m_session);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  int start() { return ZRIOP__start_session(m_qbif, &m_session); }

 private:
  ZRIOP_QB_interface_s* m_qbif;
  session_data_s* m_session = nullptr;
};

/* A block the kernel handed out, given back to it at the end. */
class KernelBlock {
 public:
  explicit KernelBlock(ZRIOP_QB_interface_s* qbif) : m_qbif(qbif) {}
  ~KernelBlock() {
    if (m_block != nullptr) m_qbif->QB_MEMORY_free(m_block);
  }
  KernelBlock(const KernelBlock&) = delete;
  KernelBlock& operator=(const KernelBlock&) = delete;
  int** address() { return &m_block; }
  int* get() const { return m_block; }

 private:
  ZRIOP_QB_interface_s* m_qbif;
  int* m_block = nullptr;
};

/* A stream the library still owns; closed unless it was handed on. */
class OwnedStream {
 public:
  explicit OwnedStream(CSTREAM_s* stream) : m_stream(stream) {}
  ~OwnedStream() {
    if (m_stream != nullptr) ZRIOP_stream_close(m_stream);
  }
  OwnedStream(const OwnedStream&) = delete;
  OwnedStream& operator=(const OwnedStream&) = delete;
  CSTREAM_s* release() {
    CSTREAM_s* s = m_stream;
    m_stream = nullptr;
    return s;
  }

 private:
  CSTREAM_s* m_stream;
};

/* Hands a stream to the kernel for one call under its "stream:" name; whatever the kernel did
   not close is closed afterwards, so the stream is closed exactly once. */
template <typename Call>
int through_kernel(CSTREAM_s* stream, Call&& kernel_call) {
  char name[ZRIOP_STREAM_NAME_ROOM];
  ZRIOP__kernel_stream_name(stream, name);
  try {
    ZRIOP__register_kernel_stream(stream);
  } catch (...) {
    ZRIOP_stream_close(stream);
    throw;
  }
  int status = 0;
  try {
    status = kernel_call(name);
  } catch (...) {
    ZRIOP__close_kernel_stream(stream);
    throw;
  }
  ZRIOP__close_kernel_stream(stream);
  return status;
}

/* The records' order for the colour search, made once and kept with the part: the record count
   it was made for, then the indices. A read that added or dropped records since makes it anew. */
const int* solid_order(ZRIOP_part_s* part) {
  const int n = part->solid_info_count;
  if (part->solid_info_sorted && part->solid_info_order != nullptr &&
      part->solid_info_order[0] == n)
    return part->solid_info_order + 1;
  auto* order = static_cast<int*>(SM_calloc_persistent(static_cast<size_t>(n) + 1, sizeof(int)));
  order[0] = n;
  for (int i = 0; i < n; ++i) order[i + 1] = i;
  const ZRIOP_solid_info_s* records = part->solid_info;
  std::stable_sort(order + 1, order + 1 + n, [records](int a, int b) {
    return compare_info(&records[a], &records[b]) < 0;
  });
  if (part->solid_info_order != nullptr) SM_free(part->solid_info_order);
  part->solid_info_order = order;
  part->solid_info_sorted = true;
  return order + 1;
}

/* The flagged record of body, class and entity, or null. */
const ZRIOP_solid_info_s* find_solid(ZRIOP_part_s* part, int body, int type, int entity) {
  const int* order = solid_order(part);
  ZRIOP_solid_info_s key{};
#ifndef ZRIOP_THIN
  key.status = ZRIOP_SOLID_FLAG;
#endif
  key.body = body;
  key.type = static_cast<short>(type);
  key.entity = entity;
  const ZRIOP_solid_info_s* records = part->solid_info;
  const int* end = order + part->solid_info_count;
  const int* at = std::lower_bound(order, end, 0, [&](int index, int) {
    return compare_info(&records[index], &key) < 0;
  });
  if (at == end || compare_info(&records[*at], &key) != 0) return nullptr;
  return &records[*at];
}

}  // namespace

int compare_info(const ZRIOP_solid_info_s* a, const ZRIOP_solid_info_s* b) {
#ifndef ZRIOP_THIN
  // Records of solids come first; the thin record holds nothing else.
  const bool fa = (a->status & ZRIOP_SOLID_FLAG) != 0;
  const bool fb = (b->status & ZRIOP_SOLID_FLAG) != 0;
  if (fa != fb) return fa ? -1 : 1;
  if (!fa) return 0;
#endif
  if (a->body != b->body) return a->body < b->body ? -1 : 1;
  if (a->type != b->type) return a->type < b->type ? -1 : 1;
  if (a->entity != b->entity) return a->entity < b->entity ? -1 : 1;
  return 0;
}

int decode_version(const char* key, QB_SESSION_kernel_version_t* version) {
  const char* first = std::strchr(key, '_');
  if (first == nullptr) return -1;
  const char* second = std::strchr(first + 1, '_');
  if (second == nullptr) return -1;
  const char* digits = first + 1;
  const long length = second - digits;
  int major = 0, minor = 0, build = 0;
  const int major_width = length == 7 ? 2 : length == 6 ? 1 : 0;
  if (major_width == 0) return -1;
  if (!read_digits(digits, major_width, &major) || !read_digits(digits + major_width, 2, &minor) ||
      !read_digits(digits + major_width + 2, 3, &build))
    return -1;
  version->major = major;
  version->minor = minor;
  version->build = build;
  return 0;
}

int ZRIOP__saved_version_of(const void* data, size_t size, QB_SESSION_kernel_version_t* version) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  const size_t marker = sizeof kEndLine - 1;
  const void* found = size >= marker ? memmem(bytes, size, kEndLine, marker) : nullptr;
  if (found == nullptr) return ZRIOP_err_kernel_version_unreadable;
  const size_t after = static_cast<size_t>(static_cast<const unsigned char*>(found) - bytes) + marker;
  const void* newline = std::memchr(bytes + after, '\n', size - after);
  if (newline == nullptr) return ZRIOP_err_kernel_version_unreadable;
  size_t at = static_cast<size_t>(static_cast<const unsigned char*>(newline) - bytes) + 1;
  if (size - at < 2 || bytes[at] != 'K' || bytes[at + 1] != 'D')
    return ZRIOP_err_kernel_version_unreadable;
  at += 2;
  uint32_t lengths[2] = {0, 0};
  size_t starts[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    if (size - at < 4) return ZRIOP_err_kernel_version_unreadable;
    lengths[i] = big_endian(bytes + at);
    at += 4;
    // A length with bit 31 set would be negative to a signed reader: outside the data either way.
    if (lengths[i] >= 0x80000000u || lengths[i] > size - at)
      return ZRIOP_err_kernel_version_unreadable;
    starts[i] = at;
    at += lengths[i];
  }
  const std::string key(reinterpret_cast<const char*>(bytes + starts[1]), lengths[1]);
  return decode_version(key.c_str(), version);
}

int get_saved_version(PFEDIT_stream_s* file, int partition,
                      QB_SESSION_kernel_version_t* version) {
  PFEDIT_partition_stream_s* stream = PFEDIT_partition_open(file, partition);
  if (stream == nullptr) return ZRIOP_err_no_such_body;
  // Long header lines push the schema key far past the first kilobyte; the window is bounded
  // so that a partition without an end line is not read whole. It grows as the partition
  // fills it, so that a short partition does not take (and clear) the whole window.
  std::string window;
  size_t got = 0;
  try {
    bool ended = false;
    for (size_t want = 4096; !ended; want *= 2) {
      window.resize(std::min<size_t>(want, ZRIOP_SAVED_VERSION_WINDOW));
      while (got < window.size()) {
        const int n = PFEDIT_partition_read(stream, static_cast<int>(window.size() - got),
                                            window.data() + got);
        if (n <= 0) {
          ended = true;
          break;
        }
        got += static_cast<size_t>(n);
      }
      if (window.size() == ZRIOP_SAVED_VERSION_WINDOW) ended = true;
    }
  } catch (...) {
    PFEDIT_partition_close(stream);
    throw;
  }
  PFEDIT_partition_close(stream);
  return ZRIOP__saved_version_of(window.data(), got, version);
}

int ZRIOP__transmit_version(const QB_SESSION_kernel_version_t* saved) {
  const int m = saved->major;
  const bool keeps_minor = m == 7 || m == 9 || m == 10 || m == 11 || m == 12;
  return 10 * m + (keeps_minor ? std::min(saved->minor, 1) : 0);
}

void construct_guid(ZRIOP_part_s* part, UUID_t* guid) {
  const char* uid = PFEDIT_ask_uid(ZRIOP__part_file(part));
  unsigned char digest[16];
  MD5_CTX context;
  MD5_Init(&context);
  MD5_Update(&context, reinterpret_cast<const unsigned char*>(uid),
             static_cast<unsigned int>(std::strlen(uid)));
  MD5_Final(digest, &context);
  guid->Data1 = 0;
  guid->Data2 = static_cast<uint16_t>((digest[4] << 8) | digest[5]);
  guid->Data3 = static_cast<uint16_t>((digest[6] << 8) | digest[7]);
  std::memcpy(guid->Data4, digest + 8, 8);
}

int transfer_colors(ZRIOP_part_s* part, int body_id, int body) {
  ZRIOP_QB_interface_s* qbif = const_cast<ZRIOP_QB_interface_s*>(ZRIOP__kernel());
  int n_faces = 0;
  KernelBlock faces(qbif);
  int status = qbif->QB_BODY_ask_faces(body, &n_faces, faces.address());
  if (status != 0) return kernel_code(status);
  int attdef = 0;
  status = qbif->QB_ATTDEF_find("VKL/RIDU_COLOUR", &attdef);
  if (status != 0) return kernel_code(status);
  for (int i = 0; i < n_faces && faces.get() != nullptr; ++i) {
    int identifier = 0;
    if (qbif->QB_ENTITY_ask_identifier(faces.get()[i], &identifier) != 0 || identifier == 0)
      continue;
    const ZRIOP_solid_info_s* record = find_solid(part, body_id, kFaceClass, identifier);
    if (record != nullptr && record->color == kNoColor)
      record = find_solid(part, body_id, QB_CLASS_body, 0);
    if (record == nullptr || record->color < 0 || record->color >= part->n_colors) continue;
    const ZRIOP_color_s& c = part->colors[record->color];
    const double rgb[3] = {c.red, c.green, c.blue};
    int attribute = 0;
    status = qbif->QB_ATTRIB_create_empty(faces.get()[i], attdef, &attribute);
    if (status == 0) status = qbif->QB_ATTRIB_set_doubles(attribute, 0, 3, rgb);
    if (status != 0) return kernel_code(status);
  }
  return 0;
}

int refileKorvadine(ZRIOP_part_s* part, CSTREAM_s* stream, int body_id, int version,
                    CSTREAM_s** new_stream) {
  *new_stream = nullptr;
  OwnedStream input(stream);
  if (initializeKorvadineInterface() != 0) return ZRIOP_err_kernel_not_available;
  ZRIOP_QB_interface_s* qbif = const_cast<ZRIOP_QB_interface_s*>(ZRIOP__kernel());
#ifndef ZRIOP_THIN
  ERROR_lprintf("Refiling korvadine\n");
#endif

  Session session(qbif);
  int status = session.start();
  if (status != 0) return kernel_code(status);

  int n_parts = 0;
  KernelBlock parts(qbif);
#ifdef ZRIOP_THIN
  // Options of the first version: the kernel reads the three fields that version has.
  struct {
    int o_t_version;
    int transmit_format;
    bool receive_user_fields;
  } first_options = {1, 18222, false};
  const auto* receive = reinterpret_cast<const QB_PART_receive_o_t*>(&first_options);
#else
  const QB_PART_receive_o_t options = {2, 18222, false, 23440};
  const QB_PART_receive_o_t* receive = &options;
#endif
  status = through_kernel(input.release(), [&](const char* key) {
    return qbif->QB_PART_receive(key, receive, &n_parts, parts.address());
  });
  if (status != 0) return kernel_code(status);

#ifndef ZRIOP_THIN
  QB_SESSION_kernel_version_t running{};
  status = qbif->QB_SESSION_ask_kernel_version(&running);
  if (status != 0) return kernel_code(status);
  const int current = 10 * running.major + running.minor;
  if (current >= 132 && current < version) version = 0;
#endif

  // Without a received part there is nothing to colour or name; the transmit goes on.
  if (n_parts > 0 && parts.get() != nullptr) {
    if ((part->options & ZRIOP_option_face_colors) != 0)
      transfer_colors(part, body_id, parts.get()[0]);
    if ((part->options & ZRIOP_option_monikers) != 0) {
      UUID_t guid{};
      construct_guid(part, &guid);
      ZRIOP_add_moniker_data(qbif, parts.get()[0], guid, false);
    }
  }

  CSTREAM_memory_buffer_s* buffer = nullptr;
  status = ZRIOP_create_memory_buffer(&buffer);
  if (status != 0) return status;
  CSTREAM_s* output = nullptr;
  status = ZRIOP_create_memory_stream(buffer, &output);
  if (status != 0) {
    ZRIOP_destroy_memory_buffer(buffer);
    return status;
  }
  const QB_PART_transmit_o_t transmit = {2, 18222, true, version, false};
  try {
    status = through_kernel(output, [&](const char* key) {
      return qbif->QB_PART_transmit(n_parts, parts.get(), key, &transmit);
    });
  } catch (...) {
    ZRIOP_destroy_memory_buffer(buffer);
    throw;
  }
  if (status != 0) {
    ZRIOP_destroy_memory_buffer(buffer);
    return kernel_code(status);
  }
  CSTREAM_s* result = nullptr;
  status = ZRIOP_create_memory_stream(buffer, &result);
  if (status == 0) status = ZRIOP_stream_control(result, 1, 1, nullptr);
  if (status != 0) {
    if (result != nullptr) ZRIOP_stream_close(result);
    ZRIOP_destroy_memory_buffer(buffer);
    return status;
  }
  *new_stream = result;
  return 0;
}

namespace {

/* The body stream of partition index p; on any failure no stream is left open. */
int open_body_stream(ZRIOP_part_s* part, int p, int version, CSTREAM_s** stream) {
  *stream = nullptr;
#ifdef ZRIOP_THIN
  // The saved version first, whatever is asked: a body whose header does not read gives nothing.
  QB_SESSION_kernel_version_t saved{};
  int status = get_saved_version(ZRIOP__part_file(part), p, &saved);
  if (status != 0) return status;
  CSTREAM_s* opened = nullptr;
  status = ZRIOP__open_partition_index(part, p, &opened);
  if (status != 0) return status;
  if (version == 0 && part->options == 0) {
    *stream = opened;
    return 0;
  }
  OwnedStream body(opened);
#else
  CSTREAM_s* opened = nullptr;
  int status = ZRIOP__open_partition_index(part, p, &opened);
  if (status != 0) return status;
  const bool refile_options =
      (part->options & (ZRIOP_option_face_colors | ZRIOP_option_monikers)) != 0;
  if (version == 0 && !refile_options) {
    *stream = opened;
    return 0;
  }
  OwnedStream body(opened);
  if (refile_options) {
    status = ZRIOP__get_rm_data(part);
    if (status != 0) return status;
  }
  QB_SESSION_kernel_version_t saved{};
  status = get_saved_version(ZRIOP__part_file(part), p, &saved);
  if (status != 0) return status;
#endif
  if (version == 0) version = ZRIOP__transmit_version(&saved);
  const int body_id = PFEDIT_ask_partition_id(ZRIOP__part_file(part), p);
  return refileKorvadine(part, body.release(), body_id, version, stream);
}

/* The partition of a reported body, the part's data collected first. */
int reported_partition(ZRIOP_part_s* part, int body, int* index) {
  const int collected = ZRIOP__get_rm_data(part);
  if (collected != 0) return collected;
  *index = body_index_to_partition_index(part, body);
  return *index < 0 ? ZRIOP_err_no_such_body : 0;
}

}  // namespace

int ZRIOP__open_korvadine_stream_of_id(ZRIOP_part_s* part, int id, int version,
                                       CSTREAM_s** stream) {
  ZRIOP__Call call("ZRIOP__open_korvadine_stream_of_id %p %d %d", static_cast<void*>(part), id,
                   version);
  if (stream != nullptr) *stream = nullptr;
  const int status = ZRIOP__guard(call, ZRIOP__on_raise::translate, [&] {
    if (part == nullptr || stream == nullptr) return ZRIOP_err_bad_argument;
    const int index = PFEDIT_partition_lookup_by_id(ZRIOP__part_file(part), id);
    if (index < 0 || index >= part->n_partitions) return ZRIOP_err_no_such_body;
    return open_body_stream(part, index, version, stream);
  });
  call.result("%p => %d", stream != nullptr ? static_cast<void*>(*stream) : nullptr, status);
  return status;
}

int ZRIOP_open_korvadine_stream(ZRIOP_part_s* part, int body, int version, CSTREAM_s** stream) {
  ZRIOP__Call call("ZRIOP_open_korvadine_stream %p %d %d", static_cast<void*>(part), body,
                   version);
  if (stream != nullptr) *stream = nullptr;
  const int status = ZRIOP__guard(call, ZRIOP__on_raise::translate, [&] {
    if (part == nullptr || stream == nullptr) return ZRIOP_err_bad_argument;
    int index = -1;
    const int found = reported_partition(part, body, &index);
    return found != 0 ? found : open_body_stream(part, index, version, stream);
  });
  call.result("%p => %d", stream != nullptr ? static_cast<void*>(*stream) : nullptr, status);
  return status;
}

int ZRIOP_ask_saved_korvadine_version(ZRIOP_part_s* part, int body, int* version) {
  ZRIOP__Call call("ZRIOP_ask_saved_korvadine_version %p %d", static_cast<void*>(part), body);
  if (version != nullptr) *version = 0;
  const int status = ZRIOP__guard(call, ZRIOP__on_raise::translate, [&] {
    if (part == nullptr || version == nullptr) return ZRIOP_err_bad_argument;
    int index = -1;
    const int found = reported_partition(part, body, &index);
    if (found != 0) return found;
    QB_SESSION_kernel_version_t saved{};
    const int read = get_saved_version(ZRIOP__part_file(part), index, &saved);
    if (read != 0) return read;
    *version = 10 * saved.major + saved.minor;
    return 0;
  });
  call.result("%d => %d", version != nullptr ? *version : 0, status);
  return status;
}
