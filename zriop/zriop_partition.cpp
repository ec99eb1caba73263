#include <cstdint>

#include "kelp/pfedit/pfedit.h"
#include "zriop/zriop.h"
#include "zriop/zriop_private.h"

namespace {

int partition_read(void* data, int n, void* buffer, int* n_read) {
  if (n_read != nullptr) *n_read = 0;
  // The part-file layer takes the count as unsigned.
  if (n < 0 || (buffer == nullptr && n > 0)) return ZRIOP_err_bad_argument;
  // Asking for nothing is no sign of the end; only a request that gets nothing is.
  if (n == 0) return 0;
  const int got = PFEDIT_partition_read(static_cast<PFEDIT_partition_stream_s*>(data), n, buffer);
  if (n_read != nullptr) *n_read = got;
  return got == 0 ? ZRIOP_err_end_of_stream : 0;
}

int partition_close(void* data) {
  PFEDIT_partition_close(static_cast<PFEDIT_partition_stream_s*>(data));
  return 0;
}

int partition_seek(void* data, int offset, int origin, int* position) {
  if (origin != 0 && origin != 1) return ZRIOP_err_bad_argument;
  auto* partition = static_cast<PFEDIT_partition_stream_s*>(data);
  // Before the start is the caller's mistake, not the part-file layer's failure.
  const int64_t from = origin == 0 ? 0 : PFEDIT_partition_seek(partition, 0, 1);
  if (from + offset < 0) return ZRIOP_err_bad_argument;
  const int where = PFEDIT_partition_seek(partition, offset, origin);
  if (position != nullptr) *position = where;
  return 0;
}

int partition_control(void* data, int code, int, void* out) {
  if (code != CSTREAM_control_ask_length) return ZRIOP_err_control_not_supported;
  if (out == nullptr) return ZRIOP_err_bad_argument;
  *static_cast<int*>(out) = PFEDIT_partition_size(static_cast<PFEDIT_partition_stream_s*>(data));
  return 0;
}

}  // namespace

int ZRIOP__open_partition_index(ZRIOP_part_s* part, int index, CSTREAM_s** stream) {
  if (part == nullptr) return ZRIOP_err_bad_argument;
  // An index outside the table opens nothing; it must not become a stream over nothing.
  PFEDIT_partition_stream_s* partition = PFEDIT_partition_open(ZRIOP__part_file(part), index);
  if (partition == nullptr) return ZRIOP_err_no_such_body;
  int status = 0;
  try {
    status = ZRIOP_stream_create(partition_read, nullptr, partition_close, partition_seek,
                                 partition_control, partition, stream);
  } catch (...) {
    PFEDIT_partition_close(partition);
    throw;
  }
  if (status != 0) PFEDIT_partition_close(partition);
  return status;
}

int ZRIOP__open_partition(ZRIOP_part_s* part, int type, CSTREAM_s** stream) {
  if (part == nullptr || stream == nullptr) return ZRIOP_err_bad_argument;
  if (part->n_partitions < 1) return ZRIOP_err_no_such_body;
  int index = -1;
  for (int i = 0; i < part->n_partitions && index < 0; ++i)
    if (PFEDIT_ask_partition_type(ZRIOP__part_file(part), i) == type) index = i;
  if (index < 0) return ZRIOP_err_no_such_body;
  return ZRIOP__open_partition_index(part, index, stream);
}

int ZRIOP__open_partition_of_id(ZRIOP_part_s* part, int id, CSTREAM_s** stream) {
  if (part == nullptr || stream == nullptr) return ZRIOP_err_bad_argument;
  const int index = PFEDIT_partition_lookup_by_id(ZRIOP__part_file(part), id);
  if (index < 0 || index >= part->n_partitions) return ZRIOP_err_no_such_body;
  return ZRIOP__open_partition_index(part, index, stream);
}
