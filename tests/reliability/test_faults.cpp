// SPDX-License-Identifier: MIT
// Allocation-failure and I/O-failure injection. Every public operation is
// run in a few representative states with its Nth allocation failing, for
// N = 1, 2, ... until the call needs no more; then every I/O failure the
// library reports is made to happen, by real means where there are some
// (a directory where a temporary file goes) and by the
// replaced C library calls of fault_hooks.c otherwise, a full disk among
// them: the store replaces a symbolic link at a temporary name rather than
// writing through it, so a link to /dev/full cannot stand in for one.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clip_hash.h"
#include "clip_store.h"
#include "clip_util.h"
#include "fault_hooks.h"
#include "fault_support.h"
#include "test_support.h"

namespace {

using namespace fault_support;
using test_support::file_exists;
using test_support::make_temp_dir;
using test_support::reset_store;
using test_support::take;

// ---- Figures, printed when the program ends ----

struct Figures {
  long allocation_points = 0;           // calls run with one allocation failing
  long allocation_calls = 0;            // of those, calls that failed
  long io_faults = 0;                   // I/O faults that happened
  std::map<std::string, long> outcomes; // "operation | message | state"
};

Figures &figures() {
  static Figures f;
  return f;
}

class FiguresPrinter : public ::testing::Environment {
public:
  void TearDown() override {
    const Figures &f = figures();
    if (f.allocation_points == 0 && f.io_faults == 0)
      return;
    printf("allocation failure points tried: %ld (calls failed: %ld)\n",
           f.allocation_points, f.allocation_calls);
    printf("I/O faults made: %ld\n", f.io_faults);
    for (const auto &[key, count] : f.outcomes)
      printf("  %s: %ld\n", key.c_str(), count);
  }
};

const auto *const kPrinter =
    ::testing::AddGlobalTestEnvironment(new FiguresPrinter);

// ---- States ----

const unsigned char kPngA[] = {0x89, 'P',  'N', 'G', '\r', '\n',
                               0x1a, '\n', 1,   2,   3,    4};
const unsigned char kPngB[] = {0x89, 'P', 'N', 'G', 9, 8, 7, 6, 5};
const unsigned char kPngNew[] = {0x89, 'P', 'N', 'G', 'n', 'e', 'w'};

ClipEntry text_entry(int32_t id, const std::string &text, bool pinned) {
  ClipEntry e;
  memset(&e, 0, sizeof e);
  e.id = id;
  e.ts = 1700000000 + id;
  e.kind = CLIP_KIND_TEXT;
  e.pinned = pinned ? 1 : 0;
  clip_hash_text(text.c_str(), text.size(), e.hash);
  e.text = clip_strndup(text.c_str(), text.size());
  e.preview = clip_store_make_preview(text.c_str(), text.size());
  return e;
}

// An index of `count` text clips written by the library itself.
Files many_texts(const std::string &dir, int32_t count) {
  restore_files(dir, {});
  reset_store();
  snprintf(g_store.store_dir, sizeof g_store.store_dir, "%s", dir.c_str());
  for (int32_t id = 1; id <= count; ++id) {
    ClipEntry e =
        text_entry(id, "text clip number " + std::to_string(id), false);
    clip_store_append(&g_store, &e);
  }
  g_store.next_id = count + 1;
  EXPECT_EQ(clip_store_save(&g_store), 1) << clip_last_error();
  reset_store();
  return read_files(dir);
}

// Texts 1 and 4 (4 pinned, the newest), images 2 (pinned, labelled) and 3.
Files small_store(const std::string &dir) {
  restore_files(dir, {});
  reset_store();
  EXPECT_EQ(clip_init(dir.c_str()), 1);
  take(clip_push_text("alpha"));
  take(clip_push_image(kPngA, sizeof kPngA, "shot"));
  take(clip_push_image(kPngB, sizeof kPngB, nullptr));
  take(clip_push_text("beta gamma"));
  EXPECT_EQ(clip_pin(2, 1), 1);
  EXPECT_EQ(clip_pin(4, 1), 1);
  reset_store();
  return read_files(dir);
}

// Takes the name as a plain pointer: a reference parameter bound to a
// temporary string would leave compilers unsure whether the reference
// returned could be to that temporary.
const Files &state(const char *name_text) {
  static std::map<std::string, Files> states;
  const std::string name = name_text;
  auto found = states.find(name);
  if (found != states.end())
    return found->second;
  const std::string dir = make_temp_dir();
  Files files;
  if (name == "small")
    files = small_store(dir);
  else if (name == "64 texts")
    files = many_texts(dir, 64);
  else if (name == "500 unpinned")
    files = many_texts(dir, CLIP_MAX_UNPINNED);
  else if (name == "corrupt index")
    files = {{"clips.json", "{\"clips\": ["}, {"img_7.png", "old image"}};
  else if (name == "empty index")
    files = {{"clips.json", ""}};
  // "no index" is the empty directory.
  remove_tree(dir);
  return states[name] = files;
}

// ---- Operations ----

enum class Op {
  init,
  push_text,
  push_image,
  push_text_top,
  push_image_top,
  list,
  get,
  search,
  pin,
  del,
  wipe
};

struct OpCase {
  const char *name;
  const char *state;
  Op op;
  int32_t a = 0;              // id, skip or search limit
  int32_t b = 0;              // pin flag or list limit
  const char *text = nullptr; // text, query or label
  const unsigned char *png = nullptr;
  int32_t png_len = 0;
};

// A failing case is shown by its name, not as the bytes of the record.
void PrintTo(const OpCase &c, std::ostream *os) {
  *os << c.name;
}

struct Raw {
  char *str = nullptr;
  int status = 0;
  bool is_string = true;
};

Raw run(const OpCase &c, const std::string &dir) {
  Raw r;
  switch (c.op) {
  case Op::init:
    r.is_string = false;
    r.status = clip_init(dir.c_str());
    break;
  case Op::push_text:
    r.str = clip_push_text(c.text);
    break;
  case Op::push_image:
    r.str = clip_push_image(c.png, c.png_len, c.text);
    break;
  case Op::push_text_top:
    r.str = clip_push_text_top(c.text);
    break;
  case Op::push_image_top:
    r.str = clip_push_image_top(c.png, c.png_len, c.text);
    break;
  case Op::list:
    r.str = clip_list(c.a, c.b);
    break;
  case Op::get:
    r.str = clip_get(c.a);
    break;
  case Op::search:
    r.str = clip_search(c.text, c.a);
    break;
  case Op::pin:
    r.is_string = false;
    r.status = clip_pin(c.a, c.b);
    break;
  case Op::del:
    r.is_string = false;
    r.status = clip_delete(c.a);
    break;
  case Op::wipe:
    r.is_string = false;
    r.status = clip_wipe();
    break;
  }
  return r;
}

bool read_only(Op op) {
  return op == Op::list || op == Op::get || op == Op::search;
}

// The messages a call may fail with when an allocation fails.
std::vector<std::string> allowed_messages(Op op) {
  std::vector<std::string> m = {"out of memory"};
  if (op == Op::list)
    m.push_back("failed to serialize list");
  if (op == Op::search)
    m.push_back("failed to serialize search results");
  if (op == Op::wipe)
    m.push_back("opendir failed: " + std::string(strerror(ENOMEM)));
  if (op == Op::init)
    m.push_back("corrupt index recovered but save failed");
  return m;
}

// ---- Allocation failure ----

struct Outcome {
  bool setup_ok = true;
  bool ok = false;
  bool fired = false;
  long allocations = 0;
  long leaked = 0;
  std::string result, message, memory_before, memory, problems;
  bool initialized = false;
  std::string disk;        // probe history of the index after the call
  std::string index_bytes; // clips.json after the call ("" if none)
  bool index_present = false;
  std::set<std::string> temporaries;
  int set_aside = 0;
};

// Whether the calls run as a watcher's: saved entries kept, a read index
// written beside the directory after each save.
bool g_as_watcher = false;

std::string read_index_of(const std::string &dir) {
  return dir + "-read-index";
}

// One call on a fresh copy of the state with the fail_at-th allocation
// inside the call failing (0: none). Everything the call allocated and the
// store owns afterwards is released before the balance is taken.
Outcome run_once(const OpCase &c, const std::string &dir, long fail_at) {
  Outcome o;
  restore_files(dir, state(c.state));
  reset_store();
  if (g_as_watcher) {
    clip_keep_saved_entries(1);
    clip_set_read_index(dir.c_str(), read_index_of(dir).c_str());
  }
  fault_track_begin();
  if (c.op != Op::init)
    o.setup_ok = clip_init(dir.c_str()) == 1;
  fault_track_pause();
  o.memory_before = history_of(g_store);
  fault_track_resume();

  fault_alloc_arm(fail_at);
  Raw r = run(c, dir);
  o.allocations = fault_alloc_disarm();
  o.fired = fault_alloc_fired();

  fault_track_pause();
  o.ok = r.is_string ? r.str != nullptr : r.status == 1;
  o.result = r.is_string ? (r.str ? r.str : "") : std::to_string(r.status);
  o.message = clip_last_error();
  o.initialized = g_store.initialized != 0;
  o.memory = history_of(g_store);
  if (o.initialized)
    o.problems = store_problems(g_store);
  fault_track_resume();
  clip_free_string(r.str);
  reset_store();
  o.leaked = fault_track_end();

  o.index_present = file_exists(dir + "/clips.json");
  o.index_bytes = read_file(dir + "/clips.json");
  o.temporaries = temporary_files(dir);
  o.set_aside = count_set_aside(dir);
  o.disk = probe_history(dir);
  return o;
}

const char *label_of(const std::string &history, const std::string &before,
                     const std::string &after) {
  if (history == before)
    return "before";
  if (history == after)
    return "after";
  return "other";
}

class AllocationFailure : public ::testing::TestWithParam<OpCase> {
protected:
  void SetUp() override {
    dir = make_temp_dir();
  }
  void TearDown() override {
    reset_store();
    remove_tree(dir);
  }
  std::string dir;
};

void check_every_allocation_failure(const OpCase &c, const std::string &dir) {
  const Files &files = state(c.state);
  const std::string original_index =
      files.count("clips.json") ? files.at("clips.json") : "";

  restore_files(dir, files);
  const std::string disk_before = probe_history(dir);
  const Outcome ref = run_once(c, dir, 0);
  ASSERT_TRUE(ref.setup_ok);
  ASSERT_TRUE(ref.ok) << ref.message;
  ASSERT_EQ(ref.leaked, 0);
  ASSERT_GT(ref.allocations, 0);

  for (long n = 1; n <= ref.allocations; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " +
                 std::to_string(ref.allocations));
    const Outcome o = run_once(c, dir, n);
    ASSERT_TRUE(o.setup_ok);
    ASSERT_TRUE(o.fired);
    ++figures().allocation_points;
    EXPECT_EQ(o.leaked, 0) << "blocks not released";
    EXPECT_TRUE(o.temporaries.empty()) << *o.temporaries.begin();
    EXPECT_LE(o.set_aside, ref.set_aside);
    if (c.op == Op::init) {
      EXPECT_EQ(o.initialized, o.ok);
    } else {
      EXPECT_TRUE(o.initialized);
    }
    EXPECT_EQ(o.problems, "");
    if (read_only(c.op)) {
      EXPECT_EQ(o.memory, o.memory_before);
    }

    if (o.ok) {
      // The failure was absorbed: the call must have done its whole work.
      EXPECT_EQ(o.result, ref.result);
      EXPECT_EQ(o.memory, ref.memory);
      EXPECT_EQ(o.disk, ref.disk);
      ++figures().outcomes[std::string(c.name) + " | succeeded all the same"];
      continue;
    }
    ++figures().allocation_calls;
    const std::vector<std::string> allowed = allowed_messages(c.op);
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), o.message),
              allowed.end())
        << "message: " << o.message;
    const bool index_unchanged =
        o.index_present == (files.count("clips.json") > 0) &&
        o.index_bytes == original_index;
    EXPECT_TRUE(index_unchanged || o.disk == disk_before || o.disk == ref.disk)
        << "index on disk after the failure:\n"
        << o.disk;
    const std::string memory =
        c.op == Op::init ? "-"
                         : label_of(o.memory, o.memory_before, ref.memory);
    const std::string disk =
        index_unchanged ? "before" : label_of(o.disk, disk_before, ref.disk);
    ++figures().outcomes[std::string(c.name) + " | " + o.message +
                         " | memory " + memory + ", disk " + disk];
  }

  // One more than the call needs: it runs with no failure and as before.
  const Outcome last = run_once(c, dir, ref.allocations + 1);
  EXPECT_FALSE(last.fired);
  EXPECT_TRUE(last.ok);
  EXPECT_EQ(last.result, ref.result);
}

TEST_P(AllocationFailure, EveryFailingAllocationFailsTheCallCleanly) {
  check_every_allocation_failure(GetParam(), dir);
}

// The same as a watcher makes the calls: every save gathers the kept
// entries and writes a read index, and a failing allocation there either
// falls back to the streamed save or fails the call with its message.
class WatcherAllocationFailure : public AllocationFailure {
protected:
  void SetUp() override {
    AllocationFailure::SetUp();
    g_as_watcher = true;
  }
  void TearDown() override {
    g_as_watcher = false;
    unlink(read_index_of(dir).c_str());
    unlink((read_index_of(dir) + ".tmp").c_str());
    AllocationFailure::TearDown();
  }
};

TEST_P(WatcherAllocationFailure, EveryFailingAllocationFailsTheCallCleanly) {
  check_every_allocation_failure(GetParam(), dir);
}

const OpCase kAllocationCases[] = {
    {"init_small", "small", Op::init},
    {"init_64_texts", "64 texts", Op::init},
    {"init_no_index", "no index", Op::init},
    {"init_empty_index", "empty index", Op::init},
    {"init_corrupt_index", "corrupt index", Op::init},
    {"push_text_new", "small", Op::push_text, 0, 0, "delta"},
    {"push_text_repeat", "small", Op::push_text, 0, 0, "beta gamma"},
    {"push_text_growing_array", "64 texts", Op::push_text, 0, 0, "sixty-five"},
    {"push_text_evicting", "500 unpinned", Op::push_text, 0, 0, "one more"},
    {"push_image_labelled", "small", Op::push_image, 0, 0, "new shot", kPngNew,
     sizeof kPngNew},
    {"push_image_unlabelled", "small", Op::push_image, 0, 0, nullptr, kPngNew,
     sizeof kPngNew},
    {"push_image_evicting", "500 unpinned", Op::push_image, 0, 0, "x", kPngNew,
     sizeof kPngNew},
    {"push_text_top_moving", "small", Op::push_text_top, 0, 0, "alpha"},
    {"push_text_top_newest", "small", Op::push_text_top, 0, 0, "beta gamma"},
    {"push_text_top_new", "small", Op::push_text_top, 0, 0, "delta"},
    {"push_text_top_evicting", "500 unpinned", Op::push_text_top, 0, 0,
     "one more"},
    {"push_image_top_moving", "small", Op::push_image_top, 0, 0, "dropped",
     kPngB, sizeof kPngB},
    {"push_image_top_new", "small", Op::push_image_top, 0, 0, "new shot",
     kPngNew, sizeof kPngNew},
    {"list_all", "small", Op::list, 0, 0},
    {"list_page", "small", Op::list, 1, 2},
    {"get_text", "small", Op::get, 4},
    {"get_image", "small", Op::get, 2},
    {"search_some", "small", Op::search, 0, 0, "a"},
    {"search_folded", "small", Op::search, 10, 0, "GAMMA"},
    {"pin", "small", Op::pin, 1, 1},
    {"unpin", "small", Op::pin, 2, 0},
    {"delete_text", "small", Op::del, 1},
    {"delete_image", "small", Op::del, 3},
    {"wipe", "small", Op::wipe},
};

INSTANTIATE_TEST_SUITE_P(Operations, AllocationFailure,
                         ::testing::ValuesIn(kAllocationCases),
                         [](const ::testing::TestParamInfo<OpCase> &info) {
                           return std::string(info.param.name);
                         });
INSTANTIATE_TEST_SUITE_P(Operations, WatcherAllocationFailure,
                         ::testing::ValuesIn(kAllocationCases),
                         [](const ::testing::TestParamInfo<OpCase> &info) {
                           return std::string(info.param.name);
                         });

// ---- I/O failure ----

enum class Means {
  tmp_is_dir,    // a directory where the temporary file goes
  disk_full,     // the first write fails with ENOSPC
  target_is_dir, // a non-empty directory where the file is renamed to
  index_is_dir,  // a directory in the place of clips.json
  read_ends,     // the file ends early while the index is read
  hook,          // a replaced C library call fails
};

struct IoCase {
  const char *name;
  const char *state;
  OpCase call;
  Means means;
  const char *place = nullptr; // file name the means works on
  FaultIoCall hook = FAULT_IO_WRITE;
  int nth = 1;
  const char *message = "";
  int message_errno = 0;      // appended as the system's text when nonzero
  const char *gone = nullptr; // a file the failing call removes by design
};

void PrintTo(const IoCase &c, std::ostream *os) {
  *os << c.name;
}

void place_fault(const IoCase &c, const std::string &dir) {
  const std::string at = c.place ? dir + "/" + c.place : "";
  switch (c.means) {
  case Means::tmp_is_dir:
    ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
    break;
  case Means::disk_full:
    fault_io_arm(FAULT_IO_WRITE, 1, ENOSPC);
    break;
  case Means::target_is_dir:
    ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
    write_file(at + "/inside", "kept");
    break;
  case Means::index_is_dir:
    unlink(at.c_str());
    ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
    break;
  case Means::hook:
    fault_io_arm(c.hook, c.nth, EIO);
    break;
  case Means::read_ends:
    fault_io_arm(FAULT_IO_PREAD, 1, 0);
    break;
  }
}

// Takes the fault away again so that the next save can succeed.
void remove_fault(const IoCase &c, const std::string &dir) {
  if (c.place && c.means != Means::index_is_dir)
    remove_tree(dir + "/" + c.place);
}

class IoFailure : public ::testing::TestWithParam<IoCase> {
protected:
  void SetUp() override {
    dir = make_temp_dir();
  }
  void TearDown() override {
    fault_io_disarm();
    reset_store();
    remove_tree(dir);
  }
  std::string dir;
};

TEST_P(IoFailure, FailsWithItsMessageAndKeepsThePreviousFiles) {
  const IoCase &c = GetParam();
  restore_files(dir, state(c.state));
  reset_store();
  if (c.call.op != Op::init) {
    ASSERT_EQ(clip_init(dir.c_str()), 1) << clip_last_error();
  }
  const std::string memory_before = history_of(g_store);
  place_fault(c, dir);
  const Files before = read_files(dir);

  Raw r = run(c.call, dir);
  const bool fired = c.means == Means::hook || c.means == Means::disk_full ||
                             c.means == Means::read_ends
                         ? fault_io_disarm()
                         : true;
  const std::string message = clip_last_error();
  const bool ok = r.is_string ? r.str != nullptr : r.status == 1;
  clip_free_string(r.str);

  ASSERT_TRUE(fired) << "the armed call was never made";
  ++figures().io_faults;
  EXPECT_FALSE(ok);
  std::string expected = c.message;
  if (c.message_errno)
    expected += strerror(c.message_errno);
  EXPECT_EQ(message, expected);

  // The files that were there are there with their bytes, and no
  // temporary file is left (the one a means put there aside).
  const Files after = read_files(dir);
  for (const auto &[name, bytes] : before) {
    if (c.gone && name == c.gone)
      continue;
    ASSERT_TRUE(after.count(name)) << name << " is gone";
    EXPECT_EQ(after.at(name), bytes) << name << " changed";
  }
  std::set<std::string> temporaries = temporary_files(dir);
  if (c.place)
    temporaries.erase(c.place);
  EXPECT_TRUE(temporaries.empty()) << *temporaries.begin();

  if (c.call.op == Op::init) {
    EXPECT_EQ(g_store.initialized, 0);
  } else {
    EXPECT_EQ(store_problems(g_store), "");
  }
  if (c.call.op == Op::push_text || c.call.op == Op::push_image) {
    EXPECT_NE(history_of(g_store), memory_before); // next_id was used
  }
  if (c.call.op == Op::push_text_top || c.call.op == Op::push_image_top) {
    EXPECT_NE(history_of(g_store), memory_before); // the move stays
  }

  // Without the fault, the change kept in memory reaches the disk with the
  // next successful save, and an init loads the directory again.
  remove_fault(c, dir);
  if (c.means == Means::index_is_dir)
    return;
  if (c.call.op == Op::init) {
    EXPECT_EQ(clip_init(dir.c_str()), 1) << clip_last_error();
    // One bad index is set aside once, whether the failed call did it or
    // this one.
    EXPECT_EQ(count_set_aside(dir), std::string(c.state) == "corrupt index");
  } else {
    ASSERT_EQ(clip_store_save(&g_store), 1) << clip_last_error();
    EXPECT_EQ(probe_history(dir), history_of(g_store));
  }
}

const OpCase kPushText = {"push_text", "small", Op::push_text, 0, 0, "delta"};
const OpCase kPushImage = {"push_image", "small", Op::push_image, 0, 0,
                           "new",        kPngNew, sizeof kPngNew};
const OpCase kMoveText = {"move_text", "small", Op::push_text_top,
                          0,           0,       "alpha"};
const OpCase kMoveImage = {"move_image", "small", Op::push_image_top, 0, 0,
                           nullptr,      kPngA,   sizeof kPngA};
const OpCase kPin = {"pin", "small", Op::pin, 1, 1};
const OpCase kDeleteText = {"delete", "small", Op::del, 1};
const OpCase kDeleteImage = {"delete", "small", Op::del, 3};
const OpCase kWipe = {"wipe", "small", Op::wipe};
const OpCase kInit = {"init", "", Op::init};

const IoCase kIoCases[] = {
    // The index writer.
    {"push_text_tmp_is_dir", "small", kPushText, Means::tmp_is_dir,
     "clips.json.tmp", FAULT_IO_WRITE, 1,
     "failed to open clips.json.tmp: ", EISDIR},
    {"push_text_disk_full", "small", kPushText, Means::disk_full, nullptr,
     FAULT_IO_WRITE, 1, "failed to write clips.json.tmp: ", ENOSPC},
    {"push_text_write_fails", "small", kPushText, Means::hook, nullptr,
     FAULT_IO_WRITE, 1, "failed to write clips.json.tmp: ", EIO},
    {"push_text_close_fails", "small", kPushText, Means::hook, nullptr,
     FAULT_IO_CLOSE, 1, "failed to close clips.json.tmp: ", EIO},
    {"push_text_rename_fails", "small", kPushText, Means::hook, nullptr,
     FAULT_IO_RENAME, 1, "atomic rename failed: ", EIO},
    {"move_text_disk_full", "small", kMoveText, Means::disk_full, nullptr,
     FAULT_IO_WRITE, 1, "failed to write clips.json.tmp: ", ENOSPC},
    {"move_image_rename_fails", "small", kMoveImage, Means::hook, nullptr,
     FAULT_IO_RENAME, 1, "atomic rename failed: ", EIO},
    {"pin_rename_fails", "small", kPin, Means::hook, nullptr, FAULT_IO_RENAME,
     1, "atomic rename failed: ", EIO},
    {"pin_disk_full", "small", kPin, Means::disk_full, nullptr, FAULT_IO_WRITE,
     1, "failed to write clips.json.tmp: ", ENOSPC},
    {"delete_text_close_fails", "small", kDeleteText, Means::hook, nullptr,
     FAULT_IO_CLOSE, 1, "failed to close clips.json.tmp: ", EIO},
    {"delete_image_write_fails", "small", kDeleteImage, Means::hook, nullptr,
     FAULT_IO_WRITE, 1, "failed to write clips.json.tmp: ", EIO, "img_3.png"},
    // The image writer, then the index save after it.
    {"push_image_blob_tmp_is_dir", "small", kPushImage, Means::tmp_is_dir,
     "img_5.png.tmp", FAULT_IO_WRITE, 1, "failed to open blob tmp: ", EISDIR},
    {"push_image_blob_disk_full", "small", kPushImage, Means::disk_full,
     nullptr, FAULT_IO_WRITE, 1, "short write on blob: ", ENOSPC},
    {"push_image_blob_write_fails", "small", kPushImage, Means::hook, nullptr,
     FAULT_IO_WRITE, 1, "short write on blob: ", EIO},
    {"push_image_blob_close_fails", "small", kPushImage, Means::hook, nullptr,
     FAULT_IO_CLOSE, 1, "failed to flush blob: ", EIO},
    {"push_image_blob_rename_fails", "small", kPushImage, Means::hook, nullptr,
     FAULT_IO_RENAME, 1, "rename blob failed: ", EIO},
    {"push_image_blob_target_is_dir", "small", kPushImage, Means::target_is_dir,
     "img_5.png", FAULT_IO_WRITE, 1, "rename blob failed: ", EISDIR},
    {"push_image_index_tmp_is_dir", "small", kPushImage, Means::tmp_is_dir,
     "clips.json.tmp", FAULT_IO_WRITE, 1,
     "failed to open clips.json.tmp: ", EISDIR},
    {"push_image_index_write_fails", "small", kPushImage, Means::hook, nullptr,
     FAULT_IO_WRITE, 2, "failed to write clips.json.tmp: ", EIO},
    {"push_image_index_close_fails", "small", kPushImage, Means::hook, nullptr,
     FAULT_IO_CLOSE, 2, "failed to close clips.json.tmp: ", EIO},
    {"push_image_index_rename_fails", "small", kPushImage, Means::hook, nullptr,
     FAULT_IO_RENAME, 2, "atomic rename failed: ", EIO},
    // The index reader and its fresh and recovery saves.
    {"init_fresh_save_fails", "no index", kInit, Means::tmp_is_dir,
     "clips.json.tmp", FAULT_IO_WRITE, 1,
     "failed to open clips.json.tmp: ", EISDIR},
    {"init_empty_index_save_fails", "empty index", kInit, Means::hook, nullptr,
     FAULT_IO_RENAME, 1, "atomic rename failed: ", EIO},
    {"init_stat_fails", "small", kInit, Means::hook, nullptr, FAULT_IO_FSTAT, 1,
     "failed to open clips.json: ", EIO},
    // A read error is not a damaged index: nothing is set aside.
    {"init_read_fails", "small", kInit, Means::hook, nullptr, FAULT_IO_PREAD, 1,
     "failed to read clips.json: ", EIO},
    {"init_read_ends_early", "small", kInit, Means::read_ends, nullptr,
     FAULT_IO_PREAD, 1,
     "failed to read clips.json: file changed size while being read"},
    {"init_index_is_dir", "small", kInit, Means::index_is_dir, "clips.json",
     FAULT_IO_WRITE, 1, "failed to open clips.json: ", EISDIR},
    {"init_set_aside_fails", "corrupt index", kInit, Means::hook, nullptr,
     FAULT_IO_RENAME, 1, "failed to set aside clips.json: ", EIO},
    {"init_recovery_save_fails", "corrupt index", kInit, Means::tmp_is_dir,
     "clips.json.tmp", FAULT_IO_WRITE, 1,
     "corrupt index recovered but save failed", 0, "clips.json"},
};

INSTANTIATE_TEST_SUITE_P(Faults, IoFailure, ::testing::ValuesIn(kIoCases),
                         [](const ::testing::TestParamInfo<IoCase> &info) {
                           return std::string(info.param.name);
                         });

// A wipe whose fresh index cannot be saved erases all the same: the user
// asked for the history to go. The call fails with the save's message,
// memory is empty with next id 1, no file of the store is left (but the
// means' own), and once the fault is gone another process loads an empty
// history and the next capture gets id 1.
class WipeSaveFailure : public IoFailure {};

TEST_P(WipeSaveFailure, ErasesTheHistoryAndReportsTheSave) {
  const IoCase &c = GetParam();
  restore_files(dir, state(c.state));
  reset_store();
  ASSERT_EQ(clip_init(dir.c_str()), 1) << clip_last_error();
  place_fault(c, dir);

  const int wiped = clip_wipe();
  const bool fired = c.means == Means::hook || c.means == Means::disk_full
                         ? fault_io_disarm()
                         : true;
  ASSERT_TRUE(fired) << "the armed call was never made";
  EXPECT_EQ(wiped, 0);
  EXPECT_EQ(std::string(clip_last_error()),
            std::string(c.message) + strerror(c.message_errno));
  EXPECT_EQ(g_store.entry_count, 0);
  EXPECT_EQ(g_store.next_id, 1);
  EXPECT_EQ(g_store.initialized, 1);
  std::set<std::string> left = test_support::list_dir(dir);
  if (c.place)
    left.erase(c.place);
  EXPECT_EQ(left, std::set<std::string>{});

  // (Loading a directory without an index saves a fresh one, which the
  // fault would fail.)
  remove_fault(c, dir);
  EXPECT_EQ(probe_history(dir), history_of(g_store));
  EXPECT_EQ(take(clip_push_text("after the wipe")), "{\"id\":1,\"dedup\":0}");
  EXPECT_EQ(probe_history(dir), history_of(g_store));
}

const IoCase kWipeSaveCases[] = {
    {"rename_fails", "small", kWipe, Means::hook, nullptr, FAULT_IO_RENAME, 1,
     "atomic rename failed: ", EIO},
    {"tmp_is_dir", "small", kWipe, Means::tmp_is_dir, "clips.json.tmp",
     FAULT_IO_WRITE, 1, "failed to open clips.json.tmp: ", EISDIR},
    {"disk_full", "small", kWipe, Means::disk_full, nullptr, FAULT_IO_WRITE, 1,
     "failed to write clips.json.tmp: ", ENOSPC},
};

INSTANTIATE_TEST_SUITE_P(Faults, WipeSaveFailure,
                         ::testing::ValuesIn(kWipeSaveCases),
                         [](const ::testing::TestParamInfo<IoCase> &info) {
                           return std::string(info.param.name);
                         });

class IoBehaviour : public test_support::StoreTest {
protected:
  void TearDown() override {
    fault_io_disarm();
    StoreTest::TearDown();
  }
  // Image 1 as the oldest clip and 499 texts: the next capture evicts it.
  void fill_to_cap_after_image() {
    init();
    ASSERT_EQ(take(clip_push_image(kPngB, sizeof kPngB, nullptr)),
              "{\"id\":1}");
    for (int32_t id = 2; id <= CLIP_MAX_UNPINNED; ++id) {
      ClipEntry e = text_entry(id, "filler " + std::to_string(id), false);
      ASSERT_EQ(clip_store_append(&g_store, &e), 1);
    }
    g_store.next_id = CLIP_MAX_UNPINNED + 1;
    ASSERT_EQ(clip_store_save(&g_store), 1);
  }
  const std::string kImageB{reinterpret_cast<const char *>(kPngB),
                            sizeof kPngB};
};

// Reads cut short by the system and reads interrupted by a signal are
// continued: the index loads as written.
TEST_F(IoBehaviour, ShortAndInterruptedReadsAreContinued) {
  restore_files(dir, state("small"));
  const std::string history = probe_history(dir);
  fault_io_arm(FAULT_IO_PREAD, 2, EINTR);
  fault_io_limit_reads(5);
  EXPECT_EQ(clip_init(dir.c_str()), 1) << clip_last_error();
  EXPECT_TRUE(fault_io_disarm());
  EXPECT_EQ(history_of(g_store), history);
  EXPECT_EQ(count_set_aside(dir), 0);
}

// A capture at the cap whose save fails keeps the evicted image's file, so
// that the index on disk, which still lists it, can still be served; the
// file goes with the next save that succeeds.
TEST_F(IoBehaviour, FailedSaveAtTheCapKeepsTheEvictedImage) {
  fill_to_cap_after_image();
  ASSERT_EQ(mkdir(path("clips.json.tmp").c_str(), 0700), 0);
  EXPECT_EQ(take(clip_push_text("one more")), "<null>");
  EXPECT_EQ(std::string(clip_last_error()),
            std::string("failed to open clips.json.tmp: ") + strerror(EISDIR));
  EXPECT_EQ(clip_store_find_index(&g_store, 1), -1); // evicted in memory
  EXPECT_EQ(read_file(path("img_1.png")), kImageB);
  EXPECT_EQ(image_in_other_process(dir, 1), kImageB);

  ASSERT_EQ(rmdir(path("clips.json.tmp").c_str()), 0);
  EXPECT_EQ(take(clip_push_text("and another")), "{\"id\":502,\"dedup\":0}");
  EXPECT_FALSE(file_exists(path("img_1.png")));
  EXPECT_EQ(probe_history(dir), history_of(g_store));
  EXPECT_EQ(stray_image_files(dir), "");
}

// The same for a delete whose save fails: the image stays, marked, until a
// later save (here a pin) no longer lists it.
TEST_F(IoBehaviour, FailedSaveOfADeleteKeepsTheImage) {
  restore_files(dir, state("small"));
  init();
  const std::string image_a(reinterpret_cast<const char *>(kPngA),
                            sizeof kPngA);
  fault_io_arm(FAULT_IO_RENAME, 1, EIO);
  EXPECT_EQ(clip_delete(2), 0);
  EXPECT_TRUE(fault_io_disarm());
  EXPECT_EQ(std::string(clip_last_error()),
            std::string("atomic rename failed: ") + strerror(EIO));
  EXPECT_EQ(image_in_other_process(dir, 2), image_a);
  EXPECT_TRUE(file_exists(path("img_2.png.gone")));

  EXPECT_EQ(clip_pin(1, 1), 1) << clip_last_error();
  EXPECT_FALSE(file_exists(path("img_2.png")));
  EXPECT_FALSE(file_exists(path("img_2.png.gone")));
  EXPECT_EQ(stray_image_files(dir), "");
}

// Another process saved the store, and this process's load of it fails:
// the call fails with the load's message and the store is uninitialised.
TEST_F(IoBehaviour, FailedReloadLeavesTheStoreUninitialised) {
  const Files &small = state("small"); // made through the process's store
  init();
  take(clip_push_text("mine"));
  const std::string other = make_temp_dir();
  restore_files(other, small);
  ASSERT_EQ(rename((other + "/clips.json").c_str(), path("clips.json").c_str()),
            0);
  remove_tree(other);
  fault_io_arm(FAULT_IO_PREAD, 1, EIO);
  EXPECT_EQ(take(clip_list(0, 0)), "<null>");
  EXPECT_TRUE(fault_io_disarm());
  EXPECT_EQ(std::string(clip_last_error()),
            std::string("failed to read clips.json: ") + strerror(EIO));
  EXPECT_EQ(g_store.initialized, 0);
  EXPECT_EQ(take(clip_push_text("after")), "<null>");
  EXPECT_EQ(std::string(clip_last_error()), "not initialized");
  EXPECT_EQ(count_set_aside(dir), 0);
}

// Writes cut short by the system are continued, not taken for failures.
TEST_F(IoBehaviour, ShortWritesAreContinued) {
  init();
  const std::string text(5000, 'w');
  fault_io_arm(FAULT_IO_CALL_COUNT, 0, 0);
  fault_io_limit_writes(7);
  EXPECT_EQ(take(clip_push_text(text.c_str())), "{\"id\":1,\"dedup\":0}");
  const std::vector<unsigned char> png(3000, 0x42);
  EXPECT_EQ(take(clip_push_image(png.data(), 3000, "l")), "{\"id\":2}");
  fault_io_disarm();
  EXPECT_EQ(read_file(path("img_2.png")), std::string(3000, 0x42));
  EXPECT_EQ(probe_history(dir), history_of(g_store));
}

// A write interrupted by a signal is tried again.
TEST_F(IoBehaviour, InterruptedWriteIsRetried) {
  init();
  fault_io_arm(FAULT_IO_WRITE, 1, EINTR);
  EXPECT_EQ(take(clip_push_text("after a signal")), "{\"id\":1,\"dedup\":0}");
  EXPECT_TRUE(fault_io_disarm());
  EXPECT_EQ(probe_history(dir), history_of(g_store));
}

// A recovery whose fresh save fails leaves the index set aside and no
// index; the next init must still not reuse the image names the set-aside
// index may name.
TEST_F(IoBehaviour, FreshIndexAfterFailedRecoveryStartsAboveImages) {
  write_file(path("clips.json"), "{\"clips\": [");
  write_file(path("img_7.png"), "old image");
  ASSERT_EQ(mkdir(path("clips.json.tmp").c_str(), 0700), 0);
  EXPECT_EQ(clip_init(dir.c_str()), 0);
  EXPECT_EQ(std::string(clip_last_error()),
            "corrupt index recovered but save failed");
  EXPECT_FALSE(file_exists(path("clips.json")));
  ASSERT_EQ(rmdir(path("clips.json.tmp").c_str()), 0);
  ASSERT_EQ(clip_init(dir.c_str()), 1) << clip_last_error();
  EXPECT_EQ(g_store.next_id, 8);
  EXPECT_EQ(take(clip_push_image(kPngNew, sizeof kPngNew, nullptr)),
            "{\"id\":8}");
  EXPECT_EQ(read_file(path("img_7.png")), "old image");
}

// A deleted or evicted image's file goes only after the index that no
// longer lists it has replaced the old one, and the intent is on disk
// before that save: a process dying before the save leaves the image
// listed and kept, one dying after it leaves a marker the sweep carries
// out. (Each writer first clears the name it creates, whatever stands
// there; a capture first clears what a failed one left under its id.)
TEST_F(IoBehaviour, ImageFilesGoAfterTheIndexNoLongerListsThem) {
  init();
  take(clip_push_image(kPngA, sizeof kPngA, nullptr));
  take(clip_push_text("text"));
  fault_journal_begin();
  EXPECT_EQ(clip_delete(1), 1);
  EXPECT_EQ(std::string(fault_journal_end()),
            "unlink img_1.png.gone\nunlink clips.json.tmp\nrename clips.json\n"
            "unlink img_1.png\nunlink img_1.png.gone\n");

  // Fill the unpinned cap with an image as the oldest clip.
  reset_store();
  restore_files(dir, {});
  fill_to_cap_after_image();
  fault_journal_begin();
  EXPECT_EQ(take(clip_push_text("one more")), "{\"id\":501,\"dedup\":0}");
  EXPECT_EQ(std::string(fault_journal_end()),
            "unlink img_501.png\nunlink img_501.png.tmp\n"
            "unlink img_501.png.gone\nunlink img_1.png.gone\n"
            "unlink clips.json.tmp\nrename clips.json\nunlink img_1.png\n"
            "unlink img_1.png.gone\n");
  EXPECT_FALSE(file_exists(path("img_1.png")));
}

// Another process that renames its own clips.json over the store's right
// after a save, a file that holds what it likes: here the store's index
// with one character made invalid UTF-8. The host then makes the same
// bytes of the clip's strings invalid in place. That the file on disk
// already holds those bytes must not let them through: the next save
// refuses the store, and leaves that file as it is.
void replace_index_with_invalid_utf8(void *dir_arg) {
  const std::string &dir = *static_cast<const std::string *>(dir_arg);
  std::string bytes = read_file(dir + "/clips.json");
  for (size_t at = bytes.find("\xc3\xa9"); at != std::string::npos;
       at = bytes.find("\xc3\xa9", at))
    bytes[++at] = '\xff';
  write_file(dir + "/other.json", bytes);
  ASSERT_EQ(
      rename((dir + "/other.json").c_str(), (dir + "/clips.json").c_str()), 0);
}

void make_invalid_in_place(char *s) {
  for (char *p = s ? strstr(s, "\xc3\xa9") : nullptr; p;
       p = strstr(p + 1, "\xc3\xa9"))
    p[1] = '\xff';
}

TEST_F(IoBehaviour, SaveAfterAnotherProcessReplacedTheIndexChecksUtf8) {
  init();
  ASSERT_EQ(take(clip_push_text("caf\xc3\xa9 au lait")),
            "{\"id\":1,\"dedup\":0}");
  fault_after_rename(replace_index_with_invalid_utf8, &dir);
  ASSERT_EQ(clip_store_save(&g_store), 1) << clip_last_error();
  fault_after_rename(nullptr, nullptr);
  const std::string replaced = read_file(path("clips.json"));
  ASSERT_NE(replaced.find("caf\xc3\xff"), std::string::npos);

  make_invalid_in_place(g_store.entries[0].text);
  make_invalid_in_place(g_store.entries[0].preview);
  EXPECT_EQ(clip_store_save(&g_store), 0);
  EXPECT_EQ(std::string(clip_last_error()), "failed to serialize clips.json");
  EXPECT_EQ(read_file(path("clips.json")), replaced);
}

// The directory check of init: a missing parent, a file in the way.
TEST_F(IoBehaviour, InitReportsAnUnusableDirectory) {
  const std::string nested = dir + "/missing/store";
  EXPECT_EQ(clip_init(nested.c_str()), 0);
  EXPECT_EQ(std::string(clip_last_error()),
            "mkdir failed: " + nested + " (" + strerror(ENOENT) + ")");
  write_file(path("file"), "x");
  EXPECT_EQ(clip_init(path("file").c_str()), 0);
  EXPECT_EQ(std::string(clip_last_error()),
            "store_dir is not a directory: " + path("file"));
  figures().io_faults += 2;
}

} // namespace
