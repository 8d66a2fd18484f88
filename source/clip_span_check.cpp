// SPDX-License-Identifier: MIT
// The span check. Eight 64-bit lanes take one 8-byte word each of every
// 64-byte stripe: a lane adds the word itself to its neighbour and the
// product of the word's two halves, mixed with a key, to itself. The keys
// differ from stripe to stripe within a block of eight stripes, and after
// each block every lane is scrambled by an invertible mix, so that moving
// bytes changes the result as changing them does. The lanes share no
// work, so the compiler runs them side by side (two per instruction, four
// where the processor has AVX2); the result mixes the lanes and the length.
#include "clip_span_check.h"

#include <string.h>

#include "clip_cpu.h"

namespace {

constexpr size_t kLanes = 8;
constexpr size_t kStripesPerBlock = 8;
constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t kPrime3 = 0x165667B19E3779F9ULL;
constexpr uint32_t kScramble = 0x9E3779B1U;

struct Keys {
  uint64_t of[kStripesPerBlock][kLanes];
  uint64_t lane[kLanes];
};

constexpr uint64_t splitmix(uint64_t *state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

constexpr Keys make_keys() {
  Keys k{};
  uint64_t state = 0x636c697073746f72ULL;
  for (auto &stripe : k.of)
    for (auto &key : stripe)
      key = splitmix(&state);
  for (auto &key : k.lane)
    key = splitmix(&state);
  return k;
}

constexpr Keys kKeys = make_keys();

uint64_t load64(const unsigned char *p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

inline __attribute__((always_inline)) void add_stripe(uint64_t *__restrict acc,
                                                      const unsigned char *p,
                                                      const uint64_t *key) {
  for (size_t i = 0; i < kLanes; ++i) {
    const uint64_t v = load64(p + 8 * i);
    const uint64_t k = v ^ key[i];
    acc[i ^ 1] += v;
    acc[i] += (k & 0xFFFFFFFFULL) * (k >> 32);
  }
}

inline __attribute__((always_inline)) void scramble(uint64_t *acc) {
  for (size_t i = 0; i < kLanes; ++i) {
    uint64_t a = acc[i];
    a ^= a >> 47;
    a ^= kKeys.lane[i];
    acc[i] = a * kScramble;
  }
}

// Takes whole stripes from p (stripes of them), keeping the block count.
inline __attribute__((always_inline)) void
add_stripes_inline(ClipSpanCheck *c, const unsigned char *p, size_t stripes) {
  uint64_t acc[kLanes];
  memcpy(acc, c->acc, sizeof acc);
  uint64_t at = c->stripes;
  for (size_t s = 0; s < stripes; ++s, p += kSpanCheckStripe) {
    const size_t in_block = static_cast<size_t>(at % kStripesPerBlock);
    add_stripe(acc, p, kKeys.of[in_block]);
    if (++at % kStripesPerBlock == 0)
      scramble(acc);
  }
  memcpy(c->acc, acc, sizeof acc);
  c->stripes = at;
}

void add_stripes_plain(ClipSpanCheck *c, const unsigned char *p,
                       size_t stripes) {
  add_stripes_inline(c, p, stripes);
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void
add_stripes_avx2(ClipSpanCheck *c, const unsigned char *p, size_t stripes) {
  add_stripes_inline(c, p, stripes);
}
#endif

// The same code built twice: the same result either way.
void add_stripes(ClipSpanCheck *c, const unsigned char *p, size_t stripes) {
#if defined(__x86_64__) || defined(__i386__)
  if (stripes > 1 && clip_cpu_has_avx2()) {
    add_stripes_avx2(c, p, stripes);
    return;
  }
#endif
  add_stripes_plain(c, p, stripes);
}

uint64_t rotl(uint64_t x, int r) {
  return (x << r) | (x >> (64 - r));
}

uint64_t avalanche(uint64_t h) {
  h ^= h >> 33;
  h *= kPrime2;
  h ^= h >> 29;
  h *= kPrime3;
  h ^= h >> 32;
  return h;
}

} // namespace

void clip_span_check_start(ClipSpanCheck *c) {
  memset(c, 0, sizeof *c);
  for (size_t i = 0; i < kLanes; ++i)
    c->acc[i] = kKeys.lane[i];
}

void clip_span_check_add(ClipSpanCheck *c, const void *bytes, size_t len) {
  const unsigned char *p = static_cast<const unsigned char *>(bytes);
  c->total += len;
  if (c->pending_len > 0) {
    const size_t room = kSpanCheckStripe - c->pending_len;
    const size_t take = len < room ? len : room;
    memcpy(c->pending + c->pending_len, p, take);
    c->pending_len += take;
    p += take;
    len -= take;
    if (c->pending_len < kSpanCheckStripe)
      return;
    add_stripes(c, c->pending, 1);
    c->pending_len = 0;
  }
  const size_t stripes = len / kSpanCheckStripe;
  add_stripes(c, p, stripes);
  p += stripes * kSpanCheckStripe;
  len -= stripes * kSpanCheckStripe;
  memcpy(c->pending, p, len);
  c->pending_len = len;
}

uint64_t clip_span_check_finish(const ClipSpanCheck *c) {
  ClipSpanCheck last = *c;
  if (last.pending_len > 0) {
    // The last bytes as one stripe filled up with zeros; the length mixed
    // in below tells them from bytes that are zeros.
    memset(last.pending + last.pending_len, 0,
           kSpanCheckStripe - last.pending_len);
    add_stripes(&last, last.pending, 1);
  }
  uint64_t h = last.total * kPrime1;
  for (size_t i = 0; i < kLanes; ++i) {
    h ^= avalanche(last.acc[i] + kKeys.lane[i]);
    h = rotl(h, 27) * kPrime1 + kPrime3;
  }
  h = avalanche(h);
  return h != 0 ? h : 1;
}

uint64_t clip_span_check_of(const void *bytes, size_t len) {
  ClipSpanCheck c;
  clip_span_check_start(&c);
  clip_span_check_add(&c, bytes, len);
  return clip_span_check_finish(&c);
}

void clip_span_check_add_fingerprint(ClipSpanCheck *c, const char *hash) {
  char digits[16] = {};
  memcpy(digits, hash, strnlen(hash, sizeof digits));
  clip_span_check_add(c, digits, sizeof digits);
}

uint64_t clip_span_check_of_text(const void *bytes, size_t len,
                                 const char *hash) {
  ClipSpanCheck c;
  clip_span_check_start(&c);
  clip_span_check_add(&c, bytes, len);
  clip_span_check_add_fingerprint(&c, hash);
  return clip_span_check_finish(&c);
}
