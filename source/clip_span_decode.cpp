// SPDX-License-Identifier: MIT
// The decoder of a string the index writer wrote. Each escape is one of the
// writer's two-byte escapes or "\u00XX" for another control byte.
//
// Where the processor has AVX2, 32 bytes are decoded at a time without a
// branch per escape: the backslashes that start an escape are found for 64
// bytes at once by carrying through each run of backslashes, the byte after
// each is translated by a table lookup, and each 8 bytes are packed
// together without the backslashes by a byte shuffle from a table. A block
// holding a "\u" escape, the bytes after the last block, and all bytes on
// other processors are decoded one escape at a time.
#include "clip_span_decode.h"

#include <stdint.h>
#include <string.h>

#include "clip_cpu.h"
#include "clip_span_check.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CLIP_DECODE_AVX2 1
#endif

namespace {

// The byte a two-byte escape "\c" stands for, 0 when the writer writes none.
struct ShortEscapes {
  char of[128];
};

constexpr ShortEscapes make_short_escapes() {
  ShortEscapes t{};
  const char pairs[][2] = {{'b', '\b'}, {'t', '\t'}, {'n', '\n'}, {'f', '\f'},
                           {'r', '\r'}, {'"', '"'},  {'\\', '\\'}};
  for (const auto &pair : pairs)
    t.of[static_cast<unsigned char>(pair[0])] = pair[1];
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
    memmove(*o, *p, run);
    *o += run;
    *p += run;
    if (backslash && !put_escape(p, end, o))
      return false;
  }
  return true;
}

#if defined(CLIP_DECODE_AVX2)

// For each set of kept bytes of an 8-byte half, the shuffles that pack
// them to the front: of the low half, of the high half, and their number.
struct PackTable {
  uint8_t low[256][8];
  uint8_t high[256][8];
  uint8_t count[256];
};

constexpr PackTable make_pack_table() {
  PackTable t{};
  for (unsigned keep = 0; keep < 256; ++keep) {
    uint8_t n = 0;
    for (uint8_t i = 0; i < 8; ++i)
      if (keep >> i & 1) {
        t.low[keep][n] = i;
        t.high[keep][n] = static_cast<uint8_t>(i + 8);
        ++n;
      }
    t.count[keep] = n;
    for (uint8_t i = n; i < 8; ++i)
      t.low[keep][i] = t.high[keep][i] = 0x80;
  }
  return t;
}

constexpr PackTable kPack = make_pack_table();

// The byte after a backslash is looked up by bits 2 to 5, which tell the
// five letters of the escapes of control bytes apart: the letter expected
// there (0xFF, in no UTF-8 text, where none is) and the byte it stands for.
constexpr int kLetterKey(char c) {
  return (static_cast<unsigned char>(c) >> 2) & 0x0F;
}

struct LetterTable {
  char letter[16];
  char control[16];
};

constexpr LetterTable make_letter_table() {
  LetterTable t{};
  for (auto &c : t.letter)
    c = static_cast<char>(0xFF);
  const char pairs[][2] = {
      {'b', '\b'}, {'f', '\f'}, {'n', '\n'}, {'r', '\r'}, {'t', '\t'}};
  for (const auto &pair : pairs) {
    t.letter[kLetterKey(pair[0])] = pair[0];
    t.control[kLetterKey(pair[0])] = pair[1];
  }
  return t;
}

constexpr LetterTable kLetters = make_letter_table();
static_assert(kLetters.letter[kLetterKey('b')] == 'b' &&
                  kLetters.letter[kLetterKey('f')] == 'f' &&
                  kLetters.letter[kLetterKey('n')] == 'n' &&
                  kLetters.letter[kLetterKey('r')] == 'r' &&
                  kLetters.letter[kLetterKey('t')] == 't',
              "the five letters need keys of their own");

// The backslashes among `backslashes` (one bit per byte) that start an
// escape: the first of each run and every second one after it.
uint64_t escape_starts(uint64_t backslashes) {
  const uint64_t odd = 0xAAAAAAAAAAAAAAAAull;
  const uint64_t runs = ((backslashes << 1) | odd) - backslashes;
  return (runs ^ odd) & backslashes;
}

#define CLIP_AVX2 __attribute__((target("avx2")))
// The pieces of the block decoder, inlined into its loop.
#define CLIP_AVX2_INLINE inline __attribute__((target("avx2"), always_inline))

// A byte vector with 0xFF where bits has a bit set.
CLIP_AVX2_INLINE __m256i bytes_of_bits(uint32_t bits) {
  const __m256i spread = _mm256_shuffle_epi8(
      _mm256_set1_epi32(static_cast<int>(bits)),
      _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2,
                       2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3));
  const __m256i bit = _mm256_set1_epi64x(0x8040201008040201LL);
  return _mm256_cmpeq_epi8(_mm256_and_si256(spread, bit), bit);
}

CLIP_AVX2_INLINE __m256i load_block(const void *p) {
  return _mm256_loadu_si256(static_cast<const __m256i *>(p));
}

CLIP_AVX2_INLINE __m256i table_in_both_lanes(const char (&table)[16]) {
  return _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i *>(table)));
}

CLIP_AVX2_INLINE uint32_t bits_of(__m256i bytes) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(bytes));
}

// Packs the kept bytes (keep, 8 bits) of one 8-byte half of v, the one
// that shuffle (kPack.low or kPack.high) picks from, to o; advances o past
// them.
CLIP_AVX2_INLINE void put_half(__m128i v, const uint8_t (&shuffle)[256][8],
                               uint32_t keep, char **o) {
  const __m128i index =
      _mm_loadl_epi64(reinterpret_cast<const __m128i *>(shuffle[keep]));
  _mm_storel_epi64(reinterpret_cast<__m128i *>(*o), _mm_shuffle_epi8(v, index));
  *o += kPack.count[keep];
}

constexpr size_t kAvxBlock = 32;
constexpr size_t kStripe = 2 * kAvxBlock;

// The bytes of block v that may follow a backslash without the block
// decoder (the letter of a control byte's escape, '"' or '\\'), and which
// of them are such letters (key: bits 2 to 5 of each byte).
struct BlockLetters {
  __m256i key, letter;
  uint32_t known;
};

CLIP_AVX2_INLINE BlockLetters letters_of(__m256i v) {
  BlockLetters b;
  b.key = _mm256_and_si256(_mm256_srli_epi16(v, 2), _mm256_set1_epi8(0x0F));
  b.letter = _mm256_cmpeq_epi8(
      _mm256_shuffle_epi8(table_in_both_lanes(kLetters.letter), b.key), v);
  b.known = bits_of(_mm256_or_si256(
      _mm256_or_si256(b.letter, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))),
      _mm256_cmpeq_epi8(v, _mm256_set1_epi8('"'))));
  return b;
}

// Decodes block v, whose escapes start at `starts` and whose escaped bytes
// (the second of each escape) are `escaped`, all known to the block
// decoder, to o; advances o.
CLIP_AVX2_INLINE void put_block(__m256i v, const BlockLetters &b,
                                uint32_t starts, uint32_t escaped, char **o) {
  const __m256i change = _mm256_and_si256(bytes_of_bits(escaped), b.letter);
  const __m256i decoded = _mm256_blendv_epi8(
      v, _mm256_shuffle_epi8(table_in_both_lanes(kLetters.control), b.key),
      change);
  const uint32_t keep = ~starts;
  const __m128i low = _mm256_castsi256_si128(decoded);
  const __m128i high = _mm256_extracti128_si256(decoded, 1);
  put_half(low, kPack.low, keep & 0xFF, o);
  put_half(low, kPack.high, keep >> 8 & 0xFF, o);
  put_half(high, kPack.low, keep >> 16 & 0xFF, o);
  put_half(high, kPack.high, keep >> 24, o);
}

// Takes the next piece of the bytes into check once the decoder comes
// within a piece of them, while they are as they were read: the decoded
// bytes written never reach more than 48 bytes past the stripe being
// decoded. The bytes reach the decoder from the cache.
struct CheckAhead {
  ClipSpanCheck *check;
  const char *next; // the first byte not taken in yet
  const char *end;
};

constexpr size_t kCheckPiece = 4096;

void check_ahead(CheckAhead *a, const char *p) {
  if (!a->check)
    return;
  while (a->next < a->end && a->next < p + kCheckPiece) {
    const size_t n = static_cast<size_t>(a->end - a->next);
    const size_t take = n < kCheckPiece ? n : kCheckPiece;
    clip_span_check_add(a->check, a->next, take);
    a->next += take;
  }
}

CLIP_AVX2 bool decode_avx2(const char *in, size_t len, char *out,
                           size_t *text_len, CheckAhead *ahead) {
  const char *p = in;
  const char *const end = in + len;
  char *o = out;
  // 1 when the last byte of the stripe before started an escape: the first
  // byte of this one is its second.
  uint64_t carry = 0;
  while (end - p >= static_cast<ptrdiff_t>(kStripe)) {
    check_ahead(ahead, p);
    const __m256i first = load_block(p), second = load_block(p + kAvxBlock);
    const __m256i backslash = _mm256_set1_epi8('\\');
    const uint64_t backslashes =
        bits_of(_mm256_cmpeq_epi8(first, backslash)) |
        static_cast<uint64_t>(bits_of(_mm256_cmpeq_epi8(second, backslash)))
            << 32;
    const uint64_t starts = escape_starts(backslashes & ~carry);
    const uint64_t escaped = (starts << 1) | carry;
    const BlockLetters first_letters = letters_of(first),
                       second_letters = letters_of(second);
    const uint64_t known =
        first_letters.known | static_cast<uint64_t>(second_letters.known) << 32;
    if (escaped & ~known) {
      // A "\u" escape, or none the writer writes: the stripe one escape at
      // a time, from the backslash of one carried over. Nothing of it has
      // been written: out may lie just before it.
      const char *stop = p + kStripe;
      p -= carry;
      carry = 0;
      if (!decode_bytes(&p, stop, end, &o))
        return false;
      continue;
    }
    put_block(first, first_letters, static_cast<uint32_t>(starts),
              static_cast<uint32_t>(escaped), &o);
    put_block(second, second_letters, static_cast<uint32_t>(starts >> 32),
              static_cast<uint32_t>(escaped >> 32), &o);
    p += kStripe;
    carry = starts >> 63;
  }
  check_ahead(ahead, end);
  p -= carry;
  if (!decode_bytes(&p, end, end, &o))
    return false;
  *text_len = static_cast<size_t>(o - out);
  return true;
}

#endif

} // namespace

bool clip_decode_written_string(const char *in, size_t len, char *out,
                                size_t *text_len, ClipSpanCheck *check) {
#if defined(CLIP_DECODE_AVX2)
  if (clip_cpu_has_avx2()) {
    CheckAhead ahead{check, in, in + len};
    const bool decoded = decode_avx2(in, len, out, text_len, &ahead);
    // What a refusal left: never reached by what was written.
    check_ahead(&ahead, in + len);
    return decoded;
  }
#endif
  return clip_decode_written_string_bytewise(in, len, out, text_len, check);
}

bool clip_decode_written_string_bytewise(const char *in, size_t len, char *out,
                                         size_t *text_len,
                                         ClipSpanCheck *check) {
  if (check)
    clip_span_check_add(check, in, len);
  const char *p = in;
  char *o = out;
  if (!decode_bytes(&p, in + len, in + len, &o))
    return false;
  *text_len = static_cast<size_t>(o - out);
  return true;
}
