// SPDX-License-Identifier: MIT
// Tests of the library interface: initialisation and the error text,
// capturing, listing and fetching, pinning, deleting and wiping.
#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <yyjson.h>

#include "clipstore.h"
#include "test_support.h"

namespace {

using test_support::file_exists;
using test_support::list_dir;
using test_support::read_file;
using test_support::take;
using test_support::write_file;

// The caps are constexpr ints rather than plain macros in use: the CutCase rows brace-initialise
// size_t fields from sums such as kTextCap - 1, and an int narrows to size_t there only when it is
// a constant expression.
constexpr int kTextCap = CLIP_MAX_TEXT_BYTES;
constexpr int kImageCap = CLIP_MAX_IMAGE_BYTES;
// The largest int32_t. A store whose next_id has reached this value hands out no more ids, so the
// last id a clip can get is one less; LastIdBeforeExhaustionIsUsed walks over that edge.
constexpr int32_t kLastId = 2147483647;

// ---- JSON readers for results and the index file ----

struct ListItem {
  int id = 0;
  long long ts = 0;
  // Filled through str_member, so a listing without this member shows up as "<missing>" in the
  // comparison instead of as an empty string.
  std::string kind;
  std::string preview;
  bool pinned = false;
};

// One clip as the index file holds it. Unlike a listing item it carries the hash, the truncated
// flag and the full text, which lets a test compare the saved state with what the exports return.
struct IndexClip {
  int id = 0;
  std::string kind;
  std::string preview;
  bool pinned = false;
  bool truncated = false;
  std::string hash;
  // Optional because a clip without a label and a clip with an empty label are different states;
  // nullopt stands for a member that is absent or not a string.
  std::optional<std::string> label;
  std::optional<std::string> text;
};

// The parsed index file. With parsed false the other fields keep their defaults, so a test that
// expects an empty index must also check parsed, or an unreadable file would pass as an empty one.
struct Index {
  bool parsed = false;
  long long next_id = 0;
  std::vector<IndexClip> clips;
};

// The string is built from yyjson's length, not up to the first zero byte, so an escaped NUL in
// the JSON would survive. A missing member or one of another type gives "<missing>", which makes
// the caller's comparison fail with a readable value.
std::string str_member(yyjson_val *obj, const char *key) {
  yyjson_val *v = yyjson_obj_get(obj, key);
  return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v))
                          : std::string("<missing>");
}

// Same lookup as str_member for members that may rightly be absent: the caller can tell "no label"
// (nullopt) from "label is empty" (an empty string).
std::optional<std::string> opt_str_member(yyjson_val *obj, const char *key) {
  yyjson_val *v = yyjson_obj_get(obj, key);
  if (!yyjson_is_str(v))
    return std::nullopt;
  return std::string(yyjson_get_str(v), yyjson_get_len(v));
}

// A missing or non-boolean member marks the test as failed but does not stop it; yyjson_get_bool
// then yields false, so the caller still gets a usable value.
bool bool_member(yyjson_val *obj, const char *key) {
  yyjson_val *v = yyjson_obj_get(obj, key);
  EXPECT_TRUE(yyjson_is_bool(v)) << key << " is not a boolean";
  return yyjson_get_bool(v);
}

// The caller owns the returned document and must pass it to yyjson_doc_free; values read from it
// are valid only until then. yyjson copies the input when the flags are 0, so a temporary string
// may be passed. On bad JSON the test is marked failed and null comes back, which the yyjson
// accessors used here accept.
yyjson_doc *parse_json(const std::string &json) {
  yyjson_doc *doc = yyjson_read(json.data(), json.size(), 0);
  EXPECT_NE(doc, nullptr) << "not JSON: " << json.substr(0, 200);
  return doc;
}

// Turns the result of clip_list into items in the listing's own order, newest first. If the text
// is not a JSON array the expectations fail and the loop runs zero times, so the result is empty
// rather than a crash.
std::vector<ListItem> parse_list(const std::string &json) {
  std::vector<ListItem> items;
  yyjson_doc *doc = parse_json(json);
  yyjson_val *root = yyjson_doc_get_root(doc);
  EXPECT_TRUE(yyjson_is_arr(root)) << json.substr(0, 200);
  size_t idx, max;
  yyjson_val *obj;
  yyjson_arr_foreach(root, idx, max, obj) {
    ListItem item;
    item.id = yyjson_get_int(yyjson_obj_get(obj, "id"));
    // Read as a signed 64-bit number; yyjson_get_int would cut a capture time to int.
    item.ts = yyjson_get_sint(yyjson_obj_get(obj, "ts"));
    item.kind = str_member(obj, "kind");
    item.preview = str_member(obj, "preview");
    item.pinned = bool_member(obj, "pinned");
    items.push_back(item);
  }
  // Freeing the document here is fine because each ListItem holds its own copies of the strings.
  yyjson_doc_free(doc);
  return items;
}

// Most listing tests care only about which clips come back and in what order, so they compare this
// vector with a literal or with id_range.
std::vector<int> list_ids(const std::string &json) {
  std::vector<int> ids;
  for (const ListItem &item : parse_list(json))
    ids.push_back(item.id);
  return ids;
}

// Reads the index straight from disk, past the library, so a test can tell what was saved from
// what is only in memory. A file that does not parse is no failure here: the result has parsed
// false and the test decides what that means.
Index read_index(const std::string &path) {
  Index index;
  std::string bytes = read_file(path);
  yyjson_doc *doc = yyjson_read(bytes.data(), bytes.size(), 0);
  if (!doc)
    return index;
  yyjson_val *root = yyjson_doc_get_root(doc);
  index.parsed = yyjson_is_obj(root);
  index.next_id = yyjson_get_sint(yyjson_obj_get(root, "next_id"));
  size_t idx, max;
  yyjson_val *obj;
  // If "clips" is missing the lookup gives null, whose array size yyjson reports as 0, so the
  // vector stays empty while parsed is still true.
  yyjson_arr_foreach(yyjson_obj_get(root, "clips"), idx, max, obj) {
    IndexClip clip;
    clip.id = yyjson_get_int(yyjson_obj_get(obj, "id"));
    clip.kind = str_member(obj, "kind");
    clip.preview = str_member(obj, "preview");
    clip.pinned = bool_member(obj, "pinned");
    clip.truncated = bool_member(obj, "truncated");
    clip.hash = str_member(obj, "hash");
    // Label and text depend on the clip's kind or on how it was captured, so they are read as
    // optional; the members above are expected on each clip and show "<missing>" or a failed
    // expectation otherwise.
    clip.label = opt_str_member(obj, "label");
    clip.text = opt_str_member(obj, "text");
    index.clips.push_back(clip);
  }
  yyjson_doc_free(doc);
  return index;
}

// Keeps the file's order, which is oldest first like store_ids, so the same expected vector can
// check both memory and disk.
std::vector<int> index_ids(const Index &index) {
  std::vector<int> ids;
  for (const IndexClip &clip : index.clips)
    ids.push_back(clip.id);
  return ids;
}

// Ids held in memory, oldest first.
std::vector<int> store_ids() {
  // Walks g_store directly instead of calling an export, so looking at the ids cannot itself
  // trigger a reload or change the last error.
  std::vector<int> ids;
  for (int32_t k = 0; k < g_store.entry_count; ++k)
    ids.push_back(g_store.entries[k].id);
  return ids;
}

// Ids from..to inclusive, counting down when from > to.
std::vector<int> id_range(int from, int to) {
  std::vector<int> ids;
  int step = from <= to ? 1 : -1;
  // The end is one step past the last id because the range is inclusive in both directions:
  // id_range(120, 71) steps by -1 and stops at 70, giving 50 ids. Equal bounds give one id, so an
  // empty range has to be written as {}.
  for (int id = from; id != to + step; id += step)
    ids.push_back(id);
  return ids;
}

// Asks the library for the hash, so expected values follow its algorithm. The buffer takes 16 hex
// digits and the terminating zero; the zero-filled array keeps the result a valid string.
std::string text_hash(const std::string &text) {
  char out[17] = {};
  clip_hash_text(text.data(), text.size(), out);
  return out;
}

// Passes a C string, so a zero byte inside text would end the capture early. A refused capture is
// seen by the tests as "<null>".
std::string push_text(const std::string &text) {
  return take(clip_push_text(text.c_str()));
}

// Here the length travels separately, so image bytes may contain zeros. The cast to int32_t limits
// this helper to sizes that fit; a label of nullptr means no label at all, not an empty one.
std::string push_image(const std::string &bytes, const char *label) {
  return take(
      clip_push_image(reinterpret_cast<const unsigned char *>(bytes.data()),
                      static_cast<int32_t>(bytes.size()), label));
}

// The exact answer to a capture that added a text clip. Tests compare the whole string, so a
// changed member order or extra space in the result fails them.
std::string new_text_result(int id) {
  return "{\"id\":" + std::to_string(id) + ",\"dedup\":0}";
}

// A newly added image answers without a "dedup" member, unlike a new text. This is why the tables
// spell out which of the two result builders a row expects.
std::string new_image_result(int id) {
  return "{\"id\":" + std::to_string(id) + "}";
}

// The answer when a capture matched a clip already held; id is that older clip's. It has the same
// form for text and images, and the table tests search for "dedup":1 in it to know that a row
// expects a repeat.
std::string repeat_result(int id) {
  return "{\"id\":" + std::to_string(id) + ",\"dedup\":1}";
}

// std::string can only repeat a single char; this repeats a whole unit, so a UTF-8 sequence of
// several bytes can fill a label.
std::string repeated(const std::string &unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += unit;
  return out;
}

// An index of text clips with ids 1..count and texts "t<id>", as another
// process could have left it (the loader does not enforce the caps).
std::string seed_index(int next_id, int count, const std::set<int> &pinned) {
  // next_id is free of count, which lets a test place the counter next to its limit, as in
  // seed_index(kLastId, 3, {}). The ids run in file order, so clip 1 is the oldest and clip count
  // the newest.
  std::string out = "{\"next_id\":" + std::to_string(next_id) + ",\"clips\":[";
  for (int id = 1; id <= count; ++id) {
    const std::string text = std::string(1, 't') + std::to_string(id);
    if (id > 1)
      out += ",";
    // The hash has to be the real one of the text: the tests later push "t<id>" again and expect
    // it to be recognised as a repeat of the loaded clip. The texts need no JSON escaping since
    // they are only a letter and digits.
    out += "{\"id\":" + std::to_string(id) +
           ",\"ts\":1700000000,\"kind\":\"text\",\"preview\":\"" + text +
           "\",\"pinned\":" + (pinned.count(id) ? "true" : "false") +
           ",\"hash\":\"" + text_hash(text) +
           "\",\"truncated\":false,\"text\":\"" + text + "\"}";
  }
  return out + "]}";
}

// Gives the permission bits without the file type. stat follows links, so for a link this is the
// target's mode. A failed stat gives -1, which equals no real mode and so fails the comparison.
int file_mode(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Sets the process umask for one scope.
struct UmaskScope {
  // umask sets the new mask and returns the one before it in the same call, which is the only way
  // to learn it portably. The mask belongs to the whole process, so it must be put back or later
  // tests would create files under it.
  explicit UmaskScope(mode_t mask) : old(umask(mask)) {}
  ~UmaskScope() {
    umask(old);
  }
  mode_t old;
};

// Changes the working directory for one scope.
struct CwdScope {
  // Needed for tests that give the store a relative path. The working directory belongs to the
  // whole process, hence the return to the old one at the end of the scope.
  explicit CwdScope(const std::string &dir) {
    char buf[PATH_MAX];
    // If the current directory cannot be named, "/" is remembered instead, so that the destructor
    // still has a valid place to go to and leaves the test's directory.
    old = getcwd(buf, sizeof buf) ? buf : "/";
    // EXPECT and not ASSERT: a fatal googletest assertion returns from the function it stands in,
    // which a constructor or destructor does not allow.
    EXPECT_EQ(chdir(dir.c_str()), 0);
  }
  ~CwdScope() {
    EXPECT_EQ(chdir(old.c_str()), 0);
  }
  std::string old;
};

// Shared ground for the tests on one temporary store directory. It adds shortcuts for the index
// file and for the error text; most tests call init() first, push through the helpers above, then
// compare memory, the index file and the listing with one another.
class ClipTest : public test_support::StoreTest {
protected:
  std::string index_path() const {
    return path("clips.json");
  }
  std::string index_bytes() const {
    return read_file(index_path());
  }
  // The index is written before init() so that the load picks it up. The loaded state is then one
  // that captures alone could not reach, such as more clips than the cap or a counter about to run
  // out.
  void seed(int next_id, int count, const std::set<int> &pinned = {}) {
    write_file(index_path(), seed_index(next_id, count, pinned));
    init();
  }
  // Must directly follow the call under test on the same thread: a later successful call clears
  // the text, and another failure replaces it. The message is copied into a string so that a
  // mismatch prints both texts.
  void expect_error(const std::string &message) {
    EXPECT_EQ(std::string(clip_last_error()), message);
  }
};

// ---- Initialisation and the error text ----

// Creates nested directories below base so that the returned path has
// exactly total bytes; its last component does not exist.
std::string long_path(const std::string &base, size_t total) {
  std::string p = base;
  // Each round adds 201 bytes and runs only while more than 250 are left, so between 50 and 250
  // remain afterwards. With a 16-byte base and total 4096, twenty rounds leave 60 bytes. The last
  // component therefore stays under the usual 255-byte name limit and is never empty.
  while (total - p.size() > 250) {
    p += "/" + std::string(200, 'd');
    EXPECT_EQ(mkdir(p.c_str(), 0700), 0);
  }
  // One byte of what is left goes to the slash. The subtraction is unsigned, so total must be
  // larger than the length of base or it would wrap to a huge count.
  return p + "/" + std::string(total - p.size() - 1, 'e');
}

// A bad argument is rejected before the open store is let go. Compare
// FailedReinitLeavesStoreUninitialised, where the argument is well formed but the directory cannot
// be used and the old store is gone.
TEST_F(ClipTest, RefusedStoreDirChangesNothing) {
  std::string too_long = long_path(dir, CLIP_DIR_MAX);
  // Pins CLIP_DIR_MAX at 4096: the path has as many bytes as the limit, so with its terminating
  // zero it is one too long.
  ASSERT_EQ(too_long.size(), 4096u);
  struct Case {
    const char *name;
    const char *store_dir;
    const char *message;
  } cases[] = {
      {"null", nullptr, "store_dir is NULL"},
      {"empty", "", "store_dir is empty"},
      {"4096 bytes", too_long.c_str(), "store_dir is too long"},
  };
  init();
  ASSERT_EQ(push_text("kept"), new_text_result(1));
  std::string before = index_bytes();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clip_init(c.store_dir), 0);
    expect_error(c.message);
    EXPECT_EQ(g_store.initialized, 1);
    // Reading the clip back shows that the old history is still loaded, not merely that the flag
    // stayed set.
    EXPECT_EQ(take(clip_get(1)), "kept");
    EXPECT_EQ(index_bytes(), before);
  }
  // A cut path would have opened a sibling directory named by the first
  // 4095 bytes.
  EXPECT_FALSE(file_exists(too_long.substr(0, 4095)));
  EXPECT_FALSE(file_exists(too_long));
  // Id 2 shows that the counter of the old store was neither reset nor advanced by the refused
  // calls.
  EXPECT_EQ(push_text("still working"), new_text_result(2));
}

// The same bad arguments with no store open. The listing after each one must fail too, and its
// message replaces the one clip_init left, so the check is for "not initialized".
TEST_F(ClipTest, RefusedStoreDirKeepsStoreUninitialised) {
  std::string too_long = dir + "/" + std::string(5000, 'e');
  for (const char *store_dir :
       {static_cast<const char *>(nullptr), "", too_long.c_str()}) {
    EXPECT_EQ(clip_init(store_dir), 0);
    EXPECT_EQ(take(clip_list(0, 0)), "<null>");
    expect_error("not initialized");
  }
}

// 4095 bytes and the terminating zero just fill 4096, so the length check must let this path pass.
// Whether the init succeeds is left open; only the one message is ruled out.
TEST_F(ClipTest, StoreDirOf4095BytesIsNotRefusedAsTooLong) {
  std::string longest = long_path(dir, 4095);
  ASSERT_EQ(longest.size(), 4095u);
  (void)clip_init(longest.c_str()); // paths inside it exceed the limit
  EXPECT_NE(std::string(clip_last_error()), "store_dir is too long");
  // The directory exists now, so the call got past the length check and as far as creating it with
  // the path uncut.
  EXPECT_TRUE(file_exists(longest));
}

// Three failures at successive stages: the directory cannot be made, the name is taken by
// something that is not a directory, and the index cannot be written inside.
TEST_F(ClipTest, DirectoryErrors) {
  std::string missing_parent = path("no/such/store");
  std::string regular = path("plain-file");
  write_file(regular, "x");
  // A dangling link: the creation finds the name taken and the check
  // passes; the fresh index then cannot be written.
  std::string dangling = path("dangling");
  ASSERT_EQ(symlink(path("gone").c_str(), dangling.c_str()), 0);
  struct Case {
    // Owned strings, because the paths and the strerror texts are put together at run time; a
    // const char * would point into temporaries that are gone once the table is built.
    std::string store_dir;
    std::string message;
  } cases[] = {
      {missing_parent,
       "mkdir failed: " + missing_parent + " (" + strerror(ENOENT) + ")"},
      {regular, "store_dir is not a directory: " + regular},
      {dangling,
       std::string("failed to open clips.json.tmp: ") + strerror(ENOENT)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.store_dir);
    EXPECT_EQ(clip_init(c.store_dir.c_str()), 0);
    expect_error(c.message);
    // Each row runs without a store open before it, so this checks that a half-finished init does
    // not leave the store marked as usable.
    EXPECT_EQ(g_store.initialized, 0);
  }
  EXPECT_EQ(read_file(regular), "x");
}

TEST_F(ClipTest, InitCreatesTheLastComponentAndAnIndex) {
  std::string store = path("fresh");
  // With a mask of 0 nothing is filtered from the mode asked for, so the 0700 below must come from
  // the library itself and not from a strict umask in the environment.
  UmaskScope mask(0);
  ASSERT_EQ(clip_init(store.c_str()), 1) << clip_last_error();
  expect_error("");
  EXPECT_EQ(file_mode(store), 0700);
  Index index = read_index(store + "/clips.json");
  EXPECT_TRUE(index.parsed);
  // A new store starts its ids at 1 and writes the index at once, before any capture.
  EXPECT_EQ(index.next_id, 1);
  EXPECT_TRUE(index.clips.empty());
}

TEST_F(ClipTest, StoreFilesAreOwnerOnly) {
  // Under 022 a file created with the common 0666 would end up as 0644. Seeing 0600 therefore
  // shows that the files are created with a narrow mode on purpose.
  UmaskScope mask(022);
  init();
  EXPECT_EQ(file_mode(index_path()), 0600);
  ASSERT_EQ(push_image("\x89PNG", "cat"), new_image_result(1));
  ASSERT_EQ(push_text("more"), new_text_result(2));
  // Checked again after captures because a save puts a new file in place of the index, and the new
  // file needs the narrow mode as well.
  EXPECT_EQ(file_mode(index_path()), 0600);
  EXPECT_EQ(file_mode(path("img_1.png")), 0600);
}

TEST_F(ClipTest, SuccessfulCallsClearThePreviousError) {
  init();
  // The steps build on each other and their order matters: the text takes id 1, its repeat adds
  // nothing, the image takes id 2, "delete" removes that image, and "wipe" comes last because it
  // would take away the clips the other steps use.
  struct Step {
    const char *name;
    bool (*call)(const char *dir);
  } steps[] = {
      {"init", [](const char *d) { return clip_init(d) == 1; }},
      {"push text",
       [](const char *) { return push_text("a") == new_text_result(1); }},
      {"repeat",
       [](const char *) { return push_text("a") == repeat_result(1); }},
      {"push image",
       [](const char *) {
         return push_image("png", "l") == new_image_result(2);
       }},
      {"list", [](const char *) { return take(clip_list(0, 0)) != "<null>"; }},
      {"get", [](const char *) { return take(clip_get(1)) == "a"; }},
      {"pin", [](const char *) { return clip_pin(1, 1) == 1; }},
      {"delete", [](const char *) { return clip_delete(2) == 1; }},
      {"wipe", [](const char *) { return clip_wipe() == 1; }},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.name);
    // Plants an error before each step. Without it the step would start with an empty text and the
    // check after it would pass even if the call cleared nothing.
    EXPECT_EQ(take(clip_get(999)), "<null>");
    expect_error("clip id 999 not found");
    EXPECT_TRUE(s.call(dir.c_str())) << clip_last_error();
    expect_error("");
  }
}

TEST_F(ClipTest, ErrorTextIsPerThread) {
  init();
  EXPECT_EQ(take(clip_get(42)), "<null>");
  std::string other_before, other_after;
  // The lambda writes into strings of the main thread, so join() has to come before they are read.
  // The new thread must first see an empty text although the main thread has just failed.
  std::thread other([&] {
    other_before = clip_last_error();
    // The lookup fails and returns null, which clip_free_string accepts; the call is made only for
    // the error it leaves.
    clip_free_string(clip_get(43));
    other_after = clip_last_error();
  });
  other.join();
  EXPECT_EQ(other_before, "");
  EXPECT_EQ(other_after, "clip id 43 not found");
  // Thread two failed with id 43 in between, yet this thread still reads its own message about 42.
  expect_error("clip id 42 not found");
}

// Switching directories needs no clip_close. The second store must start from its own index with
// its own ids, and nothing may be written to the first one or removed from it on the way.
TEST_F(ClipTest, ReinitWithAnotherDirectoryLoadsItsIndex) {
  std::string second = path("second");
  init();
  ASSERT_EQ(push_text("first dir"), new_text_result(1));
  ASSERT_EQ(push_image("img", nullptr), new_image_result(2));
  std::string first_index = index_bytes();

  ASSERT_EQ(clip_init(second.c_str()), 1) << clip_last_error();
  EXPECT_EQ(take(clip_list(0, 0)), "[]");
  // Id 1 again: the counter belongs to the directory's index and is not carried over from the
  // first store.
  EXPECT_EQ(push_text("second dir"), new_text_result(1));
  EXPECT_EQ(index_bytes(), first_index);
  EXPECT_TRUE(file_exists(path("img_2.png")));
  EXPECT_EQ(read_index(second + "/clips.json").clips.size(), 1u);

  // Going back proves that the first history was complete on disk, since memory held the second
  // store in the meantime.
  init();
  EXPECT_EQ(list_ids(take(clip_list(0, 0))), (std::vector<int>{2, 1}));
  EXPECT_EQ(take(clip_get(1)), "first dir");
}

// Every operation but init fails with "not initialized" and touches nothing.
void expect_every_operation_refused(const std::string &dir) {
  // Static, so that the lambdas in the table can use it without capturing anything; only
  // captureless lambdas convert to the plain function pointers in Op.
  static const unsigned char px[] = {1, 2, 3};
  struct Op {
    const char *name;
    // Returns text so that calls with different result types fit one table. A lambda can also
    // append a note, such as " and left a label", which then spoils the match with the expected
    // value.
    std::string (*call)();
    const char *failed;
  } ops[] = {
      {"push text", [] { return take(clip_push_text("x")); }, "<null>"},
      {"push image", [] { return take(clip_push_image(px, 3, "l")); },
       "<null>"},
      {"list", [] { return take(clip_list(0, 0)); }, "<null>"},
      {"get", [] { return take(clip_get(1)); }, "<null>"},
      {"pin", [] { return std::to_string(clip_pin(1, 1)); }, "0"},
      {"unpin", [] { return std::to_string(clip_pin(1, 0)); }, "0"},
      {"delete", [] { return std::to_string(clip_delete(1)); }, "0"},
      {"wipe", [] { return std::to_string(clip_wipe()); }, "0"},
      {"kind", [] { return std::to_string(clip_get_kind(1)); }, "-1"},
      {"label",
       [] {
         // The out pointer starts out non-null on purpose. A refused call has to reset it to null;
         // a caller that frees or reads it after a failure would otherwise use a pointer that is
         // not a result.
         char label_text[] = "stale";
         char *label = label_text;
         const int got = clip_get_label(1, &label);
         return std::to_string(got) + (label ? " and left a label" : "");
       },
       "0"},
      {"image",
       [] {
         // Both the pointer and the length start with stale values, and either one left standing
         // changes the returned text from "0" to "0 and left bytes".
         unsigned char stale[] = {1};
         unsigned char *bytes = stale;
         size_t len = 1;
         const int got = clip_get_image(1, &bytes, &len);
         return std::to_string(got) + (bytes || len ? " and left bytes" : "");
       },
       "0"},
      {"image path",
       [] {
         // The buffer starts with a word in it, so only a call that writes an empty string into it
         // gives the plain "0".
         char out[64] = "stale";
         const int got = clip_image_path(1, out, sizeof out);
         return std::to_string(got) + (out[0] ? " and left a path" : "");
       },
       "0"},
      {"count", [] { return std::to_string(clip_count()); }, "-1"},
      {"entry", [] { return std::string(clip_entry_at(0) ? "entry" : "none"); },
       "none"},
  };
  // Taken before the loop and compared once after it, so a file created, removed or rewritten by
  // one of the refused calls is noticed. Before the first init there may be no index to read; the
  // two reads then simply have to agree.
  std::set<std::string> files = list_dir(dir);
  std::string index = read_file(dir + "/clips.json");
  for (const Op &op : ops) {
    SCOPED_TRACE(op.name);
    EXPECT_EQ(op.call(), op.failed);
    EXPECT_EQ(std::string(clip_last_error()), "not initialized");
  }
  EXPECT_EQ(list_dir(dir), files);
  EXPECT_EQ(read_file(dir + "/clips.json"), index);
}

TEST_F(ClipTest, OperationsBeforeInitFail) {
  expect_every_operation_refused(dir);
  // No operation may create the index or another file as a side effect while the store is closed.
  EXPECT_TRUE(list_dir(dir).empty());
}

// The path is a valid argument but names a plain file, so the earlier store has already been
// released when the failure is found. The open history is not restored; the host has to call
// clip_init again.
TEST_F(ClipTest, FailedReinitLeavesStoreUninitialised) {
  std::string regular = path("plain-file");
  init();
  ASSERT_EQ(push_image("img", "l"), new_image_result(1));
  write_file(regular, "x");
  EXPECT_EQ(clip_init(regular.c_str()), 0);
  EXPECT_EQ(g_store.initialized, 0);
  expect_every_operation_refused(dir);
  EXPECT_TRUE(file_exists(path("img_1.png")));

  std::string missing = path("no/such");
  EXPECT_EQ(clip_init(missing.c_str()), 0);
  // A second failed init, this time with a missing parent, must leave the same closed state as the
  // first.
  expect_every_operation_refused(dir);

  // The files were left alone, so an init with the good directory brings the clip back.
  init();
  EXPECT_EQ(list_ids(take(clip_list(0, 0))), (std::vector<int>{1}));
}

// ---- Capturing ----

struct Capture {
  // Chooses between push_image and push_text, and so also whether label is used; for a text row
  // label is ignored and stands as nullptr.
  bool image;
  std::string bytes;
  const char *label;
  std::string result;
  // Pins the newest clip just before this capture is made. The default keeps the other rows short,
  // since most of them leave the member out.
  bool pin_newest_first = false;
};

// A sequence of plain captures with the answer expected for each one, and the number of clips left
// at the end.
struct RepeatCase {
  const char *name;
  std::vector<Capture> captures;
  size_t entries_after;
};

// A plain capture is compared with the newest clip only, and by fingerprint, so A B A stores three
// clips while an image whose bytes equal the newest text counts as its repeat. Neither a different
// label nor a pin on the newest clip makes the capture new.
TEST_F(ClipTest, RepeatsOfTheNewestClip) {
  const RepeatCase cases[] = {
      {"same text twice",
       {{false, "hello", nullptr, new_text_result(1)},
        {false, "hello", nullptr, repeat_result(1)}},
       1},
      {"A B A",
       {{false, "A", nullptr, new_text_result(1)},
        {false, "B", nullptr, new_text_result(2)},
        {false, "A", nullptr, new_text_result(3)}},
       3},
      {"empty text twice",
       {{false, "", nullptr, new_text_result(1)},
        {false, "", nullptr, repeat_result(1)}},
       1},
      {"image equal to the newest text",
       {{false, "hello", nullptr, new_text_result(1)},
        {true, "hello", "label", repeat_result(1)}},
       1},
      {"text equal to the newest image",
       {{true, "bytes", nullptr, new_image_result(1)},
        {false, "bytes", nullptr, repeat_result(1)}},
       1},
      {"text after a different image",
       {{true, "bytes", nullptr, new_image_result(1)},
        {false, "other", nullptr, new_text_result(2)}},
       2},
      {"same image with another label",
       {{true, "px", "one", new_image_result(1)},
        {true, "px", "two", repeat_result(1)},
        {true, "px", nullptr, repeat_result(1)}},
       1},
      {"repeat after a pinned newest",
       {{false, "x", nullptr, new_text_result(1)},
        {false, "y", nullptr, new_text_result(2)},
        {false, "y", nullptr, repeat_result(2), true}},
       2},
  };
  for (const RepeatCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Each row expects ids from 1, so memory and directory are both cleared and init() starts a
    // fresh store. Clearing only one of them would let clips of the row before come back.
    test_support::reset_store();
    test_support::remove_tree(dir);
    init();
    for (const Capture &cap : c.captures) {
      if (cap.pin_newest_first) {
        ASSERT_EQ(clip_pin(g_store.entries[g_store.entry_count - 1].id, 1), 1);
      }
      // Read after the optional pin, because pinning saves the index; taken earlier, the
      // comparison below would blame the repeat for that save.
      std::string file_before = index_bytes();
      int32_t next_before = g_store.next_id;
      std::string got =
          cap.image ? push_image(cap.bytes, cap.label) : push_text(cap.bytes);
      EXPECT_EQ(got, cap.result);
      // Derived from the expected answer, so a table row needs no separate flag to say that
      // nothing may be written and no id used.
      if (cap.result.find("\"dedup\":1") != std::string::npos) {
        EXPECT_EQ(index_bytes(), file_before) << "a repeat saved";
        EXPECT_EQ(g_store.next_id, next_before);
      }
    }
    EXPECT_EQ(static_cast<size_t>(g_store.entry_count), c.entries_after);
  }
}

// Empty text is content like any other: it gets an id, an empty preview and a hash, and is fetched
// as "" rather than as a failure.
TEST_F(ClipTest, EmptyTextIsAClip) {
  init();
  ASSERT_EQ(push_text(""), new_text_result(1));
  Index index = read_index(index_path());
  ASSERT_EQ(index.clips.size(), 1u);
  EXPECT_EQ(index.clips[0].kind, "text");
  EXPECT_EQ(index.clips[0].preview, "");
  // The hash of zero bytes, written out as a literal. The other tests compute their expected
  // hashes with the library, so this line is where a change of the algorithm would be noticed;
  // such a change would stop saved clips from matching new captures.
  EXPECT_EQ(index.clips[0].hash, "cbf29ce484222325");
  // The text member must be present and empty; if it were left out, nullopt would not equal the
  // empty string.
  EXPECT_EQ(index.clips[0].text, std::optional<std::string>(""));
  EXPECT_EQ(take(clip_get(1)), "");
}

TEST_F(ClipTest, RepeatedImageKeepsItsLabelAndTime) {
  init();
  ASSERT_EQ(push_image("same bytes", "first"), new_image_result(1));
  // Changed in memory only, which suffices because nothing else writes the index in between and so
  // no reload replaces it. If the repeat refreshed the time, 12345 would be gone from the listing.
  g_store.entries[0].ts = 12345; // an older capture time
  EXPECT_EQ(push_image("same bytes", "second"), repeat_result(1));
  EXPECT_EQ(take(clip_get(1)),
            "{\"image_path\":\"" + dir + "/img_1.png\",\"label\":\"first\"}");
  std::vector<ListItem> items = parse_list(take(clip_list(0, 0)));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].ts, 12345);
  // "same bytes" has 10 bytes, and the label is still the first one.
  EXPECT_EQ(items[0].preview, "[image 10 bytes: first]");
}

struct CutCase {
  const char *name;
  // The pushed text is this many 'a' bytes followed by tail, so the place where tail starts
  // relative to the cap decides which of its bytes would be cut.
  size_t plain_bytes; // leading 'a' bytes
  std::string tail;
  // Length in bytes of the text the store should hold, counted from the start. It drops below the
  // cap when a character would otherwise be split.
  size_t kept;
  bool truncated;
};

// googletest finds this function by the argument's type and uses it to print the parameter.
// Without it a failure would dump the raw bytes of the struct.
void PrintTo(const CutCase &c, std::ostream *os) {
  *os << c.name;
}

class TextCut : public ClipTest,
                public ::testing::WithParamInterface<CutCase> {};

// Take two_byte_char_straddles: the two bytes of the character fall on offsets cap - 1 and cap, so
// a cut at the cap would keep only the first. The whole character is dropped and cap - 1 bytes are
// kept. In four_byte_char_ends_at_cap the character ends exactly at the cap and stays; only the z
// is lost.
TEST_P(TextCut, KeepsWholeCharactersUpToTheCap) {
  const CutCase &c = GetParam();
  std::string text = std::string(c.plain_bytes, 'a') + c.tail;
  std::string kept = text.substr(0, c.kept);
  init();
  ASSERT_EQ(push_text(text), new_text_result(1)) << clip_last_error();
  std::string got = take(clip_get(1));
  EXPECT_EQ(got.size(), c.kept);
  // Compares inside EXPECT_TRUE so that a mismatch prints a short sentence and not two texts of
  // the size of the cap.
  EXPECT_TRUE(got == kept) << "fetched text differs from the kept bytes";
  ASSERT_EQ(g_store.entry_count, 1);
  EXPECT_EQ(g_store.entries[0].truncated, c.truncated ? 1 : 0);
  // The hash covers the kept bytes, not the text that was pushed. Repeats of a cut text can be
  // recognised only because of this.
  EXPECT_EQ(std::string(g_store.entries[0].hash), text_hash(kept));
  Index index = read_index(index_path());
  ASSERT_EQ(index.clips.size(), 1u);
  EXPECT_EQ(index.clips[0].truncated, c.truncated);
  EXPECT_TRUE(index.clips[0].text == kept);
}

const std::string kEAcute = "\xc3\xa9";       // U+00E9, 2 bytes
const std::string kEuro = "\xe2\x82\xac";     // U+20AC, 3 bytes
const std::string kGrin = "\xf0\x9f\x98\x80"; // U+1F600, 4 bytes

INSTANTIATE_TEST_SUITE_P(
    Capture, TextCut,
    ::testing::Values(CutCase{"exactly_at_cap", kTextCap, "", kTextCap, false},
                      CutCase{"one_byte_over", kTextCap + 1, "", kTextCap,
                              true},
                      CutCase{"two_byte_char_straddles", kTextCap - 1,
                              kEAcute + "b", kTextCap - 1, true},
                      CutCase{"three_byte_char_straddles", kTextCap - 2, kEuro,
                              kTextCap - 2, true},
                      CutCase{"four_byte_char_straddles", kTextCap - 3,
                              kGrin + "z", kTextCap - 3, true},
                      CutCase{"four_byte_char_ends_at_cap", kTextCap - 4,
                              kGrin + "z", kTextCap, true},
                      CutCase{"two_byte_char_fills_cap", kTextCap - 2, kEAcute,
                              kTextCap, false},
                      CutCase{"invalid_bytes_beyond_cap", kTextCap, "\xff\xfe",
                              kTextCap, true}),
    [](const ::testing::TestParamInfo<CutCase> &info) {
      // Becomes part of the test's name, where googletest allows only letters, digits and
      // underscores and wants each name once. The case names are written accordingly.
      return std::string(info.param.name);
    });

TEST_F(ClipTest, TextsDifferingOnlyBeyondTheCapAreRepeats) {
  init();
  std::string base(kTextCap, 'q');
  // Both long texts are cut to the same run of q, so they have the same hash afterwards. The uncut
  // base is a repeat as well, although the clip it matches is marked as truncated.
  ASSERT_EQ(push_text(base + "first tail"), new_text_result(1));
  EXPECT_EQ(push_text(base + "second tail"), repeat_result(1));
  EXPECT_EQ(push_text(base), repeat_result(1));
  EXPECT_EQ(g_store.entry_count, 1);
}

TEST_F(ClipTest, ImageOfExactlyTheCapIsStored) {
  init();
  std::string bytes(kImageCap, '\0');
  // Gives neighbouring bytes different values; since 7 is odd, i * 7 takes all 256 byte values in
  // turn. A block written twice or left out would be easier to miss in an image of zeros.
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(i * 7);
  ASSERT_EQ(push_image(bytes, nullptr), new_image_result(1));
  EXPECT_TRUE(read_file(path("img_1.png")) == bytes);
  // An image is written under a temporary name first; a finished capture must leave only the final
  // file.
  EXPECT_FALSE(file_exists(path("img_1.png.tmp")));
  std::vector<ListItem> items = parse_list(take(clip_list(0, 0)));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].kind, "image");
  // 10 * 1024 * 1024 bytes, the whole cap.
  EXPECT_EQ(items[0].preview, "[image 10485760 bytes]");
}

TEST_F(ClipTest, ImagePreviews) {
  struct Case {
    const char *name;
    // Part of the arithmetic of the row: its digits stand in the preview in front of the label, so
    // a longer number leaves less room for label text.
    int len;
    bool has_label;
    std::string label;
    std::string preview;
  };
  // The leading x shifts the two-byte characters by one. The preview holds at most 127 bytes and
  // "[image 2048 bytes: " takes 19, leaving 108: the x and 53 characters make 107, and a 54th
  // would need 109.
  const std::string label_2byte = "x" + repeated(kEAcute, 100);
  // Cut previews end without the closing bracket, since the whole line is cut and not just the
  // label. In the last row the prefix has 20 bytes, which leaves 107; 26 characters of four bytes
  // take 104 and a 27th would need 108.
  const Case cases[] = {
      {"no label", 2048, false, "", "[image 2048 bytes]"},
      {"empty label", 2048, true, "", "[image 2048 bytes]"},
      {"label", 2048, true, "shot", "[image 2048 bytes: shot]"},
      {"line break kept", 2048, true, "two\nlines",
       "[image 2048 bytes: two\nlines]"},
      {"long ascii label cut at 127 bytes", 2048, true, std::string(200, 'x'),
       "[image 2048 bytes: " + std::string(108, 'x')},
      {"two-byte chars cut back", 2048, true, label_2byte,
       "[image 2048 bytes: x" + repeated(kEAcute, 53)},
      {"four-byte chars cut back", 20480, true, repeated(kGrin, 40),
       "[image 20480 bytes: " + repeated(kGrin, 26)},
  };
  init();
  int id = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    // Filling each image with its own id makes the bytes differ from row to row. Several rows
    // share the length 2048 and would otherwise be repeats of the clip before.
    std::string bytes(c.len, static_cast<char>(id));
    ASSERT_EQ(push_image(bytes, c.has_label ? c.label.c_str() : nullptr),
              new_image_result(id))
        << clip_last_error();
    // Limit 1 returns just the newest clip, the one this row has pushed.
    std::vector<ListItem> items = parse_list(take(clip_list(0, 1)));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].preview, c.preview);
    // The label itself is stored whole.
    yyjson_doc *doc = parse_json(take(clip_get(id)));
    EXPECT_EQ(opt_str_member(yyjson_doc_get_root(doc), "label"),
              c.has_label ? std::optional<std::string>(c.label) : std::nullopt);
    yyjson_doc_free(doc);
    EXPECT_EQ(read_file(path("img_" + std::to_string(id) + ".png")), bytes);
  }
}

// The store is filled through real captures: image 1, pinned text 2 and the 499 texts 3 to 501.
// That makes 500 unpinned clips, so the next new capture has to evict one.
TEST_F(ClipTest, CaptureAtTheCapEvictsOldestUnpinned) {
  init();
  ASSERT_EQ(push_image("oldest image", nullptr), new_image_result(1));
  ASSERT_EQ(push_text("pinned"), new_text_result(2));
  ASSERT_EQ(clip_pin(2, 1), 1);
  for (int id = 3; id <= 501; ++id)
    ASSERT_EQ(push_text("clip " + std::to_string(id)), new_text_result(id));
  ASSERT_EQ(clip_store_count_unpinned(&g_store), CLIP_MAX_UNPINNED);
  ASSERT_TRUE(file_exists(path("img_1.png")));

  EXPECT_EQ(push_text("newcomer"), new_text_result(502));
  // Evicting an image clip also removes its file; otherwise the directory would grow with images
  // that no clip refers to.
  EXPECT_FALSE(file_exists(path("img_1.png")));
  EXPECT_EQ(clip_store_count_unpinned(&g_store), CLIP_MAX_UNPINNED);
  std::vector<int> expected = id_range(2, 502);
  EXPECT_EQ(store_ids(), expected);
  EXPECT_EQ(index_ids(read_index(index_path())), expected);
  EXPECT_EQ(take(clip_get(1)), "<null>");
  expect_error("clip id 1 not found");

  // The pinned clip stays the oldest; the next eviction passes over it.
  EXPECT_EQ(push_text("another"), new_text_result(503));
  // Position 1 holds id 3, the oldest clip without a pin, since the pinned id 2 sits at position
  // 0.
  expected.erase(expected.begin() + 1);
  expected.push_back(503);
  EXPECT_EQ(store_ids(), expected);
}

// 512 clips with 2 pinned leave 510 unpinned, 10 over the cap. Loading keeps them, and so does a
// repeat of the newest. The new capture makes 511, so the 11 oldest unpinned go: 1, 2 and 5 to 13.
// What stays is 3, 4 and 14 to 513.
TEST_F(ClipTest, LoadedStoreOverTheCapShrinksAtNextNewCapture) {
  seed(513, 512, {3, 4});
  EXPECT_EQ(clip_store_count_unpinned(&g_store), 510);
  EXPECT_EQ(push_text("t512"), repeat_result(512));
  EXPECT_EQ(g_store.entry_count, 512);

  EXPECT_EQ(push_text("fresh"), new_text_result(513));
  std::vector<int> expected = {3, 4};
  for (int id : id_range(14, 513))
    expected.push_back(id);
  EXPECT_EQ(store_ids(), expected);
  EXPECT_EQ(clip_store_count_unpinned(&g_store), CLIP_MAX_UNPINNED);
  EXPECT_EQ(index_ids(read_index(index_path())), expected);
}

// One capture that must be refused: the counter the store is seeded with, the call, and the exact
// message. Calls are plain functions returning the raw result, so the test itself takes and
// releases it.
struct RefusedCase {
  const char *name;
  int32_t next_id;
  char *(*call)();
  const char *message;
};

void PrintTo(const RefusedCase &c, std::ostream *os) {
  *os << c.name;
}

class RefusedCapture : public ClipTest,
                       public ::testing::WithParamInterface<RefusedCase> {};

const unsigned char kPixels[] = {0x89, 'P', 'N', 'G'};

// The text is over the cap and has its bad byte at offset 100, inside the part that would be kept.
// It is the counterpart of invalid_bytes_beyond_cap, where the bad bytes are cut off and the
// capture is accepted.
char *push_long_invalid_text() {
  std::string text(kTextCap + 1, 'a');
  text[100] = '\xff';
  return clip_push_text(text.c_str());
}

// The buffer really has one byte more than the cap, so the length passed is true and the call
// would stay inside the buffer even if it read the data.
char *push_oversized_image() {
  std::vector<unsigned char> bytes(kImageCap + 1, 1);
  return clip_push_image(bytes.data(), kImageCap + 1, nullptr);
}

char *push_oversized_image_top() {
  std::vector<unsigned char> bytes(kImageCap + 1, 1);
  return clip_push_image_top(bytes.data(), kImageCap + 1, nullptr);
}

// A store at the cap: any accepted capture would evict clip 1.
TEST_P(RefusedCapture, UsesNoIdAndChangesNothing) {
  const RefusedCase &c = GetParam();
  // Clips 1 to 500 are all unpinned, which is exactly the cap. A refusal that came after the
  // eviction step would thus be caught by the missing clip 1.
  seed(c.next_id, CLIP_MAX_UNPINNED);
  std::string file_before = index_bytes();
  std::set<std::string> files_before = list_dir(dir);
  // The limit is above the number of clips, so the listing covers the whole store and not just the
  // default page of 50.
  std::string list_before = take(clip_list(0, 1000));
  int32_t next_before = g_store.next_id;

  EXPECT_EQ(take(c.call()), "<null>");
  expect_error(c.message);
  EXPECT_EQ(g_store.next_id, next_before);
  EXPECT_EQ(g_store.entry_count, CLIP_MAX_UNPINNED);
  EXPECT_EQ(take(clip_list(0, 1000)), list_before);
  EXPECT_EQ(index_bytes(), file_before);
  // Catches files as well as clips: an image or a temporary file written before the refusal would
  // show up here.
  EXPECT_EQ(list_dir(dir), files_before);
}

INSTANTIATE_TEST_SUITE_P(
    Capture, RefusedCapture,
    ::testing::Values(
        RefusedCase{"null_text", 501, [] { return clip_push_text(nullptr); },
                    "text is NULL"},
        RefusedCase{"null_png", 501,
                    [] { return clip_push_image(nullptr, 4, "l"); },
                    "png is NULL"},
        RefusedCase{"zero_length", 501,
                    [] { return clip_push_image(kPixels, 0, nullptr); },
                    "png length must be > 0"},
        RefusedCase{"negative_length", 501,
                    [] { return clip_push_image(kPixels, -1, nullptr); },
                    "png length must be > 0"},
        RefusedCase{"most_negative_length", 501,
                    [] { return clip_push_image(kPixels, INT32_MIN, nullptr); },
                    "png length must be > 0"},
        RefusedCase{"image_one_byte_over_cap", 501, push_oversized_image,
                    "image exceeds 10MB cap"},
        RefusedCase{"text_invalid_byte", 501,
                    [] { return clip_push_text("ok\xff"); },
                    "text is not valid UTF-8"},
        RefusedCase{"text_stray_continuation", 501,
                    [] { return clip_push_text("a\x80z"); },
                    "text is not valid UTF-8"},
        RefusedCase{"text_overlong_two_bytes", 501,
                    [] { return clip_push_text("\xc0\xaf"); },
                    "text is not valid UTF-8"},
        RefusedCase{"text_overlong_three_bytes", 501,
                    [] { return clip_push_text("\xe0\x80\xaf"); },
                    "text is not valid UTF-8"},
        RefusedCase{"text_surrogate", 501,
                    [] { return clip_push_text("\xed\xa0\x80"); },
                    "text is not valid UTF-8"},
        RefusedCase{"text_above_max_code_point", 501,
                    [] { return clip_push_text("\xf4\x90\x80\x80"); },
                    "text is not valid UTF-8"},
        RefusedCase{"text_sequence_cut_short", 501,
                    [] { return clip_push_text("abc\xe2\x82"); },
                    "text is not valid UTF-8"},
        RefusedCase{"long_text_invalid_in_kept_part", 501,
                    push_long_invalid_text, "text is not valid UTF-8"},
        RefusedCase{"label_invalid_byte", 501,
                    [] { return clip_push_image(kPixels, 4, "\xff"); },
                    "label is not valid UTF-8"},
        RefusedCase{"label_sequence_cut_short", 501,
                    [] { return clip_push_image(kPixels, 4, "ok\xc3"); },
                    "label is not valid UTF-8"},
        RefusedCase{"label_checked_before_repeat", 501,
                    [] {
                      // These four bytes equal the text of clip 500, the newest one, so with a
                      // good label the answer would be a repeat of 500. Getting the label message
                      // shows that the label is checked before the comparison with stored clips.
                      return clip_push_image(
                          reinterpret_cast<const unsigned char *>("t500"), 4,
                          "\xc0\x80");
                    },
                    "label is not valid UTF-8"},
        RefusedCase{"ids_exhausted_text", kLastId,
                    [] { return clip_push_text("new"); }, "clip ids exhausted"},
        RefusedCase{"ids_exhausted_image", kLastId,
                    [] { return clip_push_image(kPixels, 4, "l"); },
                    "clip ids exhausted"},
        RefusedCase{"top_null_text", 501,
                    [] { return clip_push_text_top(nullptr); }, "text is NULL"},
        RefusedCase{"top_null_png", 501,
                    [] { return clip_push_image_top(nullptr, 4, "l"); },
                    "png is NULL"},
        RefusedCase{"top_zero_length", 501,
                    [] { return clip_push_image_top(kPixels, 0, nullptr); },
                    "png length must be > 0"},
        RefusedCase{"top_negative_length", 501,
                    [] { return clip_push_image_top(kPixels, -1, nullptr); },
                    "png length must be > 0"},
        RefusedCase{"top_image_one_byte_over_cap", 501,
                    push_oversized_image_top, "image exceeds 10MB cap"},
        RefusedCase{"top_text_invalid_byte", 501,
                    [] { return clip_push_text_top("t1\xff"); },
                    "text is not valid UTF-8"},
        RefusedCase{"top_label_invalid_byte", 501,
                    [] { return clip_push_image_top(kPixels, 4, "\xff"); },
                    "label is not valid UTF-8"},
        RefusedCase{"top_ids_exhausted_text", kLastId,
                    [] { return clip_push_text_top("new"); },
                    "clip ids exhausted"},
        RefusedCase{"top_ids_exhausted_image", kLastId,
                    [] { return clip_push_image_top(kPixels, 4, "l"); },
                    "clip ids exhausted"}),
    [](const ::testing::TestParamInfo<RefusedCase> &info) {
      return std::string(info.param.name);
    });

// A repeat needs no new id, so an exhausted counter must not turn it into a failure. The image
// with the bytes of t3 also counts as a repeat here, because a plain capture compares fingerprints
// with the newest clip.
TEST_F(ClipTest, RepeatStillAnswersWhenIdsAreExhausted) {
  seed(kLastId, 3);
  EXPECT_EQ(push_text("t3"), repeat_result(3));
  EXPECT_EQ(push_image("t3", "label"), repeat_result(3));
  expect_error("");
}

TEST_F(ClipTest, LastIdBeforeExhaustionIsUsed) {
  seed(kLastId - 1, 1);
  EXPECT_EQ(push_text("one more"), new_text_result(kLastId - 1));
  // Handing out the id moves the counter onto kLastId, and from there the next new capture is
  // refused.
  EXPECT_EQ(g_store.next_id, kLastId);
  EXPECT_EQ(push_text("too many"), "<null>");
  expect_error("clip ids exhausted");
}

// ---- Captures that move a repeat to the top ----

std::string push_text_top(const std::string &text) {
  // Unlike push_text, this capture looks for an equal clip anywhere in the store, moves it to the
  // newest position and refreshes its time.
  return take(clip_push_text_top(text.c_str()));
}

// The image counterpart: a repeat is accepted only if the older clip's file still holds the same
// bytes, and the label given here is then dropped in favour of the stored one.
std::string push_image_top(const std::string &bytes, const char *label) {
  return take(
      clip_push_image_top(reinterpret_cast<const unsigned char *>(bytes.data()),
                          static_cast<int32_t>(bytes.size()), label));
}

// Every field of an entry but its time.
std::string entry_digest(const ClipEntry &e) {
  // Leaves out the time because moving a clip changes it. Null strings are written as "-", since
  // appending a null pointer to a std::string is undefined.
  return std::to_string(e.id) + "|" + std::to_string(e.kind) + "|" +
         std::to_string(e.pinned) + "|" + e.hash + "|" +
         std::to_string(e.truncated) + "|" + (e.preview ? e.preview : "-") +
         "|" + (e.text ? e.text : "-") + "|" + (e.label ? e.label : "-");
}

// Keyed by id and not by position, so two snapshots are equal when each clip kept its fields,
// whatever order the clips are in. The order is checked apart from this with store_ids.
std::map<int, std::string> entry_digests() {
  std::map<int, std::string> digests;
  for (int32_t k = 0; k < g_store.entry_count; ++k)
    digests[g_store.entries[k].id] = entry_digest(g_store.entries[k]);
  return digests;
}

// Returns a pointer into the store's own array, to be used before the next call that may change
// the store, or null when the id is not held.
const ClipEntry *entry_with_id(int id) {
  const int32_t k = clip_store_find_index(&g_store, id);
  return k < 0 ? nullptr : &g_store.entries[k];
}

// Bytes that span several read blocks, with no repeating pattern.
std::string large_image_bytes() {
  std::string bytes(100000, '\0');
  // The start value must not be zero: shifts and xors would then keep x at zero forever. A fixed
  // start makes the bytes the same in each run.
  uint32_t x = 2463534242u;
  for (char &c : bytes) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

// What happens to the file of image clip 1 before the capture.
enum class FileChange { none, removed, last_byte_changed, grown, link_to_copy };

// One row for the moving captures: the store is built with plain captures, pinned, its image file
// changed, and then a single top capture is made and its answer and the final order are checked.
struct TopCase {
  const char *name;
  std::vector<Capture> history; // plain captures, oldest first
  std::set<int> pinned;
  // Applies to img_1.png, so a row with something other than none needs an image as its first
  // capture.
  FileChange change;
  bool image;
  std::string bytes;
  const char *label;
  std::string result;
  std::vector<int> order_after; // ids, oldest first
};

// Returns void because the ASSERT macros need that. A failed one ends only this function, so the
// caller wraps the call in ASSERT_NO_FATAL_FAILURE to stop as well.
void change_image_file(const std::string &file, FileChange change) {
  switch (change) {
  case FileChange::none:
    return;
  case FileChange::removed:
    ASSERT_EQ(unlink(file.c_str()), 0);
    return;
  case FileChange::last_byte_changed: {
    std::string bytes = read_file(file);
    // Flips one bit and keeps the size. Only a comparison that reads to the very end of the file
    // can see the difference.
    bytes.back() ^= 1;
    write_file(file, bytes);
    return;
  }
  case FileChange::grown:
    // The old bytes stay in front, so a check that compares just the captured length would wrongly
    // call the file equal.
    write_file(file, read_file(file) + "more");
    return;
  case FileChange::link_to_copy:
    write_file(file + ".copy", read_file(file));
    // symlink fails when its name is taken, so the image goes first. Its bytes remain available in
    // the copy; the file is refused for being a link and not for its content.
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_EQ(symlink((file + ".copy").c_str(), file.c_str()), 0);
    return;
  }
}

// Far in the past, so that a refreshed time, which is at least the test's start, cannot be
// mistaken for it.
constexpr long long kOldTime = 1234567;

TEST_F(ClipTest, TopCaptures) {
  const std::string big = large_image_bytes();
  // Exactly the cap, so any byte added behind it is cut off and the texts ending in x and y are
  // stored alike.
  const std::string long_text(kTextCap, 'q');
  // A top capture wants the same kind and the same content. Of two equal texts the newer one
  // moves: with A B A C held as 1 to 4, capturing A gives 1, 2, 4, 3. Text and image with equal
  // bytes stay separate clips here, although a plain capture would call the second one a repeat of
  // the newest.
  const TopCase cases[] = {
      {"older text moves",
       {{false, "A", nullptr, new_text_result(1)},
        {false, "B", nullptr, new_text_result(2)},
        {false, "C", nullptr, new_text_result(3)}},
       {},
       FileChange::none,
       false,
       "A",
       nullptr,
       repeat_result(1),
       {2, 3, 1}},
      {"newest text stays",
       {{false, "A", nullptr, new_text_result(1)},
        {false, "B", nullptr, new_text_result(2)}},
       {},
       FileChange::none,
       false,
       "B",
       nullptr,
       repeat_result(2),
       {1, 2}},
      {"new text is added",
       {{false, "A", nullptr, new_text_result(1)},
        {false, "B", nullptr, new_text_result(2)}},
       {},
       FileChange::none,
       false,
       "C",
       nullptr,
       new_text_result(3),
       {1, 2, 3}},
      {"pinned text keeps its pin",
       {{false, "A", nullptr, new_text_result(1)},
        {false, "B", nullptr, new_text_result(2)}},
       {1},
       FileChange::none,
       false,
       "A",
       nullptr,
       repeat_result(1),
       {2, 1}},
      {"newest of two equal texts moves",
       {{false, "A", nullptr, new_text_result(1)},
        {false, "B", nullptr, new_text_result(2)},
        {false, "A", nullptr, new_text_result(3)},
        {false, "C", nullptr, new_text_result(4)}},
       {},
       FileChange::none,
       false,
       "A",
       nullptr,
       repeat_result(3),
       {1, 2, 4, 3}},
      {"cut text differing beyond the cap moves",
       {{false, long_text + "x", nullptr, new_text_result(1)},
        {false, "B", nullptr, new_text_result(2)}},
       {},
       FileChange::none,
       false,
       long_text + "y",
       nullptr,
       repeat_result(1),
       {2, 1}},
      {"older image moves, keeping its label",
       {{true, big, "first", new_image_result(1)},
        {false, "B", nullptr, new_text_result(2)}},
       {},
       FileChange::none,
       true,
       big,
       "second",
       repeat_result(1),
       {2, 1}},
      {"image whose file is gone is new",
       {{true, big, "first", new_image_result(1)},
        {false, "B", nullptr, new_text_result(2)}},
       {},
       FileChange::removed,
       true,
       big,
       nullptr,
       new_image_result(3),
       {1, 2, 3}},
      {"image whose file differs in its last byte is new",
       {{true, big, nullptr, new_image_result(1)},
        {false, "B", nullptr, new_text_result(2)}},
       {},
       FileChange::last_byte_changed,
       true,
       big,
       nullptr,
       new_image_result(3),
       {1, 2, 3}},
      {"image whose file grew is new",
       {{true, "px", nullptr, new_image_result(1)},
        {false, "B", nullptr, new_text_result(2)}},
       {},
       FileChange::grown,
       true,
       "px",
       nullptr,
       new_image_result(3),
       {1, 2, 3}},
      {"image whose file is a link to equal bytes is new",
       {{true, "px", nullptr, new_image_result(1)},
        {false, "B", nullptr, new_text_result(2)}},
       {},
       FileChange::link_to_copy,
       true,
       "px",
       nullptr,
       new_image_result(3),
       {1, 2, 3}},
      {"text equal to an older image's bytes is new",
       {{true, "hello", nullptr, new_image_result(1)},
        {false, "B", nullptr, new_text_result(2)}},
       {},
       FileChange::none,
       false,
       "hello",
       nullptr,
       new_text_result(3),
       {1, 2, 3}},
      {"image equal to the newest text is new",
       {{false, "hello", nullptr, new_text_result(1)}},
       {},
       FileChange::none,
       true,
       "hello",
       nullptr,
       new_image_result(2),
       {1, 2}},
  };
  for (const TopCase &c : cases) {
    SCOPED_TRACE(c.name);
    test_support::reset_store();
    test_support::remove_tree(dir);
    init();
    for (const Capture &cap : c.history)
      ASSERT_EQ(cap.image ? push_image(cap.bytes, cap.label)
                          : push_text(cap.bytes),
                cap.result);
    for (int id : c.pinned)
      ASSERT_EQ(clip_pin(id, 1), 1);
    // Has to come after the history, since the plain captures create the file, and before the
    // snapshots, which describe the state the top capture meets.
    ASSERT_NO_FATAL_FAILURE(change_image_file(path("img_1.png"), c.change));
    for (int32_t k = 0; k < g_store.entry_count; ++k)
      g_store.entries[k].ts = kOldTime; // in memory only
    const std::map<int, std::string> before = entry_digests();
    const std::string index_before = index_bytes();
    const int32_t next_before = g_store.next_id;
    // A repeat of the clip that is already newest is a case of its own: it must change neither the
    // time nor the file.
    const int newest_before = g_store.entries[g_store.entry_count - 1].id;
    const long long start = time(nullptr);

    EXPECT_EQ(c.image ? push_image_top(c.bytes, c.label)
                      : push_text_top(c.bytes),
              c.result);
    expect_error("");
    EXPECT_EQ(store_ids(), c.order_after);
    std::vector<int> newest_first(c.order_after.rbegin(), c.order_after.rend());
    EXPECT_EQ(list_ids(take(clip_list(0, 0))), newest_first);
    // As in RepeatsOfTheNewestClip, the expected answer decides which of the checks below apply.
    const bool repeat = c.result.find("\"dedup\":1") != std::string::npos;
    // Moved or added, the captured clip ends up newest, so its id is the last one in the expected
    // order.
    const int id = c.order_after.back();
    // Every clip that was there keeps every field but its time.
    std::map<int, std::string> after = entry_digests();
    if (!repeat)
      after.erase(id);
    EXPECT_EQ(after, before);
    // The time must still be the old one for each clip except one that was really moved. That
    // includes the repeated clip itself when it was already the newest.
    for (const auto &[other, digest] : before) {
      if (other != id || !repeat || id == newest_before) {
        const ClipEntry *kept = entry_with_id(other);
        ASSERT_NE(kept, nullptr) << "clip " << other << " was lost";
        EXPECT_EQ(kept->ts, kOldTime) << "clip " << other;
      }
    }
    if (repeat && id == newest_before) {
      // A save would be visible even without a move: memory holds kOldTime for the clips while the
      // file still has the times of the captures.
      EXPECT_EQ(index_bytes(), index_before) << "a repeat of the newest saved";
    } else {
      const ClipEntry *newest = entry_with_id(id);
      ASSERT_NE(newest, nullptr) << "clip " << id << " was lost";
      EXPECT_GE(newest->ts, start);
      EXPECT_EQ(index_ids(read_index(index_path())), c.order_after);
    }
    // Only a new clip uses an id; a repeat leaves the counter where it was.
    EXPECT_EQ(g_store.next_id, next_before + (repeat ? 0 : 1));
    if (c.image && !repeat) {
      // For the rows with a damaged or replaced image file this shows that the capture was written
      // whole under its new id.
      EXPECT_EQ(read_file(path("img_" + std::to_string(id) + ".png")), c.bytes);
    }
  }
}

// Clips whose fingerprint equals the capture's but whose text differs, as a
// collision would leave them; put into the store directly.
void add_impostor(const std::string &text, const std::string &fingerprint_of) {
  ClipEntry e;
  // Zeroing the entry makes it an unpinned, untruncated text clip without a label, since kind 0 is
  // text; only the fields that matter are then set.
  memset(&e, 0, sizeof e);
  e.id = g_store.next_id++;
  e.ts = kOldTime;
  // 17 bytes: the 16 digits and the terminating zero. The hash is that of another text than the
  // one stored below, which is what makes the clip an impostor.
  memcpy(e.hash, text_hash(fingerprint_of).c_str(), 17);
  // The entry gets heap copies of its own, so it does not depend on the arguments once this
  // function has returned.
  e.text = strdup(text.c_str());
  e.preview = strdup(text.c_str());
  ASSERT_EQ(clip_store_append(&g_store, &e), 1);
}

// Clips 2 and 4 carry the hash of "target" but hold other text. The top capture has to look past
// both and add clip 5, where trusting the hash would have moved an unrelated clip and lost the
// captured text.
TEST_F(ClipTest, TopCaptureComparesContentNotFingerprint) {
  init();
  ASSERT_EQ(push_text("first"), new_text_result(1));
  ASSERT_NO_FATAL_FAILURE(add_impostor("impostor", "target"));
  ASSERT_EQ(push_text("middle"), new_text_result(3));
  ASSERT_NO_FATAL_FAILURE(add_impostor("newest impostor", "target"));
  const std::map<int, std::string> before = entry_digests();
  // The plain capture takes the newest clip's fingerprint for a repeat.
  EXPECT_EQ(push_text("target"), repeat_result(4));

  EXPECT_EQ(push_text_top("target"), new_text_result(5));
  EXPECT_EQ(store_ids(), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(take(clip_get(5)), "target");
  std::map<int, std::string> after = entry_digests();
  // Clip 5 is the only expected addition, so without it the two snapshots must match, impostors
  // included.
  after.erase(5);
  EXPECT_EQ(after, before);

  // A true repeat behind an impostor is found and moved past it.
  ASSERT_NO_FATAL_FAILURE(add_impostor("later impostor", "target"));
  // Now impostor 6 is the newest and the true clip 5 lies behind it. The search must go on after
  // the mismatch, and 5 then moves to the end.
  EXPECT_EQ(push_text_top("target"), repeat_result(5));
  EXPECT_EQ(store_ids(), (std::vector<int>{1, 2, 3, 4, 6, 5}));
  EXPECT_EQ(index_ids(read_index(index_path())),
            (std::vector<int>{1, 2, 3, 4, 6, 5}));
}

TEST_F(ClipTest, FailedSaveKeepsTheMoveInMemory) {
  init();
  for (const char *text : {"A", "B", "C"})
    ASSERT_NE(push_text(text), "<null>");
  // A directory standing at the temporary name makes opening it for writing fail with EISDIR, so
  // the save fails while the rest of the store stays readable.
  ASSERT_EQ(mkdir(path("clips.json.tmp").c_str(), 0700), 0);
  EXPECT_EQ(push_text_top("A"), "<null>");
  expect_error(std::string("failed to open clips.json.tmp: ") +
               strerror(EISDIR));
  // The call reports failure, yet the move is kept in memory: memory has 2, 3, 1 while the file
  // still has 1, 2, 3. The two disagree until the next save that succeeds.
  EXPECT_EQ(store_ids(), (std::vector<int>{2, 3, 1}));
  EXPECT_EQ(index_ids(read_index(index_path())), (std::vector<int>{1, 2, 3}));
  // Now the newest: nothing to save, so nothing fails.
  EXPECT_EQ(push_text_top("A"), repeat_result(1));
  expect_error("");

  ASSERT_EQ(rmdir(path("clips.json.tmp").c_str()), 0);
  // The new clip's save writes the full list, so the earlier move of clip 1 reaches the file along
  // with clip 4.
  EXPECT_EQ(push_text_top("D"), new_text_result(4));
  EXPECT_EQ(index_ids(read_index(index_path())),
            (std::vector<int>{2, 3, 1, 4}));
}

TEST_F(ClipTest, MovedClipIsEvictedLast) {
  seed(501, CLIP_MAX_UNPINNED);
  // A move adds no clip, so a store that is exactly at the cap evicts nothing.
  EXPECT_EQ(push_text_top("t1"), repeat_result(1));
  EXPECT_EQ(g_store.entry_count, CLIP_MAX_UNPINNED);
  std::vector<int> expected = id_range(2, 500);
  expected.push_back(1);
  EXPECT_EQ(store_ids(), expected);

  EXPECT_EQ(push_text_top("fresh"), new_text_result(501));
  // Clip 2 has become the oldest and goes. Clip 1 would have been evicted here had it kept its old
  // place, since eviction follows the position and not the id.
  expected.erase(expected.begin());
  expected.push_back(501);
  EXPECT_EQ(store_ids(), expected);
  EXPECT_EQ(index_ids(read_index(index_path())), expected);
}

// The counter stands at its end, so a move that took a fresh id would fail. The new text right
// after it shows that the ids are indeed used up.
TEST_F(ClipTest, MoveNeedsNoNewId) {
  seed(kLastId, 3);
  EXPECT_EQ(push_text_top("t1"), repeat_result(1));
  EXPECT_EQ(store_ids(), (std::vector<int>{2, 3, 1}));
  EXPECT_EQ(push_text_top("new"), "<null>");
  expect_error("clip ids exhausted");
}

// ---- Listing and fetching ----

TEST_F(ClipTest, EmptyStoreListsNothing) {
  init();
  EXPECT_EQ(take(clip_list(0, 0)), "[]");
}

TEST_F(ClipTest, ListPaging) {
  init();
  for (int id = 1; id <= 120; ++id)
    ASSERT_EQ(push_text("clip " + std::to_string(id)), new_text_result(id));
  // A limit of 0 or less means 50 clips and a negative skip means 0: from 120 clips, skip 50 with
  // limit 0 gives 70 down to 21. The row with INT32_MAX twice would overflow a plain skip + limit;
  // the answer has to be an empty page.
  struct Case {
    int32_t skip;
    int32_t limit;
    std::vector<int> ids;
  } cases[] = {
      {0, 0, id_range(120, 71)},
      {50, 0, id_range(70, 21)},
      {-5, 3, {120, 119, 118}},
      {200, 10, {}},
      {118, 10, {2, 1}},
      {0, -1, id_range(120, 71)},
      {0, 1000, id_range(120, 1)},
      {119, 1, {1}},
      {120, 1, {}},
      {INT32_MIN, INT32_MIN, id_range(120, 71)},
      {INT32_MAX, INT32_MAX, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "skip " << c.skip << " limit " << c.limit);
    std::string json = take(clip_list(c.skip, c.limit));
    EXPECT_EQ(list_ids(json), c.ids);
    // Checked on the raw text as well, so an empty page must be an empty array without any
    // spacing.
    if (c.ids.empty()) {
      EXPECT_EQ(json, "[]");
    }
  }
}

TEST_F(ClipTest, ListIsCompactAndOrderedByPositionOnly) {
  init();
  // The clock is read before and after the captures, which gives bounds for their times without
  // assuming that they fall into one second.
  long long before = time(nullptr);
  ASSERT_EQ(push_text("first\tline"), new_text_result(1));
  ASSERT_EQ(push_image("\x89PNG", "cat"), new_image_result(2));
  ASSERT_EQ(push_text("third"), new_text_result(3));
  long long after = time(nullptr);
  ASSERT_EQ(clip_pin(1, 1), 1);
  for (int32_t k = 0; k < 3; ++k) {
    EXPECT_GE(g_store.entries[k].ts, before);
    EXPECT_LE(g_store.entries[k].ts, after);
    // Once the real times have been checked they are replaced by fixed ones, so the listing can be
    // compared as one literal string. The preview turns the tab into a space, and the pinned clip
    // 1 still comes last.
    g_store.entries[k].ts = 1700000000 + k;
  }
  EXPECT_EQ(take(clip_list(0, 0)),
            "[{\"id\":3,\"ts\":1700000002,\"kind\":\"text\","
            "\"preview\":\"third\",\"pinned\":false},"
            "{\"id\":2,\"ts\":1700000001,\"kind\":\"image\","
            "\"preview\":\"[image 4 bytes: cat]\",\"pinned\":false},"
            "{\"id\":1,\"ts\":1700000000,\"kind\":\"text\","
            "\"preview\":\"first line\",\"pinned\":true}]");
}

TEST_F(ClipTest, GetReturnsTextByteForByte) {
  // Characters that JSON would escape and a text far longer than a preview: clip_get returns text
  // raw and whole, neither quoted nor shortened. Neighbouring texts differ, so each one gets its
  // own id.
  const std::string texts[] = {
      "line one\nline two\r\nline three\n",
      "\ttabbed\t",
      "quote \" and backslash \\ stay raw",
      "caf" + kEAcute + " " + kEuro + " " + kGrin,
      std::string(300, 'w') + "\n" + std::string(300, 'v'),
      "",
  };
  init();
  int id = 0;
  for (const std::string &text : texts)
    ASSERT_EQ(push_text(text), new_text_result(++id));
  // The fetches run in a second pass, after all the captures, so a clip damaged by a later capture
  // would be noticed.
  id = 0;
  for (const std::string &text : texts)
    EXPECT_EQ(take(clip_get(++id)), text);
}

TEST_F(ClipTest, GetImageObject) {
  struct Case {
    const char *label;
    std::string tail; // what follows the image path in the result
  } cases[] = {
      {nullptr, "\"}"},
      {"", "\",\"label\":\"\"}"},
      {"shot", "\",\"label\":\"shot\"}"},
      {"say \"hi\" c:\\dir\nnext\x01\x1f\t\b\f\r\x7f/",
       "\",\"label\":\"say \\\"hi\\\" c:\\\\dir\\nnext\\u0001\\u001F"
       "\\t\\b\\f\\r\x7f/\"}"},
  };
  init();
  int id = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label ? c.label : "<no label>");
    ++id;
    ASSERT_EQ(push_image("image " + std::to_string(id), c.label),
              new_image_result(id));
    std::string image_path = dir + "/img_" + std::to_string(id) + ".png";
    std::string got = take(clip_get(id));
    // The exact text is compared first and then parsed, so the escapes are shown to be both the
    // expected ones and valid JSON that leads back to the original label.
    EXPECT_EQ(got, "{\"image_path\":\"" + image_path + c.tail);
    yyjson_doc *doc = parse_json(got);
    yyjson_val *root = yyjson_doc_get_root(doc);
    EXPECT_EQ(str_member(root, "image_path"), image_path);
    EXPECT_EQ(opt_str_member(root, "label"),
              c.label ? std::optional<std::string>(c.label) : std::nullopt);
    yyjson_doc_free(doc);
  }
}

TEST_F(ClipTest, ImagePathUsesStoreDirAsGiven) {
  // The path in the answer is the given directory, a slash and the file name, with no tidying: a
  // trailing slash leads to two in a row, and a relative directory gives a relative path. Only the
  // JSON escaping of quotes and backslashes changes the text.
  struct Case {
    std::string store_dir;
    std::string file; // where the image lands
    std::string json_path;
  } cases[] = {
      {"relative", path("relative/img_1.png"), "relative/img_1.png"},
      {dir + "/slash/", path("slash/img_1.png"), dir + "/slash//img_1.png"},
      {dir + "/q\"b\\s", path("q\"b\\s/img_1.png"),
       dir + "/q\\\"b\\\\s/img_1.png"},
  };
  // The relative row is resolved against the working directory, so that has to be the test's own
  // before clip_init is called.
  CwdScope cwd(dir);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.store_dir);
    ASSERT_EQ(clip_init(c.store_dir.c_str()), 1) << clip_last_error();
    ASSERT_EQ(push_image("png", nullptr), new_image_result(1));
    EXPECT_TRUE(file_exists(c.file));
    EXPECT_EQ(take(clip_get(1)), "{\"image_path\":\"" + c.json_path + "\"}");
  }
}

// clip_get only builds the path and does not look for the file, so the host learns of a missing
// image when it opens it. clip_get_image, which does read the file, fails in that case.
TEST_F(ClipTest, GetOfImageWithoutFileStillGivesPath) {
  init();
  ASSERT_EQ(push_image("png", nullptr), new_image_result(1));
  ASSERT_EQ(unlink(path("img_1.png").c_str()), 0);
  EXPECT_EQ(take(clip_get(1)),
            "{\"image_path\":\"" + path("img_1.png") + "\"}");
}

TEST_F(ClipTest, UnknownIdsAreNotFound) {
  init();
  ASSERT_EQ(push_text("one"), new_text_result(1));
  ASSERT_EQ(push_text("two"), new_text_result(2));
  ASSERT_EQ(clip_delete(2), 1);
  std::string file_before = index_bytes();
  // Id 2 was in use and is deleted, 99 was not handed out, and the rest lie outside the range of
  // ids. INT32_MIN also checks that the message prints the number whole.
  for (int32_t id : {2, 99, 0, -7, INT32_MIN}) {
    SCOPED_TRACE(id);
    std::string message = "clip id " + std::to_string(id) + " not found";
    EXPECT_EQ(take(clip_get(id)), "<null>");
    expect_error(message);
    EXPECT_EQ(clip_pin(id, 1), 0);
    expect_error(message);
    EXPECT_EQ(clip_pin(id, 0), 0);
    expect_error(message);
    EXPECT_EQ(clip_delete(id), 0);
    expect_error(message);
  }
  // A successful pin saves in any case, so unchanged bytes here mean that the lookup failed before
  // anything was altered.
  EXPECT_EQ(index_bytes(), file_before);
  EXPECT_EQ(store_ids(), (std::vector<int>{1}));
}

// ---- Pinning, deleting and wiping ----

TEST_F(ClipTest, PinnedCapOf200) {
  // 201 unpinned clips, one more than may be pinned, loaded directly to save as many captures.
  seed(202, 201);
  for (int id = 1; id <= CLIP_MAX_PINNED; ++id)
    ASSERT_EQ(clip_pin(id, 1), 1) << id << ": " << clip_last_error();
  std::string file_before = index_bytes();

  EXPECT_EQ(clip_pin(201, 1), 0);
  expect_error("pinned cap reached (200)");
  // Position 200 is clip 201, as the positions count from 0 and the ids from 1.
  EXPECT_EQ(g_store.entries[200].pinned, 0);
  EXPECT_EQ(index_bytes(), file_before);

  // Clip 5 is pinned already, so pinning it again adds nothing to the count and must work at the
  // cap. Checking the cap before looking at the clip's own flag would refuse it.
  EXPECT_EQ(clip_pin(5, 1), 1) << clip_last_error();
  EXPECT_EQ(clip_pin(5, 7), 1) << clip_last_error();
  EXPECT_EQ(clip_store_count_pinned(&g_store), CLIP_MAX_PINNED);
  // Unpinning makes one place free, which clip 201 then takes; the total is 200 again.
  EXPECT_EQ(clip_pin(5, 0), 1) << clip_last_error();
  EXPECT_EQ(clip_pin(201, 1), 1) << clip_last_error();

  Index index = read_index(index_path());
  ASSERT_EQ(index.clips.size(), 201u);
  EXPECT_FALSE(index.clips[4].pinned);
  EXPECT_TRUE(index.clips[200].pinned);
  int pinned = 0;
  for (const IndexClip &clip : index.clips)
    pinned += clip.pinned;
  EXPECT_EQ(pinned, CLIP_MAX_PINNED);
}

TEST_F(ClipTest, AnyNonzeroFlagPinsAsOne) {
  init();
  ASSERT_EQ(push_text("keep me"), new_text_result(1));
  ASSERT_EQ(clip_pin(1, 5), 1);
  EXPECT_EQ(g_store.entries[0].pinned, 1);
  // The index file is written with a space after the colon, unlike the compact listing. The search
  // in the raw text shows that true was saved and not the number 5.
  EXPECT_NE(index_bytes().find("\"pinned\": true"), std::string::npos);
  EXPECT_TRUE(read_index(index_path()).clips.at(0).pinned);
  EXPECT_TRUE(parse_list(take(clip_list(0, 0))).at(0).pinned);
  ASSERT_EQ(clip_pin(1, -1), 1);
  EXPECT_EQ(g_store.entries[0].pinned, 1);
}

// A save renames a new file over the index, so the inode tells that one
// happened even when the bytes are the same.
TEST_F(ClipTest, PinSavesEvenWhenTheFlagIsUnchanged) {
  init();
  ASSERT_EQ(push_text("clip"), new_text_result(1));
  for (int32_t flag : {0, 1}) {
    SCOPED_TRACE(flag);
    // Brings the flag to the wanted value first, so the second call of the pair, the one under
    // test, changes nothing in the clip.
    ASSERT_EQ(clip_pin(1, flag), 1);
    struct stat before;
    ASSERT_EQ(stat(index_path().c_str(), &before), 0);
    EXPECT_EQ(clip_pin(1, flag), 1) << clip_last_error();
    struct stat after;
    ASSERT_EQ(stat(index_path().c_str(), &after), 0);
    // The new file is written while the old index still exists, so the two cannot have the same
    // inode number; equal numbers would mean that no save took place.
    EXPECT_NE(after.st_ino, before.st_ino);
    Index index = read_index(index_path());
    ASSERT_EQ(index.clips.size(), 1u);
    EXPECT_EQ(index.clips[0].pinned, flag == 1);
  }
}

TEST_F(ClipTest, UnpinningNeverEvicts) {
  // 501 clips with clip 1 pinned: 500 unpinned, exactly the cap.
  seed(502, 501, {1});
  ASSERT_EQ(clip_store_count_unpinned(&g_store), CLIP_MAX_UNPINNED);
  ASSERT_EQ(clip_pin(1, 0), 1);
  // Unpinning takes the count to 501. The clip the user has just unpinned is also the oldest, so
  // evicting at once would delete it in the same step; the store stays over the cap instead.
  EXPECT_EQ(clip_store_count_unpinned(&g_store), 501);
  EXPECT_EQ(read_index(index_path()).clips.size(), 501u);

  EXPECT_EQ(push_text("t501"), repeat_result(501));
  EXPECT_EQ(g_store.entry_count, 501);

  EXPECT_EQ(push_text("new"), new_text_result(502));
  // The new clip makes 502 unpinned, so two have to go, 1 and 2, and not just one as in a store
  // that was at the cap.
  EXPECT_EQ(store_ids(), id_range(3, 502));
  EXPECT_EQ(clip_store_count_unpinned(&g_store), CLIP_MAX_UNPINNED);
}

TEST_F(ClipTest, DeleteImageRemovesItsFile) {
  init();
  ASSERT_EQ(push_image("png", "l"), new_image_result(1));
  ASSERT_EQ(push_text("text"), new_text_result(2));
  ASSERT_TRUE(file_exists(path("img_1.png")));
  EXPECT_EQ(clip_delete(1), 1) << clip_last_error();
  EXPECT_FALSE(file_exists(path("img_1.png")));
  // The whole directory is compared and not just the one name, so an image left behind under a
  // temporary or renamed form would be found too.
  EXPECT_EQ(list_dir(dir), (std::set<std::string>{"clips.json"}));
  EXPECT_EQ(index_ids(read_index(index_path())), (std::vector<int>{2}));
  EXPECT_EQ(take(clip_get(1)), "<null>");
  expect_error("clip id 1 not found");
}

TEST_F(ClipTest, DeleteTextRemovesNoFile) {
  init();
  ASSERT_EQ(push_image("png", nullptr), new_image_result(1));
  ASSERT_EQ(push_text("text"), new_text_result(2));
  // A file at the place where clip 2 would have its image if it were one. Deleting has to look at
  // the clip's kind before it removes a file by id.
  write_file(path("img_2.png"), "not the text clip's file");
  EXPECT_EQ(clip_delete(2), 1) << clip_last_error();
  EXPECT_EQ(list_dir(dir),
            (std::set<std::string>{"clips.json", "img_1.png", "img_2.png"}));
  EXPECT_EQ(index_ids(read_index(index_path())), (std::vector<int>{1}));
}

// A deleted id is not given out again, not even that of the newest clip: after 2 and 4 are gone
// the next clip is 5. A host that still holds an old id therefore gets "not found" and not some
// other clip.
TEST_F(ClipTest, DeleteKeepsOrderAndNeverReusesIds) {
  init();
  for (const char *text : {"A", "B", "C", "D"})
    ASSERT_NE(push_text(text), "<null>");
  ASSERT_EQ(clip_delete(2), 1);
  ASSERT_EQ(clip_delete(4), 1);
  EXPECT_EQ(store_ids(), (std::vector<int>{1, 3}));
  // The newest clip is now C: D is new again and gets a fresh id.
  EXPECT_EQ(push_text("D"), new_text_result(5));
  EXPECT_EQ(list_ids(take(clip_list(0, 0))), (std::vector<int>{5, 3, 1}));
  EXPECT_EQ(read_index(index_path()).next_id, 6);
}

TEST_F(ClipTest, WipeRemovesOnlyTheStoresFiles) {
  // A directory outside the store holds the targets of the links made below. If wipe followed a
  // link instead of removing it, the damage would show there.
  std::string outside = test_support::make_temp_dir();
  write_file(outside + "/target.png", "outside target");
  init();
  ASSERT_EQ(push_image("png", "l"), new_image_result(1));
  ASSERT_EQ(push_text("text"), new_text_result(2));
  // Leftovers that carry names of the store's own pattern, though no clip refers to them:
  // temporary files, set-aside indexes and image files of unknown ids. Wipe has to go by the names
  // in the directory and not only by the clips it has loaded.
  for (const char *name : {"clips.json.tmp", "clips.json.corrupt.1700000000",
                           "clips.json.corrupt.1700000000.1", "img_7.png.tmp",
                           "img_8.png.gone", "img_007.png"})
    write_file(path(name), "store file");
  // Near misses of those patterns: no digits, a sign, another extension, something added before or
  // after. Each must survive, so the match has to cover the whole name.
  const std::set<std::string> foreign = {
      "notes.txt",      "img_abc.png", "img_.png",    "img_1.png.bak",
      "img_12.jpg",     "img_-3.png",  "clips.jsonx", "xclips.json",
      "clips.json.bak", "target.png",
  };
  for (const std::string &name : foreign)
    write_file(path(name), "foreign " + name);
  // A directory is kept even when its name is that of an image file. Each gets a file inside, so
  // emptying it would be noticed as well.
  const std::set<std::string> subdirs = {"sub", "img_9.png"};
  for (const std::string &name : subdirs) {
    ASSERT_EQ(mkdir(path(name).c_str(), 0700), 0);
    write_file(path(name) + "/inside", "inside");
  }
  ASSERT_EQ(
      symlink((outside + "/target.png").c_str(), path("img_5.png").c_str()), 0);
  ASSERT_EQ(symlink("target.png", path("clips.json.corrupt.9").c_str()), 0);
  // A link with an image's name that leads to a directory. It is removed as a link, and the
  // listing of the outside directory below shows that its content was not touched.
  ASSERT_EQ(symlink(outside.c_str(), path("img_6.png").c_str()), 0);

  EXPECT_EQ(clip_wipe(), 1) << clip_last_error();

  std::set<std::string> expected = foreign;
  expected.insert(subdirs.begin(), subdirs.end());
  // The index is there after the wipe because a new, empty one is written in place of the old.
  expected.insert("clips.json");
  EXPECT_EQ(list_dir(dir), expected);
  for (const std::string &name : foreign)
    EXPECT_EQ(read_file(path(name)), "foreign " + name);
  for (const std::string &name : subdirs)
    EXPECT_EQ(read_file(path(name) + "/inside"), "inside");
  EXPECT_EQ(read_file(outside + "/target.png"), "outside target");
  EXPECT_EQ(list_dir(outside), (std::set<std::string>{"target.png"}));

  Index index = read_index(index_path());
  EXPECT_TRUE(index.parsed);
  EXPECT_EQ(index.next_id, 1);
  EXPECT_TRUE(index.clips.empty());
  EXPECT_EQ(g_store.entry_count, 0);
  EXPECT_EQ(take(clip_list(0, 0)), "[]");
  EXPECT_EQ(take(clip_get(1)), "<null>");
  // The counter starts again at 1, in contrast to clip_delete, after which ids go on rising.
  EXPECT_EQ(push_text("text"), new_text_result(1));
  test_support::remove_tree(outside);
}

// The directory removed under a long-lived host: the next call finds the
// index gone, makes the directory again as init does and starts a fresh
// history there, with nothing of the old one coming back.
TEST_F(ClipTest, VanishedDirectoryIsMadeAgainWithAFreshHistory) {
  init();
  ASSERT_EQ(push_text("text"), new_text_result(1));
  // Done behind the library's back: memory still holds clip 1, so the empty listing below means
  // that the loss was noticed and the old history dropped.
  test_support::remove_tree(dir);
  EXPECT_EQ(take(clip_list(0, 0)), "[]");
  EXPECT_EQ(list_dir(dir), (std::set<std::string>{"clips.json"}));
  EXPECT_EQ(push_text("again"), new_text_result(1));
  test_support::remove_tree(dir);
  // Wipe has to cope with the missing directory too, and ends with an empty index in a directory
  // made anew.
  EXPECT_EQ(clip_wipe(), 1) << clip_last_error();
  EXPECT_EQ(list_dir(dir), (std::set<std::string>{"clips.json"}));
}

// ---- What a host reads without the store's layout ----

// The image a host captured, with a zero byte and bytes above 0x7f.
const std::string kImageBytes("\x89PNG\r\n\x1a\n\0\xff image", 17);

// A clip's kind and label as the exports give them, as one line.
std::string kind_and_label(int32_t id) {
  char *label = nullptr;
  // Kind and label are asked for separately, as a host would do. For an unknown id the kind is -1
  // and the label call returns 0 and leaves null, giving "-1 0 <null>".
  const int32_t kind = clip_get_kind(id);
  const int got = clip_get_label(id, &label);
  std::string line = std::to_string(kind) + " " + std::to_string(got) + " " +
                     (label ? "'" + std::string(label) + "'" : "<null>");
  // The label is a copy owned by the caller. It is released after the line has been built from it,
  // and null is accepted for clips without one.
  clip_free_string(label);
  return line;
}

// An image clip's bytes as clip_get_image gives them, or "<failed: message>".
std::string image_bytes(int32_t id) {
  unsigned char *bytes = nullptr;
  // A length that is not zero, so a failed call that forgets to reset it is reported as " and left
  // a result".
  size_t len = 99;
  if (!clip_get_image(id, &bytes, &len))
    return "<failed: " + std::string(clip_last_error()) + ">" +
           (bytes || len ? " and left a result" : "");
  std::string got(reinterpret_cast<const char *>(bytes), len);
  // The buffer has one byte more than len, and it must be zero, so that text tools can use the
  // result. It has to be read before the buffer is released on the next line.
  const bool terminated = bytes[len] == '\0';
  clip_free_string(reinterpret_cast<char *>(bytes));
  return terminated ? got : got + " <not terminated>";
}

TEST_F(ClipTest, KindAndLabelOfEachClip) {
  init();
  ASSERT_EQ(push_text("words"), new_text_result(1));
  ASSERT_EQ(push_image(kImageBytes, "shot"), new_image_result(2));
  ASSERT_EQ(push_image("other", nullptr), new_image_result(3));
  ASSERT_EQ(push_image("empty label", ""), new_image_result(4));
  // Read as kind, return value, label: the label call succeeds for a text clip and gives null,
  // just as for an image captured without a label. Only an unknown id makes it return 0.
  EXPECT_EQ(kind_and_label(1), "0 1 <null>");
  EXPECT_EQ(kind_and_label(2), "1 1 'shot'");
  EXPECT_EQ(kind_and_label(3), "1 1 <null>");
  EXPECT_EQ(kind_and_label(4), "1 1 ''");
  EXPECT_EQ(kind_and_label(5), "-1 0 <null>");
  expect_error("clip id 5 not found");

  // The id is valid, so the refusal comes from the missing out pointer alone.
  EXPECT_EQ(clip_get_label(2, nullptr), 0);
  expect_error("label is NULL");
}

// A clip saved by another process is seen by the next read, as by every
// operation on the store.
TEST_F(ClipTest, KindAndImageFollowAnotherProcessesSave) {
  init();
  ASSERT_EQ(push_text("mine"), new_text_result(1));
  // The image is put in place before the index that names it, so the store is not seen with a clip
  // whose file is missing.
  write_file(path("img_1.png"), kImageBytes);
  write_file(index_path(),
             R"({"next_id":2,"clips":[{"id":1,"kind":"image","label":"x"}]})");
  // Clip 1 was a text in memory, so an answer from the old state would read "0 1 <null>". The
  // index written above holds only id, kind and label, which is enough for the clip to load.
  EXPECT_EQ(kind_and_label(1), "1 1 'x'");
  EXPECT_EQ(image_bytes(1), kImageBytes);
}

TEST_F(ClipTest, ImageBytesAreTheFilesExactly) {
  init();
  ASSERT_EQ(push_image(kImageBytes, "shot"), new_image_result(1));
  ASSERT_EQ(push_text("words"), new_text_result(2));
  EXPECT_EQ(image_bytes(1), kImageBytes);
  EXPECT_EQ(image_bytes(2), "<failed: clip id 2 is not an image>");
  EXPECT_EQ(image_bytes(3), "<failed: clip id 3 not found>");

  unsigned char *bytes = nullptr;
  size_t len = 0;
  // Each out pointer is tried as null while the other is good, so each message names the one that
  // is missing.
  EXPECT_EQ(clip_get_image(1, nullptr, &len), 0);
  expect_error("bytes is NULL");
  EXPECT_EQ(clip_get_image(1, &bytes, nullptr), 0);
  expect_error("len is NULL");
}

// What may stand at an image's name instead of its file: only a regular
// file is read. A link is not followed, even to a good file, and a FIFO
// with no writer is refused at once instead of blocking the call.
struct StandInCase {
  const char *name;
  void (*place)(const std::string &image_path);
  const char *reason;
};

const StandInCase kStandIns[] = {
    {"missing", [](const std::string &at) { unlink(at.c_str()); },
     "No such file or directory"},
    {"link_to_a_copy",
     [](const std::string &at) {
       // The copy has exactly the right bytes, so the refusal can only be due to the link.
       write_file(at + ".copy", kImageBytes);
       unlink(at.c_str());
       ASSERT_EQ(symlink((at + ".copy").c_str(), at.c_str()), 0);
     },
     "it is a symbolic link"},
    {"fifo",
     [](const std::string &at) {
       unlink(at.c_str());
       ASSERT_EQ(mkfifo(at.c_str(), 0600), 0);
     },
     "not a regular file"},
    {"directory",
     [](const std::string &at) {
       unlink(at.c_str());
       ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
     },
     "not a regular file"},
};

class ImageStandIn : public ClipTest,
                     public ::testing::WithParamInterface<StandInCase> {};

TEST_P(ImageStandIn, IsNotRead) {
  init();
  ASSERT_EQ(push_image(kImageBytes, nullptr), new_image_result(1));
  const std::string at = path("img_1.png");
  GetParam().place(at);
  // The message names the path and the reason. image_bytes also appends a note if the failed call
  // left a pointer or a length, so this one comparison covers the reset as well.
  EXPECT_EQ(image_bytes(1),
            "<failed: cannot read " + at + ": " + GetParam().reason + ">");
  EXPECT_EQ(clip_get_kind(1), CLIP_KIND_IMAGE); // the clip itself stays
}

INSTANTIATE_TEST_SUITE_P(Host, ImageStandIn, ::testing::ValuesIn(kStandIns),
                         [](const ::testing::TestParamInfo<StandInCase> &info) {
                           // The names in the table use underscores because they become part of
                           // the test names.
                           return std::string(info.param.name);
                         });

TEST_F(ClipTest, LoadedDirNamesTheOpenStoreOnly) {
  // Null before the first init; the path is given back only for a store that is open.
  EXPECT_EQ(clip_loaded_dir(), nullptr);
  init();
  ASSERT_NE(clip_loaded_dir(), nullptr);
  EXPECT_EQ(std::string(clip_loaded_dir()), dir);
  const std::string other = path("other");
  ASSERT_EQ(clip_init(other.c_str()), 1) << clip_last_error();
  EXPECT_EQ(std::string(clip_loaded_dir()), other);
  write_file(path("plain-file"), "x");
  EXPECT_EQ(clip_init(path("plain-file").c_str()), 0);
  // The init with a plain file failed and closed the store before it, so the path of that earlier
  // store must not be reported any longer.
  EXPECT_EQ(clip_loaded_dir(), nullptr);
}

// The loaded clips as a host walks them, newest first, one line each:
// "id kind pinned text-or-label".
std::string walk_clips() {
  // Called before any entry is fetched, and -1 means failure, so it has to be tested before it is
  // used as the end of the loop.
  const int32_t count = clip_count();
  if (count < 0)
    return "<failed: " + std::string(clip_last_error()) + ">";
  std::string lines;
  for (int32_t k = 0; k < count; ++k) {
    const ClipEntry *e = clip_entry_at(k);
    // Ends the walk with a note instead of reading through a null pointer, so a test sees how far
    // the walk came.
    if (!e)
      return lines + "<no entry " + std::to_string(k) + ">";
    // A text clip shows its text and an image its label, which may be null.
    const char *words = e->kind == CLIP_KIND_TEXT ? e->text : e->label;
    lines += std::to_string(e->id) + " " + std::to_string(e->kind) + " " +
             std::to_string(e->pinned) + " " + (words ? words : "<null>") +
             "\n";
  }
  return lines;
}

TEST_F(ClipTest, WalkGivesTheClipsNewestFirst) {
  init();
  EXPECT_EQ(walk_clips(), "");
  ASSERT_EQ(push_text("first"), new_text_result(1));
  ASSERT_EQ(push_image(kImageBytes, "shot"), new_image_result(2));
  ASSERT_EQ(push_text("third"), new_text_result(3));
  ASSERT_EQ(clip_pin(1, 1), 1) << clip_last_error();
  // The second number is the kind, 1 for the image, and the third is the pin on clip 1, which does
  // not lift it in the order.
  EXPECT_EQ(walk_clips(), "3 0 0 third\n2 1 0 shot\n1 0 1 first\n");
  // Positions run from 0 to 2 with three clips, so 3 is the first one past the end.
  for (const int32_t outside : {3, -1, INT32_MAX}) {
    EXPECT_EQ(clip_entry_at(outside), nullptr);
    expect_error("no clip at position " + std::to_string(outside));
  }
  // A repeat moves its clip to the top, and the walk follows.
  ASSERT_NE(take(clip_push_text_top("first")), "<null>");
  EXPECT_EQ(walk_clips(), "1 0 1 first\n3 0 0 third\n2 1 0 shot\n");
}

// The count makes the change check, so a walk after another process's
// save reads what that process saved.
TEST_F(ClipTest, WalkFollowsAnotherProcessesSave) {
  init();
  ASSERT_EQ(push_text("mine"), new_text_result(1));
  // The file lists its clips oldest first, so 7 is the newest although 5 is named first; "mine" is
  // not in the file and must be gone from the walk.
  write_file(index_path(), R"({"next_id":8,"clips":[)"
                           R"({"id":5,"kind":"text","text":"theirs"},)"
                           R"({"id":7,"kind":"text","text":"newer"}]})");
  EXPECT_EQ(walk_clips(), "7 0 0 newer\n5 0 0 theirs\n");
}

TEST_F(ClipTest, ImagePathNamesAnImageClipsFile) {
  init();
  ASSERT_EQ(push_text("words"), new_text_result(1));
  ASSERT_EQ(push_image(kImageBytes, "shot"), new_image_result(2));
  // Large enough for any accepted directory: at most 4095 bytes, then "/img_", ten digits, ".png"
  // and the terminating zero, 20 bytes more, within the 32 added here.
  char out[CLIP_DIR_MAX + 32] = "stale";
  ASSERT_EQ(clip_image_path(2, out, sizeof out), 1) << clip_last_error();
  EXPECT_EQ(std::string(out), path("img_2.png"));
  EXPECT_EQ(read_file(out), kImageBytes);

  struct Refused {
    int32_t id;
    size_t size;
    std::string message;
  };
  // Counts the terminating zero, so this is the smallest size that works, and one less must be
  // refused rather than give a shortened path.
  const size_t fits = path("img_2.png").size() + 1;
  const Refused kRefused[] = {
      {1, sizeof out, "clip id 1 is not an image"},
      {3, sizeof out, "clip id 3 not found"},
      {2, fits - 1,
       "the path of clip id 2 does not fit in " + std::to_string(fits - 1) +
           " bytes"},
  };
  for (const Refused &r : kRefused) {
    SCOPED_TRACE(r.message);
    // Refilled for each row, because the row before has emptied the buffer and a call that leaves
    // it untouched would then go unnoticed.
    snprintf(out, sizeof out, "stale");
    EXPECT_EQ(clip_image_path(r.id, out, r.size), 0);
    expect_error(r.message);
    EXPECT_STREQ(out, "");
  }
  // The exact size succeeds, which together with the refused fits - 1 pins the limit to the byte.
  ASSERT_EQ(clip_image_path(2, out, fits), 1) << clip_last_error();
  EXPECT_EQ(std::string(out), path("img_2.png"));
  EXPECT_EQ(clip_image_path(2, nullptr, 8), 0);
  expect_error("out is NULL");
}

// Closing releases memory only: the history stays on disk for the next
// clip_init, and every operation is refused until then.
TEST_F(ClipTest, CloseReleasesTheStoreAndKeepsTheDirectory) {
  init();
  ASSERT_EQ(push_text("kept"), new_text_result(1));
  ASSERT_EQ(push_image(kImageBytes, "shot"), new_image_result(2));
  const std::set<std::string> files = list_dir(dir);
  const std::string index = index_bytes();
  // Planted so that the check after clip_close can tell whether closing touches the error text; a
  // host may then close the store and still read why an earlier call failed.
  clip_set_error("earlier message");
  clip_close();
  expect_error("earlier message");
  EXPECT_EQ(clip_loaded_dir(), nullptr);
  // The array is released and its pointer cleared, so nothing in g_store refers to memory that has
  // been given back.
  EXPECT_EQ(g_store.entries, nullptr);
  EXPECT_EQ(g_store.entry_count, 0);
  EXPECT_EQ(list_dir(dir), files);
  EXPECT_EQ(index_bytes(), index);
  expect_every_operation_refused(dir);
  // A second close on an already closed store must do nothing; releasing the clips twice would
  // corrupt the heap.
  clip_close(); // nothing left to release

  init();
  EXPECT_EQ(kind_and_label(2), "1 1 'shot'");
  // Id 3 shows that the counter came back from the index along with the two clips.
  EXPECT_EQ(push_text("after"), new_text_result(3));
}

} // namespace
