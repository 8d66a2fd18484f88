// SPDX-License-Identifier: MIT
// Two processes on one store: this one keeps the library loaded, as a
// watcher or a long-running script does, and the built clipstore command
// runs between (or during) its calls. Both follow the lock protocol: an
// exclusive flock on the store directory around every call. Nothing either
// one saved may be lost, and no id may be given out twice.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_support.h"
#include "test_support.h"

extern char **environ;

namespace {

using test_support::take;

// The store directory locked as the protocol says, for one scope.
struct DirLock {
  int fd;
  explicit DirLock(const std::string &dir)
      : fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    while (fd >= 0 && flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~DirLock() {
    if (fd >= 0)
      close(fd);
  }
};

struct CommandRun {
  int status = -1;
  std::string out;
};

// Runs the clipstore command with the arguments, input on its standard
// input; gives its exit status and standard output.
CommandRun run_command(const std::vector<std::string> &args,
                       const std::string &in) {
  CommandRun r;
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0)
    return r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addclose(&actions, to_child[1]);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);
  std::vector<char *> argv = {const_cast<char *>(CLIPSTORE_CLI_PATH)};
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  const int spawned = posix_spawn(&pid, CLIPSTORE_CLI_PATH, &actions, nullptr,
                                  argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(to_child[0]);
  close(from_child[1]);
  if (spawned == 0 && !in.empty() &&
      write(to_child[1], in.data(), in.size()) !=
          static_cast<ssize_t>(in.size()))
    r.out = "<input not written>";
  close(to_child[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = read(from_child[0], buffer, sizeof buffer)) > 0)
    r.out.append(buffer, static_cast<size_t>(n));
  close(from_child[0]);
  int status = 0;
  if (spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    r.status = WEXITSTATUS(status);
  return r;
}

class TwoProcessTest : public test_support::StoreTest {
protected:
  void SetUp() override {
    StoreTest::SetUp();
    DirLock lock(dir);
    init();
  }
  // One call of this process's host, under the lock.
  std::string push(const std::string &text) {
    DirLock lock(dir);
    return take(clip_push_text(text.c_str()));
  }
  CommandRun command(std::vector<std::string> args,
                     const std::string &in = "") {
    args.insert(args.begin(), {"--dir", dir});
    return run_command(args, in);
  }
  // The texts of the index on disk by id, as a third process loads it.
  std::map<int32_t, std::string> saved_texts() {
    auto *rec =
        static_cast<ClipStoreState *>(calloc(1, sizeof(ClipStoreState)));
    snprintf(rec->store_dir, sizeof rec->store_dir, "%s", dir.c_str());
    std::map<int32_t, std::string> texts;
    if (clip_store_load(rec))
      for (int32_t k = 0; k < rec->entry_count; ++k) {
        const ClipEntry &e = rec->entries[k];
        texts[e.id] = e.text ? e.text : "<image>";
      }
    clip_store_clear(rec);
    free(rec);
    return texts;
  }
};

// The case that went wrong: the host pushes two clips, the command deletes
// the second and stores one, the host pushes again. The deleted clip stays
// deleted, the command's clip stays, and the host's new clip gets a new id.
TEST_F(TwoProcessTest, CommandChangesBetweenHostCallsAreKept) {
  ASSERT_EQ(push("one"), "{\"id\":1,\"dedup\":0}");
  ASSERT_EQ(push("two"), "{\"id\":2,\"dedup\":0}");
  ASSERT_EQ(command({"delete", "2"}).status, 0);
  ASSERT_EQ(command({"store"}, "three").status, 0);
  EXPECT_EQ(push("four"), "{\"id\":4,\"dedup\":0}");
  const std::map<int32_t, std::string> expected = {
      {1, "one"}, {3, "three"}, {4, "four"}};
  EXPECT_EQ(saved_texts(), expected);
  const CommandRun listed = command({"list"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, "4\tfour\n3\tthree\n1\tone\n");
}

// An image the command deletes does not come back with the host's next
// save, and its file is gone.
TEST_F(TwoProcessTest, ImageDeletedByTheCommandStaysDeleted) {
  const std::string png = "\x89PNG\r\n\x1a\n host image";
  {
    DirLock lock(dir);
    ASSERT_EQ(take(clip_push_image(
                  reinterpret_cast<const unsigned char *>(png.data()),
                  static_cast<int32_t>(png.size()), nullptr)),
              "{\"id\":1}");
  }
  ASSERT_EQ(command({"get", "1"}).out, png);
  ASSERT_EQ(command({"delete", "1"}).status, 0);
  EXPECT_EQ(push("after"), "{\"id\":2,\"dedup\":0}");
  EXPECT_EQ(saved_texts(), (std::map<int32_t, std::string>{{2, "after"}}));
  EXPECT_EQ(test_support::list_dir(dir), std::set<std::string>{"clips.json"});
}

// Both at once: a child runs `clipstore store` over and over while this
// process keeps pushing until the child is done, each side taking the lock
// around each call. Every clip either side stored is in the index, each
// under its own id.
TEST_F(TwoProcessTest, ConcurrentStoresLoseNothing) {
  constexpr int kCommandStores = 40;
  const pid_t pid = fork();
  if (pid == 0) {
    for (int k = 0; k < kCommandStores; ++k)
      if (command({"store"}, "command clip " + std::to_string(k)).status != 0)
        _exit(1);
    _exit(0);
  }
  // The host stops pushing before the two together reach the cap of
  // unpinned clips (a slow child on a loaded machine would otherwise see its
  // first clips evicted), then waits for the child.
  constexpr int kMaxHostPushes = 500 - kCommandStores;
  int host_pushes = 0, status = 0;
  pid_t ended = 0;
  while (ended == 0 && host_pushes < kMaxHostPushes) {
    ASSERT_NE(push("host clip " + std::to_string(host_pushes++)), "<null>")
        << clip_last_error();
    usleep(300);
    ended = waitpid(pid, &status, WNOHANG);
  }
  if (ended == 0)
    ended = waitpid(pid, &status, 0);
  ASSERT_EQ(ended, pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::set<std::string> expected;
  for (int k = 0; k < host_pushes; ++k)
    expected.insert("host clip " + std::to_string(k));
  for (int k = 0; k < kCommandStores; ++k)
    expected.insert("command clip " + std::to_string(k));
  const std::map<int32_t, std::string> saved = saved_texts();
  std::set<std::string> found;
  for (const auto &[id, text] : saved)
    found.insert(text);
  EXPECT_EQ(found, expected);
  EXPECT_EQ(saved.size(), expected.size()); // no text under two ids
}

} // namespace
