// SPDX-License-Identifier: MIT
// Saves that reuse the kept bytes of unchanged clips write exactly the
// index the writer writes without them, through every change a store goes
// through: captures with every kind of escape, images with and without a
// label, pins, moves to the top, deletes, eviction at the cap, a wipe, a
// reload after another process saved, and clips changed through the
// record.
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clip_hash.h"
#include "test_support.h"
#include "yyjson_index.h"

namespace {

using test_support::read_file;
using test_support::take;

const unsigned char kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1};

class SavedEntriesTest : public test_support::StoreTest {
protected:
  void SetUp() override {
    StoreTest::SetUp();
    clip_keep_saved_entries(1);
    init();
  }
  // clips.json holds what yyjson's pretty writer writes for the store.
  void expect_written_as_yyjson(const std::string &after) {
    const std::optional<std::string> expected = yyjson_index(g_store);
    ASSERT_TRUE(expected.has_value()) << after;
    EXPECT_EQ(read_file(path("clips.json")), *expected) << "after " << after;
  }
};

struct Step {
  const char *name;
  std::function<bool()> run;
};

bool pushed(char *result) {
  return take(result) != "<null>";
}

TEST_F(SavedEntriesTest, EveryChangeWritesTheWritersBytes) {
  const std::vector<Step> steps = {
      {"plain text", [] { return pushed(clip_push_text("plain")); }},
      {"escapes",
       [] { return pushed(clip_push_text("q\"b\\s\n\t\r\b\f\x01\x1f/\x7f")); }},
      {"utf-8",
       [] { return pushed(clip_push_text("caf\xc3\xa9 \xf0\x9f\x98\x80")); }},
      {"empty text", [] { return pushed(clip_push_text("")); }},
      {"labelled image",
       [] { return pushed(clip_push_image(kPng, sizeof kPng, "shot \"1\"")); }},
      {"pin", [] { return clip_pin(2, 1) == 1; }},
      {"move to top", [] { return pushed(clip_push_text_top("plain")); }},
      {"unpin", [] { return clip_pin(2, 0) == 1; }},
      {"delete", [] { return clip_delete(3) == 1; }},
      {"image without label",
       [] {
         const unsigned char other[] = {0x89, 'P', 'N', 'G', 2};
         return pushed(clip_push_image(other, sizeof other, nullptr));
       }},
      {"long text",
       [] {
         return pushed(
             clip_push_text(std::string(300000, 'x').append("\"").c_str()));
       }},
  };
  for (const Step &s : steps) {
    ASSERT_TRUE(s.run()) << s.name << ": " << clip_last_error();
    expect_written_as_yyjson(s.name);
  }
  ASSERT_EQ(clip_wipe(), 1);
  expect_written_as_yyjson("wipe");
  ASSERT_TRUE(pushed(clip_push_text("after the wipe")));
  expect_written_as_yyjson("a capture after the wipe");
}

TEST_F(SavedEntriesTest, EvictionAtTheCapWritesTheWritersBytes) {
  for (int k = 0; k < CLIP_MAX_UNPINNED + 3; ++k)
    ASSERT_TRUE(pushed(clip_push_text(("clip " + std::to_string(k)).c_str())));
  EXPECT_EQ(clip_store_count_unpinned(&g_store), CLIP_MAX_UNPINNED);
  expect_written_as_yyjson("eviction");
}

// A host that changes a clip through the record replaces its string (or
// changes a keyed field): the kept bytes of the old clip must not be used.
TEST_F(SavedEntriesTest, ClipsChangedThroughTheRecordAreWrittenAnew) {
  ASSERT_TRUE(pushed(clip_push_text("first")));
  ASSERT_TRUE(pushed(clip_push_text("second")));
  ClipEntry &e = g_store.entries[0];
  clip_free_string(e.text);
  e.text = strdup("replaced");
  clip_hash_text(e.text, strlen(e.text), e.hash);
  ASSERT_EQ(clip_store_save(&g_store), 1) << clip_last_error();
  expect_written_as_yyjson("a replaced text");

  g_store.entries[1].ts += 5;
  ASSERT_EQ(clip_store_save(&g_store), 1);
  expect_written_as_yyjson("a changed time");

  clip_free_string(g_store.entries[1].preview);
  g_store.entries[1].preview = strdup("new preview");
  ASSERT_EQ(clip_store_save(&g_store), 1);
  expect_written_as_yyjson("a replaced preview");
}

TEST_F(SavedEntriesTest, AStoreTheWriterRefusesLeavesTheFileAsItWas) {
  ASSERT_TRUE(pushed(clip_push_text("kept")));
  const std::string before = read_file(path("clips.json"));
  ClipEntry bad;
  memset(&bad, 0, sizeof bad);
  bad.id = g_store.next_id++;
  bad.text = strdup("broken \xc3");
  bad.preview = strdup("broken");
  ASSERT_EQ(clip_store_append(&g_store, &bad), 1);
  EXPECT_EQ(clip_store_save(&g_store), 0);
  EXPECT_STREQ(clip_last_error(), "failed to serialize clips.json");
  EXPECT_EQ(read_file(path("clips.json")), before);
  // Fixed through the record, the next save writes the whole store.
  ClipEntry &fixed = g_store.entries[g_store.entry_count - 1];
  clip_free_string(fixed.text);
  fixed.text = strdup("mended");
  ASSERT_EQ(clip_store_save(&g_store), 1);
  expect_written_as_yyjson("the mended clip");
}

// Another process saved: the reload replaces every entry, and the next
// save writes what was loaded plus the new clip.
TEST_F(SavedEntriesTest, AReloadAfterAnotherSaveWritesTheLoadedStore) {
  ASSERT_TRUE(pushed(clip_push_text("mine")));
  ClipStoreState other;
  memset(&other, 0, sizeof other);
  snprintf(other.store_dir, sizeof other.store_dir, "%s", dir.c_str());
  ASSERT_EQ(clip_store_load(&other), 1);
  other.entries[0].pinned = 1;
  ASSERT_EQ(clip_store_save(&other), 1);
  clip_store_clear(&other);
  ASSERT_TRUE(pushed(clip_push_text("after")));
  EXPECT_EQ(g_store.entries[0].pinned, 1);
  expect_written_as_yyjson("the reload");
}

} // namespace
