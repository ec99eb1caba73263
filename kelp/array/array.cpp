#include "kelp/array/array.h"

#include <cstdio>
#include <cstring>

#include "kelp/cfi/cfi.h"
#include "kelp/error/error.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"

namespace {

constexpr int64_t kMaxBytes = int64_t(1) << 31;  // the storage manager's bad-size limit
constexpr int kInvalidFileFormat = -38;
constexpr int kBadParameter = -121;
constexpr int kRecordCode = 6;  // fm1440: the file size

void* allocate(int area, size_t size) {
  if (area == ARRAY_persistent_area) return SM_alloc_persistent(size);
  if (area == SM_transient_area) return SM_alloc(size);
  return SM_alloc_in_area(area, size);
}

void* reallocate(int area, void* p, size_t size) {
  if (p == nullptr) return allocate(area, size);
  if (area == ARRAY_persistent_area) return SM_realloc_persistent(p, size);
  if (area == SM_transient_area) return SM_realloc(p, size);
  return SM_realloc_in_area(area, p, size);
}

void put32(unsigned char* p, int32_t v) {
  const uint32_t u = uint32_t(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(u >> (8 * i));
}

int32_t get32(const unsigned char* p) {
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u |= uint32_t(p[i]) << (8 * i);
  return int32_t(u);
}

/* The bytes between the channel's position and its end, or a negative status. */
int64_t bytes_left(int chan) {
  int status = 0;
  int size = 0;
  fm1440(&chan, &kRecordCode, &size, &status);
  if (status < 0) return status;
  int position = 0;
  fm1310a(&chan, &position, &status);
  if (status < 0) return status;
  return int64_t(uint32_t(size)) - int64_t(uint32_t(position));
}

}  // namespace

int ARRAY_chg_siz_area(int area, ARRAY_char_t* array, int new_length, int element_size) {
  if (array == nullptr) return kBadParameter;
  if (new_length == 0) {
    SM_free(array->data);
    array->data = nullptr;
    array->capacity = 0;
    array->length = 0;
    return 0;
  }
  if (array->chunk <= 0)
    ERROR_internal(ERROR_line, "ARRAY: chunk %d of an array is not positive", array->chunk);
  if (new_length < 0 || element_size < 0) {
    SM__report(SM_err_bad_size, nullptr, new_length < 0 ? new_length : element_size);
    return 0;
  }
  const int64_t chunk = array->chunk;
  const int64_t capacity = (int64_t(new_length) + chunk - 1) / chunk * chunk;
  const int64_t bytes = capacity * int64_t(element_size);  // both below 2^32: no overflow
  if (capacity >= kMaxBytes || bytes >= kMaxBytes) {
    SM__report(SM_err_bad_size, nullptr, bytes >= kMaxBytes ? -1 : int(bytes));
    return 0;
  }
  if (capacity != array->capacity) {
    void* data = reallocate(area, array->data, size_t(bytes));
    if (data == nullptr) {
      std::printf("ArrayChgSize(len=%d, eltsize=%d) realloc failed. \n", new_length, element_size);
      std::fflush(stdout);
      // A request of 0 bytes has freed the old block, if there was one.
      array->data = nullptr;
      return 0;
    }
    array->data = static_cast<char*>(data);
    array->capacity = int32_t(capacity);
  }
  array->length = new_length;
  return 0;
}

int ARRAY_write_area(int /*area*/, const ARRAY_char_t* array, int element_size, int chan) {
  if (array == nullptr || element_size < 0 || array->length < 0 || array->length > array->capacity)
    return kBadParameter;
  unsigned char record[ARRAY_FILE_RECORD_SIZE] = {};
  put32(record, array->length);
  put32(record + 4, array->chunk);
  put32(record + 8, array->capacity);
  int status = 0;
  const int n = ARRAY_FILE_RECORD_SIZE;
  fm1203(&chan, &n, record, &status);
  if (status < 0 || array->length == 0) return status;
  const int64_t bytes = int64_t(array->length) * element_size;
  if (bytes >= kMaxBytes) return kBadParameter;
  const int count = int(bytes);
  fm1203(&chan, &count, array->data, &status);
  return status;
}

int ARRAY_read_area(int area, ARRAY_char_t* array, int element_size, int chan) {
  if (array == nullptr || element_size < 0) return kBadParameter;
  unsigned char record[ARRAY_FILE_RECORD_SIZE];
  int status = 0;
  const int n = ARRAY_FILE_RECORD_SIZE;
  fm1103(&chan, &n, record, &status);
  if (status < 0) return status;
  const int32_t length = get32(record);
  const int32_t chunk = get32(record + 4);
  const int32_t capacity = get32(record + 8);
  // The file is outside data: a record no array could have written must not reach the
  // allocation, the read or a later resize.
  if (length < 0 || chunk <= 0 || capacity < length || capacity % chunk != 0)
    return kInvalidFileFormat;
  const int64_t capacity_bytes = int64_t(capacity) * element_size;
  const int64_t length_bytes = int64_t(length) * element_size;
  if (capacity_bytes >= kMaxBytes) return kInvalidFileFormat;
  if (length == 0) {
    *array = {0, chunk, 0, nullptr};
    return 0;
  }
  const int64_t left = bytes_left(chan);
  if (left < 0) return int(left);
  if (length_bytes > left) return kInvalidFileFormat;
  // Room is given for the elements the file holds, rounded to the chunk as a resize would give
  // it, not for the capacity the record claims: a few bytes of file must not claim 2 GiB.
  const int64_t held = (int64_t(length) + chunk - 1) / chunk * chunk;
  void* data = allocate(area, size_t(held * element_size));
  if (data == nullptr) return -1;
  const int count = int(length_bytes);
  fm1103(&chan, &count, data, &status);
  if (status < 0) {
    SM_free(data);
    return status;
  }
  *array = {length, chunk, int32_t(held), static_cast<char*>(data)};
  return status;
}
