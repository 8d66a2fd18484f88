// SPDX-License-Identifier: MIT
// Text search: ASCII case-insensitive matching and ranking of text clips.
//
// Matching is linear in the text length whatever the query. A vector scan
// compares two chosen bytes of the query at many start positions at once and
// verifies the whole query only where both agree; when verification grows
// past a few times the bytes scanned, the rest of the text goes to a linear
// matcher: the C library's memmem (Two-Way) for the exact-case test, and a
// Two-Way search over bytes with A-Z folded to a-z for the case-insensitive
// one. Texts are NUL-terminated; their length is found a chunk at a time
// just ahead of the scan, so each text is read from memory once.
#include "clip_search.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <yyjson.h>

#if defined(__x86_64__) || defined(__SSE2__)
#include <emmintrin.h>
#define CLIP_SEARCH_SSE2 1
#endif
// AVX2 is used only where the processor reports it at run time.
#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#define CLIP_SEARCH_AVX2 1
#endif

#include "clip_json.h"
#include "clip_util.h"

namespace {

struct SearchHit {
  int32_t id;
  int32_t score;
  int32_t position;
};

constexpr size_t kNoPosition = SIZE_MAX;

inline unsigned char fold(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// The maximal suffix of the folded needle under the byte order, or under
// the reversed order: returns its start minus one (kNoPosition for 0) and
// stores its period.
size_t maximal_suffix(const unsigned char *needle, size_t n, bool reversed,
                      size_t *period) {
  size_t max_suffix = kNoPosition, j = 0, k = 1, p = 1;
  while (j + k < n) {
    const unsigned char a = fold(needle[j + k]);
    const unsigned char b = fold(needle[max_suffix + k]);
    if (reversed ? b < a : a < b) {
      j += k;
      k = 1;
      p = j - max_suffix;
    } else if (a == b) {
      if (k != p) {
        ++k;
      } else {
        j += p;
        k = 1;
      }
    } else {
      max_suffix = j++;
      k = p = 1;
    }
  }
  *period = p;
  return max_suffix;
}

// The critical factorisation of the folded needle (Crochemore-Perrin):
// returns the split position and stores the period of the right half.
size_t critical_factorization(const unsigned char *needle, size_t n,
                              size_t *period) {
  size_t period_rev;
  const size_t max_suffix = maximal_suffix(needle, n, false, period);
  const size_t max_suffix_rev = maximal_suffix(needle, n, true, &period_rev);
  if (max_suffix_rev + 1 < max_suffix + 1)
    return max_suffix + 1;
  *period = period_rev;
  return max_suffix_rev + 1;
}

bool folded_equal(const unsigned char *a, const unsigned char *b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (fold(a[i]) != fold(b[i]))
      return false;
  return true;
}

// Two-Way search for a needle whose left part repeats with the period; the
// first match's position, or kNoPosition.
size_t two_way_periodic(const unsigned char *hay, size_t hay_len,
                        const unsigned char *needle, size_t n, size_t suffix,
                        size_t period) {
  size_t memory = 0;
  for (size_t j = 0; j <= hay_len - n;) {
    size_t i = std::max(suffix, memory);
    while (i < n && fold(needle[i]) == fold(hay[i + j]))
      ++i;
    if (i < n) {
      j += i - suffix + 1;
      memory = 0;
      continue;
    }
    i = suffix - 1;
    while (memory < i + 1 && fold(needle[i]) == fold(hay[i + j]))
      --i;
    if (i + 1 < memory + 1)
      return j;
    j += period;
    memory = n - period;
  }
  return kNoPosition;
}

// Two-Way search for a needle without such a period.
size_t two_way_aperiodic(const unsigned char *hay, size_t hay_len,
                         const unsigned char *needle, size_t n, size_t suffix) {
  const size_t shift = std::max(suffix, n - suffix) + 1;
  for (size_t j = 0; j <= hay_len - n;) {
    size_t i = suffix;
    while (i < n && fold(needle[i]) == fold(hay[i + j]))
      ++i;
    if (i < n) {
      j += i - suffix + 1;
      continue;
    }
    i = suffix - 1;
    while (i != kNoPosition && fold(needle[i]) == fold(hay[i + j]))
      --i;
    if (i == kNoPosition)
      return j;
    j += shift;
  }
  return kNoPosition;
}

// The first position of the needle in the haystack with A-Z folded, or
// kNoPosition. Linear time.
size_t two_way_find(const unsigned char *hay, size_t hay_len,
                    const unsigned char *needle, size_t needle_len) {
  if (needle_len == 0)
    return 0;
  if (needle_len > hay_len)
    return kNoPosition;
  size_t period;
  const size_t suffix = critical_factorization(needle, needle_len, &period);
  if (folded_equal(needle, needle + period, suffix))
    return two_way_periodic(hay, hay_len, needle, needle_len, suffix, period);
  return two_way_aperiodic(hay, hay_len, needle, needle_len, suffix);
}

// ---- Vector scan ----

// A query prepared for scanning, exact or with A-Z folded. A haystack byte
// h agrees with a chosen byte when (h | mask) == want: for a letter of a
// folded query mask is 0x20 and want the small letter, so both cases pass.
struct Query {
  const unsigned char *bytes;
  size_t len;
  bool fold;
  size_t at1, at2; // positions of the two chosen bytes
  unsigned char want1, want2;
  unsigned char mask1, mask2;
};

// How common a byte is in ordinary text, higher meaning more common: the
// scan compares the rarest bytes of the query so that few places agree.
int commonness(unsigned char c) {
  static const char kRareToCommon[] = "zqjxkvbpygfwmucldrhsnioate";
  if (c == ' ')
    return 100;
  if (c >= 'a' && c <= 'z')
    return 70 + static_cast<int>(strchr(kRareToCommon, c) - kRareToCommon);
  if (c >= 'A' && c <= 'Z')
    return 55;
  if (c >= '0' && c <= '9')
    return 60;
  if (c == '\n' || c == '\t' || (c != 0 && strchr(".,;:()-_/'\"", c)))
    return 65;
  if (c >= 0x80)
    return 50;
  return c < 0x20 ? 10 : 40;
}

unsigned char query_byte(const Query &q, size_t i) {
  return q.fold ? fold(q.bytes[i]) : q.bytes[i];
}

size_t rarest_position(const Query &q, int skip_byte) {
  size_t best = kNoPosition;
  int best_commonness = 1000;
  for (size_t i = 0; i < q.len; ++i) {
    const unsigned char c = query_byte(q, i);
    if (c == skip_byte)
      continue;
    const int rank = commonness(c);
    if (rank < best_commonness) {
      best = i;
      best_commonness = rank;
    }
  }
  return best;
}

// Prepares a query of at least one byte.
Query prepare_query(const char *bytes, size_t len, bool fold_case) {
  Query q;
  q.bytes = reinterpret_cast<const unsigned char *>(bytes);
  q.len = len;
  q.fold = fold_case;
  q.at1 = rarest_position(q, -1);
  q.at2 = rarest_position(q, query_byte(q, q.at1));
  if (q.at2 == kNoPosition) // one repeated byte: take the other end
    q.at2 = q.at1 == len - 1 ? 0 : len - 1;
  q.want1 = query_byte(q, q.at1);
  q.want2 = query_byte(q, q.at2);
  const auto mask = [&](unsigned char c) -> unsigned char {
    return fold_case && c >= 'a' && c <= 'z' ? 0x20 : 0;
  };
  q.mask1 = mask(q.want1);
  q.mask2 = mask(q.want2);
  return q;
}

// Bytes verified so far, against the positions scanned: the allowance that
// keeps the whole search linear.
struct ScanBudget {
  size_t verified;
  size_t start;
};

enum class Check { match, no_match, over_budget };

Check check_candidate(const unsigned char *hay, size_t pos, const Query &q,
                      ScanBudget *budget) {
  if (budget->verified > 4 * (pos - budget->start) + 4096)
    return Check::over_budget;
  const unsigned char *h = hay + pos;
  size_t i = 0;
  if (q.fold) {
    while (i < q.len && fold(h[i]) == fold(q.bytes[i]))
      ++i;
  } else {
    while (i < q.len && h[i] == q.bytes[i])
      ++i;
  }
  budget->verified += i + 1;
  return i == q.len ? Check::match : Check::no_match;
}

enum class Outcome { found, none, gave_up };

struct ScanStop {
  Outcome outcome;
  size_t position;
};

// Checks the candidates among the start positions [first, last] whose bits
// are set in mask (bit k for position first + k).
bool check_mask(const unsigned char *hay, size_t first, uint32_t mask,
                const Query &q, ScanBudget *budget, ScanStop *stop) {
  while (mask) {
    const size_t pos = first + static_cast<size_t>(__builtin_ctz(mask));
    mask &= mask - 1;
    const Check c = check_candidate(hay, pos, q, budget);
    if (c != Check::no_match) {
      *stop = {c == Check::match ? Outcome::found : Outcome::gave_up, pos};
      return true;
    }
  }
  return false;
}

#if defined(CLIP_SEARCH_SSE2)
// Bit k set when both chosen bytes agree at start position p + k.
inline uint32_t agree16(const unsigned char *p1, const unsigned char *p2,
                        __m128i want1, __m128i want2, __m128i mask1,
                        __m128i mask2) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p1));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p2));
  const __m128i eq =
      _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, mask1), want1),
                    _mm_cmpeq_epi8(_mm_or_si128(b, mask2), want2));
  return static_cast<uint32_t>(_mm_movemask_epi8(eq));
}

// Scans 32 start positions at a time while all of them are <= last; sets
// *next to the first position not scanned.
bool scan_vector(const unsigned char *hay, size_t *next, size_t last,
                 const Query &q, ScanBudget *budget, ScanStop *stop) {
  const __m128i want1 = _mm_set1_epi8(static_cast<char>(q.want1));
  const __m128i want2 = _mm_set1_epi8(static_cast<char>(q.want2));
  const __m128i mask1 = _mm_set1_epi8(static_cast<char>(q.mask1));
  const __m128i mask2 = _mm_set1_epi8(static_cast<char>(q.mask2));
  const unsigned char *p1 = hay + q.at1, *p2 = hay + q.at2;
  size_t j = *next;
  for (; j <= last && last - j >= 31; j += 32) {
    const uint32_t lo = agree16(p1 + j, p2 + j, want1, want2, mask1, mask2);
    const uint32_t hi =
        agree16(p1 + j + 16, p2 + j + 16, want1, want2, mask1, mask2);
    if ((lo | hi) && check_mask(hay, j, lo | (hi << 16), q, budget, stop))
      return true;
  }
  *next = j;
  return false;
}
#else
bool scan_vector(const unsigned char *, size_t *, size_t, const Query &,
                 ScanBudget *, ScanStop *) {
  return false;
}
#endif

#if defined(CLIP_SEARCH_AVX2)
__attribute__((target("avx2"))) inline uint32_t
agree32(const unsigned char *p1, const unsigned char *p2, __m256i want1,
        __m256i want2, __m256i mask1, __m256i mask2) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p1));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p2));
  const __m256i eq =
      _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, mask1), want1),
                       _mm256_cmpeq_epi8(_mm256_or_si256(b, mask2), want2));
  return static_cast<uint32_t>(_mm256_movemask_epi8(eq));
}

// The same scan as scan_vector, 64 start positions at a time.
__attribute__((target("avx2"))) bool
scan_vector_avx2(const unsigned char *hay, size_t *next, size_t last,
                 const Query &q, ScanBudget *budget, ScanStop *stop) {
  const __m256i want1 = _mm256_set1_epi8(static_cast<char>(q.want1));
  const __m256i want2 = _mm256_set1_epi8(static_cast<char>(q.want2));
  const __m256i mask1 = _mm256_set1_epi8(static_cast<char>(q.mask1));
  const __m256i mask2 = _mm256_set1_epi8(static_cast<char>(q.mask2));
  const unsigned char *p1 = hay + q.at1, *p2 = hay + q.at2;
  size_t j = *next;
  for (; j <= last && last - j >= 63; j += 64) {
    const uint32_t lo = agree32(p1 + j, p2 + j, want1, want2, mask1, mask2);
    const uint32_t hi =
        agree32(p1 + j + 32, p2 + j + 32, want1, want2, mask1, mask2);
    if (lo && check_mask(hay, j, lo, q, budget, stop))
      return true;
    if (hi && check_mask(hay, j + 32, hi, q, budget, stop))
      return true;
  }
  *next = j;
  return false;
}

// Whether the processor and the system support AVX2, asked at the first
// search rather than by the compiler runtime's constructor, so that a
// process that never searches pays no cpuid (each one a trap to the
// hypervisor on a virtual machine) at start-up. 0 unknown, 1 no, 2 yes.
int g_avx2_state;

bool processor_has_avx2() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
    return false;
  const unsigned kOsxsave = 1u << 27, kAvx = 1u << 28;
  if ((ecx & (kOsxsave | kAvx)) != (kOsxsave | kAvx))
    return false;
  // The system saves the vector registers' upper halves (XCR0 bits 1, 2).
  unsigned xcr0_low, xcr0_high;
  __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  if ((xcr0_low & 6u) != 6u)
    return false;
  const unsigned kAvx2 = 1u << 5;
  return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx & kAvx2);
}

bool has_avx2() {
  int state = __atomic_load_n(&g_avx2_state, __ATOMIC_RELAXED);
  if (state == 0) {
    state = processor_has_avx2() ? 2 : 1;
    __atomic_store_n(&g_avx2_state, state, __ATOMIC_RELAXED);
  }
  return state == 2;
}
#endif

// The first start position in [first, last] where the query occurs, or
// where the budget ran out.
ScanStop scan(const unsigned char *hay, size_t first, size_t last,
              const Query &q, ScanBudget *budget) {
  ScanStop stop{Outcome::none, kNoPosition};
  size_t j = first;
#if defined(CLIP_SEARCH_AVX2)
  if (has_avx2() && scan_vector_avx2(hay, &j, last, q, budget, &stop))
    return stop;
#endif
  if (scan_vector(hay, &j, last, q, budget, &stop))
    return stop;
  for (; j <= last; ++j) {
    if ((hay[j + q.at1] | q.mask1) != q.want1 ||
        (hay[j + q.at2] | q.mask2) != q.want2)
      continue;
    const Check c = check_candidate(hay, j, q, budget);
    if (c != Check::no_match)
      return {c == Check::match ? Outcome::found : Outcome::gave_up, j};
  }
  return stop;
}

// The linear matchers, from position first on.
size_t linear_find(const unsigned char *hay, size_t hay_len, size_t first,
                   const Query &q) {
  if (q.fold) {
    const size_t at =
        two_way_find(hay + first, hay_len - first, q.bytes, q.len);
    return at == kNoPosition ? at : first + at;
  }
  const void *at = memmem(hay + first, hay_len - first, q.bytes, q.len);
  return at ? static_cast<size_t>(static_cast<const unsigned char *>(at) - hay)
            : kNoPosition;
}

// The first occurrence at or after first in a counted haystack, or
// kNoPosition.
size_t find_counted(const unsigned char *hay, size_t hay_len, size_t first,
                    const Query &q) {
  if (q.len > hay_len || first > hay_len - q.len)
    return kNoPosition;
  ScanBudget budget{0, first};
  const ScanStop stop = scan(hay, first, hay_len - q.len, q, &budget);
  if (stop.outcome == Outcome::gave_up)
    return linear_find(hay, hay_len, stop.position, q);
  return stop.outcome == Outcome::found ? stop.position : kNoPosition;
}

// A NUL-terminated text whose length is learnt a chunk at a time just
// ahead of the scan, so the bytes come from memory once and are scanned
// while still in the cache.
struct TextCursor {
  const unsigned char *text;
  size_t known; // bytes known to come before the NUL
  bool ended;   // known is the whole length
};

constexpr size_t kLengthChunk = 16 * 1024;

void learn_more(TextCursor *c) {
  const size_t n =
      strnlen(reinterpret_cast<const char *>(c->text + c->known), kLengthChunk);
  c->known += n;
  c->ended = n < kLengthChunk;
}

// The first occurrence at or after first, or kNoPosition.
size_t find_in_text(TextCursor *c, size_t first, const Query &q) {
  ScanBudget budget{0, first};
  size_t next = first;
  for (;;) {
    if (c->known >= q.len && next <= c->known - q.len) {
      const ScanStop stop = scan(c->text, next, c->known - q.len, q, &budget);
      if (stop.outcome == Outcome::found)
        return stop.position;
      if (stop.outcome == Outcome::gave_up) {
        while (!c->ended)
          learn_more(c);
        return linear_find(c->text, c->known, stop.position, q);
      }
      next = c->known - q.len + 1;
    }
    if (c->ended)
      return kNoPosition;
    learn_more(c);
  }
}

int score_for_first_exact(size_t first_at) {
  if (first_at == kNoPosition)
    return 100;
  return first_at < 500 ? 1500 - static_cast<int>(first_at) : 1000;
}

// The score of a text whose first case-folded match is at folded_at: the
// first exact-case match cannot come earlier.
int score_from(TextCursor *c, size_t folded_at, const Query &exact) {
  if (memcmp(c->text + folded_at, exact.bytes, exact.len) == 0)
    return score_for_first_exact(folded_at);
  return score_for_first_exact(find_in_text(c, folded_at + 1, exact));
}

// Higher score first; equal scores, newer entry (higher position) first.
bool ranks_before(const SearchHit &a, const SearchHit &b) {
  if (a.score != b.score)
    return a.score > b.score;
  return a.position > b.position;
}

// A hit lists its clip (always a text clip) with its score.
bool add_hit_object(yyjson_mut_doc *doc, yyjson_mut_val *arr,
                    const ClipEntry &ent, int32_t score) {
  yyjson_mut_val *obj = clip_listed_object(doc, ent);
  return obj && yyjson_mut_obj_add_int(doc, obj, "score", score) &&
         yyjson_mut_arr_append(arr, obj);
}

// Collects the matching text clips, oldest first; returns the count.
int32_t collect_hits(const ClipStoreState *rec, const char *query,
                     SearchHit *hits) {
  const size_t query_len = strlen(query);
  int32_t count = 0;
  if (query_len == 0) { // contained in every text, with score 0
    for (int32_t k = 0; k < rec->entry_count; ++k) {
      const ClipEntry &ent = rec->entries[k];
      if (ent.kind == CLIP_KIND_TEXT && ent.text)
        hits[count++] = SearchHit{ent.id, 0, k};
    }
    return count;
  }
  const Query folded = prepare_query(query, query_len, true);
  const Query exact = prepare_query(query, query_len, false);
  for (int32_t k = 0; k < rec->entry_count; ++k) {
    const ClipEntry &ent = rec->entries[k];
    if (ent.kind != CLIP_KIND_TEXT || !ent.text)
      continue;
    TextCursor text{reinterpret_cast<const unsigned char *>(ent.text), 0,
                    false};
    const size_t folded_at = find_in_text(&text, 0, folded);
    if (folded_at == kNoPosition)
      continue;
    hits[count++] = SearchHit{ent.id, score_from(&text, folded_at, exact), k};
  }
  return count;
}

char *hits_to_json(const ClipStoreState *rec, const SearchHit *hits,
                   int32_t count) {
  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  MutDocGuard doc_guard{doc};
  yyjson_mut_val *arr = doc ? yyjson_mut_arr(doc) : nullptr;
  if (!arr) {
    clip_set_error("out of memory");
    return nullptr;
  }
  yyjson_mut_doc_set_root(doc, arr);
  for (int32_t i = 0; i < count; ++i) {
    if (!add_hit_object(doc, arr, rec->entries[hits[i].position],
                        hits[i].score)) {
      clip_set_error("out of memory");
      return nullptr;
    }
  }
  char *json = yyjson_mut_write(doc, 0, nullptr);
  if (!json)
    clip_set_error("failed to serialize search results");
  return json;
}

} // namespace

int ci_contains_n(const char *haystack, size_t haystack_len, const char *needle,
                  size_t needle_len) {
  if (needle_len == 0)
    return 1;
  if (needle_len > haystack_len)
    return 0;
  const Query q = prepare_query(needle, needle_len, true);
  return find_counted(reinterpret_cast<const unsigned char *>(haystack),
                      haystack_len, 0, q) != kNoPosition;
}

int ci_contains(const char *haystack, const char *needle) {
  return ci_contains_n(haystack, strlen(haystack), needle, strlen(needle));
}

int clip_search_score(const char *text, size_t text_len, const char *query,
                      size_t query_len) {
  if (query_len == 0)
    return 0;
  const Query exact = prepare_query(query, query_len, false);
  return score_for_first_exact(find_counted(
      reinterpret_cast<const unsigned char *>(text), text_len, 0, exact));
}

extern "C" CLIP_API char *clip_search_impl(const ClipStoreState *rec,
                                           const char *query, int32_t limit) {
  if (!rec || !rec->initialized) {
    clip_set_error("not initialized");
    return nullptr;
  }
  if (!query) {
    clip_set_error("query is NULL");
    return nullptr;
  }
  if (limit <= 0)
    limit = CLIP_DEFAULT_LIMIT;
  SearchHit *hits = static_cast<SearchHit *>(
      calloc(static_cast<size_t>(rec->entry_count) + 1, sizeof(SearchHit)));
  FreeGuard hits_guard{hits};
  if (!hits) {
    clip_set_error("out of memory");
    return nullptr;
  }
  const int32_t count = collect_hits(rec, query, hits);
  std::sort(hits, hits + count, ranks_before);
  return hits_to_json(rec, hits, std::min(count, limit));
}
