// The compressed form of drawing and annotation data: one zlib stream of the data block and the
// end text.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kelp/cgm/cgm.h"
#include "kelp/cgm/cgm_private.h"
#include "kelp/error/error.h"
#include "kelp/sm/sm.h"

namespace {

const char kEndText[] = CGM_DRAWING_END_TEXT;
static_assert(sizeof kEndText - 1 == CGM_DRAWING_END_TEXT_LENGTH);

// Level 1: the folders are written while the user waits, and drawings compress well anyway.
constexpr int kLevel = 1;

const char kCompressFailed[] = "Failed attempt to compress data.";
const char kUncompressFailed[] = "Failed attempt to uncompress data.";

// The working record of one call. Every call has its own, so calls may nest; whatever a
// failure leaves is released as the raise unwinds.
struct Work {
  z_stream z{};
  bool deflating = false;
  bool inflating = false;
  unsigned char* out = nullptr;
  int64_t room = 0;

  Work() = default;
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
  ~Work() {
    if (deflating) deflateEnd(&z);
    if (inflating) inflateEnd(&z);
    SM_free(out);
  }
  // Hands the block over to the caller.
  unsigned char* release() {
    unsigned char* p = out;
    out = nullptr;
    return p;
  }
};

unsigned char* allocate(int64_t size) {
  auto* p = static_cast<unsigned char*>(SM_alloc(static_cast<size_t>(size)));
  if (p == nullptr) ERROR_raise(ERROR_line, Z_MEM_ERROR, "No memory for %lld bytes", static_cast<long long>(size));
  return p;
}

void resize(Work& w, int64_t size) {
  auto* p = static_cast<unsigned char*>(SM_realloc(w.out, static_cast<size_t>(size)));
  if (p == nullptr) ERROR_raise(ERROR_line, Z_MEM_ERROR, "No memory for %lld bytes", static_cast<long long>(size));
  w.out = p;
  w.room = size;
}

// Hands n bytes to deflate without flushing until it has taken them all.
void feed(Work& w, const char* bytes, int n) {
  w.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes));
  w.z.avail_in = static_cast<uInt>(n);
  while (w.z.avail_in > 0) {
    const int status = deflate(&w.z, Z_NO_FLUSH);
    if (status != Z_OK) ERROR_raise(ERROR_line, status, kCompressFailed);
  }
}

int compress(const CGM_DRAWING_data_s* data, char** compressed) {
  if (compressed == nullptr || data == nullptr || data->length < 0 || (data->data == nullptr && data->length > 0))
    ERROR_raise(ERROR_line, Z_STREAM_ERROR, kCompressFailed);
  Work w;
  const int setup = deflateInit(&w.z, kLevel);
  if (setup != Z_OK) ERROR_raise(ERROR_line, setup, "Failed to setup compression stream");
  w.deflating = true;
  // Room for the worst case, so that random bytes or a tiny block compress as well as text:
  // deflate then never runs out of output room.
  const int64_t bound = static_cast<int64_t>(
      deflateBound(&w.z, static_cast<uLong>(data->length) + CGM_DRAWING_END_TEXT_LENGTH));
  if (bound >= INT32_MAX) ERROR_raise(ERROR_line, Z_BUF_ERROR, kCompressFailed);
  w.out = allocate(bound + 1);
  w.room = bound + 1;
  w.z.next_out = w.out;
  w.z.avail_out = static_cast<uInt>(bound);

  feed(w, data->data, data->length);
  feed(w, kEndText, CGM_DRAWING_END_TEXT_LENGTH);
  for (;;) {
    const int status = deflate(&w.z, Z_FINISH);
    if (status == Z_STREAM_END) break;
    if (status != Z_OK) ERROR_raise(ERROR_line, status, kCompressFailed);
  }
  w.deflating = false;
  const int ended = deflateEnd(&w.z);
  if (ended != Z_OK) ERROR_raise(ERROR_line, ended, kCompressFailed);

  const auto n = static_cast<int64_t>(w.z.total_out);
  resize(w, n + 1);
  *compressed = reinterpret_cast<char*>(w.release());
  return static_cast<int>(n);
}

// Output of the checking pass goes here and is dropped.
constexpr uInt kScratch = 64 * 1024;

void start_inflate(Work& w, const char* compressed, int length) {
  const int setup = inflateInit(&w.z);
  if (setup != Z_OK) ERROR_raise(ERROR_line, setup, "Failed to setup uncompression stream");
  w.inflating = true;
  w.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed));
  w.z.avail_in = static_cast<uInt>(length);
}

void end_inflate(Work& w) {
  w.inflating = false;
  const int ended = inflateEnd(&w.z);
  if (ended != Z_OK) ERROR_raise(ERROR_line, ended, kUncompressFailed);
}

// One call of inflate; false once the stream has ended. Input used up before the end is a
// stream cut short.
bool inflate_step(Work& w) {
  const int status = inflate(&w.z, Z_NO_FLUSH);
  if (status == Z_STREAM_END) return false;
  if (status != Z_OK && status != Z_BUF_ERROR) ERROR_raise(ERROR_line, status, kUncompressFailed);
  if (w.z.avail_in == 0 && w.z.avail_out > 0)
    ERROR_raise(ERROR_line, Z_BUF_ERROR, kUncompressFailed);
  return true;
}

// The whole stream is inflated once into scratch, to its end and its checksum, only to learn
// what it holds: a damaged stream costs no output block, and the block made is exactly as long
// as the data, however far the stream's ratio goes.
int64_t inflated_length(const char* compressed, int length, int64_t most) {
  Work w;
  start_inflate(w, compressed, length);
  unsigned char scratch[kScratch];
  do {
    if (static_cast<int64_t>(w.z.total_out) > most)
      ERROR_raise(ERROR_line, Z_BUF_ERROR, kUncompressFailed);
    w.z.next_out = scratch;
    w.z.avail_out = kScratch;
  } while (inflate_step(w));
  const auto total = static_cast<int64_t>(w.z.total_out);
  end_inflate(w);
  if (total > most) ERROR_raise(ERROR_line, Z_BUF_ERROR, kUncompressFailed);
  return total;
}

int uncompress(const char* compressed, int length, char** data, int64_t max_length) {
  if (data == nullptr) ERROR_raise(ERROR_line, Z_STREAM_ERROR, kUncompressFailed);
  *data = nullptr;
  if (compressed == nullptr || length <= 0 || compressed[0] == 0) return 0;
  const int64_t most = std::max<int64_t>(0, max_length) + CGM_DRAWING_END_TEXT_LENGTH;
  const int64_t n = inflated_length(compressed, length, most) - CGM_DRAWING_END_TEXT_LENGTH;
  if (n <= 0) return 0;  // no block: a record of length 0 is never freed

  // The data into their block, the end text into a buffer of its own.
  Work w;
  start_inflate(w, compressed, length);
  w.out = allocate(n + 1);
  w.room = n + 1;
  unsigned char end[CGM_DRAWING_END_TEXT_LENGTH];
  w.z.next_out = w.out;
  w.z.avail_out = static_cast<uInt>(n);
  for (;;) {
    if (w.z.avail_out == 0 && static_cast<int64_t>(w.z.total_out) == n) {
      w.z.next_out = end;
      w.z.avail_out = sizeof end;
    }
    const uInt in_before = w.z.avail_in;
    const uLong out_before = w.z.total_out;
    if (!inflate_step(w)) break;
    // The same bytes ended after n + 40 a moment ago: a stream that stalls here is not them.
    if (w.z.avail_in == in_before && w.z.total_out == out_before)
      ERROR_raise(ERROR_line, Z_BUF_ERROR, kUncompressFailed);
  }
  if (static_cast<int64_t>(w.z.total_out) != n + CGM_DRAWING_END_TEXT_LENGTH)
    ERROR_raise(ERROR_line, Z_BUF_ERROR, kUncompressFailed);
  end_inflate(w);
  *data = reinterpret_cast<char*>(w.release());
  return static_cast<int>(n);
}

}  // namespace

int CGM__uncompress_cgm_data(const char* compressed, int length, char** data, int64_t max_length) {
  try {
    return uncompress(compressed, length, data, max_length);
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_default);
    if (data != nullptr) *data = nullptr;
    ex.reThrow();
  }
}

int CGM__compress_cgm_data(CGM_DRAWING_data_s* data, char** compressed, int* code) {
  *code = 0;
  if (compressed != nullptr) *compressed = nullptr;
  try {
    return compress(data, compressed);
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_default);
    if (compressed != nullptr) *compressed = nullptr;
    *code = ex.askCode();
    ex.doDefaultEndAction(ERROR_recover_default);
    return 0;
  }
}

ZR_BEGIN_C

int CGM_DRAWING_compress_cgm_data(CGM_DRAWING_data_s* data, char** compressed) {
  int code = 0;
  return CGM__compress_cgm_data(data, compressed, &code);
}

int CGM_DRAWING_uncompress_cgm_data(const char* compressed, int length, char** data) {
  return CGM__uncompress_cgm_data(compressed, length, data, CGM__MAX_DATA_LENGTH);
}

ZR_END_C
