#include <cstdint>
#include <set>

#include "kelp/pfedit/pfedit.h"
#include "zriop/zriop.h"
#include "zriop/zriop_private.h"

namespace {

/* A partition stream and the part file it reads through. The stream belongs to the host until
   the host closes it, the file to the part until the part is closed; when the part goes first,
   the stream is cut loose from the file and answers every later call with a failure. */
struct PartitionData {
  PFEDIT_stream_s* file;
  int index;
  PFEDIT_partition_stream_s* partition;
};

std::set<PartitionData*>& live_partitions() {
  static std::set<PartitionData*> live;
  return live;
}

int partition_read(void* data, int n, void* buffer, int* n_read) {
  if (n_read != nullptr) *n_read = 0;
  // The part-file layer takes the count as unsigned.
  if (n < 0 || (buffer == nullptr && n > 0)) return ZRIOP_err_bad_argument;
  auto* held = static_cast<PartitionData*>(data);
  if (held->partition == nullptr) return ZRIOP_err_no_such_body;
  // Asking for nothing is no sign of the end; only a request that gets nothing is.
  if (n == 0) return 0;
  const int got = PFEDIT_partition_read(held->partition, n, buffer);
  if (n_read != nullptr) *n_read = got;
  return got == 0 ? ZRIOP_err_end_of_stream : 0;
}

int partition_close(void* data) {
  auto* held = static_cast<PartitionData*>(data);
  live_partitions().erase(held);
  PFEDIT_partition_close(held->partition);
  delete held;
  return 0;
}

int partition_seek(void* data, int offset, int origin, int* position) {
  if (origin != 0 && origin != 1) return ZRIOP_err_bad_argument;
  auto* held = static_cast<PartitionData*>(data);
  if (held->partition == nullptr) return ZRIOP_err_no_such_body;
  PFEDIT_partition_stream_s* partition = held->partition;
  // Before the start is the caller's mistake, not the part-file layer's failure.
  const int64_t from = origin == 0 ? 0 : PFEDIT_partition_seek(partition, 0, 1);
  const int64_t target = from + offset;
  if (target < 0) return ZRIOP_err_bad_argument;
  if (partition->compressed && target < partition->logical_position) {
    // A host's seek back is no fault: an inflater cannot wind back, so the partition is
    // inflated again from its start up to the target.
    PFEDIT_partition_stream_s* again = PFEDIT_partition_open(held->file, held->index);
    if (again == nullptr) return ZRIOP_err_no_seek;
    PFEDIT_partition_close(partition);
    held->partition = partition = again;
    origin = 0;
    offset = static_cast<int>(target);
  }
  const int where = PFEDIT_partition_seek(partition, offset, origin);
  if (position != nullptr) *position = where;
  return 0;
}

int partition_control(void* data, int code, int, void* out) {
  if (code != CSTREAM_control_ask_length) return ZRIOP_err_control_not_supported;
  if (out == nullptr) return ZRIOP_err_bad_argument;
  auto* held = static_cast<PartitionData*>(data);
  if (held->partition == nullptr) return ZRIOP_err_no_such_body;
  *static_cast<int*>(out) = PFEDIT_partition_size(held->partition);
  return 0;
}

}  // namespace

void ZRIOP__detach_partition_streams(PFEDIT_stream_s* file) {
  for (PartitionData* held : live_partitions()) {
    if (held->file != file || held->partition == nullptr) continue;
    PFEDIT_partition_close(held->partition);
    held->partition = nullptr;
  }
}

int ZRIOP__open_partition_index(ZRIOP_part_s* part, int index, CSTREAM_s** stream) {
  if (part == nullptr) return ZRIOP_err_bad_argument;
  // An index outside the table opens nothing; it must not become a stream over nothing.
  PFEDIT_stream_s* file = ZRIOP__part_file(part);
  PFEDIT_partition_stream_s* partition = PFEDIT_partition_open(file, index);
  if (partition == nullptr) return ZRIOP_err_no_such_body;
  PartitionData* held = nullptr;
  int status = 0;
  try {
    held = new PartitionData{file, index, partition};
    live_partitions().insert(held);
    status = ZRIOP_stream_create(partition_read, nullptr, partition_close, partition_seek,
                                 partition_control, held, stream);
  } catch (...) {
    if (held != nullptr) live_partitions().erase(held);
    delete held;
    PFEDIT_partition_close(partition);
    throw;
  }
  if (status != 0) {
    live_partitions().erase(held);
    delete held;
    PFEDIT_partition_close(partition);
  }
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
