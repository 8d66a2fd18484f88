// SPDX-License-Identifier: MIT
// Tests of the clip store: entries and their array, previews, image files,
// and the index file clips.json with its writer, reader and recovery.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yyjson.h>

#include "clip_store.h"
#include "clip_utf8.h"
#include "clipstore.h"
#include "test_support.h"
#include "yyjson_index.h"

namespace {

using test_support::file_exists;
using test_support::list_dir;
using test_support::read_file;
using test_support::write_file;

// The index a load writes when there is none: next_id 1, no clips.
const char kFreshIndex[] = "{\n    \"next_id\": 1,\n    \"clips\": []\n}";

// Keeps a null apart from an empty string, so a test can build an entry whose member is really
// absent. The copy is on the heap because the entry, or the store it is appended to, later
// releases it.
char *dup_or_null(const char *s) {
  return s ? strdup(s) : nullptr;
}

// The preview and the text are two separate heap copies, so a test can free or replace one without
// touching the other. The preview is the raw text: it does not pass through
// clip_store_make_preview, so a tab or line feed in the text stays in the preview too.
ClipEntry text_entry(int32_t id, const char *text, int32_t pinned = 0) {
  ClipEntry ent;
  // Zeroing the whole record gives the members not set below their defaults: ts 0, truncated 0, an
  // empty hash and a null label. The string pointers must be null or owned, since freeing the
  // entry releases whatever they hold.
  memset(&ent, 0, sizeof ent);
  ent.id = id;
  ent.kind = CLIP_KIND_TEXT;
  ent.pinned = pinned;
  ent.preview = dup_or_null(text);
  ent.text = dup_or_null(text);
  return ent;
}

// Builds only the record, with a null text. No img_<id>.png is created, so a test that looks at
// the file has to write it first.
ClipEntry image_entry(int32_t id, const char *label, int32_t pinned = 0) {
  ClipEntry ent;
  memset(&ent, 0, sizeof ent);
  ent.id = id;
  ent.kind = CLIP_KIND_IMAGE;
  ent.pinned = pinned;
  ent.preview = strdup("[image]");
  ent.label = dup_or_null(label);
  return ent;
}

// Appends rather than writing "'" + std::string(s): GCC 12 warns about
// the inlined insert of that form with a false -Wrestrict.
std::string quoted(const char *s) {
  // A null is printed without quotes, so it cannot be confused with the four-letter string, which
  // comes out as 'null'.
  if (!s)
    return "null";
  std::string out(1, '\'');
  out += s;
  out += '\'';
  return out;
}

// A kind other than the two constants shows its number, for example "kind2" for 2, so a wrong kind
// is visible in a failed comparison and does not pass for one of the named ones.
std::string kind_name(int32_t kind) {
  if (kind == CLIP_KIND_TEXT)
    return "text";
  if (kind == CLIP_KIND_IMAGE)
    return "image";
  return "kind" + std::to_string(kind);
}

// Every field of an entry on one line, so a table can state a whole
// history and a failed comparison shows which field differs.
std::string describe(const ClipEntry &e) {
  std::ostringstream out;
  // The hash is a character array inside the record, so strnlen bounds the read by the array's
  // size; an array filled without an ending NUL would still be read only to its end.
  out << e.id << " ts=" << e.ts << " " << kind_name(e.kind)
      << " pinned=" << e.pinned << " truncated=" << e.truncated << " hash='"
      << std::string(e.hash, strnlen(e.hash, sizeof e.hash)) << "'"
      << " preview=" << quoted(e.preview) << " text=" << quoted(e.text)
      << " label=" << quoted(e.label);
  return out.str();
}

// Joins the descriptions in array order, so a comparison also checks the order of the entries. An
// empty store gives an empty string, which is the history that the set-aside cases expect.
std::string describe_store(const ClipStoreState &rec) {
  std::string all;
  for (int32_t i = 0; i < rec.entry_count; ++i) {
    if (i > 0)
      all += "; ";
    all += describe(rec.entries[i]);
  }
  return all;
}

// The description of a text clip loaded with only an id, a kind and a text.
std::string plain_text(int32_t id, const char *text) {
  // The expected preview is an empty string and not null, because the loader gives a clip without
  // that member an empty preview, while a missing label stays null.
  return std::to_string(id) +
         " ts=0 text pinned=0 truncated=0 hash='' preview='' text='" + text +
         "' label=null";
}

std::vector<int32_t> ids(const ClipStoreState &rec) {
  std::vector<int32_t> out;
  for (int32_t i = 0; i < rec.entry_count; ++i)
    out.push_back(rec.entries[i].id);
  return out;
}

// Uses stat, which follows symbolic links; the test that must tell a link from a regular file
// calls lstat itself. A file that cannot be examined gives -1, which equals no mode.
int mode_of(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return -1;
  return static_cast<int>(st.st_mode & 07777);
}

std::set<std::string> corrupt_files(const std::string &dir) {
  std::set<std::string> out;
  // rfind with start position 0 can match only at the very beginning of the name, so this is a
  // prefix test and a name with the prefix further on is not taken.
  for (const std::string &name : list_dir(dir))
    if (name.rfind("clips.json.corrupt.", 0) == 0)
      out.insert(name);
  return out;
}

// Returns the message as a string object, so the assertions compare its characters and a value
// kept by a test does not change with a later error.
std::string error_text() {
  return clip_last_error();
}

// Expected messages are built from the system's own wording for an error number, so the tests do
// not depend on how a C library phrases it.
std::string sys_error(int err) {
  return strerror(err);
}

// A zeroed store record of its own, released at the end of the scope.
struct OwnedRecord {
  // make_unique value-initialises the record, and that is what zeroes it. The destructor below
  // releases whatever the record holds, so its pointers must be null even if no load ever takes
  // place.
  std::unique_ptr<ClipStoreState> rec = std::make_unique<ClipStoreState>();
  explicit OwnedRecord(const std::string &dir) {
    snprintf(rec->store_dir, sizeof rec->store_dir, "%s", dir.c_str());
    rec->next_id = 1;
  }
  // The body of a destructor runs before the members are destroyed, so the record is still there
  // when its entries and strings are released.
  ~OwnedRecord() {
    clip_store_clear(rec.get());
  }
};

// g_store pointed at a fresh temporary directory, uninitialised and empty
// as clip_init leaves it before the load. The umask is 022 so that a file
// created with the default mode 0666 shows as 0644, not 0600.
class ClipStoreTest : public test_support::StoreTest {
protected:
  // The base fixture is set up before dir is used. The mask is changed before any file is created
  // by the test, so every mode check sees the effect of 022.
  void SetUp() override {
    StoreTest::SetUp();
    saved_umask = umask(022);
    point_store_at(dir);
  }
  // The umask belongs to the whole process, so leaving it changed would alter the modes of files
  // made by later tests.
  void TearDown() override {
    umask(saved_umask);
    StoreTest::TearDown();
  }

  // Changes only the directory and next_id. Entries already in g_store are neither released nor
  // dropped, so a test that moves from one directory to another clears the store first.
  static void point_store_at(const std::string &store_dir) {
    memset(g_store.store_dir, 0, sizeof g_store.store_dir);
    snprintf(g_store.store_dir, sizeof g_store.store_dir, "%s",
             store_dir.c_str());
    g_store.next_id = 1;
  }

  // Takes the entry by value: the store moves the strings out of this copy and nulls the copy's
  // pointers. The caller's own variable still holds the old addresses, which now belong to the
  // store, so it must not free them or append it again. A failed assertion leaves only this
  // helper, not the calling test.
  void append(ClipEntry ent) {
    ASSERT_EQ(clip_store_append(&g_store, &ent), 1);
  }

  mode_t saved_umask = 0;
};

// ---- Entries and the in-memory array ----

TEST_F(ClipStoreTest, FreeEntryReleasesStringsAndKeepsOtherFields) {
  // Only the three heap strings are released and nulled. The hash is stored inside the record, so
  // it survives together with id and ts, and the nulled pointers are what makes the second release
  // harmless.
  ClipEntry ent = image_entry(7, "label");
  ent.ts = 99;
  strcpy(ent.hash, "0123456789abcdef");
  clip_store_free_entry(&ent);
  EXPECT_EQ(ent.preview, nullptr);
  EXPECT_EQ(ent.text, nullptr);
  EXPECT_EQ(ent.label, nullptr);
  EXPECT_EQ(ent.id, 7);
  EXPECT_EQ(ent.ts, 99);
  EXPECT_STREQ(ent.hash, "0123456789abcdef");
  clip_store_free_entry(&ent); // already empty: nothing to free twice
  clip_store_free_entry(nullptr);
}

TEST_F(ClipStoreTest, AppendMovesStringsIntoTheStore) {
  ClipEntry ent = image_entry(4, "shot");
  // The addresses are noted before the append, because afterwards ent holds only nulls. Comparing
  // them with the pointers in the stored entry shows that the strings were moved and not copied.
  char *preview = ent.preview;
  char *label = ent.label;
  ASSERT_EQ(clip_store_append(&g_store, &ent), 1);
  EXPECT_EQ(ent.preview, nullptr);
  EXPECT_EQ(ent.text, nullptr);
  EXPECT_EQ(ent.label, nullptr);
  ASSERT_EQ(g_store.entry_count, 1);
  // The first append reserves room for 64 entries at once; the growth beyond that is covered by
  // the next test.
  EXPECT_EQ(g_store.entry_capacity, 64);
  EXPECT_EQ(g_store.entries[0].id, 4);
  EXPECT_EQ(g_store.entries[0].preview, preview);
  EXPECT_EQ(g_store.entries[0].label, label);
}

TEST_F(ClipStoreTest, AppendGrowsFrom64To128KeepingOrder) {
  for (int32_t id = 1; id <= 64; ++id)
    append(text_entry(id, std::to_string(id).c_str()));
  EXPECT_EQ(g_store.entry_capacity, 64);
  // 64 entries fill the first block exactly, so it is the 65th that forces the growth to 128. The
  // loop afterwards checks each id with its text, since growing may move the array to another
  // address and must carry the string pointers along.
  append(text_entry(65, "65"));
  EXPECT_EQ(g_store.entry_capacity, 128);
  ASSERT_EQ(g_store.entry_count, 65);
  for (int32_t i = 0; i < 65; ++i) {
    EXPECT_EQ(g_store.entries[i].id, i + 1);
    EXPECT_STREQ(g_store.entries[i].text, std::to_string(i + 1).c_str());
  }
}

// Clearing concerns memory alone, whereas removing an image entry also deletes its file. That lets
// a store be closed or reloaded without losing images.
TEST_F(ClipStoreTest, ClearReleasesEverythingButLeavesImageFiles) {
  write_file(path("img_2.png"), "png");
  append(text_entry(1, "one"));
  append(image_entry(2, nullptr));
  // Set away from 1, so that its return to 1 after the clear is a visible change.
  g_store.next_id = 3;
  clip_store_clear(&g_store);
  EXPECT_EQ(g_store.entries, nullptr);
  EXPECT_EQ(g_store.entry_count, 0);
  EXPECT_EQ(g_store.entry_capacity, 0);
  EXPECT_EQ(g_store.next_id, 1);
  EXPECT_EQ(read_file(path("img_2.png")), "png");
  clip_store_clear(nullptr);
}

// Identifiers may occur twice, and then the lowest position wins: with ids 5, 8, 8 the search for
// 8 gives 1, not 2. An unknown id and an empty store both give -1.
TEST_F(ClipStoreTest, FindIndexGivesFirstPositionOfAnId) {
  EXPECT_EQ(clip_store_find_index(&g_store, 1), -1);
  append(text_entry(5, "a"));
  append(text_entry(8, "b"));
  append(text_entry(8, "c"));
  EXPECT_EQ(clip_store_find_index(&g_store, 5), 0);
  EXPECT_EQ(clip_store_find_index(&g_store, 8), 1);
  EXPECT_EQ(clip_store_find_index(&g_store, 9), -1);
}

// Removes at both ends, where the shift differs: at position 3 of four entries nothing has to
// move, at position 0 every remaining entry does. The texts are checked along with the ids because
// whole entries must move, and the capacity shows that the array is not shrunk.
TEST_F(ClipStoreTest, RemoveAtLastAndFirstKeepsOrderAndCapacity) {
  for (int32_t id : {10, 20, 30, 40})
    append(text_entry(id, std::to_string(id).c_str()));
  ASSERT_EQ(clip_store_remove_at(&g_store, 3), 1);
  EXPECT_EQ(ids(g_store), (std::vector<int32_t>{10, 20, 30}));
  ASSERT_EQ(clip_store_remove_at(&g_store, 0), 1);
  EXPECT_EQ(ids(g_store), (std::vector<int32_t>{20, 30}));
  EXPECT_STREQ(g_store.entries[0].text, "20");
  EXPECT_STREQ(g_store.entries[1].text, "30");
  EXPECT_EQ(g_store.entry_capacity, 64);
}

TEST_F(ClipStoreTest, RemoveAtOutOfRangeChangesNothingAndSaysNothing) {
  append(text_entry(1, "a"));
  append(text_entry(2, "b"));
  // With two entries the valid positions are 0 and 1, so 2 is the first one past the end. These
  // calls return 0 without a message, unlike a call with a NULL record, which leaves one.
  for (int32_t k : {-1, 2, 100}) {
    EXPECT_EQ(clip_store_remove_at(&g_store, k), 0) << "position " << k;
    EXPECT_EQ(error_text(), "") << "position " << k;
  }
  EXPECT_EQ(ids(g_store), (std::vector<int32_t>{1, 2}));
}

TEST_F(ClipStoreTest, RemoveAtDeletesTheFileOfAnImageOnly) {
  write_file(path("img_7.png"), "seven");
  write_file(path("img_8.png"), "eight");
  append(image_entry(7, "x"));
  append(text_entry(8, "text whose id has a stray image file"));
  // The text clip has id 8 and a file img_8.png exists, yet the file stays: the kind decides
  // whether a file is deleted, not the id. It is removed first, from position 1, so the image is
  // still at position 0 for the next call.
  ASSERT_EQ(clip_store_remove_at(&g_store, 1), 1);
  EXPECT_TRUE(file_exists(path("img_8.png")));
  ASSERT_EQ(clip_store_remove_at(&g_store, 0), 1);
  EXPECT_FALSE(file_exists(path("img_7.png")));
  EXPECT_EQ(g_store.entry_count, 0);
}

// The oldest entry is the one at the lowest position. Entry 1 comes first but is pinned, so the
// search passes over it and takes 2 with its image file; the second call passes over it again and
// takes 3.
TEST_F(ClipStoreTest, EvictRemovesOldestUnpinnedWithItsImage) {
  write_file(path("img_2.png"), "png");
  append(text_entry(1, "pinned", 1));
  append(image_entry(2, nullptr));
  append(text_entry(3, "newest"));
  ASSERT_EQ(clip_store_evict_oldest_unpinned(&g_store), 1);
  EXPECT_EQ(ids(g_store), (std::vector<int32_t>{1, 3}));
  EXPECT_FALSE(file_exists(path("img_2.png")));
  ASSERT_EQ(clip_store_evict_oldest_unpinned(&g_store), 1);
  EXPECT_EQ(ids(g_store), (std::vector<int32_t>{1}));
}

TEST_F(ClipStoreTest, EvictWithEveryEntryPinnedChangesNothing) {
  // An empty store gives the same answer as one with only pinned entries: 0 and no message,
  // because finding nothing to evict is not an error.
  EXPECT_EQ(clip_store_evict_oldest_unpinned(&g_store), 0);
  append(text_entry(1, "a", 1));
  append(text_entry(2, "b", 1));
  EXPECT_EQ(clip_store_evict_oldest_unpinned(&g_store), 0);
  EXPECT_EQ(error_text(), "");
  EXPECT_EQ(ids(g_store), (std::vector<int32_t>{1, 2}));
}

// The values 1 and 5 both count as pinned, giving 2, and the three zeros give 3. Between them the
// two counts cover each entry once.
TEST_F(ClipStoreTest, CountsTreatAnyNonzeroPinnedAsPinned) {
  EXPECT_EQ(clip_store_count_pinned(&g_store), 0);
  EXPECT_EQ(clip_store_count_unpinned(&g_store), 0);
  append(text_entry(1, "a", 1));
  append(text_entry(2, "b", 0));
  append(text_entry(3, "c", 5));
  append(text_entry(4, "d", 0));
  append(text_entry(5, "e", 0));
  EXPECT_EQ(clip_store_count_pinned(&g_store), 2);
  EXPECT_EQ(clip_store_count_unpinned(&g_store), 3);
}

// ---- Previews ----

struct PreviewCase {
  // The name ends up in the generated test name, where GoogleTest accepts only letters, digits and
  // underscores, and it must be unique within the table.
  const char *name;
  std::string text;
  std::string preview;
};

// GoogleTest calls this when it prints a parameter; without it a failure would show the raw bytes
// of the struct.
void PrintTo(const PreviewCase &c, std::ostream *os) {
  *os << c.name;
}

std::string rep(size_t n, char c) {
  return std::string(n, c);
}

// The count is in copies of s, not in bytes: rep(60, kE) is 120 bytes long, since kE has two. The
// length cases of the preview table depend on that.
std::string rep(size_t n, const std::string &s) {
  std::string out;
  for (size_t i = 0; i < n; ++i)
    out += s;
  return out;
}

// These strings are built at start-up in the order of their definitions, and the case tables below
// copy them while being built themselves. They must therefore stay above the tables, or the tables
// would read strings not yet constructed.
const std::string kE = "\xc3\xa9";            // U+00E9, two bytes
const std::string kEuro = "\xe2\x82\xac";     // U+20AC, three bytes
const std::string kGrin = "\xf0\x9f\x98\x80"; // U+1F600, four bytes

// Up to 120 bytes are kept. A longer text is cut to at most 117 bytes plus "...", and a cut inside
// a character moves back to its start. With 115 letters before a three-byte character, the
// character fills bytes 115 to 117, so the cut at 117 splits it and moves to 115. With 113 letters
// before a four-byte character it ends exactly at 117 and is kept. Sixty two-byte characters and
// one letter make 121 bytes; 117 is odd, so the cut moves to 116 and leaves 58 characters.
const PreviewCase kPreviewCases[] = {
    {"empty", "", ""},
    {"short", "hi", "hi"},
    {"tab_lf_cr_become_one_space_each", "a\tb\nc\r\nd", "a b c  d"},
    {"other_controls_copied",
     "a\vb\fc\x01"
     "d\x7f",
     "a\vb\fc\x01"
     "d\x7f"},
    {"exactly_120_bytes_kept", rep(119, 'x') + "\t", rep(119, 'x') + " "},
    {"121_bytes_cut", rep(121, 'y'), rep(117, 'y') + "..."},
    {"cut_after_replacing_controls", "\t" + rep(120, 'z'),
     " " + rep(116, 'z') + "..."},
    {"120_bytes_of_two_byte_chars_kept", rep(60, kE), rep(60, kE)},
    {"two_byte_char_split_moves_back", rep(116, 'a') + kE + rep(10, 'b'),
     rep(116, 'a') + "..."},
    {"three_byte_char_split_moves_back", rep(115, 'a') + kEuro + rep(10, 'b'),
     rep(115, 'a') + "..."},
    {"four_byte_char_split_moves_back", rep(114, 'a') + kGrin + rep(10, 'b'),
     rep(114, 'a') + "..."},
    {"four_byte_char_ending_at_cut_kept", rep(113, 'a') + kGrin + rep(10, 'b'),
     rep(113, 'a') + kGrin + "..."},
    {"two_byte_char_ending_at_cut_kept", rep(115, 'a') + kE + rep(10, 'b'),
     rep(115, 'a') + kE + "..."},
    {"121_bytes_of_two_byte_chars", rep(60, kE) + "a", rep(58, kE) + "..."},
};

class PreviewTest : public ::testing::TestWithParam<PreviewCase> {};

TEST_P(PreviewTest, MakesTheExpectedPreview) {
  const PreviewCase &c = GetParam();
  char *preview = clip_store_make_preview(c.text.data(), c.text.size());
  ASSERT_NE(preview, nullptr);
  EXPECT_EQ(std::string(preview), c.preview);
  // The preview is written to the index, and a save refuses a string that is not valid UTF-8. A
  // cut in the middle of a character would thus make the whole store impossible to save.
  EXPECT_TRUE(clip_utf8_valid(preview, strlen(preview)));
  free(preview);
}

INSTANTIATE_TEST_SUITE_P(Previews, PreviewTest,
                         ::testing::ValuesIn(kPreviewCases),
                         [](const auto &info) {
                           // Names each instance after its case, so a failure can be found and run
                           // alone by a readable name and not by a position that shifts when cases
                           // are added.
                           return std::string(info.param.name);
                         });

// The counted length decides where the text ends, not a NUL: 5 of the 11 bytes are passed, and
// nothing after "hello" may appear.
TEST(Preview, UsesOnlyTheCountedBytes) {
  char *preview = clip_store_make_preview("hello world", 5);
  ASSERT_NE(preview, nullptr);
  EXPECT_STREQ(preview, "hello");
  free(preview);
}

// ---- UTF-8 helpers ----

struct Utf8Case {
  // valid is an int because it is compared directly with the C function's result, which is 1 or 0.
  // The bytes are a counted string and are passed with their length.
  const char *name;
  std::string bytes;
  int valid;
};

void PrintTo(const Utf8Case &c, std::ostream *os) {
  *os << c.name;
}

// The boundaries of well-formed UTF-8: F4 8F BF BF is U+10FFFF and accepted, F4 90 80 80 would be
// U+110000 and is refused; ED A0 80 would be the surrogate U+D800; C0 AF is '/' in two bytes where
// one is enough. Some literals are split after an escape because a hexadecimal escape takes in
// every hex digit that follows: in one piece, the letter after \x80 would become part of the
// escape.
const Utf8Case kUtf8Cases[] = {
    {"empty", "", 1},
    {"ascii", "plain text", 1},
    {"two_three_four_byte", kE + kEuro + kGrin, 1},
    {"highest_code_point", "\xf4\x8f\xbf\xbf", 1},
    {"stray_continuation",
     "a\x80"
     "b",
     0},
    {"overlong_two_byte", "\xc0\xaf", 0},
    {"overlong_two_byte_c1", "\xc1\xbf", 0},
    {"overlong_three_byte", "\xe0\x80\xaf", 0},
    {"overlong_four_byte", "\xf0\x80\x80\xaf", 0},
    {"surrogate", "\xed\xa0\x80", 0},
    {"above_10ffff", "\xf4\x90\x80\x80", 0},
    {"lead_f5", "\xf5\x80\x80\x80", 0},
    {"byte_ff", "\xff", 0},
    {"cut_short_at_end", "ab\xe2\x82", 0},
    {"lead_followed_by_ascii",
     "\xc3"
     "a",
     0},
};

class Utf8ValidTest : public ::testing::TestWithParam<Utf8Case> {};

// The helper and the save have to agree on what is valid: several of these sequences, such as C0
// AF and ED A0 80, also appear in the cases where a save must be refused.
TEST_P(Utf8ValidTest, JudgesLikeTheJsonWriter) {
  const Utf8Case &c = GetParam();
  EXPECT_EQ(clip_utf8_valid(c.bytes.data(), c.bytes.size()), c.valid);
}

INSTANTIATE_TEST_SUITE_P(Utf8, Utf8ValidTest, ::testing::ValuesIn(kUtf8Cases),
                         [](const auto &info) {
                           return std::string(info.param.name);
                         });

// The result is the smaller of the length and max_len, moved back if it falls inside a character.
// For "a" and a two-byte character, 2 falls inside it and gives 1, 3 is its end and stays, and 10
// is brought down to the length 3. If the first character itself does not fit, the result is 0, as
// for a four-byte character with a limit of 3.
TEST(Utf8Cut, MovesBackToTheStartOfASplitCharacter) {
  struct Case {
    std::string bytes;
    size_t max_len;
    size_t cut;
  };
  const Case cases[] = {
      {"a" + kE, 0, 0},
      {"a" + kE, 1, 1},
      {"a" + kE, 2, 1},
      {"a" + kE, 3, 3},
      {"a" + kE, 10, 3},
      {kGrin, 1, 0},
      {kGrin, 3, 0},
      {kGrin, 4, 4},
      {"a" + kEuro + "b", 2, 1},
      {"a" + kEuro + "b", 3, 1},
      {"a" + kEuro + "b", 4, 4},
      {"a" + kEuro + "b", 5, 5},
  };
  // On failure the lengths are printed and not the bytes, which tell one case from the next well
  // enough without putting multi-byte data in the message.
  for (const Case &c : cases)
    EXPECT_EQ(clip_utf8_cut(c.bytes.data(), c.bytes.size(), c.max_len), c.cut)
        << "bytes of " << c.bytes.size() << " cut at most at " << c.max_len;
}

// ---- Image files ----

TEST(ImagePath, FormatsDirectoryAndIdAndCutsToTheBuffer) {
  // The function returns the buffer it was given, so a call can be used directly as an argument. A
  // negative id is formatted like any other number.
  char out[64];
  EXPECT_EQ(clip_store_image_path("/some/dir", 7, out, sizeof out), out);
  EXPECT_STREQ(out, "/some/dir/img_7.png");
  clip_store_image_path("/d", -3, out, sizeof out);
  EXPECT_STREQ(out, "/d/img_-3.png");
  // A size of 8 leaves room for seven characters and the ending NUL, so "/dir/img_12.png" is cut
  // to "/dir/im". The cut is not reported, so a caller needs a buffer large enough for the whole
  // path.
  clip_store_image_path("/dir", 12, out, 8);
  EXPECT_STREQ(out, "/dir/im");
}

TEST_F(ClipStoreTest, WriteBlobWritesEveryByteWithOwnerOnlyMode) {
  // The explicit length of 8 is needed because the data contains a zero byte; built from the
  // literal alone, the string would stop after six bytes and the test would miss a write that ends
  // at a NUL.
  const std::string bytes("\x89PNG\r\n\0\x1a", 8);
  const std::string target = path("img_1.png");
  ASSERT_EQ(clip_store_write_blob(target.c_str(), bytes.data(), bytes.size()),
            1)
      << clip_last_error();
  EXPECT_EQ(read_file(target), bytes);
  EXPECT_EQ(mode_of(target), 0600);
  // The listing shows that the temporary the bytes go through is gone after a successful write.
  EXPECT_EQ(list_dir(dir), (std::set<std::string>{"img_1.png"}));
}

TEST_F(ClipStoreTest, WriteBlobReplacesAnExistingFile) {
  const std::string target = path("img_1.png");
  // The old content is longer than the new and the old mode is 0644. Writing over the file in
  // place would leave a tail of old bytes or the wider mode; replacing it with a new file leaves
  // neither.
  write_file(target, "old content that is longer");
  chmod(target.c_str(), 0644);
  ASSERT_EQ(clip_store_write_blob(target.c_str(), "new", 3), 1)
      << clip_last_error();
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600);
  EXPECT_EQ(list_dir(dir), (std::set<std::string>{"img_1.png"}));
}

TEST_F(ClipStoreTest, WriteBlobOfZeroBytesCreatesAnEmptyFile) {
  const std::string target = path("img_2.png");
  ASSERT_EQ(clip_store_write_blob(target.c_str(), "", 0), 1)
      << clip_last_error();
  // Existence is asserted on its own, because the content check that follows only compares with an
  // empty string.
  ASSERT_TRUE(file_exists(target));
  EXPECT_EQ(read_file(target), "");
  EXPECT_EQ(list_dir(dir), (std::set<std::string>{"img_2.png"}));
}

// The directory is not created on the way: the write stops when its temporary cannot be opened, so
// nothing appears in the store directory either.
TEST_F(ClipStoreTest, WriteBlobIntoMissingDirectoryFails) {
  const std::string target = path("missing/img_1.png");
  EXPECT_EQ(clip_store_write_blob(target.c_str(), "png", 3), 0);
  EXPECT_EQ(error_text(), "failed to open blob tmp: " + sys_error(ENOENT));
  EXPECT_TRUE(list_dir(dir).empty());
}

TEST_F(ClipStoreTest, WriteBlobOverADirectoryFailsAndRemovesTheTemporary) {
  const std::string target = path("img_1.png");
  // A directory at the target name does not hinder writing the temporary beside it, so the failure
  // comes only at the rename. This is the path on which the temporary already exists and has to be
  // removed again.
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  EXPECT_EQ(clip_store_write_blob(target.c_str(), "png", 3), 0);
  EXPECT_EQ(error_text(), "rename blob failed: " + sys_error(EISDIR));
  EXPECT_EQ(list_dir(dir), (std::set<std::string>{"img_1.png"}));
}

TEST_F(ClipStoreTest, UnlinkBlobRemovesOnlyThatImageAndNeverFails) {
  // The names share the prefix "img_4", so a removal that matched by prefix would also take
  // img_40.png.
  write_file(path("img_4.png"), "four");
  write_file(path("img_40.png"), "forty");
  EXPECT_EQ(clip_store_unlink_blob(dir.c_str(), 4), 1);
  EXPECT_EQ(list_dir(dir), (std::set<std::string>{"img_40.png"}));
  // The file is already gone here, and in the next call even the directory is missing. Both still
  // return 1: what counts is that the image is not there afterwards.
  EXPECT_EQ(clip_store_unlink_blob(dir.c_str(), 4), 1);
  EXPECT_EQ(clip_store_unlink_blob(path("missing").c_str(), 1), 1);
}

// ---- NULL arguments ----

// A call with a NULL argument where its function allows none: its result
// written as text, and the message it must leave.
struct NullCase {
  // The results of different functions are turned into text so that integers and pointers fit one
  // table. A case may add a second fact to its result, for example whether the entry kept its text
  // or whether a file was written.
  const char *name;
  // The directory is passed in at call time because the table is built before any test has created
  // one.
  std::function<std::string(const std::string &dir)> call;
  const char *result;
  const char *message;
};

std::string number(long long n) {
  return std::to_string(n);
}

// A real string is always put in quotes, so the unquoted <null> cannot be mistaken for one.
std::string pointer(const char *p) {
  return p ? std::string("'") + p + "'" : "<null>";
}

const NullCase kNullCases[] = {
    {"append_without_record",
     [](const std::string &) {
       // A refused append must leave the strings with the caller. The text is copied before the
       // entry is freed, and "0 kept" shows that the entry still owned it; had the append taken or
       // cleared it, the result would read "0 gone".
       ClipEntry ent = text_entry(1, "kept");
       const int r = clip_store_append(nullptr, &ent);
       const std::string text = ent.text ? ent.text : "gone";
       clip_store_free_entry(&ent);
       return number(r) + " " + text;
     },
     "0 kept", "rec is NULL"},
    {"append_without_entry",
     [](const std::string &) {
       // The count is part of the result, since a refused append must not leave an empty entry in
       // the array.
       return number(clip_store_append(&g_store, nullptr)) + " " +
              number(g_store.entry_count);
     },
     "0 0", "ent is NULL"},
    {"find_index",
     [](const std::string &) {
       return number(clip_store_find_index(nullptr, 1));
     },
     "-1", "rec is NULL"},
    {"remove_at",
     [](const std::string &) {
       return number(clip_store_remove_at(nullptr, 0));
     },
     "0", "rec is NULL"},
    {"evict_oldest_unpinned",
     [](const std::string &) {
       return number(clip_store_evict_oldest_unpinned(nullptr));
     },
     "0", "rec is NULL"},
    {"count_pinned",
     [](const std::string &) {
       return number(clip_store_count_pinned(nullptr));
     },
     "0", "rec is NULL"},
    {"count_unpinned",
     [](const std::string &) {
       return number(clip_store_count_unpinned(nullptr));
     },
     "0", "rec is NULL"},
    {"ensure_dir",
     [](const std::string &) { return number(clip_store_ensure_dir(nullptr)); },
     "0", "rec is NULL"},
    {"make_preview",
     [](const std::string &) {
       // A NULL text with a nonzero length is an error and is not treated as an empty text, which
       // would have given an empty preview.
       return pointer(clip_store_make_preview(nullptr, 3));
     },
     "<null>", "text is NULL"},
    {"image_path_without_directory",
     [](const std::string &) {
       // The buffer starts with known content, so the result shows that a refused call did not
       // write to it.
       char out[16] = "untouched";
       return pointer(clip_store_image_path(nullptr, 1, out, sizeof out)) +
              " " + out;
     },
     "<null> untouched", "dir_path is NULL"},
    {"image_path_without_buffer",
     [](const std::string &dir) {
       return pointer(clip_store_image_path(dir.c_str(), 1, nullptr, 8));
     },
     "<null>", "out is NULL"},
    {"write_blob_without_path",
     [](const std::string &) {
       return number(clip_store_write_blob(nullptr, "png", 3));
     },
     "0", "path is NULL"},
    {"write_blob_without_bytes",
     [](const std::string &dir) {
       const std::string target = dir + "/img_1.png";
       // NULL is refused here because 3 bytes were promised; with a size of 0 the same NULL is
       // accepted and creates an empty file, as a later test shows.
       return number(clip_store_write_blob(target.c_str(), nullptr, 3)) +
              (file_exists(target) ? " written" : " nothing written");
     },
     "0 nothing written", "bytes is NULL"},
    {"unlink_blob",
     [](const std::string &) {
       return number(clip_store_unlink_blob(nullptr, 1));
     },
     "0", "dir_path is NULL"},
    {"save",
     [](const std::string &) { return number(clip_store_save(nullptr)); }, "0",
     "rec is NULL"},
    {"load",
     [](const std::string &) { return number(clip_store_load(nullptr)); }, "0",
     "rec is NULL"},
};

// Combines the store fixture, which supplies a fresh directory for each case, with the parameter,
// so the cases share neither files nor entries.
class NullArgument : public ClipStoreTest,
                     public ::testing::WithParamInterface<NullCase> {};

// The call fails with its message instead of following the pointer, and
// leaves the directory as it was.
TEST_P(NullArgument, IsRefusedWithItsMessage) {
  const NullCase &c = GetParam();
  // A message is set beforehand so that the check afterwards proves it was replaced, not merely
  // that some message is there.
  clip_set_error("earlier message");
  EXPECT_EQ(c.call(dir), c.result);
  EXPECT_EQ(error_text(), c.message);
  EXPECT_TRUE(list_dir(dir).empty());
}

INSTANTIATE_TEST_SUITE_P(Store, NullArgument, ::testing::ValuesIn(kNullCases),
                         [](const ::testing::TestParamInfo<NullCase> &info) {
                           return std::string(info.param.name);
                         });

// Where a function allows NULL, it means what the header says.
TEST_F(ClipStoreTest, NullWhereAllowedMeansWhatTheHeaderSays) {
  clip_set_error("earlier message");
  // Setting a NULL message empties the message, so the one set just before must be gone.
  clip_set_error(nullptr);
  EXPECT_EQ(error_text(), "");

  char empty_hash[17], hash_of_nothing[17];
  // A NULL pointer counts as no bytes whatever length comes with it: the length 5 is ignored and
  // the hash equals that of an empty input. The same holds for the text variant below, which gives
  // the same hash for nothing.
  clip_hash_bytes(nullptr, 5, empty_hash);
  clip_hash_bytes("", 0, hash_of_nothing);
  EXPECT_STREQ(empty_hash, hash_of_nothing);
  clip_hash_text(nullptr, 5, empty_hash);
  EXPECT_STREQ(empty_hash, hash_of_nothing);
  clip_hash_bytes("abc", 3, nullptr); // no room given: nothing written

  const std::string target = path("img_1.png");
  // NULL is allowed together with a size of 0, since no byte has to be read from it.
  ASSERT_EQ(clip_store_write_blob(target.c_str(), nullptr, 0), 1)
      << clip_last_error();
  EXPECT_EQ(read_file(target), "");
  clip_free_string(nullptr);
}

// ---- Writing the index ----

TEST_F(ClipStoreTest, SaveWritesThePrettyLayout) {
  ClipEntry ent = text_entry(1, "hi");
  ent.ts = 1700000000;
  strcpy(ent.hash, "08ba5f07b55ec3da");
  // From here on the strings belong to the store, although ent still shows their old addresses;
  // that is why the test does not free them.
  append(ent);
  g_store.next_id = 2;
  ASSERT_EQ(clip_store_save(&g_store), 1) << clip_last_error();
  // The whole file is compared, so the order of the members, the indentation by four spaces and
  // the missing line feed at the end are all fixed. A text clip has a text member and no label.
  EXPECT_EQ(read_file(path("clips.json")), "{\n"
                                           "    \"next_id\": 2,\n"
                                           "    \"clips\": [\n"
                                           "        {\n"
                                           "            \"id\": 1,\n"
                                           "            \"ts\": 1700000000,\n"
                                           "            \"kind\": \"text\",\n"
                                           "            \"preview\": \"hi\",\n"
                                           "            \"pinned\": false,\n"
                                           "            \"hash\": "
                                           "\"08ba5f07b55ec3da\",\n"
                                           "            \"truncated\": false,\n"
                                           "            \"text\": \"hi\"\n"
                                           "        }\n"
                                           "    ]\n"
                                           "}");
  EXPECT_EQ(mode_of(path("clips.json")), 0600);
  EXPECT_EQ(list_dir(dir), (std::set<std::string>{"clips.json"}));
}

// A null preview or text is written as an empty string, but a null label is left out altogether. A
// load can therefore restore a missing label as null, while null and empty texts become the same.
TEST_F(ClipStoreTest, SaveWritesLabelOnlyForImagesAndEmptyForNullStrings) {
  ClipEntry bare = text_entry(3, nullptr);
  bare.truncated = 1;
  append(bare);
  ClipEntry labelled = image_entry(4, "shot", 1);
  // A time stamp that does not fit in 32 bits, to show that it is carried and written at full
  // width.
  labelled.ts = 5000000000;
  append(labelled);
  append(image_entry(5, nullptr));
  g_store.next_id = 6;
  ASSERT_EQ(clip_store_save(&g_store), 1) << clip_last_error();
  EXPECT_EQ(read_file(path("clips.json")),
            "{\n"
            "    \"next_id\": 6,\n"
            "    \"clips\": [\n"
            "        {\n"
            "            \"id\": 3,\n"
            "            \"ts\": 0,\n"
            "            \"kind\": \"text\",\n"
            "            \"preview\": \"\",\n"
            "            \"pinned\": false,\n"
            "            \"hash\": \"\",\n"
            "            \"truncated\": true,\n"
            "            \"text\": \"\"\n"
            "        },\n"
            "        {\n"
            "            \"id\": 4,\n"
            "            \"ts\": 5000000000,\n"
            "            \"kind\": \"image\",\n"
            "            \"preview\": \"[image]\",\n"
            "            \"pinned\": true,\n"
            "            \"hash\": \"\",\n"
            "            \"truncated\": false,\n"
            "            \"label\": \"shot\"\n"
            "        },\n"
            "        {\n"
            "            \"id\": 5,\n"
            "            \"ts\": 0,\n"
            "            \"kind\": \"image\",\n"
            "            \"preview\": \"[image]\",\n"
            "            \"pinned\": false,\n"
            "            \"hash\": \"\",\n"
            "            \"truncated\": false\n"
            "        }\n"
            "    ]\n"
            "}");
}

TEST_F(ClipStoreTest, SaveEscapesStringsLikeTheDefaultWriter) {
  append(text_entry(1, "q\"b\\s/\b\t\n\f\r\x01\x1f\x7f \xc3\xa9\xe2\x82\xac"));
  ASSERT_EQ(clip_store_save(&g_store), 1) << clip_last_error();
  const std::string file = read_file(path("clips.json"));
  // The search includes the key, the closing quote and the line feed after it, so it cannot match
  // the preview, which holds the same string, and nothing may follow the escaped text on that
  // line.
  EXPECT_NE(file.find("\"text\": \"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001F"
                      "\x7f \xc3\xa9\xe2\x82\xac\"\n"),
            std::string::npos)
      << file;
}

TEST_F(ClipStoreTest, SaveReplacesOldIndexWithOwnerOnlyFileAndKeepsError) {
  write_file(path("clips.json"), "old");
  chmod(path("clips.json").c_str(), 0644);
  // A successful save leaves an earlier message in place. A caller must therefore judge a save by
  // its result and not by whether a message is set.
  clip_set_error("earlier failure");
  ASSERT_EQ(clip_store_save(&g_store), 1) << clip_last_error();
  EXPECT_EQ(read_file(path("clips.json")), kFreshIndex);
  EXPECT_EQ(mode_of(path("clips.json")), 0600);
  EXPECT_EQ(error_text(), "earlier failure");
}

TEST_F(ClipStoreTest, SaveOverwritesAStaleTemporaryWithOwnerOnlyMode) {
  write_file(path("clips.json.tmp"), "stale temporary left by a crash, long");
  // The stale file has the wider mode 0644. If the save reused that file as it is, the index would
  // inherit the mode through the rename.
  chmod(path("clips.json.tmp").c_str(), 0644);
  ASSERT_EQ(clip_store_save(&g_store), 1) << clip_last_error();
  EXPECT_EQ(read_file(path("clips.json")), kFreshIndex);
  EXPECT_EQ(mode_of(path("clips.json")), 0600);
  EXPECT_EQ(list_dir(dir), (std::set<std::string>{"clips.json"}));
}

// A symbolic link at a temporary name is replaced, never written through:
// its target outside the store keeps its bytes and mode, and the file put
// in place is a regular file of the store's own.
TEST_F(ClipStoreTest, LinksAtTemporaryNamesAreReplacedNotFollowed) {
  // The target lies outside the store directory, so the final listing of the store cannot include
  // it, and the fixture does not remove it: the test has to do so at its end.
  const std::string outside = test_support::make_temp_dir();
  const std::string victim = outside + "/victim";
  write_file(victim, "precious");
  chmod(victim.c_str(), 0644);
  // Both writers go through a temporary at a predictable name, the index at clips.json.tmp and an
  // image at its own name with .tmp added, so a link is laid at each.
  ASSERT_EQ(symlink(victim.c_str(), path("clips.json.tmp").c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), path("img_2.png.tmp").c_str()), 0);

  ASSERT_EQ(clip_store_save(&g_store), 1) << clip_last_error();
  ASSERT_EQ(clip_store_write_blob(path("img_2.png").c_str(), "png", 3), 1)
      << clip_last_error();

  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(mode_of(victim), 0644);
  for (const char *name : {"clips.json", "img_2.png"}) {
    struct stat st;
    // lstat examines the name itself. With stat, a link moved into place by the rename would be
    // followed and would look like a regular file.
    ASSERT_EQ(lstat(path(name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name << " is not a regular file";
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_EQ(read_file(path("clips.json")), kFreshIndex);
  EXPECT_EQ(list_dir(dir), (std::set<std::string>{"clips.json", "img_2.png"}));
  test_support::remove_tree(outside);
}

// Near the path limit an image path cut to fit a buffer would name another
// file, which must survive the removal of the image.
TEST_F(ClipStoreTest, UnlinkBlobNeverRemovesTheFileOfACutName) {
  std::string long_dir = dir;
  // A single path component is limited in length on common file systems, so the long path is built
  // from nested directories of at most 200 bytes each, and the last one is shortened to land on
  // the exact total.
  while (long_dir.size() < 4084) {
    const size_t part = std::min<size_t>(200, 4084 - long_dir.size() - 1);
    long_dir += '/';
    long_dir.append(part, 'd');
    ASSERT_EQ(mkdir(long_dir.c_str(), 0700), 0) << strerror(errno);
  }
  ASSERT_EQ(long_dir.size(), 4084u);
  // "<long_dir>/img_123.png" is 4096 bytes, one past the system's limit;
  // cut to 4095 it would be this foreign file.
  const std::string foreign = long_dir + "/img_123.pn";
  write_file(foreign, "foreign");
  ASSERT_TRUE(file_exists(foreign));
  // Adding the 12 bytes of "/img_123.png" to 4084 gives 4096, while the foreign name has 4095 and
  // can exist. The result is still 1, since an image whose path is too long cannot exist either.
  EXPECT_EQ(clip_store_unlink_blob(long_dir.c_str(), 123), 1);
  EXPECT_TRUE(file_exists(foreign));
}

// Each entry covers another corner: a text with every field set, an image with quotes in its
// label, an image without a label, and a text clip with null strings. Saving the loaded record
// again must give the same bytes, so a load followed by a save does not change the file.
TEST_F(ClipStoreTest, SaveThenLoadReproducesEveryField) {
  ClipEntry text = text_entry(3, "hello\nworld \xc3\xa9");
  text.ts = 1700000000;
  text.pinned = 1;
  text.truncated = 1;
  // The helper gave the preview a heap copy of its own, which has to be released before the
  // pointer is overwritten.
  free(text.preview);
  text.preview = strdup("hello world \xc3\xa9");
  strcpy(text.hash, "0123456789abcdef");
  append(text);
  ClipEntry image = image_entry(9, "screen \"shot\"");
  image.ts = 5000000000;
  strcpy(image.hash, "fedcba9876543210");
  append(image);
  ClipEntry unlabelled = image_entry(10, nullptr, 1);
  // A negative time stamp must survive the round trip as well.
  unlabelled.ts = -1;
  append(unlabelled);
  ClipEntry bare = text_entry(11, nullptr);
  append(bare);
  g_store.next_id = 12;
  ASSERT_EQ(clip_store_save(&g_store), 1) << clip_last_error();
  const std::string first_file = read_file(path("clips.json"));

  // A second record reads the same directory while g_store keeps the original, so both can be
  // compared field by field.
  OwnedRecord loaded(dir);
  ASSERT_EQ(clip_store_load(loaded.rec.get()), 1) << clip_last_error();
  EXPECT_EQ(loaded.rec->next_id, 12);
  ASSERT_EQ(loaded.rec->entry_count, 4);
  EXPECT_EQ(describe(loaded.rec->entries[0]), describe(g_store.entries[0]));
  EXPECT_EQ(describe(loaded.rec->entries[1]), describe(g_store.entries[1]));
  EXPECT_EQ(describe(loaded.rec->entries[2]), describe(g_store.entries[2]));
  // This entry is compared with a literal and not with its original: its null preview and text
  // were written as empty strings and so come back empty, not null.
  EXPECT_EQ(describe(loaded.rec->entries[3]),
            "11 ts=0 text pinned=0 truncated=0 hash='' preview='' text='' "
            "label=null");
  EXPECT_TRUE(corrupt_files(dir).empty());

  ASSERT_EQ(clip_store_save(loaded.rec.get()), 1) << clip_last_error();
  EXPECT_EQ(read_file(path("clips.json")), first_file);
}

// Loaded entries' strings are released one by one, in any order, with
// clip_free_string or clip_store_free_entry, and a host may put heap
// strings of its own in their place; the others stay readable meanwhile
// (AddressSanitizer and LeakSanitizer check the releases).
TEST_F(ClipStoreTest, LoadedStringsAreReleasedOneByOneAndMayBeReplaced) {
  // The tab needs an escape in the file, so this string has to be decoded on loading and cannot be
  // taken over byte for byte.
  append(text_entry(1, "first\ttext"));
  append(text_entry(2, "second"));
  append(image_entry(3, "label"));
  append(text_entry(4, nullptr));
  g_store.next_id = 5;
  ASSERT_EQ(clip_store_save(&g_store), 1) << clip_last_error();
  clip_store_clear(&g_store);

  OwnedRecord loaded(dir);
  ClipStoreState *rec = loaded.rec.get();
  ASSERT_EQ(clip_store_load(rec), 1) << clip_last_error();
  ASSERT_EQ(rec->entry_count, 4);
  clip_free_string(rec->entries[1].text);
  // The text now comes from the heap while its neighbours still come from the load, so the later
  // releases have to cope with both kinds in one entry.
  rec->entries[1].text = strdup("replaced by the host");
  // Frees the strings of the first entry and nulls them but leaves the entry in the array; it is
  // taken out only by clip_store_drop_at below.
  clip_store_free_entry(&rec->entries[0]);
  clip_free_string(rec->entries[2].preview);
  // Nulled because the string is already released; the save and the final clear would otherwise
  // use a dangling pointer.
  rec->entries[2].preview = nullptr;
  // Everything moves down by one, so the entry with id 2 is now at position 0, which is why the
  // checks below use lower positions than the changes above.
  clip_store_drop_at(rec, 0);
  EXPECT_STREQ(rec->entries[0].preview, "second");
  EXPECT_STREQ(rec->entries[1].label, "label");
  EXPECT_STREQ(rec->entries[2].text, "");
  ASSERT_EQ(clip_store_save(rec), 1) << clip_last_error();

  OwnedRecord again(dir);
  ASSERT_EQ(clip_store_load(again.rec.get()), 1) << clip_last_error();
  // The removed preview of clip 3 comes back as an empty string, because null is saved as empty,
  // and the host's text is found in the file like any other.
  EXPECT_EQ(describe_store(*again.rec),
            "2 ts=0 text pinned=0 truncated=0 hash='' preview='second' "
            "text='replaced by the host' label=null; "
            "3 ts=0 image pinned=0 truncated=0 hash='' preview='' text=null "
            "label='label'; "
            "4 ts=0 text pinned=0 truncated=0 hash='' preview='' text='' "
            "label=null");
}

// Indexes of every size class of the read buffer (a heap block, a mapping
// of small pages, of whole 2 MiB pages, of several) load every entry intact,
// and their strings are released in any order.
TEST_F(ClipStoreTest, IndexesOfEverySizeLoadIntact) {
  for (const size_t index_bytes :
       {size_t{4} << 10, size_t{300} << 10, size_t{600} << 10,
        (size_t{2} << 20) - 3000, size_t{5} << 20}) {
    SCOPED_TRACE(index_bytes);
    // The previous size left its entries in g_store; they have to go before the next set is built.
    clip_store_clear(&g_store);
    const std::string line(990, 'x');
    // One entry is made for each 1024 bytes of the size below the limit: for 4 KiB, 1024 * id <
    // 4096 holds for the ids 1 to 3. The tab and the quote in each text make every string need
    // decoding.
    for (int32_t id = 1; 1024 * static_cast<size_t>(id) < index_bytes; ++id)
      append(text_entry(id, (std::to_string(id) + "\t\"" + line).c_str()));
    ASSERT_EQ(clip_store_save(&g_store), 1) << clip_last_error();

    OwnedRecord loaded(dir);
    ASSERT_EQ(clip_store_load(loaded.rec.get()), 1) << clip_last_error();
    ASSERT_EQ(describe_store(*loaded.rec), describe_store(g_store));
    // Every other entry goes, from the oldest: the odd ones stay.
    for (int32_t k = 0; k < loaded.rec->entry_count; ++k)
      clip_store_drop_at(loaded.rec.get(), k);
    // Dropping position k moves the rest down, and the loop's step then passes over the entry that
    // took its place. Of ids 1, 2, 3 the first round drops 1, the second finds 3 at position 1 and
    // drops it, and 2 stays. That is 3 / 2 = 1 entry, the one at position 2 * 0 + 1 of g_store.
    ASSERT_EQ(loaded.rec->entry_count, g_store.entry_count / 2);
    for (int32_t k = 0; k < loaded.rec->entry_count; ++k)
      ASSERT_STREQ(loaded.rec->entries[k].text,
                   g_store.entries[2 * k + 1].text);
  }
}

// Two records loaded from two directories keep their strings apart: one
// released first leaves the other's intact.
TEST_F(ClipStoreTest, RecordsLoadedSideBySideAreReleasedIndependently) {
  append(text_entry(1, "in the first store"));
  ASSERT_EQ(clip_store_save(&g_store), 1) << clip_last_error();
  // The store must be empty before it is pointed elsewhere, or the first clip would also be saved
  // in the second directory.
  clip_store_clear(&g_store);
  const std::string other_dir = dir + "/other";
  ASSERT_EQ(mkdir(other_dir.c_str(), 0700), 0);
  point_store_at(other_dir);
  append(text_entry(1, "in the second store"));
  ASSERT_EQ(clip_store_save(&g_store), 1) << clip_last_error();
  clip_store_clear(&g_store);

  // Held by a pointer so that it can be destroyed in the middle of the test, while the second
  // record is still in use.
  auto first = std::make_unique<OwnedRecord>(dir);
  OwnedRecord second(other_dir);
  ASSERT_EQ(clip_store_load(first->rec.get()), 1) << clip_last_error();
  ASSERT_EQ(clip_store_load(second.rec.get()), 1) << clip_last_error();
  // Destroys the first record and releases its strings. If the two records shared any storage, the
  // reads below would touch freed memory.
  first.reset();
  ASSERT_EQ(second.rec->entry_count, 1);
  EXPECT_STREQ(second.rec->entries[0].text, "in the second store");
  EXPECT_STREQ(second.rec->entries[0].preview, "in the second store");
}

// A store holding bytes the JSON writer refuses cannot be saved; the old
// index stays and no temporary is left behind.
struct InvalidUtf8Case {
  const char *name;
  // Names the string member that receives the bad bytes: "preview", "text" or "label".
  const char *field;
  const char *bytes;
};

void PrintTo(const InvalidUtf8Case &c, std::ostream *os) {
  *os << c.name;
}

// The sequences are spread over the three members, so a save that checked only one of them would
// let some cases through.
const InvalidUtf8Case kInvalidUtf8Cases[] = {
    {"preview_stray_continuation", "preview", "ab\x80"},
    {"preview_cut_short", "preview", "ab\xe2\x82"},
    {"text_overlong", "text", "\xc0\xaf"},
    {"text_surrogate", "text", "\xed\xa0\x80"},
    {"label_above_10ffff", "label", "\xf4\x90\x80\x80"},
    {"label_byte_ff", "label", "\xff"},
};

class InvalidUtf8SaveTest
    : public ClipStoreTest,
      public ::testing::WithParamInterface<InvalidUtf8Case> {};

TEST_P(InvalidUtf8SaveTest, FailsToSerializeAndKeepsTheOldFile) {
  const InvalidUtf8Case &c = GetParam();
  write_file(path("clips.json"), "previous index");
  // A label is written only for an image, so bad bytes in the label of a text clip would never
  // reach the writer; the kind is chosen to match the member.
  ClipEntry ent = std::string(c.field) == "label" ? image_entry(1, "ok")
                                                  : text_entry(1, "ok");
  char **slot = std::string(c.field) == "preview" ? &ent.preview
                : std::string(c.field) == "text"  ? &ent.text
                                                  : &ent.label;
  // The slot holds the helper's heap string, which is released before the raw bytes take its
  // place.
  free(*slot);
  *slot = strdup(c.bytes);
  append(ent);
  EXPECT_EQ(clip_store_save(&g_store), 0);
  EXPECT_EQ(error_text(), "failed to serialize clips.json");
  // The refusal must come before the old index is touched: it keeps its content, and the listing
  // shows that no temporary stays behind.
  EXPECT_EQ(read_file(path("clips.json")), "previous index");
  EXPECT_EQ(list_dir(dir), (std::set<std::string>{"clips.json"}));
}

INSTANTIATE_TEST_SUITE_P(Utf8, InvalidUtf8SaveTest,
                         ::testing::ValuesIn(kInvalidUtf8Cases),
                         [](const auto &info) {
                           return std::string(info.param.name);
                         });

TEST_F(ClipStoreTest, SaveFailsWhenTheTemporaryCannotBeOpened) {
  write_file(path("clips.json"), "previous index");
  // A directory at the temporary's name cannot be opened for writing, so the save ends before it
  // gets to clips.json.
  ASSERT_EQ(mkdir(path("clips.json.tmp").c_str(), 0700), 0);
  EXPECT_EQ(clip_store_save(&g_store), 0);
  EXPECT_EQ(error_text(),
            "failed to open clips.json.tmp: " + sys_error(EISDIR));
  EXPECT_EQ(read_file(path("clips.json")), "previous index");
}

TEST_F(ClipStoreTest, SaveFailsWhenTheRenameFailsAndRemovesTheTemporary) {
  // Here the temporary can be written and only the last step fails, because a file cannot be
  // renamed over a directory. The listing shows that the finished temporary is removed again.
  ASSERT_EQ(mkdir(path("clips.json").c_str(), 0700), 0);
  EXPECT_EQ(clip_store_save(&g_store), 0);
  EXPECT_EQ(error_text(), "atomic rename failed: " + sys_error(EISDIR));
  EXPECT_EQ(list_dir(dir), (std::set<std::string>{"clips.json"}));
}

// ---- Reading the index ----

TEST_F(ClipStoreTest, LoadWithoutIndexCreatesAFreshOne) {
  // Creating the missing index counts as success and leaves an earlier message alone, just as a
  // plain save does.
  clip_set_error("earlier failure");
  ASSERT_EQ(clip_store_load(&g_store), 1) << clip_last_error();
  EXPECT_EQ(read_file(path("clips.json")), kFreshIndex);
  EXPECT_EQ(mode_of(path("clips.json")), 0600);
  EXPECT_EQ(list_dir(dir), (std::set<std::string>{"clips.json"}));
  EXPECT_EQ(g_store.entry_count, 0);
  EXPECT_EQ(g_store.next_id, 1);
  EXPECT_EQ(error_text(), "earlier failure");
}

// A file of zero bytes holds nothing worth keeping, so it is replaced directly; the listing would
// show a clips.json.corrupt file if it had been treated as damaged.
TEST_F(ClipStoreTest, LoadOfEmptyIndexWritesAFreshOneWithoutSettingAside) {
  write_file(path("clips.json"), "");
  ASSERT_EQ(clip_store_load(&g_store), 1) << clip_last_error();
  EXPECT_EQ(read_file(path("clips.json")), kFreshIndex);
  EXPECT_EQ(list_dir(dir), (std::set<std::string>{"clips.json"}));
  EXPECT_EQ(g_store.entry_count, 0);
  EXPECT_EQ(g_store.next_id, 1);
}

TEST_F(ClipStoreTest, LoadReportsTheFreshSaveFailingForMissingIndex) {
  // Blocks the temporary so that the save inside the load fails. The load then returns 0 and
  // passes on the save's own message.
  ASSERT_EQ(mkdir(path("clips.json.tmp").c_str(), 0700), 0);
  EXPECT_EQ(clip_store_load(&g_store), 0);
  EXPECT_EQ(error_text(),
            "failed to open clips.json.tmp: " + sys_error(EISDIR));
  EXPECT_FALSE(file_exists(path("clips.json")));
}

TEST_F(ClipStoreTest, LoadReportsTheFreshSaveFailingForEmptyIndex) {
  write_file(path("clips.json"), "");
  ASSERT_EQ(mkdir(path("clips.json.tmp").c_str(), 0700), 0);
  EXPECT_EQ(clip_store_load(&g_store), 0);
  EXPECT_EQ(error_text(),
            "failed to open clips.json.tmp: " + sys_error(EISDIR));
  // The empty file stays as it was: it is replaced only by the final rename, which was never
  // reached.
  EXPECT_EQ(read_file(path("clips.json")), "");
  EXPECT_TRUE(corrupt_files(dir).empty());
}

TEST_F(ClipStoreTest, LoadReportsTheSaveAfterSettingAsideFailing) {
  // Valid JSON, but without a clips array it is not an index, so it is set aside.
  write_file(path("clips.json"), "{}");
  ASSERT_EQ(mkdir(path("clips.json.tmp").c_str(), 0700), 0);
  EXPECT_EQ(clip_store_load(&g_store), 0);
  // Setting aside comes first and the fresh save second. When the second step fails, the message
  // is the load's own and not the one about the temporary, the old bytes are still found under the
  // new name, and there is no clips.json.
  EXPECT_EQ(error_text(), "corrupt index recovered but save failed");
  const std::set<std::string> aside = corrupt_files(dir);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(path(*aside.begin())), "{}");
  EXPECT_FALSE(file_exists(path("clips.json")));
}

TEST_F(ClipStoreTest, LoadFailsWhenTheIndexCannotBeOpened) {
  // A symbolic link to itself exists but opening it fails with ELOOP.
  ASSERT_EQ(symlink("clips.json", path("clips.json").c_str()), 0);
  // An index that is there but cannot be opened is neither missing nor damaged. The load must fail
  // without writing a fresh index over it and without setting it aside.
  EXPECT_EQ(clip_store_load(&g_store), 0);
  EXPECT_EQ(error_text(), "failed to open clips.json: " + sys_error(ELOOP));
  struct stat st;
  // stat would follow the link and fail with ELOOP, so lstat is needed to see that the link is
  // still there.
  ASSERT_EQ(lstat(path("clips.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(list_dir(dir), (std::set<std::string>{"clips.json"}));
  EXPECT_EQ(g_store.entry_count, 0);
}

TEST_F(ClipStoreTest, LoadRefusesADirectoryNamedLikeTheIndex) {
  ASSERT_EQ(mkdir(path("clips.json").c_str(), 0700), 0);
  write_file(path("clips.json/inside"), "kept");
  EXPECT_EQ(clip_store_load(&g_store), 0);
  // Only the beginning of the message is compared; the system's reason after the colon is left
  // open.
  EXPECT_EQ(error_text().rfind("failed to open clips.json: ", 0), 0u)
      << error_text();
  EXPECT_EQ(list_dir(dir), (std::set<std::string>{"clips.json"}));
  EXPECT_EQ(read_file(path("clips.json/inside")), "kept");
}

TEST_F(ClipStoreTest, LoadFailsWhenTheIndexCannotBeSetAside) {
  // A store directory so long that clips.json and clips.json.tmp fit in a
  // path but clips.json.corrupt.<t> does not: the rename aside fails.
  std::string long_dir = dir;
  // With 4075 bytes, "/clips.json.tmp" adds 15 and makes 4090, within the 4095 bytes a path may
  // have. "/clips.json.corrupt." and a time stamp of ten digits add 30 and make 4105, which is too
  // long.
  const size_t target_len = 4075;
  while (long_dir.size() < target_len) {
    // Components of at most 200 bytes; never leave room for an empty one.
    size_t room = target_len - long_dir.size() - 1;
    size_t chunk = room < 200 ? room : 200;
    // One byte left over would leave room for a slash but no name after it. With room 201 the
    // chunk would be 200 and leave 1, so it becomes 199; the next turn then has 2 bytes for a
    // slash and one letter.
    if (room - chunk == 1)
      --chunk;
    long_dir += '/';
    long_dir.append(chunk, 'd');
    ASSERT_EQ(mkdir(long_dir.c_str(), 0700), 0) << strerror(errno);
  }
  ASSERT_EQ(long_dir.size(), target_len);
  point_store_at(long_dir);
  write_file(long_dir + "/clips.json", "{}");
  EXPECT_EQ(clip_store_load(&g_store), 0);
  EXPECT_EQ(error_text(),
            "failed to set aside clips.json: " + sys_error(ENAMETOOLONG));
  // The rename failed, so the damaged index must still be in place with its bytes; writing a fresh
  // one now would destroy the only copy.
  EXPECT_EQ(read_file(long_dir + "/clips.json"), "{}");
  EXPECT_EQ(list_dir(long_dir), (std::set<std::string>{"clips.json"}));
}

// One index file and the history its load must give.
struct IndexCase {
  const char *name;
  std::string index;
  // True if the load must move the file to a clips.json.corrupt name and start afresh; false if it
  // must accept the file and leave it untouched.
  bool set_aside;
  int32_t next_id;
  // The whole store in the format of describe_store, empty for no clips.
  std::string history;
};

void PrintTo(const IndexCase &c, std::ostream *os) {
  *os << c.name << ": " << c.index;
}

// Fills in what all damaged files have in common: they are set aside, next_id is 1 and the history
// is empty, so a case needs only its name and its bytes.
IndexCase aside(const char *name, const std::string &index) {
  return {name, index, true, 1, ""};
}

// The clip also carries a label, which the expected history shows as null because labels are read
// only for images.
const std::string kAllTextFields =
    R"({"next_id":9,"clips":[{"id":8,"ts":1700000000,"kind":"text",)"
    R"("preview":"p","pinned":true,"hash":"0123456789abcdef",)"
    R"("truncated":true,"text":"full","label":"ignored"}]})";

// The rules behind the cases: the root must be an object with a clips array. Items that are not
// objects are skipped, but one object without an integer id or a known kind condemns the whole
// file. Other members of a wrong type fall back to a default. A next_id that is no positive
// integer counts as 1, and it ends above the highest id: 2 with the ids 5 and 3 gives 6, while the
// id 2147483647 gives 2147483647, since one more would overflow.
const IndexCase kIndexCases[] = {
    aside("empty_object", "{}"),
    aside("root_array", "[]"),
    aside("clips_not_array", R"({"next_id":3,"clips":{}})"),
    aside("clips_missing", R"({"next_id":5})"),
    {"empty_clips", R"({"next_id":1,"clips":[]})", false, 1, ""},
    {"non_objects_skipped", R"({"clips":[1,"x",null]})", false, 1, ""},
    {"non_objects_around_a_clip",
     R"({"next_id":4,"clips":[1,{"id":3,"kind":"text","text":"x"},[]]})", false,
     4, plain_text(3, "x")},
    aside("clip_without_members", R"({"clips":[{}]})"),
    aside("clip_without_kind", R"({"clips":[{"id":1}]})"),
    aside("clip_of_kind_file", R"({"clips":[{"id":1,"kind":"file"}]})"),
    aside("clip_kind_not_string", R"({"clips":[{"id":1,"kind":0}]})"),
    aside("clip_without_id", R"({"clips":[{"kind":"text"}]})"),
    aside("clip_id_string", R"({"clips":[{"id":"1","kind":"text"}]})"),
    aside("clip_id_real", R"({"clips":[{"id":1.0,"kind":"text"}]})"),
    aside("bad_clip_after_good_one",
          R"({"next_id":3,"clips":[{"id":1,"kind":"text"},{"id":2}]})"),
    {"next_id_zero", R"({"next_id":0,"clips":[]})", false, 1, ""},
    {"next_id_negative", R"({"next_id":-3,"clips":[]})", false, 1, ""},
    {"next_id_real", R"({"next_id":2.5,"clips":[]})", false, 1, ""},
    {"next_id_string", R"({"next_id":"7","clips":[]})", false, 1, ""},
    {"next_id_boolean", R"({"next_id":true,"clips":[]})", false, 1, ""},
    {"next_id_beyond_64_bits", R"({"next_id":99999999999999999999,"clips":[]})",
     false, 1, ""},
    {"next_id_seven", R"({"next_id":7,"clips":[]})", false, 7, ""},
    {"minimal_text_clip", R"({"next_id":2,"clips":[{"id":1,"kind":"text"}]})",
     false, 2, plain_text(1, "")},
    {"every_text_field", kAllTextFields, false, 9,
     "8 ts=1700000000 text pinned=1 truncated=1 hash='0123456789abcdef' "
     "preview='p' text='full' label=null"},
    {"image_with_label_ignores_text",
     R"({"next_id":3,"clips":[{"id":2,"ts":5000000000,"kind":"image",)"
     R"("preview":"[img]","label":"shot","text":"ignored"}]})",
     false, 3,
     "2 ts=5000000000 image pinned=0 truncated=0 hash='' preview='[img]' "
     "text=null label='shot'"},
    {"image_label_missing_or_not_string",
     R"({"next_id":3,"clips":[{"id":1,"kind":"image"},)"
     R"({"id":2,"kind":"image","label":5}]})",
     false, 3,
     "1 ts=0 image pinned=0 truncated=0 hash='' preview='' text=null "
     "label=null; 2 ts=0 image pinned=0 truncated=0 hash='' preview='' "
     "text=null label=null"},
    {"pinned_and_truncated_forms",
     R"({"next_id":4,"clips":[{"id":1,"kind":"text","pinned":2,"truncated":0},)"
     R"({"id":2,"kind":"text","pinned":"yes","truncated":7},)"
     R"({"id":3,"kind":"text","pinned":false,"truncated":"yes"}]})",
     false, 4,
     "1 ts=0 text pinned=1 truncated=0 hash='' preview='' text='' label=null; "
     "2 ts=0 text pinned=0 truncated=1 hash='' preview='' text='' label=null; "
     "3 ts=0 text pinned=0 truncated=0 hash='' preview='' text='' label=null"},
    {"hash_of_20_chars_and_non_string",
     R"({"next_id":3,"clips":[{"id":1,"kind":"text",)"
     R"("hash":"0123456789abcdefwxyz"},{"id":2,"kind":"text","hash":12}]})",
     false, 3,
     "1 ts=0 text pinned=0 truncated=0 hash='0123456789abcdef' preview='' "
     "text='' label=null; " +
         plain_text(2, "")},
    {"ts_and_strings_of_wrong_type",
     R"({"next_id":3,"clips":[{"id":1,"kind":"text","ts":"now",)"
     R"("preview":5,"text":null},{"id":2,"kind":"text","ts":1.5}]})",
     false, 3, plain_text(1, "") + "; " + plain_text(2, "")},
    {"first_of_duplicate_keys_counts",
     R"({"next_id":2,"next_id":5,"clips":[{"id":1,"id":2,"kind":"text",)"
     R"("kind":"image","text":"a","text":"b"}],"clips":[]})",
     false, 2, plain_text(1, "a")},
    aside("first_duplicate_of_wrong_type",
          R"({"clips":[{"id":"x","id":2,"kind":"text"}]})"),
    {"other_members_ignored",
     R"({"version":3,"next_id":2,"clips":[{"id":1,"kind":"text",)"
     R"("color":"red","text":"t"}],"extra":[1,2]})",
     false, 2, plain_text(1, "t")},
    {"strings_cut_at_escaped_nul",
     R"({"next_id":2,"clips":[{"id":1,"kind":"text","preview":"p\u0000q",)"
     R"("text":"a\u0000b"}]})",
     false, 2,
     "1 ts=0 text pinned=0 truncated=0 hash='' preview='p' text='a' "
     "label=null"},
    {"unicode_escapes_decoded",
     R"({"next_id":2,"clips":[{"id":1,"kind":"text",)"
     R"("text":"\u00e9\ud83d\ude00"}]})",
     false, 2, plain_text(1, "\xc3\xa9\xf0\x9f\x98\x80")},
    {"duplicate_ids_kept",
     R"({"next_id":2,"clips":[{"id":1,"kind":"text","text":"a"},)"
     R"({"id":1,"kind":"text","text":"b"}]})",
     false, 2, plain_text(1, "a") + "; " + plain_text(1, "b")},
    aside("trailing_comma", R"({"next_id":1,"clips":[],})"),
    aside("trailing_comma_in_array",
          R"({"next_id":1,"clips":[{"id":1,"kind":"text"},]})"),
    aside("block_comment", R"({"next_id":1,/* note */"clips":[]})"),
    aside("line_comment", "{\"next_id\":1,\n// note\n\"clips\":[]}"),
    aside("byte_order_mark", "\xef\xbb\xbf{\"next_id\":1,\"clips\":[]}"),
    aside("nan_literal", R"({"next_id":NaN,"clips":[]})"),
    aside("number_beyond_double", R"({"next_id":1e999,"clips":[]})"),
    aside("invalid_utf8_in_string",
          "{\"clips\":[{\"id\":1,\"kind\":\"text\",\"text\":\"\xff\"}]}"),
    aside("garbage_after_root", R"({"next_id":1,"clips":[]} x)"),
    aside("cut_short", R"({"next_id":1,"clips":[)"),
    aside("not_json", "hello"),
    // Identifiers are never reused: next_id ends above every loaded id.
    {"next_id_raised_above_ids",
     R"({"next_id":2,"clips":[{"id":5,"kind":"text"},{"id":3,"kind":"text"}]})",
     false, 6, plain_text(5, "") + "; " + plain_text(3, "")},
    {"next_id_missing_with_ids", R"({"clips":[{"id":9,"kind":"text"}]})", false,
     10, plain_text(9, "")},
    {"next_id_above_ids_kept",
     R"({"next_id":40,"clips":[{"id":3,"kind":"text"}]})", false, 40,
     plain_text(3, "")},
    {"next_id_never_beyond_int32_max",
     R"({"next_id":5,"clips":[{"id":2147483647,"kind":"text"}]})", false,
     2147483647, plain_text(2147483647, "")},
    {"negative_id_raises_nothing",
     R"({"next_id":3,"clips":[{"id":-5,"kind":"text"}]})", false, 3,
     plain_text(-5, "")},
};

// Serves two tables, the index cases above and the member key cases further down, which are
// instantiated separately under different prefixes.
class IndexTableTest : public ClipStoreTest,
                       public ::testing::WithParamInterface<IndexCase> {};

TEST_P(IndexTableTest, LoadGivesTheExpectedHistory) {
  const IndexCase &c = GetParam();
  write_file(path("clips.json"), c.index);
  clip_set_error("earlier failure");
  // The clock is read on both sides of the load, because a second may pass during it; the stamp in
  // the file name then has to lie between the two readings.
  const time_t before = time(nullptr);
  ASSERT_EQ(clip_store_load(&g_store), 1) << clip_last_error();
  const time_t after = time(nullptr);

  EXPECT_EQ(describe_store(g_store), c.history);
  EXPECT_EQ(g_store.next_id, c.next_id);
  if (!c.set_aside) {
    EXPECT_EQ(list_dir(dir), (std::set<std::string>{"clips.json"}));
    // An accepted index is not written back, even where the load raised next_id in memory; the
    // file changes only with the next save.
    EXPECT_EQ(read_file(path("clips.json")), c.index);
    EXPECT_EQ(error_text(), "earlier failure");
    return;
  }
  const std::set<std::string> aside_names = corrupt_files(dir);
  ASSERT_EQ(aside_names.size(), 1u);
  const std::string name = *aside_names.begin();
  // atol stops at the first character that is not a digit. Building the name again from the number
  // and comparing it shows that nothing follows the stamp.
  const long stamp = atol(name.c_str() + strlen("clips.json.corrupt."));
  EXPECT_EQ(name, "clips.json.corrupt." + std::to_string(stamp));
  EXPECT_GE(stamp, static_cast<long>(before));
  EXPECT_LE(stamp, static_cast<long>(after));
  EXPECT_EQ(read_file(path(name)), c.index);
  EXPECT_EQ(read_file(path("clips.json")), kFreshIndex);
  EXPECT_EQ(list_dir(dir), (std::set<std::string>{"clips.json", name}));
  // Recovery empties the message, in contrast to the accepted files above, which leave the earlier
  // one in place. The load succeeded, so no message about the damage is left behind.
  EXPECT_EQ(error_text(), "");
}

INSTANTIATE_TEST_SUITE_P(IndexFiles, IndexTableTest,
                         ::testing::ValuesIn(kIndexCases),
                         [](const auto &info) {
                           return std::string(info.param.name);
                         });

TEST_F(ClipStoreTest, SetAsideNeverReplacesAnEarlierOne) {
  // Earlier set-asides occupy every name the load might pick around now:
  // first only clips.json.corrupt.<t>, then also its ".1" sibling.
  struct Round {
    std::vector<std::string> taken_suffixes;
    std::string expected_suffix;
  };
  // If only the plain names are taken, the suffix ".1" is expected; if the ".1" names are taken as
  // well, ".2".
  const Round rounds[] = {{{""}, ".1"}, {{"", ".1"}, ".2"}};
  for (const Round &round : rounds) {
    // The directory is emptied and made anew, since the files of the first round would otherwise
    // take names that the second round expects to be free.
    test_support::remove_tree(dir);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    clip_store_clear(&g_store);
    const time_t now = time(nullptr);
    std::set<std::string> earlier;
    // The names are taken for 13 consecutive seconds around now, so the load meets an occupied
    // name even if writing these files carries it into a later second.
    for (time_t t = now - 2; t <= now + 10; ++t)
      for (const std::string &suffix : round.taken_suffixes) {
        std::string name = "clips.json.corrupt." + std::to_string(t) + suffix;
        write_file(path(name), "earlier " + name);
        earlier.insert(name);
      }
    write_file(path("clips.json"), "not json");
    const time_t before = time(nullptr);
    ASSERT_EQ(clip_store_load(&g_store), 1) << clip_last_error();
    const time_t after = time(nullptr);

    std::set<std::string> added;
    // The new file is found by subtraction: whatever was not written above must come from this
    // load.
    for (const std::string &name : corrupt_files(dir))
      if (!earlier.count(name))
        added.insert(name);
    ASSERT_EQ(added.size(), 1u) << "expected suffix " << round.expected_suffix;
    const std::string name = *added.begin();
    const long stamp = atol(name.c_str() + strlen("clips.json.corrupt."));
    // The number ends at the dot before the suffix, so stamp and suffix are checked separately and
    // together have to make up the entire name.
    EXPECT_EQ(name, "clips.json.corrupt." + std::to_string(stamp) +
                        round.expected_suffix);
    EXPECT_GE(stamp, static_cast<long>(before));
    EXPECT_LE(stamp, static_cast<long>(after));
    EXPECT_EQ(read_file(path(name)), "not json");
    // Each earlier file holds its own name as content, so an overwrite or a mix-up between them
    // would show.
    for (const std::string &old : earlier)
      EXPECT_EQ(read_file(path(old)), "earlier " + old);
    EXPECT_EQ(read_file(path("clips.json")), kFreshIndex);
  }
}

TEST_F(ClipStoreTest, SetAsideRaisesNextIdAboveImageFilesLeftBehind) {
  for (const char *name :
       {"img_3.png", "img_41.png", "img_7.png.tmp", "img_x.png", "img_.png",
        "img_99.jpg", "notimg_500.png", "img_12.png.tmp"})
    write_file(path(name), "png");
  write_file(path("clips.json"), "{}");
  ASSERT_EQ(clip_store_load(&g_store), 1) << clip_last_error();
  // The highest id among the image names is 41, so the next one is 42. The names img_99.jpg and
  // notimg_500.png do not count, or the result would be 100 or 501; the two temporaries have ids
  // below 41 and make no difference here. Without the raise, a new image could take the name of a
  // file that is still there.
  EXPECT_EQ(g_store.next_id, 42);
  EXPECT_EQ(g_store.entry_count, 0);
  EXPECT_EQ(corrupt_files(dir).size(), 1u);
}

TEST_F(ClipStoreTest, SetAsideNeverRaisesNextIdBeyondInt32Max) {
  write_file(path("img_5.png"), "png");
  write_file(path("img_2147483647.png"), "png");
  write_file(path("clips.json"), "{}");
  ASSERT_EQ(clip_store_load(&g_store), 1) << clip_last_error();
  // Adding one to the largest 32-bit value would overflow, so next_id stays at that value.
  EXPECT_EQ(g_store.next_id, 2147483647);

  // An image name beyond the identifier range cannot push next_id past it.
  clip_store_clear(&g_store);
  // Only img_5.png and a name with a number too large for an identifier are left. The first
  // requires at least 6, and whatever is made of the second, the result must stay within the
  // range.
  unlink(path("img_2147483647.png").c_str());
  write_file(path("img_99999999999.png"), "png");
  write_file(path("clips.json"), "{}");
  ASSERT_EQ(clip_store_load(&g_store), 1) << clip_last_error();
  EXPECT_GE(g_store.next_id, 6);
  EXPECT_LE(g_store.next_id, 2147483647);
}

// ---- The saved index against yyjson's pretty writer ----

// Random stores made of every kind of byte a string can hold: ASCII,
// each control byte, '"', '\\', '/', 0x7F, characters of two to four
// bytes (U+2028, U+2029 and U+10FFFF among them) and, in a noisy store,
// any byte at all, so that some strings are not valid UTF-8.
struct StoreMaker {
  // The generator is seeded by the test that makes the object, so the same seed gives the same
  // store again.
  std::mt19937_64 rng;
  bool noisy;

  // A number from 0 to n - 1. n must not be 0, as it is the divisor; the slight unevenness of the
  // remainder does not matter for test data.
  uint64_t below(uint64_t n) {
    return rng() % n;
  }

  std::string piece() {
    // Several pieces sit at the edges of a range: C2 80 is the first two-byte character, ED 9F BF
    // the last one before the surrogates, EF BF BF the last with three bytes and F4 8F BF BF the
    // last of all.
    static const char *const kPieces[] = {"a",
                                          "Z",
                                          " ",
                                          "~",
                                          "\"",
                                          "\\",
                                          "/",
                                          "\x7f",
                                          "\xc3\xa9",
                                          "\xe2\x82\xac",
                                          "\xe2\x80\xa8",
                                          "\xe2\x80\xa9",
                                          "\xef\xbf\xbf",
                                          "\xf0\x9f\x98\x80",
                                          "\xf4\x8f\xbf\xbf",
                                          "\xc2\x80",
                                          "\xed\x9f\xbf"};
    // Overlong forms, surrogates, code points above U+10FFFF, stray
    // continuation bytes and sequences cut short.
    static const char *const kInvalid[] = {"\xc0\xaf",
                                           "\xc1\xbf",
                                           "\xe0\x80\xaf",
                                           "\xf0\x8f\xbf\xbf",
                                           "\xed\xa0\x80",
                                           "\xed\xbf\xbf",
                                           "\xf4\x90\x80\x80",
                                           "\xf5\x80\x80\x80",
                                           "\x80",
                                           "\xbf",
                                           "\xe2\x82",
                                           "\xf0\x9f\x98",
                                           "\xc3",
                                           "\xfe",
                                           "\xff"};
    // In a noisy store about one piece in 60 is a random byte or an invalid
    // sequence, so that many a refused store has only one of them.
    if (noisy && below(60) == 0)
      return below(2) == 0 ? std::string(1, static_cast<char>(1 + below(255)))
                           : std::string(kInvalid[below(std::size(kInvalid))]);
    // below(31) gives 0 to 30, so adding 1 gives 1 to 31. Zero is left out because the strings end
    // at a NUL and everything after it would be lost.
    if (below(4) == 0) // a control byte: 1 to 31
      return std::string(1, static_cast<char>(1 + below(31)));
    return kPieces[below(std::size(kPieces))];
  }

  std::string text(size_t max_pieces) {
    std::string out;
    // A quarter of the strings are empty by decision, and the random count can also come out as 0,
    // so empty members are frequent.
    const size_t pieces = below(4) == 0 ? 0 : below(max_pieces + 1);
    // Long plain runs between the pieces, so that the word-wise copy meets
    // special bytes at every offset.
    for (size_t i = 0; i < pieces; ++i) {
      // One piece in four gets a run of 0 to 19 plain letters before it, the others none.
      out += std::string(below(4) == 0 ? below(20) : 0, 'x');
      out += piece();
    }
    return out;
  }

  // One string in eight is null, so the writer's handling of missing members is tried too. The
  // others are heap copies, as the store releases them.
  char *string_or_null(size_t max_pieces) {
    return below(8) == 0 ? nullptr : strdup(text(max_pieces).c_str());
  }

  // One value in three comes from the list, the rest are random bits cut to the width of T. A
  // value listed twice is drawn twice as often, as 0 is for the flags. T is named at each call, so
  // the width does not depend on the type of the literals.
  template <typename T> T extreme_or_random(std::initializer_list<T> edges) {
    if (below(3) == 0)
      return edges.begin()[below(edges.size())];
    return static_cast<T>(rng());
  }

  ClipEntry entry(size_t max_pieces) {
    ClipEntry e;
    memset(&e, 0, sizeof e);
    e.id = extreme_or_random<int32_t>({INT32_MIN, -1, 0, 1, INT32_MAX});
    e.ts = extreme_or_random<int64_t>({INT64_MIN, -1, 0, INT64_MAX});
    const int32_t kinds[] = {CLIP_KIND_TEXT, CLIP_KIND_IMAGE, 2, -1};
    // Seven entries in eight have one of the two named kinds. The rest draw from all four values,
    // so 2 and -1 together appear in about one entry in sixteen.
    e.kind = below(8) == 0 ? kinds[below(4)] : kinds[below(2)];
    e.pinned = extreme_or_random<int32_t>({0, 0, 1, 2, INT32_MIN});
    e.truncated = extreme_or_random<int32_t>({0, 0, 1, -1});
    // A hash cut inside a character is invalid UTF-8: only noisy stores
    // hold one.
    const std::string hash = text(6);
    const size_t hash_len =
        noisy ? std::min(hash.size(), sizeof e.hash - 1)
              : clip_utf8_cut(hash.data(), hash.size(), sizeof e.hash - 1);
    // At most one byte less than the array is copied, and the memset above has left zeros, so the
    // hash always ends with a NUL.
    memcpy(e.hash, hash.data(), hash_len);
    e.preview = string_or_null(max_pieces);
    // Either string may be set whatever the kind: only one is written.
    e.text = string_or_null(max_pieces);
    e.label = string_or_null(max_pieces);
    return e;
  }
};

struct StoreShape {
  const char *name;
  // How many stores are made and checked; max_entries and max_pieces are upper bounds for each
  // store and each string, and smaller values, down to 0, occur as well.
  int rounds;
  int32_t max_entries;
  size_t max_pieces;
  bool noisy;
};

// Many small stores give many combinations, the noisy ones also cover refused saves, and the three
// large ones exist for their size: up to 400 entries with strings of up to 3000 pieces.
const StoreShape kStoreShapes[] = {
    {"small", 300, 6, 12, false},
    {"noisy", 300, 6, 12, true},
    // An index larger than any write buffer: strings cross every flush.
    {"large", 3, 400, 3000, false},
};

void PrintTo(const StoreShape &shape, std::ostream *out) {
  *out << shape.name;
}

class SavedIndexTest : public ClipStoreTest,
                       public ::testing::WithParamInterface<StoreShape> {};

TEST_P(SavedIndexTest, BytesAreThoseOfYyjsonsPrettyWriter) {
  const StoreShape &shape = GetParam();
  int saved = 0, refused = 0;
  for (int round = 0; round < shape.rounds; ++round) {
    SCOPED_TRACE(std::string(shape.name) + " round " + std::to_string(round));
    // The seed follows from the round and the shape alone, so a failure repeats on every run and
    // the trace names the round to look at. Round 2 of the noisy shape, for example, is seeded
    // with 2 * 7919 + 1 + 12 = 15851.
    StoreMaker maker{std::mt19937_64(static_cast<uint64_t>(round) * 7919 +
                                     (shape.noisy ? 1 : 0) + shape.max_pieces),
                     shape.noisy};
    clip_store_clear(&g_store);
    g_store.next_id = maker.extreme_or_random<int32_t>({1, INT32_MAX, 0});
    const int32_t count =
        static_cast<int32_t>(maker.below(shape.max_entries + 1));
    for (int32_t k = 0; k < count; ++k)
      append(maker.entry(shape.max_pieces));
    // Known bytes in place of the index, so that a refused save can be shown to have left the file
    // alone.
    write_file(path("clips.json"), "previous index");

    // yyjson decides the outcome before the save is tried: a value means these exact bytes must be
    // written, no value means the save must be refused too.
    const std::optional<std::string> expected = yyjson_index(g_store);
    clip_clear_error();
    const int ok = clip_store_save(&g_store);
    if (expected) {
      ++saved;
      ASSERT_EQ(ok, 1) << error_text();
      ASSERT_EQ(read_file(path("clips.json")), *expected);
      // Loaded back (strings in the read buffer) and saved again, with the
      // same next_id (the loader raises it above the ids), the store is
      // written as yyjson writes it, in the same bytes.
      OwnedRecord loaded(dir);
      ASSERT_EQ(clip_store_load(loaded.rec.get()), 1) << error_text();
      // Put back because the load may have raised it above the ids, and next_id is part of the
      // file being compared.
      loaded.rec->next_id = g_store.next_id;
      ASSERT_EQ(yyjson_index(*loaded.rec), expected);
      ASSERT_EQ(clip_store_save(loaded.rec.get()), 1) << error_text();
      ASSERT_EQ(read_file(path("clips.json")), *expected);
    } else {
      ++refused;
      ASSERT_EQ(ok, 0);
      EXPECT_EQ(error_text(), "failed to serialize clips.json");
      EXPECT_EQ(read_file(path("clips.json")), "previous index");
    }
    // Holds for both outcomes: no temporary stays behind, and the load in between did not set the
    // file aside.
    EXPECT_EQ(list_dir(dir), (std::set<std::string>{"clips.json"}));
  }
  // The stores must have tried both outcomes where that was meant.
  EXPECT_GT(saved, 0);
  // Only noisy stores hold invalid bytes, so only there must some saves have been refused; the
  // other shapes need only the check above.
  if (shape.noisy) {
    EXPECT_GT(refused, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Random, SavedIndexTest,
                         ::testing::ValuesIn(kStoreShapes),
                         [](const auto &info) {
                           return std::string(info.param.name);
                         });

// ---- A save after a host changed entries through the record ----

// A save writes the entries the last load or save left unchanged from that
// file's bytes. A host may change any entry through the record in the
// meantime; whichever way it does, the next save must write exactly what
// yyjson writes for the store as it is now, or refuse it as a save of the
// store would.
struct RecordChange {
  const char *name;
  // Gets the live store after it has been filled, or filled and loaded again, and changes it
  // directly without telling the library.
  std::function<void(ClipStoreState *)> change;
};

// The first position in s of c; the stores below hold every byte looked
// for.
size_t position_of(const char *s, char c) {
  const char *p = strchr(s, c);
  // A missing byte fails the test but still gives position 0, so the change that follows writes
  // inside the text and not through a null pointer.
  EXPECT_NE(p, nullptr) << "no " << c << " in the text";
  return p ? static_cast<size_t>(p - s) : 0;
}

// The old string may come from a load or from the heap, so clip_free_string releases it and not
// free. It goes before the copy is made, so with must not point into the string being replaced.
void replace_string(char **slot, const char *with) {
  clip_free_string(*slot);
  *slot = with ? strdup(with) : nullptr;
}

constexpr int32_t kLongText = 1; // position of the long text in the store

// Position 0 holds the first text, 1 the long one, 2 the third and 3 the image with its label.
// Changes made in place keep the pointer and often the length, so a save that only compared those
// would miss them; only the bytes themselves tell.
const RecordChange kRecordChanges[] = {
    {"nothing", [](ClipStoreState *) {}},
    {"text_replaced_by_a_heap_string",
     [](ClipStoreState *r) {
       replace_string(&r->entries[0].text, "another \"text\"\n");
     }},
    {"text_replaced_by_an_equal_heap_string",
     [](ClipStoreState *r) {
       // The text is copied out first, since the original is released before the new string is
       // made. Afterwards the bytes are the same at another address, and the save must write the
       // same index as without the change.
       const std::string same = r->entries[2].text;
       replace_string(&r->entries[2].text, same.c_str());
     }},
    {"letter_changed_in_place",
     [](ClipStoreState *r) { r->entries[0].text[0] = 'Q'; }},
    {"letter_made_a_quote_in_place",
     [](ClipStoreState *r) { r->entries[0].text[1] = '"'; }},
    {"letter_made_a_control_byte_in_place",
     [](ClipStoreState *r) { r->entries[2].text[2] = '\x01'; }},
    {"escaped_byte_made_a_letter_in_place",
     [](ClipStoreState *r) {
       char *t = r->entries[0].text;
       // The line feed takes two characters in the file and the letter only one, so the length in
       // the file changes although the length in memory does not.
       t[position_of(t, '\n')] = 'n';
     }},
    {"backslash_made_a_quote_in_place",
     [](ClipStoreState *r) {
       char *t = r->entries[2].text;
       // Both bytes are escaped with a backslash, so the length in the file stays the same and
       // only the second character of the escape differs.
       t[position_of(t, '\\')] = '"';
     }},
    {"text_cut_short_in_place",
     [](ClipStoreState *r) { r->entries[2].text[5] = '\0'; }},
    {"text_made_invalid_utf8_in_place",
     [](ClipStoreState *r) {
       char *t = r->entries[2].text;
       // Overwrites the first byte of a two-byte character, which makes the text invalid UTF-8;
       // yyjson gives no expected file, and the save must be refused with the old index kept.
       t[position_of(t, '\xc3')] = '\xff';
     }},
    {"character_changed_in_place",
     [](ClipStoreState *r) {
       char *t = r->entries[2].text;
       // Changes only the second byte, from A9 to A8. The result is another valid character of the
       // same length, so this save must succeed and write the new one.
       t[position_of(t, '\xc3') + 1] = '\xa8';
     }},
    {"long_text_changed_near_its_end",
     [](ClipStoreState *r) {
       char *t = r->entries[kLongText].text;
       // The difference lies at the far end of a text larger than one buffer, so a comparison that
       // stopped after the first part would not find it.
       t[strlen(t) - 3] = 'Z';
     }},
    {"long_text_changed_at_its_start",
     [](ClipStoreState *r) { r->entries[kLongText].text[0] = 'Z'; }},
    {"preview_changed_in_place",
     [](ClipStoreState *r) { r->entries[2].preview[0] = 'P'; }},
    {"preview_removed",
     [](ClipStoreState *r) {
       // The preview becomes null, which has to be written as an empty string and not as the
       // preview in the earlier file.
       replace_string(&r->entries[2].preview, nullptr);
     }},
    {"label_replaced",
     [](ClipStoreState *r) {
       replace_string(&r->entries[3].label, "new\tlabel");
     }},
    {"label_changed_in_place",
     [](ClipStoreState *r) { r->entries[3].label[0] = '\\'; }},
    {"label_removed",
     [](ClipStoreState *r) { replace_string(&r->entries[3].label, nullptr); }},
    {"id_ts_and_flags_changed",
     [](ClipStoreState *r) {
       // Numbers and flags are written as text of varying length, such as -5 for a time stamp, so
       // these changes also move everything behind them in the file.
       r->entries[2].id = 77;
       r->entries[0].ts = -5;
       r->entries[2].pinned = 1;
       r->entries[0].truncated = 1;
     }},
    {"hash_changed", [](ClipStoreState *r) { r->entries[2].hash[0] = '"'; }},
    {"kind_changed",
     [](ClipStoreState *r) { r->entries[2].kind = CLIP_KIND_IMAGE; }},
    {"two_ids_made_equal",
     [](ClipStoreState *r) { r->entries[0].id = r->entries[2].id; }},
    {"entries_swapped",
     [](ClipStoreState *r) { std::swap(r->entries[0], r->entries[2]); }},
    {"entry_removed_from_the_middle",
     [](ClipStoreState *r) {
       // The strings are released first, then the entries behind move down: with four entries and
       // position 1, 4 - 1 - 1 = 2 are moved. The last slot still holds a copy of the last entry's
       // pointers, and lowering the count takes it out of use so they are not released twice.
       clip_store_free_entry(&r->entries[kLongText]);
       memmove(&r->entries[kLongText], &r->entries[kLongText + 1],
               sizeof(ClipEntry) * (r->entry_count - kLongText - 1));
       --r->entry_count;
     }},
};

void PrintTo(const RecordChange &c, std::ostream *out) {
  *out << c.name;
}

class RecordChangeTest : public ClipStoreTest,
                         public ::testing::WithParamInterface<RecordChange> {
protected:
  // Four clips whose strings need every kind of escape and hold characters
  // of two and three bytes, one of them larger than the save's buffer and
  // than the part of the file it compares at a time.
  void fill_store() {
    // Goes through the public interface and not the fixture's append, so the store is built as a
    // host would build it. The second test can then close it and open it again from the same
    // directory.
    ASSERT_EQ(clip_init(dir.c_str()), 1) << error_text();
    std::string long_text;
    // Adds whole lines until the text has at least 1,024,000 bytes, so it ends after a complete
    // character and is valid UTF-8.
    while (long_text.size() < 1000 * 1024)
      long_text += "a line of the \"long\" text\twith C:\\dir and \xc3\xa9\n";
    const std::string texts[] = {
        "first text\nwith \"quotes\"\tand a tab, \xe2\x82\xac and \x01 end",
        long_text,
        "third: C:\\Users\\me and \xc3\xa9t\xc3\xa9 and \\n\r\n done"};
    for (int k = 0; k < 2; ++k)
      push(texts[k]);
    push(texts[2]);
    const unsigned char png[] = {0x89, 'P', 'N', 'G', 0, 1, 2};
    // The image data contains a zero byte, so its size is passed along with it. The label has a
    // quote, a line feed and a two-byte character to need escaping as well.
    char *r = clip_push_image(png, sizeof png, "a \"label\"\n\xc3\xa9");
    ASSERT_NE(r, nullptr) << error_text();
    clip_free_string(r);
    // The changes address the entries by fixed positions, so all four must be there before one is
    // applied.
    ASSERT_EQ(g_store.entry_count, 4);
  }
  // The returned string belongs to the caller and is released here; a null means that the push
  // failed.
  void push(const std::string &text) {
    char *r = clip_push_text(text.c_str());
    ASSERT_NE(r, nullptr) << error_text();
    clip_free_string(r);
  }
  // Changes the store as the case says, saves it and checks the file.
  void change_and_check_save() {
    GetParam().change(&g_store);
    // Read after the change in memory but before the save, so it is the file that a refused save
    // must leave in place.
    const std::string before = read_file(path("clips.json"));
    // Computed from the changed record, without regard to the file, so it states what a save from
    // scratch would write.
    const std::optional<std::string> expected = yyjson_index(g_store);
    clip_clear_error();
    const int ok = clip_store_save(&g_store);
    if (!expected) {
      EXPECT_EQ(ok, 0);
      EXPECT_EQ(error_text(), "failed to serialize clips.json");
      EXPECT_EQ(read_file(path("clips.json")), before);
      return;
    }
    ASSERT_EQ(ok, 1) << error_text();
    ASSERT_EQ(read_file(path("clips.json")), *expected);
    // Saved again unchanged, now from the file just written.
    ASSERT_EQ(clip_store_save(&g_store), 1) << error_text();
    EXPECT_EQ(read_file(path("clips.json")), *expected);
  }
};

TEST_P(RecordChangeTest, SaveAfterTheLastSaveWritesTheStoreAsItIsNow) {
  // An ASSERT in a helper only leaves the helper; this wrapper stops the test too, so no change is
  // applied to a store that is only partly filled.
  ASSERT_NO_FATAL_FAILURE(fill_store());
  change_and_check_save();
}

TEST_P(RecordChangeTest, SaveAfterALoadWritesTheStoreAsItIsNow) {
  ASSERT_NO_FATAL_FAILURE(fill_store());
  // After closing and opening again, the strings come from a load and no longer from the pushes,
  // so the same changes now hit strings in the read buffer.
  clip_close();
  ASSERT_EQ(clip_init(dir.c_str()), 1) << error_text();
  change_and_check_save();
}

INSTANTIATE_TEST_SUITE_P(Changes, RecordChangeTest,
                         ::testing::ValuesIn(kRecordChanges),
                         [](const auto &info) {
                           return std::string(info.param.name);
                         });

// ---- Member keys of a clip object ----

// The reader finds a clip's members in one pass over the object: keys must
// match by their decoded bytes and whole length, nested values must be
// stepped over, and a first occurrence of the wrong type hides later ones.
const IndexCase kMemberKeyCases[] = {
    {"escaped_keys_match",
     R"({"next_id":2,"clips":[{"\u0069d":1,"kin\u0064":"text",)"
     R"("te\u0078t":"t"}]})",
     false, 2, plain_text(1, "t")},
    {"keys_that_only_look_like_members",
     R"({"next_id":2,"clips":[{"id":1,"kind":"text","ids":7,"i":8,)"
     R"("texts":"no","tex":"no","text\u0000":"no","Text":"no",)"
     R"("label":"not read for text","text":"t"}]})",
     false, 2, plain_text(1, "t")},
    {"nested_values_stepped_over",
     R"({"next_id":2,"clips":[{"meta":{"id":2,"kind":"image","text":"in"},)"
     R"("list":[{"text":"x"},[1,{"id":3}]],"id":1,"kind":"text",)"
     R"("empty":{},"text":"t"}]})",
     false, 2, plain_text(1, "t")},
    {"first_of_wrong_type_hides_later_ones",
     R"({"next_id":2,"clips":[{"id":1,"kind":"text","ts":"x","ts":5,)"
     R"("preview":1,"preview":"p","pinned":"y","pinned":true,"hash":2,)"
     R"("hash":"abc","truncated":null,"truncated":true,"text":[],)"
     R"("text":"t"}]})",
     false, 2, plain_text(1, "")},
    {"members_in_any_order",
     R"({"next_id":9,"clips":[{"text":"full","truncated":true,)"
     R"("hash":"0123456789abcdef","pinned":true,"preview":"p",)"
     R"("kind":"text","ts":1700000000,"id":8}]})",
     false, 9,
     "8 ts=1700000000 text pinned=1 truncated=1 hash='0123456789abcdef' "
     "preview='p' text='full' label=null"},
    aside("kind_of_wrong_type_first",
          R"({"clips":[{"id":1,"kind":1,"kind":"text"}]})"),
};

// Runs these cases through the same test body as the index table; the separate prefix keeps the
// two sets of test names apart.
INSTANTIATE_TEST_SUITE_P(MemberKeys, IndexTableTest,
                         ::testing::ValuesIn(kMemberKeyCases),
                         [](const auto &info) {
                           return std::string(info.param.name);
                         });

// ---- The fuzz corpus ----

// A string member by the loader's rules, read from a copying parse (not in
// place): the first occurrence of the key, a string up to its first NUL,
// or nullopt when the first occurrence is missing or no string.
std::optional<std::string> copied_member(yyjson_val *obj, const char *key) {
  yyjson_obj_iter iter = yyjson_obj_iter_with(obj);
  while (yyjson_val *k = yyjson_obj_iter_next(&iter)) {
    // Compares the length first and then the bytes, so a key with a NUL inside differs from its
    // beginning; strcmp would see them as equal.
    if (yyjson_get_len(k) != strlen(key) ||
        memcmp(yyjson_get_str(k), key, strlen(key)) != 0)
      continue;
    yyjson_val *v = yyjson_obj_iter_get_val(k);
    // Returns at the first occurrence even if it is of the wrong type, without looking for a later
    // one, which is the loader's rule for duplicates.
    if (!yyjson_is_str(v))
      return std::nullopt;
    const char *str = yyjson_get_str(v);
    // The text ends at its first NUL: for "a", NUL, "b" the length is 3, strnlen gives 1 and the
    // result is "a", as a C string in the store would be.
    return std::string(str, strnlen(str, yyjson_get_len(v)));
  }
  return std::nullopt;
}

// For the preview and the text, the loader makes no difference between missing and empty. The
// label is compared without this helper, as null and empty stay distinct there.
std::string or_empty(const std::optional<std::string> &s) {
  return s ? *s : std::string();
}

// Every index of the fuzz corpus that loads gives the strings a copying
// parse gives, and is saved again exactly as yyjson's pretty writer writes
// the loaded store.
TEST_F(ClipStoreTest, CorpusIndexesLoadLikeACopyingParseAndSaveLikeYyjson) {
  // The macro must expand to a string literal, since it is joined with the one after it by the
  // compiler.
  const std::string corpus = CLIPSTORE_FUZZ_CORPUS "/load";
  int loaded_files = 0;
  for (const std::string &name : list_dir(corpus)) {
    SCOPED_TRACE(name);
    const std::string bytes = read_file(corpus + "/" + name);
    write_file(path("clips.json"), bytes);
    OwnedRecord loaded(dir);
    ASSERT_EQ(clip_store_load(loaded.rec.get()), 1) << error_text();
    // A set-aside file is how this load reports an index it did not accept. The files are deleted
    // before moving on, or the next corpus file would be taken for refused as well.
    if (!corrupt_files(dir).empty()) {
      for (const std::string &aside : corrupt_files(dir))
        unlink(path(aside).c_str());
      continue;
    }
    if (bytes.empty())
      continue; // replaced by a fresh index, nothing to compare
    ++loaded_files;
    // Parses the bytes kept in memory, not the file, with no flags set, so no extensions to JSON
    // are allowed. A file that the load accepted must parse here too.
    yyjson_doc *doc = yyjson_read(bytes.data(), bytes.size(), 0);
    ASSERT_NE(doc, nullptr);
    yyjson_val *clips = yyjson_obj_get(yyjson_doc_get_root(doc), "clips");
    int32_t k = 0;
    size_t idx, max;
    yyjson_val *item;
    yyjson_arr_foreach(clips, idx, max, item) {
      // Items that are not objects give no entry, so k counts the objects alone, while idx runs
      // over all items; the entries have to be addressed with k.
      if (!yyjson_is_obj(item))
        continue;
      ASSERT_LT(k, loaded.rec->entry_count);
      const ClipEntry &e = loaded.rec->entries[k++];
      EXPECT_EQ(e.preview, or_empty(copied_member(item, "preview")));
      if (e.kind == CLIP_KIND_TEXT) {
        EXPECT_EQ(e.text, or_empty(copied_member(item, "text")));
      } else {
        const std::optional<std::string> label = copied_member(item, "label");
        // A null label becomes an empty optional, so a missing label and an empty one are told
        // apart in the comparison.
        EXPECT_EQ(e.label ? std::optional<std::string>(e.label) : std::nullopt,
                  label);
      }
    }
    yyjson_doc_free(doc);
    // The check inside the loop finds entries that are missing; this one finds entries that the
    // file does not account for.
    EXPECT_EQ(k, loaded.rec->entry_count);
    const std::optional<std::string> expected = yyjson_index(*loaded.rec);
    // Strings that came out of an accepted index are valid, so there must be an expected file, and
    // the save has no reason to be refused.
    ASSERT_TRUE(expected);
    ASSERT_EQ(clip_store_save(loaded.rec.get()), 1) << error_text();
    EXPECT_EQ(read_file(path("clips.json")), *expected);
  }
  // With an empty corpus, or one where every file was skipped, the loop would pass without having
  // compared anything.
  EXPECT_GT(loaded_files, 0);
}

} // namespace
