/*
 * Computes MD5 digests over input that arrives in pieces of any size. The context carries the
 * running state, the bit count and the bytes of an unfinished 64-byte block from call to call, and
 * the bit count also tells how full that block is. MD5_Init must come first, then the MD5_Update
 * calls, then MD5_Final, which pads by calling MD5_Update itself. Full blocks go through
 * transform, which mixes them into the state.
 */
#include "kelp/md5/md5.h"

#include <cstring>

namespace {

// Words are read and written little-endian byte by byte, so the digest does not depend on the
// host's byte order or on the alignment of the caller's data.
uint32_t load_le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void store_le32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// n must lie in 1 to 31, since a shift by 32 is undefined; the amounts in S run from 4 to 23.
constexpr uint32_t rotl(uint32_t x, int n) { return x << n | x >> (32 - n); }

constexpr uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
constexpr uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
constexpr uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
constexpr uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// T[i] = floor(2^32 * |sin(i + 1)|).
// clang-format off
constexpr uint32_t T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// clang-format on

// Rotation amounts, four per round.
constexpr int S[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

void transform(uint32_t state[4], const unsigned char block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = load_le32(block + 4 * i);

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    const int round = i / 16;
    uint32_t f;
    int k;
    switch (round) {
      case 0:
        f = F(b, c, d);
        k = i;
        break;
      case 1:
        f = G(b, c, d);
        k = (5 * i + 1) % 16;
        break;
      case 2:
        f = H(b, c, d);
        k = (3 * i + 5) % 16;
        break;
      default:
        f = I(b, c, d);
        k = (7 * i) % 16;
        break;
    }
    // One step replaces one word and the four change roles. For i = 17, round is 1, k is 86 % 16 =
    // 6 and the rotation is S[1][1] = 9.
    const uint32_t rotated = b + rotl(a + f + x[k] + T[i], S[round][i % 4]);
    a = d;
    d = c;
    c = b;
    b = rotated;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

extern "C" {

void MD5_Init(MD5_CTX* context) {
  if (context == nullptr) return;
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
  context->count[0] = 0;
  context->count[1] = 0;
}

void MD5_Update(MD5_CTX* context, const unsigned char* input, unsigned int length) {
  if (context == nullptr || input == nullptr || length == 0) return;

  // The count is in bits: dropping three gives bytes, and the low six bits of that give the
  // buffer's fill.
  unsigned int index = (context->count[0] >> 3) & 0x3f;
  const uint32_t bits_low = static_cast<uint32_t>(length) << 3;
  context->count[0] += bits_low;
  // An unsigned sum smaller than its addend has wrapped, which is the carry. The shift by 3 loses
  // the top three bits of length, so the next line adds them to the high word.
  if (context->count[0] < bits_low) ++context->count[1];
  context->count[1] += static_cast<uint32_t>(length) >> 29;

  unsigned int done = 0;
  const unsigned int room = 64 - index;
  // With 1 byte held and 136 arriving, room is 63: the buffer is completed and transformed, 64
  // bytes are transformed straight from input, and 9 stay for later.
  if (length >= room) {
    std::memcpy(context->buffer + index, input, room);
    transform(context->state, context->buffer);
    for (done = room; length - done >= 64; done += 64) transform(context->state, input + done);
    index = 0;
  }
  // Fewer than 64 - index bytes are left here, so the copy fits and the buffer does not end up
  // full.
  std::memcpy(context->buffer + index, input + done, length - done);
}

void MD5_Final(unsigned char digest[16], MD5_CTX* context) {
  if (context == nullptr || digest == nullptr) return;

  // The length is taken before padding, which itself counts as input.
  unsigned char bits[8];
  store_le32(bits, context->count[0]);
  store_le32(bits + 4, context->count[1]);

  static const unsigned char padding[64] = {0x80};
  const unsigned int index = (context->count[0] >> 3) & 0x3f;
  // Padding takes 1 to 64 bytes and stops 8 short of a block: 14 held bytes get 42, while 56 get
  // 64 and spill into another block. The 8 length bytes then complete the block, so MD5_Update
  // transforms it before the state is written out.
  const unsigned int pad_length = index < 56 ? 56 - index : 120 - index;
  MD5_Update(context, padding, pad_length);
  MD5_Update(context, bits, 8);

  for (int i = 0; i < 4; ++i) store_le32(digest + 4 * i, context->state[i]);

  std::memset(context, 0, sizeof *context);
}

}  // extern "C"
