// SPDX-License-Identifier: MIT
// Kill test: a child process captures, pins and deletes in a loop on one
// store and reports each finished call through a pipe, while the parent
// kills it with SIGKILL at random moments. After each kill the directory
// must load without anything set aside, hold the history after the last
// reported call or after the call in flight, and have the file of every
// image clip it lists; once one more capture has returned, no image file,
// temporary or marker is left that the index does not list. One run mixes
// texts and images on a store of texts near the cap, one captures mostly
// images on a store whose oldest clips are images, so that evictions drop
// image files; a third is the first mix run by a host that keeps saved
// entries and writes the next index ahead after every call, as a watcher
// does; a fourth kills wipes part-way.
//
// The parent knows both histories by replaying the same calls on a copy of
// the directory: the calls are a pure function of their number and of the
// store they run on.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clip_hash.h"
#include "clip_store.h"
#include "clip_util.h"
#include "fault_support.h"
#include "test_support.h"

namespace {

using namespace fault_support;
using test_support::make_temp_dir;
using test_support::reset_store;
using test_support::take;

constexpr int kKills = 250;
constexpr long kMaxDelayMicros = 15000;
constexpr int32_t kSeedClips = 490;
constexpr int kWipeKills = 80;

// Which calls the child makes and what store it starts from.
enum class Mix { texts_and_images, images_at_the_cap, written_ahead };

const char *name_of(Mix calls) {
  switch (calls) {
  case Mix::texts_and_images:
    return "TextsAndImages";
  case Mix::images_at_the_cap:
    return "ImagesAtTheCap";
  case Mix::written_ahead:
    return "TextsAndImagesWrittenAhead";
  }
  return "";
}

void PrintTo(Mix calls, std::ostream *os) {
  *os << (calls == Mix::texts_and_images ? "texts and images"
          : calls == Mix::images_at_the_cap
              ? "images at the cap"
              : "texts and images, written ahead");
}

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::vector<unsigned char> image_bytes(uint64_t seed, size_t size) {
  std::vector<unsigned char> png(size);
  for (size_t i = 0; i < png.size(); ++i)
    png[i] = static_cast<unsigned char>(mix(seed * 7919 + i));
  return png;
}

// Captures that moved an older clip to the top, counted in the parent's
// replays to show that the mix makes them.
long g_moves = 0;

// A capture that moves a repeat to the top: texts from the set the plain
// captures use, images from a small set of their own.
void run_top_capture(uint64_t r) {
  const int32_t newest_before =
      g_store.entry_count > 0 ? g_store.entries[g_store.entry_count - 1].id : 0;
  std::string result;
  if (r % 3 != 0) {
    const std::string text = "captured text " + std::to_string((r >> 20) % 61);
    result = take(clip_push_text_top(text.c_str()));
  } else {
    const uint64_t image = (r >> 20) % 6;
    std::vector<unsigned char> png(64 + image * 700);
    for (size_t i = 0; i < png.size(); ++i)
      png[i] = static_cast<unsigned char>(mix(~image * 104729 + i));
    result = take(clip_push_image_top(
        png.data(), static_cast<int32_t>(png.size()), "moved screenshot"));
  }
  if (result.find("\"dedup\":1") != std::string::npos &&
      g_store.entries[g_store.entry_count - 1].id != newest_before)
    ++g_moves;
}

// Call number k on the current store: captures (with repeats now and
// then), pins and unpins, deletes; how many of each depends on the mix.
void run_call(Mix calls, uint64_t k) {
  const uint64_t r = mix(k);
  if ((r >> 56) % 5 == 0) {
    run_top_capture(r);
    return;
  }
  int choice = static_cast<int>(r % 100);
  if (calls == Mix::images_at_the_cap)
    choice = choice < 15 ? choice : choice < 75 ? 40 + choice % 25 : choice;
  const int32_t count = g_store.entry_count;
  const int32_t position =
      count > 0 ? static_cast<int32_t>((r >> 8) % static_cast<uint64_t>(count))
                : 0;
  if (choice < 40) {
    // Texts drawn from a small set, so that some repeat the newest clip.
    const std::string text = "captured text " + std::to_string((r >> 20) % 61);
    take(clip_push_text(text.c_str()));
  } else if (choice < 65) {
    const std::vector<unsigned char> png =
        image_bytes(k, 64 + (r >> 16) % 4000);
    take(clip_push_image(png.data(), static_cast<int32_t>(png.size()),
                         (r & 1) ? "screenshot" : nullptr));
  } else if (choice < 80) {
    if (count > 0)
      clip_pin(g_store.entries[position].id, static_cast<int32_t>(r >> 40) & 1);
  } else if (count > 0) {
    clip_delete(g_store.entries[position].id);
  }
}

// Appends a seed image clip and writes its file.
void append_seed_image(int32_t id, size_t size) {
  const std::vector<unsigned char> png = image_bytes(1000000 + id, size);
  char path[CLIP_PATH_MAX];
  clip_store_image_path(g_store.store_dir, id, path, sizeof path);
  ASSERT_EQ(clip_store_write_blob(path, png.data(), png.size()), 1);
  ClipEntry e;
  memset(&e, 0, sizeof e);
  e.id = id;
  e.ts = 1700000000 + id;
  e.kind = CLIP_KIND_IMAGE;
  clip_hash_bytes(png.data(), png.size(), e.hash);
  e.preview = clip_strndup("[image]", 7);
  ASSERT_EQ(clip_store_append(&g_store, &e), 1);
}

void append_seed_text(int32_t id) {
  const std::string text = "seed text " + std::to_string(id);
  ClipEntry e;
  memset(&e, 0, sizeof e);
  e.id = id;
  e.ts = 1700000000 + id;
  e.pinned = id % 50 == 0 ? 1 : 0;
  clip_hash_text(text.c_str(), text.size(), e.hash);
  e.text = clip_strndup(text.c_str(), text.size());
  e.preview = clip_store_make_preview(text.c_str(), text.size());
  ASSERT_EQ(clip_store_append(&g_store, &e), 1);
}

// A store of `count` clips, near the unpinned cap so that captures evict,
// with a few pinned texts; for the image mix every other clip of the
// older half is an image.
void write_seed_store(const std::string &dir, Mix calls, int32_t count) {
  reset_store();
  snprintf(g_store.store_dir, sizeof g_store.store_dir, "%s", dir.c_str());
  for (int32_t id = 1; id <= count; ++id) {
    if (calls == Mix::images_at_the_cap && id % 2 == 1 && id <= count / 2)
      append_seed_image(id, 64 + static_cast<size_t>(id) * 7 % 3000);
    else
      append_seed_text(id);
  }
  g_store.next_id = count + 1;
  ASSERT_EQ(clip_store_save(&g_store), 1) << clip_last_error();
  reset_store();
}

// The child: runs calls from `first` on, writing each one's number to the
// pipe once it has returned. Never returns.
[[noreturn]] void child_loop(const std::string &dir, Mix calls, uint64_t first,
                             int fd) {
  const bool ahead = calls == Mix::written_ahead;
  clip_keep_saved_entries(ahead ? 1 : 0);
  if (clip_init(dir.c_str()) != 1)
    _exit(2);
  for (uint64_t k = first;; ++k) {
    run_call(calls, k);
    if (ahead && clip_write_ahead() != 1)
      _exit(5);
    if (write(fd, &k, sizeof k) != static_cast<ssize_t>(sizeof k))
      _exit(3);
  }
}

// The number of the last call the child reported, or first - 1.
uint64_t last_reported(int fd, uint64_t first) {
  uint64_t last = first - 1, k;
  ssize_t n;
  while ((n = read(fd, &k, sizeof k)) == static_cast<ssize_t>(sizeof k))
    last = k;
  return last;
}

// The history of the shadow directory after replaying calls first..last,
// then after one more call.
void replay(const std::string &shadow, Mix calls, uint64_t first, uint64_t last,
            std::string *after_last, std::string *after_next) {
  ASSERT_EQ(clip_init(shadow.c_str()), 1) << clip_last_error();
  for (uint64_t k = first; k <= last; ++k)
    run_call(calls, k);
  *after_last = history_of(g_store);
  run_call(calls, last + 1);
  *after_next = history_of(g_store);
}

// What is wrong with the image files of the loaded store, or "".
std::string image_problems(const std::string &dir) {
  for (int32_t k = 0; k < g_store.entry_count; ++k) {
    const ClipEntry &e = g_store.entries[k];
    if (e.kind != CLIP_KIND_IMAGE)
      continue;
    const std::string name = "img_" + std::to_string(e.id) + ".png";
    if (!test_support::file_exists(dir + "/" + name))
      return name + " is missing";
    const std::string bytes = read_file(dir + "/" + name);
    char hash[17];
    clip_hash_bytes(bytes.data(), bytes.size(), hash);
    if (strcmp(hash, e.hash) != 0)
      return name + " does not hold the captured bytes";
  }
  return "";
}

// Forks a child that runs `work` and kills it with SIGKILL once it has
// written its first byte to the pipe and `delay` more microseconds have
// passed; returns the bytes it wrote.
template <typename Work> std::string run_and_kill(Work work, long delay) {
  int fds[2];
  if (pipe(fds) != 0)
    return "<pipe failed>";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    work(fds[1]);
    _exit(4);
  }
  close(fds[1]);
  char first;
  std::string got;
  if (read(fds[0], &first, 1) == 1)
    got += first;
  const struct timespec pause = {delay / 1000000, (delay % 1000000) * 1000};
  nanosleep(&pause, nullptr);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  char rest[64];
  ssize_t n;
  while ((n = read(fds[0], rest, sizeof rest)) > 0)
    got.append(rest, static_cast<size_t>(n));
  close(fds[0]);
  if (!WIFSIGNALED(status))
    got += "<ended by itself>";
  return got;
}

class KillTest : public ::testing::TestWithParam<Mix> {
protected:
  void SetUp() override {
    dir = make_temp_dir();
    shadow = make_temp_dir();
  }
  void TearDown() override {
    reset_store();
    test_support::remove_tree(dir);
    test_support::remove_tree(shadow);
  }
  // One capture on the loaded store; then nothing may be left in the
  // directory that its index does not list.
  void capture_then_check_files(int kill_no) {
    const std::string text = "after kill " + std::to_string(kill_no);
    ASSERT_NE(take(clip_push_text(text.c_str())), "<null>")
        << clip_last_error();
    ASSERT_EQ(stray_image_files(dir), "");
  }
  std::string dir, shadow;
};

TEST_P(KillTest, StoreSurvivesSigkillAtAnyMoment) {
  const Mix calls = GetParam();
  g_moves = 0;
  write_seed_store(dir, calls, kSeedClips);
  restore_files(shadow, read_files(dir));
  uint64_t next_call = 1;
  long reported_calls = 0, in_flight_done = 0, left_for_sweep = 0;
  srand48(static_cast<long>(time(nullptr)));

  for (int kill_no = 1; kill_no <= kKills; ++kill_no) {
    SCOPED_TRACE("kill " + std::to_string(kill_no) + " at call " +
                 std::to_string(next_call));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      child_loop(dir, calls, next_call, fds[1]);
    }
    close(fds[1]);
    const long delay = lrand48() % kMaxDelayMicros;
    const struct timespec pause = {0, delay * 1000};
    nanosleep(&pause, nullptr);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << status;
    const uint64_t last = last_reported(fds[0], next_call);
    close(fds[0]);
    reported_calls += static_cast<long>(last + 1 - next_call);

    std::string after_last, after_next;
    replay(shadow, calls, next_call, last, &after_last, &after_next);

    reset_store();
    ASSERT_EQ(clip_init(dir.c_str()), 1) << clip_last_error();
    ASSERT_EQ(count_set_aside(dir), 0) << "an index was set aside";
    const std::string found = history_of(g_store);
    ASSERT_TRUE(found == after_last || found == after_next)
        << "history after the kill:\n"
        << found << "\nafter the last reported call:\n"
        << after_last << "\nafter the call in flight:\n"
        << after_next;
    ASSERT_EQ(image_problems(dir), "");
    if (found == after_last) {
      next_call = last + 1;
    } else {
      next_call = last + 2;
      ++in_flight_done;
    }
    left_for_sweep += stray_image_files(dir).empty() ? 0 : 1;
    capture_then_check_files(kill_no);
    // The shadow starts the next round from the files the kill left.
    restore_files(shadow, read_files(dir));
  }
  printf("kills survived: %d (calls reported: %ld, calls in flight found "
         "done: %ld, kills that left files for the sweep: %ld)\n",
         kKills, reported_calls, in_flight_done, left_for_sweep);
  printf("clips moved to the top in the replays: %ld\n", g_moves);
  // A child slowed down a hundredfold (under valgrind) finishes too few
  // calls between kills for the mix to show; at full speed it makes
  // thousands, among them moves.
  if (reported_calls >= 1000) {
    EXPECT_GT(g_moves, 0) << "the calls made no move to the top";
  }
}

INSTANTIATE_TEST_SUITE_P(Mixes, KillTest,
                         ::testing::Values(Mix::texts_and_images,
                                           Mix::images_at_the_cap,
                                           Mix::written_ahead),
                         [](const ::testing::TestParamInfo<Mix> &info) {
                           return std::string(name_of(info.param));
                         });

// A wipe killed at a random moment leaves the old history whole or an
// index that lists nothing; the files it had not removed yet are swept by
// the next capture, and a second wipe leaves only the fresh index. When
// the fresh index cannot be saved (a directory stands where its temporary
// goes), the wipe removes clips.json and then the other files: a kill
// leaves the old history whole or no index at all, never one that lists a
// missing image. Images left without an index stay until the next wipe
// (with no index, nothing tells which of them were clips).
void kill_wipes(bool save_fails) {
  const std::string dir = make_temp_dir();
  const std::string tmp = dir + "/clips.json.tmp";
  srand48(static_cast<long>(time(nullptr)) + (save_fails ? 2 : 1));
  int old_kept = 0, emptied = 0, files_left = 0;
  for (int kill_no = 1; kill_no <= kWipeKills; ++kill_no) {
    SCOPED_TRACE("wipe kill " + std::to_string(kill_no));
    restore_files(dir, {});
    write_seed_store(dir, Mix::images_at_the_cap, 300);
    const std::string old_history = probe_history(dir);
    if (save_fails) {
      ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    }
    const std::string got = run_and_kill(
        [&](int fd) {
          if (clip_init(dir.c_str()) != 1 || ::write(fd, "r", 1) != 1)
            _exit(2);
          const int wiped = clip_wipe();
          if (::write(fd, wiped ? "w" : "f", 1) != 1)
            _exit(3);
          pause();
        },
        lrand48() % 1500);
    ASSERT_EQ(got.substr(0, 1), "r");
    ASSERT_NE(got, save_fails ? "rw" : "rf")
        << (save_fails ? "the wipe saved" : "the wipe failed");
    if (save_fails) {
      ASSERT_EQ(rmdir(tmp.c_str()), 0);
    }

    reset_store();
    ASSERT_EQ(clip_init(dir.c_str()), 1) << clip_last_error();
    ASSERT_EQ(count_set_aside(dir), 0);
    const std::string found = history_of(g_store);
    if (found == old_history) {
      ++old_kept;
    } else {
      ASSERT_EQ(g_store.entry_count, 0) << found;
      ++emptied;
    }
    ASSERT_EQ(image_problems(dir), "");
    files_left += stray_image_files(dir).empty() ? 0 : 1;
    ASSERT_NE(take(clip_push_text("after the kill")), "<null>");
    if (!save_fails) {
      ASSERT_EQ(stray_image_files(dir), "");
    }
    ASSERT_EQ(clip_wipe(), 1) << clip_last_error();
    ASSERT_EQ(test_support::list_dir(dir), std::set<std::string>{"clips.json"});
  }
  printf("wipes killed%s: %d (old history whole: %d, emptied: %d, of which "
         "left files behind: %d)\n",
         save_fails ? " with a failing save" : "", kWipeKills, old_kept,
         emptied, files_left);
  reset_store();
  test_support::remove_tree(dir);
}

TEST(WipeKillTest, KilledWipeLeavesOldHistoryOrNothingListed) {
  kill_wipes(false);
}

TEST(WipeKillTest, KilledWipeWhoseSaveFailsLeavesOldHistoryOrNoIndex) {
  kill_wipes(true);
}

} // namespace
