// SPDX-License-Identifier: MIT
// The read index: written after each save for a host that asks, it reads
// one clip's text exactly as a load would, and every way it can be wrong
// (missing, stale, cut short, not the user's own, lying about where a text
// is, or naming a clips.json changed in place) makes the read refuse, so
// that the host loads the store instead.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using test_support::read_file;
using test_support::take;
using test_support::write_file;

const unsigned char kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 7};

// Texts that need every kind of escape and UTF-8 of every length.
const char *const kTexts[] = {
    "plain words",
    "quote \" backslash \\ slash / del \x7f",
    "controls \b\f\n\r\t\x01\x1f end",
    "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
    "",
};

class ReadIndexTest : public test_support::StoreTest {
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
  int32_t push(const std::string &text) {
    const std::string result = take(clip_push_text(text.c_str()));
    return g_store.entries[g_store.entry_count - 1].id;
  }
  // 1 with the text through the read index, else 0 (message kept).
  int read(int32_t id, std::string *text, std::string *hash = nullptr) {
    char *out = nullptr;
    char h[17] = "";
    const int r =
        clip_read_indexed_text(dir.c_str(), read_index.c_str(), id, &out, h);
    if (r) {
      *text = out;
      if (hash)
        *hash = h;
    }
    clip_free_string(out);
    return r;
  }
  // Overwrites bytes of the read index in place, at an offset from its
  // start, keeping its mode and owner.
  void patch(size_t at, const void *bytes, size_t len) {
    const int fd = open(read_index.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes, len, static_cast<off_t>(at)),
              static_cast<ssize_t>(len));
    close(fd);
  }
  std::string read_index;
};

// Layout of the read index the tests patch: a 56-byte head (magic, record
// size, count, then the identity: device, inode, size, modification and
// change time) and 144-byte records (id, kind, pin, truncation, label flag,
// lines, time, the text's length in bytes, a check of its span, the
// fingerprints of text, preview and label, then offset and length of text,
// preview and label).
constexpr size_t kHead = 56, kRecord = 144, kIdentityAt = 16;
constexpr size_t kOffsetAt = 96, kLengthAt = 104;
constexpr size_t kPreviewOffsetAt = 112, kLabelOffsetAt = 128;

TEST_F(ReadIndexTest, EveryTextReadsAsTheLoadReadsIt) {
  for (const char *text : kTexts)
    push(text);
  for (int32_t k = 0; k < g_store.entry_count; ++k) {
    const ClipEntry &e = g_store.entries[k];
    std::string text, hash;
    ASSERT_EQ(read(e.id, &text, &hash), 1) << clip_last_error();
    EXPECT_EQ(text, e.text);
    EXPECT_EQ(hash, e.hash);
    EXPECT_EQ(text, take(clip_get(e.id)));
  }
}

TEST_F(ReadIndexTest, KeptEntriesNoteTheSameSpans) {
  clip_keep_saved_entries(1);
  for (const char *text : kTexts)
    push(text);
  ASSERT_EQ(clip_pin(1, 1), 1);
  for (int32_t k = 0; k < g_store.entry_count; ++k) {
    std::string text;
    ASSERT_EQ(read(g_store.entries[k].id, &text), 1) << clip_last_error();
    EXPECT_EQ(text, g_store.entries[k].text);
  }
}

TEST_F(ReadIndexTest, ImagesAndUnknownIdsAreNotRead) {
  const int32_t text_id = push("text");
  ASSERT_NE(take(clip_push_image(kPng, sizeof kPng, "label")), "<null>");
  const int32_t image_id = g_store.entries[g_store.entry_count - 1].id;
  std::string text;
  EXPECT_EQ(read(image_id, &text), 0);
  EXPECT_EQ(read(text_id + 100, &text), 0);
  EXPECT_EQ(read(text_id, &text), 1);
}

// The temporary beside the read index, which holds the read index before
// the last save, is written over only when it is a plain file of the
// user's own with no other name: a link there, symbolic or hard, never
// leads the write into another file, and a named pipe does not hold the
// save up. Each save still leaves a read index that reads.
TEST_F(ReadIndexTest, TheTemporaryIsNeverWrittenThroughALink) {
  const std::string victim = dir + "-victim";
  const std::string tmp = read_index + ".tmp";
  struct Case {
    const char *name;
    int (*make)(const char *victim, const char *tmp);
  };
  const Case cases[] = {
      {"symbolic link",
       [](const char *v, const char *t) { return symlink(v, t); }},
      {"hard link", [](const char *v, const char *t) { return link(v, t); }},
      {"named pipe",
       [](const char *, const char *t) { return mkfifo(t, 0600); }},
  };
  for (const Case &c : cases) {
    // As private as the read index itself: only the link gives it away.
    write_file(victim, "the victim's bytes");
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    unlink(tmp.c_str());
    ASSERT_EQ(c.make(victim.c_str(), tmp.c_str()), 0) << c.name;
    for (int save = 0; save < 2; ++save) {
      const std::string pushed =
          std::string(c.name) + " " + std::to_string(save);
      const int32_t id = push(pushed);
      EXPECT_EQ(read_file(victim), "the victim's bytes") << c.name;
      std::string text;
      EXPECT_EQ(read(id, &text), 1) << c.name << ": " << clip_last_error();
      EXPECT_EQ(text, pushed) << c.name;
    }
  }
  unlink(victim.c_str());
}

// No text, preview or label ever goes into the read index, and the store
// directory holds only its own files.
TEST_F(ReadIndexTest, HoldsNoClipContent) {
  push("secret-text-marker");
  ASSERT_NE(take(clip_push_image(kPng, sizeof kPng, "label-marker")), "<null>");
  const std::string bytes = read_file(read_index);
  EXPECT_EQ(bytes.find("secret-text"), std::string::npos);
  EXPECT_EQ(bytes.find("label-marker"), std::string::npos);
  EXPECT_EQ(bytes.size(), kHead + 2 * kRecord);
  EXPECT_EQ(test_support::list_dir(dir),
            (std::set<std::string>{"clips.json", "img_2.png"}));
  ASSERT_EQ(clip_delete(1), 1);
  EXPECT_EQ(read_file(read_index).size(), kHead + kRecord);
  ASSERT_EQ(clip_wipe(), 1);
  EXPECT_EQ(read_file(read_index).size(), kHead);
  std::string text;
  EXPECT_EQ(read(1, &text), 0);
}

// A host that writes no read index (here: the same store saved after the
// read index was turned off) leaves one naming an older clips.json.
TEST_F(ReadIndexTest, AnIndexSavedWithoutItIsStale) {
  const int32_t id = push("first");
  ASSERT_EQ(clip_set_read_index(nullptr, nullptr), 1);
  push("second");
  std::string text;
  EXPECT_EQ(read(id, &text), 0);
  EXPECT_STREQ(clip_last_error(), "read index is stale");
  EXPECT_EQ(take(clip_get(id)), "first");
}

TEST_F(ReadIndexTest, MissingOrCutShortIsRefused) {
  const int32_t id = push("some text");
  std::string text;
  ASSERT_EQ(truncate(read_index.c_str(), kHead + kRecord - 1), 0);
  EXPECT_EQ(read(id, &text), 0);
  ASSERT_EQ(truncate(read_index.c_str(), 10), 0);
  EXPECT_EQ(read(id, &text), 0);
  unlink(read_index.c_str());
  EXPECT_EQ(read(id, &text), 0);
}

TEST_F(ReadIndexTest, OnlyTheUsersOwnPrivateFileIsRead) {
  const int32_t id = push("some text");
  std::string text;
  for (mode_t mode : {0620, 0602, 0640, 0700}) {
    ASSERT_EQ(chmod(read_index.c_str(), mode), 0);
    EXPECT_EQ(read(id, &text), 0) << std::oct << mode;
  }
  ASSERT_EQ(chmod(read_index.c_str(), 0600), 0);
  EXPECT_EQ(read(id, &text), 1);
  const std::string link = read_index + "-link";
  ASSERT_EQ(symlink(read_index.c_str(), link.c_str()), 0);
  char *out = nullptr;
  EXPECT_EQ(
      clip_read_indexed_text(dir.c_str(), link.c_str(), id, &out, nullptr), 0);
  unlink(link.c_str());
  if (geteuid() != 0)
    GTEST_SKIP() << "giving the file to another user needs root";
  ASSERT_EQ(chown(read_index.c_str(), 65534, 65534), 0);
  EXPECT_EQ(read(id, &text), 0);
}

// Spans that point elsewhere: at another clip's text, past the end of the
// file, over a closing quote, or one byte short. Each is caught by the
// parse or by the fingerprint.
TEST_F(ReadIndexTest, ALyingSpanIsRefused) {
  push("the first text");
  push("the second text, longer");
  const std::string original = read_file(read_index);
  uint64_t first_offset, first_length, second_offset;
  memcpy(&first_offset, original.data() + kHead + kOffsetAt, 8);
  memcpy(&first_length, original.data() + kHead + kLengthAt, 8);
  memcpy(&second_offset, original.data() + kHead + kRecord + kOffsetAt, 8);
  const struct {
    const char *name;
    uint64_t offset, length;
  } lies[] = {
      {"another clip's text", second_offset, first_length},
      {"past the end", 1u << 30, first_length},
      {"longer than the file", first_offset, ~uint64_t{0} - 4},
      {"over the closing quote", first_offset, first_length + 2},
      {"one byte short", first_offset, first_length - 1},
  };
  for (const auto &lie : lies) {
    write_file(read_index, original);
    ASSERT_EQ(chmod(read_index.c_str(), 0600), 0);
    patch(kHead + kOffsetAt, &lie.offset, 8);
    patch(kHead + kLengthAt, &lie.length, 8);
    std::string text;
    EXPECT_EQ(read(1, &text), 0) << lie.name << " read as " << text;
  }
}

// clips.json changed in place to other bytes of the same size, and its
// identity written into the read index (as a change within one tick of the
// file's times would leave it): the fingerprint check refuses the text.
TEST_F(ReadIndexTest, ATextChangedInPlaceIsRefused) {
  const int32_t id = push("original text here");
  const std::string index_path = path("clips.json");
  std::string bytes = read_file(index_path);
  const size_t at = bytes.rfind("original text"); // the text, after the preview
  ASSERT_NE(at, std::string::npos);
  struct stat before;
  ASSERT_EQ(stat(index_path.c_str(), &before), 0);
  // Changed in place through the same inode, mtime set back.
  bytes[at] = 'O';
  const int fd = open(index_path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data() + at, 1, static_cast<off_t>(at)), 1);
  close(fd);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, index_path.c_str(), times, 0), 0);
  std::string text;
  EXPECT_EQ(read(id, &text), 0) << "the change time moved on";
  // The read index made to name the changed file.
  struct stat after;
  ASSERT_EQ(stat(index_path.c_str(), &after), 0);
  const int64_t ctime_ns =
      static_cast<int64_t>(after.st_ctim.tv_sec) * 1000000000 +
      after.st_ctim.tv_nsec;
  patch(kIdentityAt + 32, &ctime_ns, 8);
  EXPECT_EQ(read(id, &text), 0) << "read as " << text;
  EXPECT_STREQ(clip_last_error(), "clip id 1 does not match the read index");
}

// The listing through the read index is the loaded store's, field by
// field, for every page.
TEST_F(ReadIndexTest, ListedEntriesAreTheLoadedOnes) {
  for (const char *text : kTexts)
    push(text);
  ASSERT_NE(take(clip_push_image(kPng, sizeof kPng, "label \"q\" \xc3\xa9")),
            "<null>");
  const unsigned char other[] = {0x89, 'P', 'N', 'G', 3};
  ASSERT_NE(take(clip_push_image(other, sizeof other, nullptr)), "<null>");
  ASSERT_EQ(clip_pin(2, 1), 1);
  const int32_t total = clip_count();
  const struct {
    int32_t skip, limit;
  } pages[] = {{0, 100}, {1, 2}, {total - 1, 5}, {total, 5}, {0, 0}, {-3, 1}};
  for (const auto &page : pages) {
    ClipEntry *entries = nullptr;
    int32_t count = -1;
    ASSERT_EQ(clip_read_indexed_entries(dir.c_str(), read_index.c_str(),
                                        page.skip, page.limit, &entries,
                                        &count),
              1)
        << clip_last_error();
    const int32_t first = page.skip > 0 ? page.skip : 0;
    const int32_t expected =
        page.limit <= 0 ? 0 : std::max(0, std::min(page.limit, total - first));
    ASSERT_EQ(count, expected) << page.skip << "," << page.limit;
    for (int32_t k = 0; k < count; ++k) {
      const ClipEntry &got = entries[k];
      const ClipEntry &e = *clip_entry_at(first + k);
      EXPECT_EQ(got.id, e.id);
      EXPECT_EQ(got.ts, e.ts);
      EXPECT_EQ(got.kind, e.kind);
      EXPECT_EQ(got.pinned, e.pinned);
      EXPECT_STREQ(got.hash, e.hash);
      EXPECT_STREQ(got.preview, e.preview);
      EXPECT_EQ(got.label ? std::string(got.label) : "<none>",
                e.label ? std::string(e.label) : "<none>");
      EXPECT_EQ(got.text, nullptr);
      clip_store_free_entry(&entries[k]);
    }
    clip_free_string(reinterpret_cast<char *>(entries));
  }
}

// A preview or label span that points at other bytes fails its fingerprint.
TEST_F(ReadIndexTest, ALyingPreviewOrLabelIsRefused) {
  ASSERT_NE(take(clip_push_image(kPng, sizeof kPng, "first label")), "<null>");
  const unsigned char other[] = {0x89, 'P', 'N', 'G', 3};
  ASSERT_NE(take(clip_push_image(other, sizeof other, "other label")),
            "<null>");
  const std::string original = read_file(read_index);
  for (size_t field : {kPreviewOffsetAt, kLabelOffsetAt}) {
    write_file(read_index, original);
    ASSERT_EQ(chmod(read_index.c_str(), 0600), 0);
    uint64_t second;
    memcpy(&second, original.data() + kHead + kRecord + field, 8);
    patch(kHead + field, &second, 8);
    ClipEntry *entries = nullptr;
    int32_t count = 0;
    EXPECT_EQ(clip_read_indexed_entries(dir.c_str(), read_index.c_str(), 0, 10,
                                        &entries, &count),
              0)
        << field;
    EXPECT_EQ(entries, nullptr);
  }
}

// Only hosts that ask get a read index: a save of another store's record
// writes none.
TEST_F(ReadIndexTest, OnlyTheNamedStoreWritesIt) {
  push("text");
  unlink(read_index.c_str());
  const std::string other = dir + "-other";
  ClipStoreState rec;
  memset(&rec, 0, sizeof rec);
  snprintf(rec.store_dir, sizeof rec.store_dir, "%s", other.c_str());
  rec.next_id = 1;
  ASSERT_EQ(clip_store_ensure_dir(&rec), 1);
  ASSERT_EQ(clip_store_save(&rec), 1);
  EXPECT_FALSE(test_support::file_exists(read_index));
  test_support::remove_tree(other);
}

} // namespace
