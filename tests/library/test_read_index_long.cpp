// SPDX-License-Identifier: MIT
// Long texts through the read index: their records hold the span check
// the writer took of their escaped bytes, and a read checks the span
// against it before it decodes a byte. Every long text reads back exactly,
// from the streamed writer and from kept entries; a span changed in place,
// a lying span check and a lying fingerprint are refused (the host then
// loads the store); a record without a span check is read through the
// text's fingerprint as before.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "clip_span_check.h"
#include "test_support.h"

namespace {

using test_support::read_file;
using test_support::take;

// The read index's layout (see test_read_index.cpp): a 56-byte head whose
// identity's change time is at 48, 144-byte records with the span check at
// 40, the text's fingerprint at 48 and its span (offset, length) at 96.
constexpr size_t kHead = 56, kRecord = 144, kCtimeAt = 48;
constexpr size_t kSpanCheckAt = 40, kHashAt = 48, kOffsetAt = 96;

// A text of about `bytes` bytes that needs every kind of escape and UTF-8
// of every length, with no run of its own.
std::string long_text(size_t bytes, unsigned seed) {
  const char *const pieces[] = {"words and more words ",
                                "\"quoted\" ",
                                "back\\slash ",
                                "\\\\ ",
                                "line\n",
                                "tab\t",
                                "\x01\x1f",
                                "caf\xc3\xa9 ",
                                "\xe2\x82\xac ",
                                "\xf0\x9f\x98\x80 "};
  std::string text;
  while (text.size() < bytes) {
    seed = seed * 1103515245u + 12345u;
    text += pieces[(seed >> 16) % (sizeof pieces / sizeof pieces[0])];
  }
  return text;
}

class ReadIndexLongTest : public test_support::StoreTest,
                          public ::testing::WithParamInterface<bool> {
protected:
  void SetUp() override {
    StoreTest::SetUp();
    read_index = dir + "-read-index";
    ASSERT_EQ(clip_set_read_index(dir.c_str(), read_index.c_str()), 1);
    clip_keep_saved_entries(GetParam() ? 1 : 0);
    init();
  }
  void TearDown() override {
    clip_keep_saved_entries(0);
    unlink(read_index.c_str());
    unlink((read_index + ".tmp").c_str());
    StoreTest::TearDown();
  }
  int32_t push(const std::string &text) {
    take(clip_push_text(text.c_str()));
    return g_store.entries[g_store.entry_count - 1].id;
  }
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
  // The field of 8 bytes at `at` in the record of the k-th clip (oldest
  // first), or one put there (mode and owner kept).
  uint64_t field(int32_t k, size_t at) {
    const std::string bytes = read_file(read_index);
    uint64_t value = 0;
    memcpy(&value, bytes.data() + kHead + k * kRecord + at, sizeof value);
    return value;
  }
  void set(size_t at, const void *bytes, size_t len) {
    const int fd = open(read_index.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes, len, static_cast<off_t>(at)),
              static_cast<ssize_t>(len));
    close(fd);
  }
  void set_field(int32_t k, size_t at, uint64_t value) {
    set(kHead + k * kRecord + at, &value, sizeof value);
  }
  // Changes one byte of clips.json in place, its modification time set
  // back and its new change time written into the read index, as a change
  // within one tick of the file's times would leave them.
  void change_in_place(size_t at, char byte) {
    const std::string index_path = path("clips.json");
    struct stat before;
    ASSERT_EQ(stat(index_path.c_str(), &before), 0);
    const int fd = open(index_path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, &byte, 1, static_cast<off_t>(at)), 1);
    close(fd);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, index_path.c_str(), times, 0), 0);
    struct stat after;
    ASSERT_EQ(stat(index_path.c_str(), &after), 0);
    const int64_t ctime_ns =
        static_cast<int64_t>(after.st_ctim.tv_sec) * 1000000000 +
        after.st_ctim.tv_nsec;
    set(kCtimeAt, &ctime_ns, sizeof ctime_ns);
  }
  std::string read_index;
};

TEST_P(ReadIndexLongTest, LongTextsReadAsTheLoadReadsThem) {
  const size_t sizes[] = {kSpanCheckMinBytes - 1, kSpanCheckMinBytes,
                          300 * 1024, (1u << 20) + 3};
  unsigned seed = 1;
  for (size_t bytes : sizes)
    push(long_text(bytes, seed++));
  push("short");
  // Saved again with every entry unchanged: kept entries give their bytes
  // and checks from the first save.
  ASSERT_EQ(clip_pin(1, 1), 1);
  for (int32_t k = 0; k < g_store.entry_count; ++k) {
    const ClipEntry &e = g_store.entries[k];
    EXPECT_EQ(field(k, kSpanCheckAt) != 0, strlen(e.text) >= kSpanCheckMinBytes)
        << "clip " << e.id << " of " << strlen(e.text) << " bytes";
    std::string text, hash;
    ASSERT_EQ(read(e.id, &text, &hash), 1) << clip_last_error();
    EXPECT_EQ(text, e.text) << "clip " << e.id;
    EXPECT_EQ(hash, e.hash);
  }
}

// Bytes of a long text changed in place, each to another that keeps the
// span a JSON string (a letter) or makes it none (a stray backslash, a
// byte that is no UTF-8): the span check refuses each before decoding.
TEST_P(ReadIndexLongTest, ASpanChangedInPlaceIsRefused) {
  const int32_t id = push(long_text(200 * 1024, 5));
  const std::string bytes = read_file(path("clips.json"));
  const uint64_t offset = field(0, kOffsetAt);
  const size_t letter = bytes.find("words", offset + 100 * 1024);
  ASSERT_NE(letter, std::string::npos);
  const struct {
    const char *name;
    char byte;
  } changes[] = {
      {"a letter", 'W'}, {"a backslash", '\\'}, {"no UTF-8", '\xff'}};
  for (const auto &change : changes) {
    change_in_place(letter, change.byte);
    std::string text;
    EXPECT_EQ(read(id, &text), 0) << change.name;
    EXPECT_STREQ(clip_last_error(), "clip id 1 does not match the read index")
        << change.name;
  }
}

TEST_P(ReadIndexLongTest, ALyingSpanCheckOrFingerprintIsRefused) {
  const int32_t id = push(long_text(100 * 1024, 9));
  const uint64_t check = field(0, kSpanCheckAt);
  ASSERT_NE(check, 0u);
  std::string text;
  set_field(0, kSpanCheckAt, check ^ 1);
  EXPECT_EQ(read(id, &text), 0);
  EXPECT_STREQ(clip_last_error(), "clip id 1 does not match the read index");
  set_field(0, kSpanCheckAt, check);
  ASSERT_EQ(read(id, &text), 1) << clip_last_error();
  set(kHead + kHashAt, "0123456789abcdef", 16);
  EXPECT_EQ(read(id, &text), 0) << "a fingerprint the text was not saved with";
}

// A record without a span check (0) is read through the text's
// fingerprint: the text is read whole, and a changed byte is still caught.
TEST_P(ReadIndexLongTest, WithoutASpanCheckTheFingerprintChecks) {
  const std::string original = long_text(100 * 1024, 11);
  const int32_t id = push(original);
  set_field(0, kSpanCheckAt, 0);
  std::string text, hash;
  ASSERT_EQ(read(id, &text, &hash), 1) << clip_last_error();
  EXPECT_EQ(text, original);
  EXPECT_EQ(hash, g_store.entries[0].hash);
  const std::string bytes = read_file(path("clips.json"));
  const size_t letter = bytes.find("words", field(0, kOffsetAt) + 50 * 1024);
  ASSERT_NE(letter, std::string::npos);
  change_in_place(letter, 'W');
  EXPECT_EQ(read(id, &text), 0);
  EXPECT_STREQ(clip_last_error(), "clip id 1 does not match the read index");
}

INSTANTIATE_TEST_SUITE_P(Writers, ReadIndexLongTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? "KeptEntries" : "Streamed";
                         });

} // namespace
