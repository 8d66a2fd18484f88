// Text search: ASCII case-insensitive matching and ranking of text clips.
//
// Matching is linear in the text length whatever the query: the exact-case
// test uses the C library's memmem (Two-Way), and the case-insensitive test
// is a Two-Way search over bytes with A-Z folded to a-z.
#include "clip_search.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <yyjson.h>

#include "clip.h"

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

// The critical factorisation of the folded needle (Crochemore-Perrin):
// returns the split position and stores the period of the right half.
size_t critical_factorization(const unsigned char *needle, size_t n,
                              size_t *period) {
  size_t max_suffix = kNoPosition, j = 0, k = 1, p = 1;
  while (j + k < n) {
    const unsigned char a = fold(needle[j + k]);
    const unsigned char b = fold(needle[max_suffix + k]);
    if (a < b) {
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

  size_t max_suffix_rev = kNoPosition;
  j = 0;
  k = p = 1;
  while (j + k < n) {
    const unsigned char a = fold(needle[j + k]);
    const unsigned char b = fold(needle[max_suffix_rev + k]);
    if (b < a) {
      j += k;
      k = 1;
      p = j - max_suffix_rev;
    } else if (a == b) {
      if (k != p) {
        ++k;
      } else {
        j += p;
        k = 1;
      }
    } else {
      max_suffix_rev = j++;
      k = p = 1;
    }
  }
  if (max_suffix_rev + 1 < max_suffix + 1)
    return max_suffix + 1;
  *period = p;
  return max_suffix_rev + 1;
}

bool folded_equal(const unsigned char *a, const unsigned char *b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (fold(a[i]) != fold(b[i]))
      return false;
  return true;
}

// Two-Way search for a needle whose left part repeats with the period.
bool two_way_periodic(const unsigned char *hay, size_t hay_len,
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
      return true;
    j += period;
    memory = n - period;
  }
  return false;
}

// Two-Way search for a needle without such a period.
bool two_way_aperiodic(const unsigned char *hay, size_t hay_len,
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
      return true;
    j += shift;
  }
  return false;
}

// Higher score first; equal scores, newer entry (higher position) first.
bool ranks_before(const SearchHit &a, const SearchHit &b) {
  if (a.score != b.score)
    return a.score > b.score;
  return a.position > b.position;
}

bool add_hit_object(yyjson_mut_doc *doc, yyjson_mut_val *arr,
                    const ClipEntry &ent, int32_t score) {
  yyjson_mut_val *obj = yyjson_mut_obj(doc);
  return obj && yyjson_mut_obj_add_int(doc, obj, "id", ent.id) &&
         yyjson_mut_obj_add_int(doc, obj, "ts", ent.ts) &&
         yyjson_mut_obj_add_str(doc, obj, "kind", "text") &&
         yyjson_mut_obj_add_str(doc, obj, "preview",
                                ent.preview ? ent.preview : "") &&
         yyjson_mut_obj_add_bool(doc, obj, "pinned", ent.pinned != 0) &&
         yyjson_mut_obj_add_int(doc, obj, "score", score) &&
         yyjson_mut_arr_append(arr, obj);
}

// Collects the matching text clips, oldest first; returns the count.
int32_t collect_hits(const ClipStoreState *rec, const char *query,
                     SearchHit *hits) {
  const size_t query_len = strlen(query);
  int32_t count = 0;
  for (int32_t k = 0; k < rec->entry_count; ++k) {
    const ClipEntry &ent = rec->entries[k];
    if (ent.kind != CLIP_KIND_TEXT || !ent.text)
      continue;
    const size_t text_len = strlen(ent.text);
    if (!ci_contains_n(ent.text, text_len, query, query_len))
      continue;
    hits[count++] = SearchHit{
        ent.id, clip_search_score(ent.text, text_len, query, query_len), k};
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
  const unsigned char *hay = reinterpret_cast<const unsigned char *>(haystack);
  const unsigned char *ndl = reinterpret_cast<const unsigned char *>(needle);
  size_t period;
  const size_t suffix = critical_factorization(ndl, needle_len, &period);
  if (folded_equal(ndl, ndl + period, suffix))
    return two_way_periodic(hay, haystack_len, ndl, needle_len, suffix, period);
  return two_way_aperiodic(hay, haystack_len, ndl, needle_len, suffix);
}

int ci_contains(const char *haystack, const char *needle) {
  return ci_contains_n(haystack, strlen(haystack), needle, strlen(needle));
}

int clip_search_score(const char *text, size_t text_len, const char *query,
                      size_t query_len) {
  if (query_len == 0)
    return 0;
  const void *exact = memmem(text, text_len, query, query_len);
  if (!exact)
    return 100;
  const size_t first_at =
      static_cast<size_t>(static_cast<const char *>(exact) - text);
  return first_at < 500 ? 1500 - static_cast<int>(first_at) : 1000;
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
