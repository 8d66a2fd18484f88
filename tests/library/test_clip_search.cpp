// SPDX-License-Identifier: MIT
// Tests of text search: the ASCII case-insensitive matcher, the score of a
// match, and the ranked JSON results of clip_search and clip_search_impl.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yyjson.h>

#include "clip_search.h"
#include "clipstore.h"
#include "test_support.h"

namespace {

using test_support::take;

// ---- Reference matcher: the plain algorithm, every start position ----

unsigned char fold_ascii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

bool naive_ci_contains(const std::string &hay, const std::string &needle) {
  if (needle.empty())
    return true;
  if (needle.size() > hay.size())
    return false;
  for (size_t start = 0; start + needle.size() <= hay.size(); ++start) {
    size_t i = 0;
    while (i < needle.size() &&
           fold_ascii(static_cast<unsigned char>(hay[start + i])) ==
               fold_ascii(static_cast<unsigned char>(needle[i])))
      ++i;
    if (i == needle.size())
      return true;
  }
  return false;
}

// First byte-exact occurrence, or npos.
size_t naive_first_exact(const std::string &hay, const std::string &needle) {
  if (needle.size() > hay.size())
    return std::string::npos;
  for (size_t start = 0; start + needle.size() <= hay.size(); ++start)
    if (hay.compare(start, needle.size(), needle) == 0)
      return start;
  return std::string::npos;
}

// The score of a text that contains the query ignoring case.
int reference_score(const std::string &text, const std::string &query) {
  if (query.empty())
    return 0;
  const size_t first_at = naive_first_exact(text, query);
  if (first_at == std::string::npos)
    return 100;
  return first_at < 500 ? 1500 - static_cast<int>(first_at) : 1000;
}

// Bytes outside printable ASCII as \xNN, so a failing case can be read.
std::string printable(const std::string &bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// Checks the library's matcher and scorer on one input against the
// reference; returns a description of the disagreement, or "".
std::string disagreement(const std::string &hay, const std::string &needle) {
  const bool want = naive_ci_contains(hay, needle);
  const int by_text = ci_contains(hay.c_str(), needle.c_str());
  const int by_count =
      ci_contains_n(hay.data(), hay.size(), needle.data(), needle.size());
  std::string why;
  if (by_text != (want ? 1 : 0))
    why += " ci_contains=" + std::to_string(by_text);
  if (by_count != (want ? 1 : 0))
    why += " ci_contains_n=" + std::to_string(by_count);
  if (want) {
    const int score = clip_search_score(hay.c_str(), hay.size(), needle.c_str(),
                                        needle.size());
    if (score != reference_score(hay, needle))
      why += " score=" + std::to_string(score) +
             " want=" + std::to_string(reference_score(hay, needle));
  }
  if (why.empty())
    return why;
  return "hay=\"" + printable(hay) + "\" (" + std::to_string(hay.size()) +
         " bytes) needle=\"" + printable(needle) +
         "\" contained=" + (want ? "1" : "0") + ":" + why;
}

// Runs every case and reports the first few disagreements.
void expect_agreement(
    const std::vector<std::pair<std::string, std::string>> &cases) {
  std::vector<std::string> wrong;
  for (const auto &[hay, needle] : cases) {
    std::string why = disagreement(hay, needle);
    if (!why.empty())
      wrong.push_back(why);
  }
  std::string shown;
  for (size_t i = 0; i < wrong.size() && i < 10; ++i)
    shown += "\n  " + wrong[i];
  EXPECT_TRUE(wrong.empty())
      << wrong.size() << " of " << cases.size() << " cases disagree:" << shown;
}

// ---- Generated inputs ----

// Mixed-case letters, the bytes of U+00C9 and U+00E9 in UTF-8 (0x89 and
// 0xa9 differ by 32, as A and a do) and the ASCII neighbours of A-Z whose
// values also differ by 32 from a non-letter ('@' and '`').
const char kAlphabet[] = {'a', 'A', 'b', 'B', '\xc3', '\x89', '\xa9', '@', '`'};
constexpr size_t kAlphabetSize = sizeof kAlphabet;

struct Generator {
  std::mt19937 rng;

  size_t below(size_t n) {
    return static_cast<size_t>(rng() % n);
  }
  std::string random_string(size_t max_len) {
    std::string s(below(max_len + 1), ' ');
    for (char &c : s)
      c = kAlphabet[below(kAlphabetSize)];
    return s;
  }
  // Swaps the case of some letters, so exact and folded matches differ.
  std::string recase(std::string s) {
    for (char &c : s) {
      if (below(2) == 0 && c >= 'a' && c <= 'z')
        c = static_cast<char>(c - 32);
      else if (below(2) == 0 && c >= 'A' && c <= 'Z')
        c = static_cast<char>(c + 32);
    }
    return s;
  }
  // A needle taken from the haystack (so that matches are common), with
  // its case changed and sometimes one byte replaced.
  std::string needle_from(const std::string &hay, size_t max_len) {
    const size_t len = std::min(below(max_len + 1), hay.size());
    const size_t start = below(hay.size() - len + 1);
    std::string needle = recase(hay.substr(start, len));
    if (!needle.empty() && below(4) == 0)
      needle[below(needle.size())] = kAlphabet[below(kAlphabetSize)];
    return needle;
  }
  // Repetitions of a short pattern in random case: the inputs on which a
  // matcher that shifts by the needle's period goes wrong.
  std::string periodic(const std::string &pattern, size_t repeats) {
    std::string s;
    for (size_t i = 0; i < repeats; ++i)
      s += pattern;
    return recase(s);
  }
};

TEST(CiContains, AgreesWithReferenceOnRandomShortStrings) {
  Generator gen{std::mt19937(20240611u)};
  std::vector<std::pair<std::string, std::string>> cases;
  for (int i = 0; i < 20000; ++i) {
    std::string hay = gen.random_string(40);
    std::string needle =
        gen.below(2) == 0 ? gen.random_string(8) : gen.needle_from(hay, 8);
    cases.emplace_back(std::move(hay), std::move(needle));
  }
  expect_agreement(cases);
}

TEST(CiContains, AgreesWithReferenceOnPeriodicStrings) {
  Generator gen{std::mt19937(77u)};
  std::vector<std::pair<std::string, std::string>> cases;
  for (int i = 0; i < 20000; ++i) {
    std::string pattern = gen.random_string(4);
    if (pattern.empty())
      pattern.push_back('a');
    std::string hay = gen.periodic(pattern, 1 + gen.below(15));
    std::string needle = gen.periodic(pattern, gen.below(5));
    // A tail that breaks the period, sometimes also planted in the
    // haystack at a random place.
    if (gen.below(3) != 0)
      needle += gen.random_string(2);
    if (gen.below(2) == 0) {
      const size_t at = gen.below(hay.size() + 1);
      hay.insert(at, gen.recase(needle));
    }
    cases.emplace_back(std::move(hay), std::move(needle));
  }
  expect_agreement(cases);
}

TEST(CiContains, AgreesWithReferenceOnEveryShortInputOverThreeLetters) {
  // Every haystack up to 6 bytes and every needle up to 4 bytes over
  // {a, A, b}: no short input is left to chance.
  const std::string letters = "aAb";
  std::vector<std::string> strings = {""};
  for (size_t from = 0; strings.back().size() < 6;) {
    const size_t to = strings.size();
    for (size_t k = from; k < to; ++k)
      for (char c : letters)
        strings.push_back(strings[k] + c);
    from = to;
  }
  std::vector<std::pair<std::string, std::string>> cases;
  for (const std::string &hay : strings)
    for (const std::string &needle : strings)
      if (needle.size() <= 4)
        cases.emplace_back(hay, needle);
  expect_agreement(cases);
}

TEST(CiContains, FoldsOnlyAsciiCapitals) {
  // Every pair of single non-NUL bytes: equal after folding A-Z only.
  int wrong = 0;
  for (int x = 1; x < 256; ++x) {
    for (int y = 1; y < 256; ++y) {
      const char hay[2] = {static_cast<char>(x), '\0'};
      const char needle[2] = {static_cast<char>(y), '\0'};
      const bool want = fold_ascii(static_cast<unsigned char>(x)) ==
                        fold_ascii(static_cast<unsigned char>(y));
      if (ci_contains(hay, needle) != (want ? 1 : 0) && ++wrong <= 10)
        ADD_FAILURE() << "haystack byte " << x << ", needle byte " << y
                      << ": expected " << want;
    }
  }
  EXPECT_EQ(wrong, 0);
}

std::string repeat(const std::string &unit, size_t times) {
  std::string s;
  for (size_t i = 0; i < times; ++i)
    s += unit;
  return s;
}

TEST(CiContains, AgreesWithReferenceOnStructuredWorstCases) {
  const std::string a_run = repeat("a", 1000);
  const std::string ab_run = repeat("ab", 500);
  const std::string needle_ab = repeat("a", 100) + "b";
  const std::string needle_abx = repeat("ab", 20) + "X";
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Many 'a' then 'b': found nowhere, at the end, only folded, and
      // with a near miss one byte short before the real match.
      {a_run, needle_ab},
      {a_run + "b", needle_ab},
      {a_run + "B", needle_ab},
      {repeat("A", 1000) + "b", needle_ab},
      {repeat("a", 99) + "b" + a_run + "b", needle_ab},
      {repeat("aaab", 300), "aaaab"},
      {repeat("aaab", 300) + "aaaab", "AAAAB"},
      // Periodic needles "abab...abX".
      {ab_run, needle_abx},
      {ab_run + "X", needle_abx},
      {ab_run + "x", needle_abx},
      {repeat("AB", 500) + "x", needle_abx},
      {repeat("ab", 19) + "aX" + ab_run, needle_abx},
      {repeat("ab", 30) + "X" + ab_run + "X", needle_abx},
      {repeat("abaab", 200) + "abaabX", "abaabaabX"},
      {repeat("abaab", 200) + "abaaX", "ABAABAABX"},
      // A match of the full period at the very start and end.
      {needle_abx + ab_run, needle_abx},
      {needle_abx, needle_abx},
      {"ABABX", "ababx"},
      // Needles longer than the haystack, the empty needle.
      {"ab", "abc"},
      {"", "a"},
      {repeat("a", 7), repeat("a", 8)},
      {"", ""},
      {"abc", ""},
      {"\xc3\x89", ""},
      // Exact first occurrence around offset 500, behind folded matches.
      {repeat("x", 499) + "foo", "foo"},
      {repeat("x", 500) + "foo", "foo"},
      {"FOO" + repeat("x", 600) + "foo", "foo"},
      {repeat("FOO", 200) + "foo", "foo"},
      {repeat("Foo", 100) + "foo" + repeat("foo", 100), "foo"},
      // Non-letters compared exactly inside a long run.
      {repeat("\xc3\x89", 300), "\xc3\xa9"},
      {repeat("\xc3\x89", 300) + "\xc3\xa9", "\xc3\xa9\xc3"},
      {repeat("@", 300) + "`", "``"},
      {repeat("@", 300) + "``", "``"},
  };
  expect_agreement(cases);
}

// ---- Search results through a record built by hand ----

struct Hit {
  int64_t id;
  int64_t ts;
  std::string kind;
  std::string preview;
  bool pinned;
  int64_t score;
};

std::string member_str(yyjson_val *obj, const char *key) {
  yyjson_val *v = yyjson_obj_get(obj, key);
  return yyjson_is_str(v) ? yyjson_get_str(v) : "<missing>";
}

int64_t member_int(yyjson_val *obj, const char *key) {
  yyjson_val *v = yyjson_obj_get(obj, key);
  return yyjson_is_int(v) ? yyjson_get_sint(v) : INT64_MIN;
}

// Parses a search result; a result that is not a JSON array of objects
// fails the test.
std::vector<Hit> parse_hits(const std::string &json) {
  std::vector<Hit> hits;
  yyjson_doc *doc = yyjson_read(json.data(), json.size(), 0);
  yyjson_val *root = doc ? yyjson_doc_get_root(doc) : nullptr;
  if (!yyjson_is_arr(root)) {
    ADD_FAILURE() << "not a JSON array: " << json << " (" << clip_last_error()
                  << ")";
    yyjson_doc_free(doc);
    return hits;
  }
  size_t idx, max;
  yyjson_val *obj;
  yyjson_arr_foreach(root, idx, max, obj) {
    yyjson_val *pinned = yyjson_obj_get(obj, "pinned");
    EXPECT_TRUE(yyjson_is_bool(pinned)) << json;
    hits.push_back(Hit{member_int(obj, "id"), member_int(obj, "ts"),
                       member_str(obj, "kind"), member_str(obj, "preview"),
                       yyjson_get_bool(pinned), member_int(obj, "score")});
  }
  yyjson_doc_free(doc);
  return hits;
}

std::vector<int64_t> ids_of(const std::vector<Hit> &hits) {
  std::vector<int64_t> ids;
  for (const Hit &h : hits)
    ids.push_back(h.id);
  return ids;
}

char *heap_copy(const char *s) {
  if (!s)
    return nullptr;
  const size_t n = strlen(s) + 1;
  char *copy = static_cast<char *>(malloc(n));
  memcpy(copy, s, n);
  return copy;
}

// A store record of its own, filled entry by entry, for exact control of
// ids, times, kinds and previews.
class SearchRecordTest : public ::testing::Test {
protected:
  void SetUp() override {
    memset(&rec, 0, sizeof rec);
    rec.next_id = 1;
    rec.initialized = 1;
    clip_clear_error();
  }
  void TearDown() override {
    clip_store_clear(&rec);
    clip_clear_error();
  }
  void add(int32_t id, int64_t ts, int32_t kind, const char *text,
           const char *preview, int32_t pinned = 0) {
    ClipEntry ent{};
    ent.id = id;
    ent.ts = ts;
    ent.kind = kind;
    ent.pinned = pinned;
    ent.text = heap_copy(text);
    ent.preview = heap_copy(preview);
    ASSERT_EQ(clip_store_append(&rec, &ent), 1);
  }
  void add_text(int32_t id, const char *text) {
    add(id, 1700000000 + id, CLIP_KIND_TEXT, text, text);
  }
  std::string search(const char *query, int32_t limit = 0) {
    return take(clip_search_impl(&rec, query, limit));
  }

  ClipStoreState rec;
};

TEST_F(SearchRecordTest, ResultIsCompactArrayWithMembersInOrder) {
  add(7, 1700000001, CLIP_KIND_TEXT, "the foo", "the foo", 0);
  add(9, 1700000002, CLIP_KIND_TEXT, "foo \"quoted\" \\ x",
      "foo \"quoted\" \\ x", 1);
  EXPECT_EQ(search("foo", 10),
            "[{\"id\":9,\"ts\":1700000002,\"kind\":\"text\","
            "\"preview\":\"foo \\\"quoted\\\" \\\\ x\",\"pinned\":true,"
            "\"score\":1500},"
            "{\"id\":7,\"ts\":1700000001,\"kind\":\"text\","
            "\"preview\":\"the foo\",\"pinned\":false,\"score\":1496}]");
}

TEST_F(SearchRecordTest, NoMatchGivesEmptyArray) {
  add_text(1, "bar");
  EXPECT_EQ(search("foo"), "[]");
  clip_store_clear(&rec);
  EXPECT_EQ(search("foo"), "[]");
  EXPECT_EQ(search(""), "[]");
}

TEST_F(SearchRecordTest, PreviewIsTheStoredOneAndNullBecomesEmpty) {
  // The preview is copied as stored, never rebuilt from the text.
  add(1, 10, CLIP_KIND_TEXT, "foo one", "stored preview");
  add(2, 20, CLIP_KIND_TEXT, "foo two", nullptr);
  const std::vector<Hit> hits = parse_hits(search("foo"));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].id, 2);
  EXPECT_EQ(hits[0].preview, "");
  EXPECT_EQ(hits[1].id, 1);
  EXPECT_EQ(hits[1].preview, "stored preview");
}

TEST_F(SearchRecordTest, EqualScoresRankByPositionNotIdOrTime) {
  // Ids and times run against the positions: only the position (newer
  // entry first) may break a tie.
  add(30, 300, CLIP_KIND_TEXT, "foo a", "foo a");
  add(20, 200, CLIP_KIND_TEXT, "foo b", "foo b");
  add(10, 100, CLIP_KIND_TEXT, "foo c", "foo c");
  add(25, 250, CLIP_KIND_TEXT, "FOO d", "FOO d");
  add(5, 50, CLIP_KIND_TEXT, "FOO e", "FOO e");
  EXPECT_EQ(ids_of(parse_hits(search("foo"))),
            (std::vector<int64_t>{10, 20, 30, 5, 25}));
}

TEST_F(SearchRecordTest, ImageEntriesAndTextEntriesWithoutTextAreSkipped) {
  // An image entry is never a candidate, even with a text set; a text
  // entry whose text is missing is no candidate either.
  add(1, 10, CLIP_KIND_IMAGE, "foo", "[image 3 bytes: foo]");
  add(2, 20, CLIP_KIND_TEXT, nullptr, "foo");
  add(3, 30, CLIP_KIND_TEXT, "a foo", "a foo");
  EXPECT_EQ(ids_of(parse_hits(search("foo"))), (std::vector<int64_t>{3}));
  EXPECT_EQ(ids_of(parse_hits(search(""))), (std::vector<int64_t>{3}));
}

TEST_F(SearchRecordTest, InvalidUtf8PreviewFailsToSerialize) {
  add(1, 10, CLIP_KIND_TEXT, "foo", "foo \xff");
  EXPECT_EQ(search("foo"), "<null>");
  EXPECT_STREQ(clip_last_error(), "failed to serialize search results");
}

TEST_F(SearchRecordTest, UninitialisedOrMissingRecordIsRefused) {
  add_text(1, "foo");
  rec.initialized = 0;
  EXPECT_EQ(search("foo"), "<null>");
  EXPECT_STREQ(clip_last_error(), "not initialized");

  clip_clear_error();
  EXPECT_EQ(take(clip_search_impl(nullptr, "foo", 10)), "<null>");
  EXPECT_STREQ(clip_last_error(), "not initialized");

  // The store is checked before the query.
  clip_clear_error();
  EXPECT_EQ(take(clip_search_impl(nullptr, nullptr, 10)), "<null>");
  EXPECT_STREQ(clip_last_error(), "not initialized");
}

TEST_F(SearchRecordTest, NullQueryIsRefused) {
  add_text(1, "foo");
  EXPECT_EQ(search(nullptr), "<null>");
  EXPECT_STREQ(clip_last_error(), "query is NULL");
}

TEST_F(SearchRecordTest, ImplLeavesTheErrorTextAlone) {
  add_text(1, "foo");
  clip_set_error("earlier message");
  EXPECT_NE(search("foo"), "<null>");
  EXPECT_STREQ(clip_last_error(), "earlier message");
}

// ---- Search through the public capture and search operations ----

class SearchTest : public test_support::StoreTest {
protected:
  void SetUp() override {
    StoreTest::SetUp();
    init();
  }
  // Captures a text and gives its new id (-1 when the capture failed or
  // was taken as a repeat).
  int32_t push(const std::string &text) {
    return id_from(take(clip_push_text(text.c_str())), ",\"dedup\":0}");
  }
  // Captures a small image, its bytes different on every call so that no
  // capture is taken as a repeat.
  int32_t push_image(const char *label) {
    unsigned char png[] = {0x89, 'P', 'N', 'G', 'f', 'o', 'o', 0};
    png[sizeof png - 1] = static_cast<unsigned char>(++images_pushed);
    return id_from(
        take(clip_push_image(png, static_cast<int32_t>(sizeof png), label)),
        "}");
  }
  int32_t id_from(const std::string &result, const std::string &rest) {
    int id = -1;
    if (sscanf(result.c_str(), "{\"id\":%d", &id) != 1 ||
        result != "{\"id\":" + std::to_string(id) + rest) {
      ADD_FAILURE() << "capture gave " << result << " (" << clip_last_error()
                    << ")";
      return -1;
    }
    return id;
  }
  std::vector<Hit> search(const char *query, int32_t limit = 0) {
    return parse_hits(take(clip_search(query, limit)));
  }

  int images_pushed = 0;
};

struct ScoreCase {
  const char *name;
  std::string text;
  int score;
};

TEST_F(SearchTest, ScoresFollowTheTableForFoo) {
  const ScoreCase cases[] = {
      {"starts with foo", "foo and more", 1500},
      {"foo at offset 2", "a foo", 1498},
      {"only as FOO", "say FOO loudly", 100},
      {"only in mixed case", "fOo", 100},
      {"first foo at byte 600", std::string(600, 'x') + "foo", 1000},
      {"FOO at start, first foo at 40", "FOO" + std::string(37, '-') + "foo",
       1460},
      {"first foo at byte 499", std::string(499, 'x') + "foo", 1001},
      {"first foo at byte 500", std::string(500, 'x') + "foo", 1000},
      {"the first of two counts", "xfoo foo", 1499},
  };
  std::vector<int32_t> ids;
  for (const ScoreCase &c : cases)
    ids.push_back(push(c.text));
  push("f-o-o is no match");

  const std::vector<Hit> hits = search("foo", 100);
  ASSERT_EQ(hits.size(), std::size(cases));
  for (size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].name);
    int64_t score = -1;
    for (const Hit &h : hits)
      if (h.id == ids[k])
        score = h.score;
    EXPECT_EQ(score, cases[k].score);
  }
  for (size_t k = 1; k < hits.size(); ++k)
    EXPECT_GE(hits[k - 1].score, hits[k].score);
}

TEST_F(SearchTest, HitsCarryTheEntryFields) {
  const int32_t id = push("line one\tfoo\nline two");
  const std::vector<Hit> hits = search("foo");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, id);
  ASSERT_EQ(g_store.entry_count, 1);
  EXPECT_EQ(hits[0].ts, g_store.entries[0].ts);
  EXPECT_EQ(hits[0].kind, "text");
  EXPECT_EQ(hits[0].preview, "line one foo line two");
  EXPECT_FALSE(hits[0].pinned);
  EXPECT_EQ(hits[0].score, 1491);
}

TEST_F(SearchTest, EqualScoresListNewerFirst) {
  const int32_t a = push("foo a");
  const int32_t b = push("x foo");
  const int32_t c = push("foo c");
  const int32_t d = push("FOO d");
  const int32_t e = push("x foo e");
  const int32_t f = push("FOO f");
  EXPECT_EQ(ids_of(search("foo")), (std::vector<int64_t>{c, a, e, b, f, d}));
}

TEST_F(SearchTest, EmptyQueryListsNewestTextClipsWithScoreZero) {
  const int32_t t1 = push("first");
  push_image("first image");
  const int32_t t2 = push("second");
  const int32_t t3 = push("THIRD");
  push_image(nullptr);

  const std::vector<Hit> hits = search("");
  EXPECT_EQ(ids_of(hits), (std::vector<int64_t>{t3, t2, t1}));
  for (const Hit &h : hits)
    EXPECT_EQ(h.score, 0);
  EXPECT_EQ(ids_of(search("", 2)), (std::vector<int64_t>{t3, t2}));
}

TEST_F(SearchTest, LimitOfZeroOrLessMeansFifty) {
  // 80 matches at varied offsets (so varied scores) among 10 others.
  for (int i = 0; i < 90; ++i) {
    if (i % 9 == 4)
      push("unrelated " + std::to_string(i));
    else
      push(std::string(static_cast<size_t>(i % 7), ' ') + "foo " +
           std::to_string(i));
  }
  const std::vector<Hit> all = search("foo", 100);
  ASSERT_EQ(all.size(), 80u);
  for (size_t k = 1; k < all.size(); ++k) {
    const bool ranked =
        all[k - 1].score > all[k].score ||
        (all[k - 1].score == all[k].score && all[k - 1].id > all[k].id);
    EXPECT_TRUE(ranked) << "at " << k;
  }
  const std::vector<int64_t> all_ids = ids_of(all);
  const std::vector<int64_t> top50(all_ids.begin(), all_ids.begin() + 50);
  EXPECT_EQ(ids_of(search("foo", 0)), top50);
  EXPECT_EQ(ids_of(search("foo", -3)), top50);
  EXPECT_EQ(ids_of(search("foo", 50)), top50);
  EXPECT_EQ(ids_of(search("foo", 1)), std::vector<int64_t>{all[0].id});
  EXPECT_EQ(search("foo", 80).size(), 80u);
}

TEST_F(SearchTest, LettersOutsideAsciiCompareExactly) {
  const int32_t capital = push("CAF\xc3\x89");  // CAFÉ
  const int32_t small = push("caf\xc3\xa9 au"); // café au
  // U+00E9 does not match U+00C9: only the small-letter text is found.
  EXPECT_EQ(ids_of(search("caf\xc3\xa9")), (std::vector<int64_t>{small}));
  EXPECT_EQ(ids_of(search("\xc3\xa9")), (std::vector<int64_t>{small}));
  // ASCII letters still fold around an exact accented letter.
  const std::vector<Hit> hits = search("caf\xc3\x89");
  EXPECT_EQ(ids_of(hits), (std::vector<int64_t>{capital}));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].score, 100);
}

TEST_F(SearchTest, MatchesBeyondThePreviewAreFound) {
  const int32_t medium = push(std::string(250, 'x') + " needle " + "tail");
  std::string big(CLIP_MAX_TEXT_BYTES - 6, 'y');
  big += "needle";
  const int32_t largest = push(big);
  push("no match here");

  const std::vector<Hit> hits = search("NEEDLE");
  EXPECT_EQ(ids_of(hits), (std::vector<int64_t>{largest, medium}));
  for (const Hit &h : hits) {
    EXPECT_EQ(h.score, 100);
    EXPECT_EQ(h.preview.find("needle"), std::string::npos);
  }
  const std::vector<Hit> exact = search("needle");
  ASSERT_EQ(exact.size(), 2u);
  EXPECT_EQ(exact[0].id, medium);
  EXPECT_EQ(exact[0].score, 1500 - 251);
  EXPECT_EQ(exact[1].id, largest);
  EXPECT_EQ(exact[1].score, 1000);
}

TEST_F(SearchTest, ImageClipsAreNeverFound) {
  push_image("foo label");
  push_image("");
  const int32_t text = push("some foo");
  push_image("another foo");
  // The image previews read "[image 8 bytes: foo label]" and so on.
  EXPECT_EQ(ids_of(search("foo")), (std::vector<int64_t>{text}));
  EXPECT_TRUE(search("image").empty());
  EXPECT_TRUE(search("bytes").empty());
}

TEST_F(SearchTest, PinnedClipsGetNoSpecialPlace) {
  const int32_t older = push("foo older");
  const int32_t low = push("FOO low");
  const int32_t newer = push("foo newer");
  ASSERT_EQ(clip_pin(older, 1), 1) << clip_last_error();
  ASSERT_EQ(clip_pin(low, 1), 1) << clip_last_error();
  const std::vector<Hit> hits = search("foo");
  EXPECT_EQ(ids_of(hits), (std::vector<int64_t>{newer, older, low}));
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_FALSE(hits[0].pinned);
  EXPECT_TRUE(hits[1].pinned);
  EXPECT_TRUE(hits[2].pinned);
}

TEST_F(SearchTest, QueryIsUsedExactlyAsPassed) {
  const int32_t phrase = push("say foo bar now");
  push("bar foo");
  push("foo  bar");
  EXPECT_EQ(ids_of(search("foo bar")), (std::vector<int64_t>{phrase}));
  EXPECT_EQ(ids_of(search(" FOO BAR ")), (std::vector<int64_t>{phrase}));
  // Not trimmed: the text ends right after "now".
  EXPECT_TRUE(search(" foo bar now ").empty());
}

TEST_F(SearchTest, NullQueryFails) {
  push("foo");
  EXPECT_EQ(take(clip_search(nullptr, 10)), "<null>");
  EXPECT_STREQ(clip_last_error(), "query is NULL");
}

TEST_F(SearchTest, SuccessClearsAnEarlierError) {
  push("foo");
  EXPECT_EQ(take(clip_search(nullptr, 10)), "<null>");
  EXPECT_EQ(search("foo").size(), 1u);
  EXPECT_STREQ(clip_last_error(), "");
}

using SearchUninitialisedTest = test_support::StoreTest;

TEST_F(SearchUninitialisedTest, AnyQueryFailsBeforeInit) {
  const char *queries[] = {"foo", "", nullptr};
  for (const char *query : queries) {
    SCOPED_TRACE(query ? query : "NULL");
    clip_set_error("stale");
    EXPECT_EQ(take(clip_search(query, 10)), "<null>");
    EXPECT_STREQ(clip_last_error(), "not initialized");
    EXPECT_EQ(take(clip_search_impl(&g_store, query, 10)), "<null>");
    EXPECT_STREQ(clip_last_error(), "not initialized");
  }
}

} // namespace

// ---- Long texts: the vector scan, its chunked length and its fallback ----

namespace {

// Long haystacks made of a repeated unit in random case, with planted
// occurrences of the needle (exact, re-cased, one byte off) at random
// offsets and right around the 16 KiB boundaries where the scan finds the
// text's length. Repeated units make verification long at many positions,
// which drives the scan into its linear fallback.
struct LongCase {
  std::string hay;
  std::string needle;
};

std::vector<LongCase> long_cases() {
  Generator gen{std::mt19937(77031u)};
  const std::vector<std::string> units = {"a",     "ab",       "aB",
                                          "abaab", "\xc3\x89", "xyz"};
  std::vector<LongCase> cases;
  for (int round = 0; round < 48; ++round) {
    const std::string unit = units[gen.below(units.size())];
    std::string needle;
    switch (round % 4) {
    case 0: // the unit repeated, then a break in the period
      needle = gen.periodic(unit, 1 + gen.below(150)) + "b";
      break;
    case 1: // a short random needle
      needle = gen.random_string(6) + "q";
      break;
    case 2: // a long needle, taken from the repeated unit
      needle = gen.periodic(unit, 200 + gen.below(200));
      break;
    default: // one byte
      needle = std::string(1, kAlphabet[gen.below(kAlphabetSize)]);
      break;
    }
    std::string hay =
        gen.periodic(unit, (20000 + gen.below(60000)) / unit.size());
    const size_t plants = gen.below(4);
    for (size_t p = 0; p < plants; ++p) {
      std::string piece = gen.below(2) ? needle : gen.recase(needle);
      if (gen.below(3) == 0)
        piece[gen.below(piece.size())] = 'Z';
      const size_t boundary = 16384 * (1 + gen.below(4));
      size_t at = gen.below(2) ? boundary - gen.below(piece.size() + 1)
                               : gen.below(hay.size());
      at = std::min(at, hay.size());
      hay.insert(at, piece);
    }
    cases.push_back(LongCase{hay, needle});
  }
  return cases;
}

} // namespace

TEST(CiContains, AgreesWithReferenceOnLongTexts) {
  std::vector<std::pair<std::string, std::string>> cases;
  for (const LongCase &c : long_cases())
    cases.emplace_back(c.hay, c.needle);
  expect_agreement(cases);
}

TEST_F(SearchRecordTest, LongTextsRankAsTheReferenceDoes) {
  const std::vector<LongCase> cases = long_cases();
  for (size_t i = 0; i < cases.size(); ++i)
    add(static_cast<int32_t>(i + 1), 1700000000, CLIP_KIND_TEXT,
        cases[i].hay.c_str(), "long text");
  for (size_t q = 0; q < cases.size(); q += 3) {
    const std::string &query = cases[q].needle;
    std::vector<std::pair<int, int32_t>> want; // (score, position)
    for (size_t i = 0; i < cases.size(); ++i)
      if (naive_ci_contains(cases[i].hay, query))
        want.emplace_back(reference_score(cases[i].hay, query),
                          static_cast<int32_t>(i));
    std::sort(want.begin(), want.end(), [](const auto &a, const auto &b) {
      return a.first != b.first ? a.first > b.first : a.second > b.second;
    });
    const std::vector<Hit> got = parse_hits(search(query.c_str(), 100));
    ASSERT_EQ(got.size(), want.size()) << "query " << printable(query);
    for (size_t k = 0; k < want.size(); ++k) {
      EXPECT_EQ(got[k].id, want[k].second + 1) << "query " << printable(query);
      EXPECT_EQ(got[k].score, want[k].first) << "query " << printable(query);
    }
  }
}
