// SPDX-License-Identifier: MIT
// Kill test: a child process captures, pins and deletes in a loop on one
// store and reports each finished call through a pipe, while the parent
// kills it with SIGKILL at random moments. After each kill the directory
// must load without anything set aside, hold the history after the last
// reported call or after the call in flight, and have the file of every
// image clip it lists.
//
// The parent knows both histories by replaying the same calls on a copy of
// the directory: the calls are a pure function of their number and of the
// store they run on.
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clip_hash.h"
#include "clip_store.h"
#include "fault_support.h"
#include "test_support.h"

namespace {

using namespace fault_support;
using test_support::make_temp_dir;
using test_support::reset_store;
using test_support::take;

constexpr int kKills = 250;
constexpr long kMaxDelayMicros = 15000;
constexpr int32_t kSeedTexts = 490;

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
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
// then), pins and unpins, deletes.
void run_call(uint64_t k) {
  const uint64_t r = mix(k);
  if ((r >> 56) % 5 == 0) {
    run_top_capture(r);
    return;
  }
  const int choice = static_cast<int>(r % 100);
  const int32_t count = g_store.entry_count;
  const int32_t position =
      count > 0 ? static_cast<int32_t>((r >> 8) % static_cast<uint64_t>(count))
                : 0;
  if (choice < 40) {
    // Texts drawn from a small set, so that some repeat the newest clip.
    const std::string text = "captured text " + std::to_string((r >> 20) % 61);
    take(clip_push_text(text.c_str()));
  } else if (choice < 65) {
    std::vector<unsigned char> png(64 + (r >> 16) % 4000);
    for (size_t i = 0; i < png.size(); ++i)
      png[i] = static_cast<unsigned char>(mix(k * 7919 + i));
    take(clip_push_image(png.data(), static_cast<int32_t>(png.size()),
                         (r & 1) ? "screenshot" : nullptr));
  } else if (choice < 80) {
    if (count > 0)
      clip_pin(g_store.entries[position].id, static_cast<int32_t>(r >> 40) & 1);
  } else if (count > 0) {
    clip_delete(g_store.entries[position].id);
  }
}

// A store near the unpinned cap, so that captures evict, with a few
// pinned texts and images.
void write_seed_store(const std::string &dir) {
  reset_store();
  snprintf(g_store.store_dir, sizeof g_store.store_dir, "%s", dir.c_str());
  for (int32_t id = 1; id <= kSeedTexts; ++id) {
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
  g_store.next_id = kSeedTexts + 1;
  ASSERT_EQ(clip_store_save(&g_store), 1) << clip_last_error();
  reset_store();
}

// The child: runs calls from `first` on, writing each one's number to the
// pipe once it has returned. Never returns.
[[noreturn]] void child_loop(const std::string &dir, uint64_t first, int fd) {
  if (clip_init(dir.c_str()) != 1)
    _exit(2);
  for (uint64_t k = first;; ++k) {
    run_call(k);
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
void replay(const std::string &shadow, uint64_t first, uint64_t last,
            std::string *after_last, std::string *after_next) {
  ASSERT_EQ(clip_init(shadow.c_str()), 1) << clip_last_error();
  for (uint64_t k = first; k <= last; ++k)
    run_call(k);
  *after_last = history_of(g_store);
  run_call(last + 1);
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

class KillTest : public ::testing::Test {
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
  std::string dir, shadow;
};

TEST_F(KillTest, StoreSurvivesSigkillAtAnyMoment) {
  write_seed_store(dir);
  restore_files(shadow, read_files(dir));
  uint64_t next_call = 1;
  long reported_calls = 0, in_flight_done = 0;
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
      child_loop(dir, next_call, fds[1]);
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
    replay(shadow, next_call, last, &after_last, &after_next);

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
    // The shadow starts the next round from the files the kill left.
    restore_files(shadow, read_files(dir));
  }
  printf("kills survived: %d (calls reported: %ld, calls in flight found "
         "done: %ld)\n",
         kKills, reported_calls, in_flight_done);
  printf("clips moved to the top in the replays: %ld\n", g_moves);
  EXPECT_GT(g_moves, 0) << "the calls made no move to the top";
}

} // namespace
