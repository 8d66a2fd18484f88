// SPDX-License-Identifier: MIT
// The decoder of a string the index writer wrote. Each escape is one of the
// writer's two-byte escapes or "\u00XX" for another control byte.
//
// Where the processor has SSSE3, 16 bytes are decoded at a time without a
// branch per escape: the backslashes that start an escape are found by
// carrying through each run of backslashes, the byte after each is
// translated, and the block is packed together without the backslashes by
// a byte shuffle from a table. A block holding a "\u" escape, and the
// bytes after the last block, are decoded one escape at a time.
#include "clip_span_decode.h"

#include <stdint.h>
#include <string.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <tmmintrin.h>
#define CLIP_DECODE_SSSE3 1
#endif

namespace {

constexpr size_t kBlock = 16;

// The byte a two-byte escape "\c" stands for, 0 when the writer writes none.
struct ShortEscapes {
  char of[128];
};

constexpr ShortEscapes make_short_escapes() {
  ShortEscapes t{};
  t.of['b'] = '\b';
  t.of['t'] = '\t';
  t.of['n'] = '\n';
  t.of['f'] = '\f';
  t.of['r'] = '\r';
  t.of['"'] = '"';
  t.of['\\'] = '\\';
  return t;
}

constexpr ShortEscapes kShortEscapes = make_short_escapes();

int hex_digit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Decodes the escape at *p (a backslash) into *o; false when it is none the
// writer writes for a text.
bool put_escape(const char **p, const char *end, char **o) {
  const char *s = *p;
  if (end - s < 2)
    return false;
  const unsigned char c = static_cast<unsigned char>(s[1]);
  if (c < 128 && kShortEscapes.of[c]) {
    *(*o)++ = kShortEscapes.of[c];
    *p = s + 2;
    return true;
  }
  if (c != 'u' || end - s < 6 || s[2] != '0' || s[3] != '0')
    return false;
  const int high = hex_digit(s[4]), low = hex_digit(s[5]);
  if (high < 0 || high > 1 || low < 0 || (high == 0 && low == 0))
    return false;
  *(*o)++ = static_cast<char>(high * 16 + low);
  *p = s + 6;
  return true;
}

// Decodes from *p until it is at least at stop (at most end), one escape
// at a time; an escape that starts before stop is decoded whole. False as
// put_escape.
bool decode_bytes(const char **p, const char *stop, const char *end, char **o) {
  while (*p < stop) {
    const char *backslash = static_cast<const char *>(
        memchr(*p, '\\', static_cast<size_t>(stop - *p)));
    const char *run_end = backslash ? backslash : stop;
    const size_t run = static_cast<size_t>(run_end - *p);
    memcpy(*o, *p, run);
    *o += run;
    *p += run;
    if (backslash && !put_escape(p, end, o))
      return false;
  }
  return true;
}

#if defined(CLIP_DECODE_SSSE3)

// For each set of kept bytes of an 8-byte half, the shuffle that packs
// them to its front and their number.
struct PackTable {
  uint8_t index[256][8];
  uint8_t count[256];
};

constexpr PackTable make_pack_table() {
  PackTable t{};
  for (unsigned keep = 0; keep < 256; ++keep) {
    uint8_t n = 0;
    for (uint8_t i = 0; i < 8; ++i)
      if (keep >> i & 1)
        t.index[keep][n++] = i;
    t.count[keep] = n;
    for (uint8_t i = n; i < 8; ++i)
      t.index[keep][i] = 0x80;
  }
  return t;
}

constexpr PackTable kPack = make_pack_table();

// The backslashes among `backslashes` (one bit per byte) that start an
// escape: the first of each run and every second one after it.
uint32_t escape_starts(uint32_t backslashes) {
  const uint32_t odd = 0xAAAAAAAAu;
  const uint32_t runs = ((backslashes << 1) | odd) - backslashes;
  return (runs ^ odd) & backslashes;
}

// A byte vector with 0xFF where bits has a bit set (its low 16 bits).
__attribute__((target("ssse3"))) __m128i bytes_of_bits(uint32_t bits) {
  const __m128i spread = _mm_shuffle_epi8(
      _mm_cvtsi32_si128(static_cast<int>(bits)),
      _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1));
  const __m128i bit =
      _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
  return _mm_cmpeq_epi8(_mm_and_si128(spread, bit), bit);
}

__attribute__((target("ssse3"))) __m128i equal_to(__m128i v, char c) {
  return _mm_cmpeq_epi8(v, _mm_set1_epi8(c));
}

__attribute__((target("ssse3"))) bool
decode_ssse3(const char *in, size_t len, char *out, size_t *text_len) {
  const char *p = in;
  const char *const end = in + len;
  char *o = out;
  // 1 when the last byte of the block before started an escape: the first
  // byte of this one is its second.
  uint32_t carry = 0;
  while (end - p >= static_cast<ptrdiff_t>(kBlock)) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const uint32_t backslashes =
        static_cast<uint32_t>(_mm_movemask_epi8(equal_to(v, '\\')));
    const uint32_t starts = escape_starts(backslashes & ~carry);
    const uint32_t escaped = ((starts << 1) | carry) & 0xFFFF;
    const __m128i n = equal_to(v, 'n'), t = equal_to(v, 't'),
                  b = equal_to(v, 'b'), f = equal_to(v, 'f'),
                  r = equal_to(v, 'r');
    const __m128i same = _mm_or_si128(equal_to(v, '"'), equal_to(v, '\\'));
    const __m128i shorts =
        _mm_or_si128(_mm_or_si128(n, t), _mm_or_si128(_mm_or_si128(b, f), r));
    const uint32_t known =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(shorts, same)));
    if (escaped & ~known) {
      // A "\u" escape, or none the writer writes: one escape at a time,
      // from the backslash of one carried over.
      const char *stop = p + kBlock;
      p -= carry;
      carry = 0;
      if (!decode_bytes(&p, stop, end, &o))
        return false;
      continue;
    }
    const __m128i control = _mm_or_si128(
        _mm_or_si128(_mm_and_si128(n, _mm_set1_epi8('\n')),
                     _mm_and_si128(t, _mm_set1_epi8('\t'))),
        _mm_or_si128(_mm_or_si128(_mm_and_si128(b, _mm_set1_epi8('\b')),
                                  _mm_and_si128(f, _mm_set1_epi8('\f'))),
                     _mm_and_si128(r, _mm_set1_epi8('\r'))));
    const __m128i change = _mm_and_si128(bytes_of_bits(escaped), shorts);
    const __m128i decoded = _mm_or_si128(_mm_and_si128(change, control),
                                         _mm_andnot_si128(change, v));
    const uint32_t keep = ~starts & 0xFFFF;
    const uint32_t low = keep & 0xFF, high = keep >> 8;
    uint64_t low_index, high_index;
    memcpy(&low_index, kPack.index[low], 8);
    memcpy(&high_index, kPack.index[high], 8);
    const __m128i shuffle = _mm_add_epi8(
        _mm_set_epi64x(static_cast<int64_t>(high_index),
                       static_cast<int64_t>(low_index)),
        _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 8, 8, 8, 8, 8, 8, 8, 8));
    const __m128i packed = _mm_shuffle_epi8(decoded, shuffle);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(o), packed);
    o += kPack.count[low];
    _mm_storel_epi64(reinterpret_cast<__m128i *>(o),
                     _mm_unpackhi_epi64(packed, packed));
    o += kPack.count[high];
    p += kBlock;
    carry = starts >> 15;
  }
  p -= carry;
  if (!decode_bytes(&p, end, end, &o))
    return false;
  *text_len = static_cast<size_t>(o - out);
  return true;
}

// Whether the processor has SSSE3: one cpuid, where the compiler's own
// feature check runs a dozen of them, each costly inside a virtual machine.
bool has_ssse3() {
  unsigned eax, ebx, ecx, edx;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_SSSE3);
}

#endif

} // namespace

bool clip_decode_written_string(const char *in, size_t len, char *out,
                                size_t *text_len) {
#if defined(CLIP_DECODE_SSSE3)
  if (has_ssse3())
    return decode_ssse3(in, len, out, text_len);
#endif
  const char *p = in;
  char *o = out;
  if (!decode_bytes(&p, in + len, in + len, &o))
    return false;
  *text_len = static_cast<size_t>(o - out);
  return true;
}
