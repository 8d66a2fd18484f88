// SPDX-License-Identifier: MIT
// The starts of texts read through the read index for a picker's rows:
// each text's first bytes are the loaded text's, its length and its count
// of lines are the loaded text's, whatever its escapes, and a read index
// that is stale or lies about a text or a preview is refused.
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using test_support::read_file;
using test_support::take;
using test_support::write_file;

// Layout of the read index (see test_read_index.cpp): a 56-byte head,
// then 144-byte records; the text's lines at 20 (4 bytes) and length in
// bytes at 32, the fingerprint of the preview at 64, the text's span
// (offset, length) at 96.
constexpr size_t kHead = 56, kRecord = 144, kLinesAt = 20, kBytesAt = 32;
constexpr size_t kPreviewHashAt = 64, kOffsetAt = 96;
constexpr int32_t kHeadBytes = 512;

// White space as the lines are counted: ' ', '\t' to '\r'.
bool is_white(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// The lines up to the last one that is not blank, counted on the text.
int64_t lines_of(const std::string &text) {
  size_t end = text.size();
  while (end > 0 && is_white(text[end - 1]))
    --end;
  if (end == 0)
    return 0;
  int64_t breaks = 0;
  for (size_t i = 0; i < end; ++i)
    breaks += text[i] == '\n';
  return breaks + 1;
}

std::string repeat(const std::string &piece, size_t times) {
  std::string out;
  for (size_t k = 0; k < times; ++k)
    out += piece;
  return out;
}

// Texts short and long, whose escaped forms hold every kind of escape at
// every offset of the scan's blocks: line breaks, quotes, runs of one to
// five backslashes ("\\n" is no line break), \u escapes of controls,
// multi-byte characters, and trailing white space of every kind.
std::vector<std::string> texts() {
  std::vector<std::string> t = {
      "",
      "one line",
      "two\nlines\n\n \t",
      "\n\n\n",
      std::string(3000, ' ') + "\n\n",
      repeat("line \"quoted\" \\n is no break\n", 200),
      repeat("a\\\\\\b\\\\\\\\c\\\\\\\\\\\nd ", 300) + "end\\",
      repeat("caf\xc3\xa9 \xd0\xb8\xd1\x81 \xe2\x98\x83 \xf0\x9f\x98\x80\n",
             150),
      repeat("ctl \x01\x1b[0m\x7f\t", 200) + "\x0b\f\r\n \x0b",
      repeat("x", 700) + "\n" + repeat(" \n\t", 400),
      repeat("\n", 900) + "late start",
      repeat("w\\", 400) + "\n\\",
  };
  for (size_t shift = 0; shift < 70; shift += 7)
    t.push_back(std::string(shift, 'p') + repeat("ab\\\"c\nd\\\\\"\t", 120));
  return t;
}

class ReadStartsTest : public test_support::StoreTest {
protected:
  void SetUp() override {
    StoreTest::SetUp();
    read_index = dir + "-read-index";
    ASSERT_EQ(clip_set_read_index(dir.c_str(), read_index.c_str()), 1);
    init();
  }
  void TearDown() override {
    unlink(read_index.c_str());
    unlink((read_index + ".tmp").c_str());
    StoreTest::TearDown();
  }
  void push(const std::string &text) {
    take(clip_push_text(text.c_str()));
  }
  // clip_read_indexed_starts' result: 1 or 0.
  int starts(std::vector<ClipEntry> *entries,
             std::vector<ClipTextStart> *facts) {
    ClipEntry *e = nullptr;
    ClipTextStart *s = nullptr;
    int32_t count = -1;
    const int r = clip_read_indexed_starts(dir.c_str(), read_index.c_str(),
                                           kHeadBytes, &e, &s, &count);
    if (!r) {
      EXPECT_EQ(e, nullptr);
      EXPECT_EQ(s, nullptr);
      return 0;
    }
    entries->assign(e, e + count);
    facts->assign(s, s + count);
    clip_free_string(reinterpret_cast<char *>(e));
    clip_free_string(reinterpret_cast<char *>(s));
    return 1;
  }
  void release(std::vector<ClipEntry> *entries) {
    for (ClipEntry &e : *entries)
      clip_store_free_entry(&e);
  }
  void patch(size_t at, const void *bytes, size_t len) {
    std::string index = read_file(read_index);
    ASSERT_LE(at + len, index.size());
    memcpy(&index[at], bytes, len);
    write_file(read_index, index);
    ASSERT_EQ(chmod(read_index.c_str(), 0600), 0);
  }
  std::string read_index;
};

TEST_F(ReadStartsTest, StartsAreTheLoadedTexts) {
  for (const std::string &text : texts())
    push(text);
  std::vector<ClipEntry> entries;
  std::vector<ClipTextStart> facts;
  ASSERT_EQ(starts(&entries, &facts), 1) << clip_last_error();
  ASSERT_EQ(static_cast<int32_t>(entries.size()), clip_count());
  bool some_cut = false;
  for (size_t k = 0; k < entries.size(); ++k) {
    const ClipEntry &loaded = *clip_entry_at(static_cast<int32_t>(k));
    const ClipEntry &got = entries[k];
    const std::string text = loaded.text;
    SCOPED_TRACE("clip " + std::to_string(loaded.id));
    EXPECT_EQ(got.id, loaded.id);
    EXPECT_STREQ(got.preview, loaded.preview);
    EXPECT_STREQ(got.hash, loaded.hash);
    ASSERT_NE(got.text, nullptr);
    const std::string start = got.text;
    if (facts[k].whole) {
      EXPECT_EQ(start, text);
    } else {
      some_cut = true;
      EXPECT_GE(start.size(), static_cast<size_t>(kHeadBytes));
      EXPECT_LT(start.size(), text.size());
      EXPECT_EQ(text.compare(0, start.size(), start), 0);
    }
    EXPECT_EQ(facts[k].bytes, static_cast<int64_t>(text.size()));
    EXPECT_EQ(facts[k].lines, lines_of(text));
  }
  EXPECT_TRUE(some_cut);
  release(&entries);
}

TEST_F(ReadStartsTest, ImagesComeWithTheirLabels) {
  const unsigned char png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  push(repeat("long text\n", 100));
  ASSERT_NE(take(clip_push_image(png, sizeof png, "a \"label\"")), "<null>");
  std::vector<ClipEntry> entries;
  std::vector<ClipTextStart> facts;
  ASSERT_EQ(starts(&entries, &facts), 1) << clip_last_error();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].kind, CLIP_KIND_IMAGE);
  EXPECT_STREQ(entries[0].label, "a \"label\"");
  EXPECT_EQ(entries[0].text, nullptr);
  EXPECT_EQ(facts[0].whole, 1);
  EXPECT_EQ(facts[1].lines, 100);
  release(&entries);
}

// Each lie about a text or a preview, and a clips.json saved since, is
// refused: the host then loads the store.
TEST_F(ReadStartsTest, AStaleOrLyingReadIndexIsRefused) {
  push(repeat("the first long text\n", 60));
  push(repeat("the second long text, other lines\n", 40));
  push("short");
  const std::string original = read_file(read_index);
  uint64_t first_offset, second_offset;
  memcpy(&first_offset, original.data() + kHead + kOffsetAt, 8);
  memcpy(&second_offset, original.data() + kHead + kRecord + kOffsetAt, 8);
  std::vector<ClipEntry> entries;
  std::vector<ClipTextStart> facts;
  const struct {
    const char *name;
    size_t at;
    uint64_t value;
  } lies[] = {
      {"the first text at the second's", kHead + kOffsetAt, second_offset},
      {"the second text at the first's", kHead + kRecord + kOffsetAt,
       first_offset},
      {"a text one byte on", kHead + kOffsetAt, first_offset + 1},
      {"a text past the end", kHead + kOffsetAt, uint64_t{1} << 40},
      {"a preview's fingerprint", kHead + kPreviewHashAt, 0x3030303030303030u},
  };
  for (const auto &lie : lies) {
    write_file(read_index, original);
    patch(lie.at, &lie.value, 8);
    EXPECT_EQ(starts(&entries, &facts), 0) << lie.name;
  }
  write_file(read_index, original);
  ASSERT_EQ(chmod(read_index.c_str(), 0600), 0);
  ASSERT_EQ(starts(&entries, &facts), 1) << clip_last_error();
  release(&entries);
  // clips.json saved by a host without a read index: stale.
  ASSERT_EQ(clip_set_read_index(nullptr, nullptr), 1);
  ASSERT_EQ(clip_pin(1, 1), 1);
  EXPECT_EQ(starts(&entries, &facts), 0);
  EXPECT_STREQ(clip_last_error(), "read index is stale");
}

// A long-lived host that keeps its saved entries writes each clip's bytes
// once and reuses them: the counts recorded with them are those of the
// text, save after save.
TEST_F(ReadStartsTest, KeptEntriesRecordTheirCounts) {
  clip_keep_saved_entries(1);
  for (const std::string &text : texts())
    push(text);
  ASSERT_EQ(clip_pin(clip_entry_at(0)->id, 1), 1);
  std::vector<ClipEntry> entries;
  std::vector<ClipTextStart> facts;
  const int read = starts(&entries, &facts);
  clip_keep_saved_entries(0);
  ASSERT_EQ(read, 1) << clip_last_error();
  ASSERT_EQ(static_cast<int32_t>(entries.size()), clip_count());
  for (size_t k = 0; k < entries.size(); ++k) {
    const std::string text = clip_entry_at(static_cast<int32_t>(k))->text;
    SCOPED_TRACE("clip " + std::to_string(entries[k].id));
    EXPECT_EQ(facts[k].bytes, static_cast<int64_t>(text.size()));
    EXPECT_EQ(facts[k].lines, lines_of(text));
  }
  release(&entries);
}

// A read index of the first layout (records without counts, 128 bytes
// each) or any other magic is refused.
TEST_F(ReadStartsTest, AnotherLayoutIsRefused) {
  push(repeat("a long text\n", 100));
  push("short");
  const std::string saved = read_file(read_index);
  std::string first_layout = saved.substr(0, kHead) + std::string(2 * 128, 'r');
  memcpy(&first_layout[0], "cliprix1", 8);
  const uint32_t first_record_bytes = 128;
  memcpy(&first_layout[8], &first_record_bytes, 4);
  std::string other_magic = saved;
  memcpy(&other_magic[0], "cliprix1", 8);
  std::vector<ClipEntry> entries;
  std::vector<ClipTextStart> facts;
  for (const std::string &file : {first_layout, other_magic}) {
    write_file(read_index, file);
    ASSERT_EQ(chmod(read_index.c_str(), 0600), 0);
    EXPECT_EQ(starts(&entries, &facts), 0);
    EXPECT_STREQ(clip_last_error(), "read index is not usable");
  }
}

// The counts are taken on the read index's word where the text is not read
// whole: a count that lies there shows in the count and nowhere else. Counts
// that no text of the span could have (absent ones among them: zero for a
// span that is not empty), or that differ from a text read whole, refuse
// the read index.
TEST_F(ReadStartsTest, CountsAreCheckedWhereTheyCanBe) {
  push(repeat("a long text of many lines\n", 100));
  push("two\nlines");
  const std::string saved = read_file(read_index);
  // Records oldest first: the long text's is the first.
  const size_t long_at = kHead, short_at = kHead + kRecord;
  int64_t long_bytes;
  uint64_t long_span;
  memcpy(&long_bytes, saved.data() + long_at + kBytesAt, 8);
  memcpy(&long_span, saved.data() + long_at + kOffsetAt + 8, 8);
  ASSERT_EQ(long_bytes, 2600);
  ASSERT_EQ(long_span, 2700u); // each line break written as two bytes
  struct Counts {
    int32_t lines;
    int64_t bytes;
  };
  const struct {
    const char *name;
    size_t record;
    Counts counts;
  } refused[] = {
      {"absent counts", long_at, {0, 0}},
      {"a length longer than the span", long_at, {100, 2701}},
      {"a length six times shorter than the span", long_at, {100, 400}},
      {"more lines than bytes", long_at, {2601, 2600}},
      {"negative lines", long_at, {-1, 2600}},
      {"absent counts of a short text", short_at, {0, 0}},
      {"one line more than a short text has", short_at, {3, 9}},
      {"a short text's length one byte more", short_at, {2, 10}},
  };
  std::vector<ClipEntry> entries;
  std::vector<ClipTextStart> facts;
  for (const auto &lie : refused) {
    write_file(read_index, saved);
    patch(lie.record + kLinesAt, &lie.counts.lines, 4);
    patch(lie.record + kBytesAt, &lie.counts.bytes, 8);
    EXPECT_EQ(starts(&entries, &facts), 0) << lie.name;
  }
  write_file(read_index, saved);
  const int32_t other_lines = 7;
  patch(long_at + kLinesAt, &other_lines, 4);
  ASSERT_EQ(starts(&entries, &facts), 1) << clip_last_error();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(facts[1].whole, 0);
  EXPECT_EQ(facts[1].lines, 7);
  EXPECT_EQ(facts[1].bytes, 2600);
  const std::string text = clip_entry_at(1)->text;
  EXPECT_EQ(text.compare(0, strlen(entries[1].text), entries[1].text), 0);
  release(&entries);
}

} // namespace
