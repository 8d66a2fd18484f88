// SPDX-License-Identifier: MIT
// The start of the next index written ahead (clip_write_ahead): it never
// touches clips.json; the save after it writes exactly the index the
// writer writes without it, through every kind of change, and renames the
// file written ahead into place when the index starts as that file does;
// a temporary that another process removed, replaced or changed is never
// trusted; and keeping no more saved entries removes it.
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "yyjson_index.h"

namespace {

using test_support::file_exists;
using test_support::read_file;
using test_support::take;
using test_support::write_file;

const unsigned char kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1};

ino_t inode_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool pushed(char *result) {
  return take(result) != "<null>";
}

class WrittenAheadTest : public test_support::StoreTest {
protected:
  void SetUp() override {
    StoreTest::SetUp();
    clip_keep_saved_entries(1);
    init();
  }
  void TearDown() override {
    clip_keep_saved_entries(0);
    StoreTest::TearDown();
  }
  void push_texts(int count) {
    for (int k = 0; k < count; ++k)
      ASSERT_TRUE(
          pushed(clip_push_text(("clip " + std::to_string(k)).c_str())));
  }
  // Writes ahead and checks that clips.json is the file it was; returns the
  // inode of the file written ahead.
  ino_t write_ahead() {
    const std::string before = read_file(path("clips.json"));
    const ino_t index = inode_of(path("clips.json"));
    EXPECT_EQ(clip_write_ahead(), 1) << clip_last_error();
    EXPECT_EQ(inode_of(path("clips.json")), index);
    EXPECT_EQ(read_file(path("clips.json")), before);
    EXPECT_TRUE(file_exists(path("clips.json.tmp")));
    return inode_of(path("clips.json.tmp"));
  }
  void expect_written_as_yyjson(const std::string &after) {
    const std::optional<std::string> expected = yyjson_index(g_store);
    ASSERT_TRUE(expected.has_value()) << after;
    EXPECT_EQ(read_file(path("clips.json")), *expected) << "after " << after;
  }
};

struct Step {
  const char *name;
  std::function<bool()> run;
  bool starts_as_written_ahead; // the save finishes the file written ahead
};

TEST_F(WrittenAheadTest, EverySaveAfterItWritesTheWritersBytes) {
  push_texts(3);
  const std::vector<Step> steps = {
      {"a new text", [] { return pushed(clip_push_text("new")); }, true},
      {"escapes", [] { return pushed(clip_push_text("q\"b\\s\n\t\x01/\x7f")); },
       true},
      {"a labelled image",
       [] { return pushed(clip_push_image(kPng, sizeof kPng, "shot")); }, true},
      // The second clip changes: only the first stays as written ahead.
      {"a pin", [] { return clip_pin(g_store.entries[1].id, 1) == 1; }, true},
      {"a move to the top", [] { return pushed(clip_push_text_top("clip 1")); },
       true},
      {"a delete in the middle",
       [] { return clip_delete(g_store.entries[2].id) == 1; }, true},
      // Every clip left was written ahead, the last one before a separator.
      {"a delete of the newest",
       [] {
         return clip_delete(g_store.entries[g_store.entry_count - 1].id) == 1;
       },
       true},
      // The oldest clip changes: nothing written ahead fits.
      {"a pin of the oldest",
       [] { return clip_pin(g_store.entries[0].id, 1) == 1; }, false},
      {"a delete of the oldest",
       [] { return clip_delete(g_store.entries[0].id) == 1; }, false},
      {"a long text",
       [] { return pushed(clip_push_text(std::string(200000, 'x').c_str())); },
       true},
  };
  for (const Step &s : steps) {
    const ino_t ahead = write_ahead();
    // Held open, so that a new temporary made in its place cannot be given
    // its inode once it is removed.
    const int held = open(path("clips.json.tmp").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(s.run()) << s.name << ": " << clip_last_error();
    expect_written_as_yyjson(s.name);
    EXPECT_EQ(inode_of(path("clips.json")) == ahead, s.starts_as_written_ahead)
        << s.name;
    EXPECT_FALSE(file_exists(path("clips.json.tmp"))) << s.name;
    close(held);
  }
}

TEST_F(WrittenAheadTest, ACaptureAtTheCapFinishesTheFileWrittenAhead) {
  push_texts(CLIP_MAX_UNPINNED);
  // The oldest clip pinned: the capture evicts the next one instead.
  ASSERT_EQ(clip_pin(g_store.entries[0].id, 1), 1);
  const ino_t ahead = write_ahead();
  ASSERT_TRUE(pushed(clip_push_text("one past the cap")));
  EXPECT_EQ(clip_store_count_unpinned(&g_store), CLIP_MAX_UNPINNED);
  expect_written_as_yyjson("the capture at the cap");
  EXPECT_EQ(inode_of(path("clips.json")), ahead);
}

struct Tampering {
  const char *name;
  std::function<void(const std::string &tmp)> apply;
};

// Another process's save removes the temporary by name and writes its own;
// one that died part-way leaves a file of its own there. Whatever stands
// at the name now, the next save writes the index anew.
TEST_F(WrittenAheadTest, ATemporaryChangedByAnotherProcessIsNotTrusted) {
  const std::vector<Tampering> cases = {
      {"removed", [](const std::string &tmp) { unlink(tmp.c_str()); }},
      {"replaced by a file of the same length",
       [](const std::string &tmp) {
         const std::string bytes(read_file(tmp).size(), ' ');
         unlink(tmp.c_str());
         write_file(tmp, bytes);
       }},
      {"cut short in place",
       [](const std::string &tmp) { ASSERT_EQ(truncate(tmp.c_str(), 10), 0); }},
      {"grown in place",
       [](const std::string &tmp) {
         const std::string bytes = read_file(tmp) + "{\"id\": 99}";
         FILE *f = fopen(tmp.c_str(), "r+");
         ASSERT_NE(f, nullptr);
         fwrite(bytes.data(), 1, bytes.size(), f);
         fclose(f);
       }},
  };
  push_texts(4);
  for (const Tampering &c : cases) {
    write_ahead();
    c.apply(path("clips.json.tmp"));
    ASSERT_TRUE(pushed(clip_push_text(c.name))) << clip_last_error();
    expect_written_as_yyjson(c.name);
  }
}

// Whether any descriptor of this process leads to a file of that name
// (removed or not).
bool holds_open(const std::string &name) {
  DIR *fds = opendir("/proc/self/fd");
  if (!fds)
    return true;
  bool held = false;
  while (const dirent *d = readdir(fds)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + d->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)).find(name) !=
                     std::string::npos)
      held = true;
  }
  closedir(fds);
  return held;
}

// A save of another host's or a wipe that removes the temporary must free
// it: a clip erased there may stay in no file this process keeps open.
TEST_F(WrittenAheadTest, TheFileWrittenAheadIsNotHeldOpen) {
  push_texts(3);
  write_ahead();
  EXPECT_FALSE(holds_open("clips.json.tmp"));
  ASSERT_TRUE(pushed(clip_push_text("finishes the file written ahead")));
  expect_written_as_yyjson("the capture after it");
  EXPECT_FALSE(holds_open("clips.json.tmp"));
}

TEST_F(WrittenAheadTest, ARepeatOfTheNewestKeepsTheFileWrittenAhead) {
  push_texts(3);
  const ino_t ahead = write_ahead();
  ASSERT_TRUE(pushed(clip_push_text("clip 2")));
  EXPECT_EQ(write_ahead(), ahead);
  ASSERT_TRUE(pushed(clip_push_text("then a new one")));
  expect_written_as_yyjson("the new clip");
  EXPECT_EQ(inode_of(path("clips.json")), ahead);
}

TEST_F(WrittenAheadTest, KeepingNoMoreRemovesOnlyTheFileWrittenAhead) {
  push_texts(2);
  write_ahead();
  clip_keep_saved_entries(0);
  EXPECT_FALSE(file_exists(path("clips.json.tmp")));

  clip_keep_saved_entries(1);
  ASSERT_TRUE(pushed(clip_push_text("saved with kept entries")));
  write_ahead();
  // Another process's temporary under the name is left to it.
  unlink(path("clips.json.tmp").c_str());
  write_file(path("clips.json.tmp"), "another process's save");
  clip_keep_saved_entries(0);
  EXPECT_EQ(read_file(path("clips.json.tmp")), "another process's save");
}

TEST_F(WrittenAheadTest, WithoutKeptEntriesNothingIsWritten) {
  push_texts(2);
  clip_keep_saved_entries(0);
  EXPECT_EQ(clip_write_ahead(), 1) << clip_last_error();
  EXPECT_FALSE(file_exists(path("clips.json.tmp")));
}

} // namespace
