// SPDX-License-Identifier: MIT
// The store directory against its index: files left by killed or failed
// captures and by killed removals are swept by the next capture and never
// by a read-only call, images a set-aside index may name survive, a real
// full disk keeps the evicted image, and a change saved by another process
// is loaded rather than overwritten.
#include <errno.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clip_store.h"
#include "fault_support.h"
#include "test_support.h"

namespace {

using namespace fault_support;
using test_support::file_exists;
using test_support::take;

const std::string kImage = "\x89PNG\r\n\x1a\n image bytes";

std::string push_image(const std::string &bytes) {
  return take(
      clip_push_image(reinterpret_cast<const unsigned char *>(bytes.data()),
                      static_cast<int32_t>(bytes.size()), nullptr));
}

class FilesTest : public test_support::StoreTest {
protected:
  void write(const std::string &name, const std::string &bytes) {
    write_file(path(name), bytes);
  }
};

// (a) A capture that failed (or was killed) after writing its image left
// the file under an id the index never saved; the process ends, and the
// next one gives that id to a text. The image bytes must not stay behind,
// named by the text's id.
TEST_F(FilesTest, FailedImageCaptureLeavesNothingUnderTheReusedId) {
  init();
  ASSERT_EQ(take(clip_push_text("first")), "{\"id\":1,\"dedup\":0}");
  ASSERT_EQ(mkdir(path("clips.json.tmp").c_str(), 0700), 0);
  EXPECT_EQ(push_image(kImage), "<null>");
  EXPECT_TRUE(file_exists(path("img_2.png")));
  ASSERT_EQ(rmdir(path("clips.json.tmp").c_str()), 0);

  test_support::reset_store(); // the host exits without another save
  init();
  EXPECT_EQ(take(clip_push_text("second")), "{\"id\":2,\"dedup\":0}");
  EXPECT_FALSE(file_exists(path("img_2.png")));
  EXPECT_EQ(stray_image_files(dir), "");
}

// What killed captures and removals leave, and what the sweep of the first
// capture after a load does with each; a read-only call removes nothing.
TEST_F(FilesTest, FirstCaptureAfterALoadSweepsWhatNoIndexLists) {
  init();
  ASSERT_EQ(push_image(kImage), "{\"id\":1}");
  ASSERT_EQ(push_image(kImage + "2"), "{\"id\":2}");
  ASSERT_EQ(push_image(kImage + "3"), "{\"id\":3}");
  ASSERT_EQ(clip_delete(2), 1);
  test_support::reset_store();
  write("img_1.png.gone", "");      // marker of a save that failed: 1 stays
  write("img_2.png", "dropped");    // removal killed after its save
  write("img_2.png.gone", "");      //   and its marker
  write("img_2.png.tmp", "part");   // temporary of an unlisted id
  write("img_4.png.tmp", "part");   // killed capture: from next_id up
  write("img_5.png", "whole");      //   the same, already renamed
  write("img_77.png.gone", "");     //   a marker from next_id up
  write("img_005.png", "not ours"); // names the store never writes stay
  write("img_3.png.bak", "not ours");
  const std::set<std::string> before = test_support::list_dir(dir);

  init();
  EXPECT_NE(take(clip_list(0, 0)), "<null>");
  EXPECT_NE(take(clip_get(1)), "<null>");
  EXPECT_NE(take(clip_search("x", 0)), "<null>");
  EXPECT_EQ(test_support::list_dir(dir), before);

  // A repeat saves nothing, so memory equals disk: it sweeps too.
  ASSERT_EQ(push_image(kImage + "3"), "{\"id\":3,\"dedup\":1}");
  EXPECT_EQ(test_support::list_dir(dir),
            (std::set<std::string>{"clips.json", "img_1.png", "img_3.png",
                                   "img_005.png", "img_3.png.bak"}));
  EXPECT_EQ(read_file(path("img_1.png")), kImage);
}

// The images in the directory when an index is set aside belong to that
// index, which may be mended by hand: new ids start above every image
// name, and neither the load nor a capture removes one.
TEST_F(FilesTest, SetAsideIndexKeepsItsImages) {
  write("clips.json", "{\"next_id\": 9, \"clips\": [");
  write("img_3.png", "listed by the damaged index");
  write("img_3.png.gone", "");
  write("img_8.png.tmp", "part");
  init();
  EXPECT_EQ(count_set_aside(dir), 1);
  EXPECT_EQ(g_store.next_id, 9);
  EXPECT_FALSE(file_exists(path("img_3.png.gone")));
  EXPECT_EQ(take(clip_push_text("new history")), "{\"id\":9,\"dedup\":0}");
  EXPECT_EQ(read_file(path("img_3.png")), "listed by the damaged index");
}

// The sweep runs once per load: files appearing later are not looked for
// again until another process's save makes this one reload.
TEST_F(FilesTest, SweepRunsAgainAfterAReload) {
  init();
  ASSERT_EQ(take(clip_push_text("a")), "{\"id\":1,\"dedup\":0}");
  write("img_40.png", "left later");
  ASSERT_EQ(take(clip_push_text("b")), "{\"id\":2,\"dedup\":0}");
  EXPECT_TRUE(file_exists(path("img_40.png")));

  // Another process's save: same content, new file.
  write("clips.json.new", read_file(path("clips.json")));
  ASSERT_EQ(rename(path("clips.json.new").c_str(), path("clips.json").c_str()),
            0);
  ASSERT_EQ(take(clip_push_text("c")), "{\"id\":3,\"dedup\":0}");
  EXPECT_FALSE(file_exists(path("img_40.png")));
}

// The host's view is replaced by what another process saved: a clip it
// deleted does not come back, a clip it stored is kept, and its ids are
// not given out again. Unsaved changes of a failed call are dropped.
TEST_F(FilesTest, ChangeSavedByAnotherProcessIsLoadedNotOverwritten) {
  init();
  ASSERT_EQ(take(clip_push_text("one")), "{\"id\":1,\"dedup\":0}");
  ASSERT_EQ(take(clip_push_text("two")), "{\"id\":2,\"dedup\":0}");
  // A failed pin leaves its change in memory only.
  ASSERT_EQ(mkdir(path("clips.json.tmp").c_str(), 0700), 0);
  ASSERT_EQ(clip_pin(1, 1), 0);
  ASSERT_EQ(rmdir(path("clips.json.tmp").c_str()), 0);
  EXPECT_EQ(g_store.entries[0].pinned, 1);

  const pid_t pid = fork();
  if (pid == 0) {
    const bool ok = clip_init(dir.c_str()) && clip_delete(2) &&
                    take(clip_push_text("other")) == "{\"id\":3,\"dedup\":0}";
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(take(clip_push_text("three")), "{\"id\":4,\"dedup\":0}");
  const std::vector<std::string> expected = {"1|one|0", "3|other|0",
                                             "4|three|0"};
  std::vector<std::string> found;
  for (int32_t k = 0; k < g_store.entry_count; ++k) {
    const ClipEntry &e = g_store.entries[k];
    found.push_back(std::to_string(e.id) + "|" + e.text + "|" +
                    std::to_string(e.pinned));
  }
  EXPECT_EQ(found, expected);
  EXPECT_EQ(probe_history(dir), history_of(g_store));
}

// A real full disk: a tmpfs of a few hundred KiB filled up by another
// file. The capture at the cap fails, its evicted image stays servable,
// an image capture leaves no temporary, and once there is room again the
// next save removes the evicted file and nothing unlisted remains.
class FullDiskTest : public ::testing::Test {
protected:
  void SetUp() override {
    test_support::reset_store();
    mount_point = test_support::make_temp_dir();
    if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=512k") != 0) {
      const int error = errno;
      test_support::remove_tree(mount_point);
      mount_point.clear();
      GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(error);
    }
    dir = mount_point + "/store";
  }
  void TearDown() override {
    test_support::reset_store();
    if (mount_point.empty())
      return;
    umount2(mount_point.c_str(), MNT_DETACH);
    test_support::remove_tree(mount_point);
  }
  // Writes into a filler file until the file system is full.
  void fill_disk() {
    const std::string block(4096, 'f');
    FILE *f = fopen((mount_point + "/filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    setvbuf(f, nullptr, _IONBF, 0);
    while (fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    fclose(f);
  }
  std::string mount_point, dir;
};

TEST_F(FullDiskTest, FullDiskAtTheCapKeepsTheEvictedImage) {
  ASSERT_EQ(clip_init(dir.c_str()), 1) << clip_last_error();
  const std::string image(20000, 'i');
  ASSERT_EQ(push_image(image), "{\"id\":1}");
  for (int32_t id = 2; id <= CLIP_MAX_UNPINNED; ++id)
    ASSERT_NE(take(clip_push_text(("filler " + std::to_string(id)).c_str())),
              "<null>");
  fill_disk();

  EXPECT_EQ(take(clip_push_text("one more")), "<null>");
  EXPECT_EQ(std::string(clip_last_error()),
            std::string("failed to write clips.json.tmp: ") + strerror(ENOSPC));
  EXPECT_EQ(image_in_other_process(dir, 1), image);
  EXPECT_EQ(push_image(std::string(30000, 'j')), "<null>");
  EXPECT_EQ(std::string(clip_last_error()),
            std::string("short write on blob: ") + strerror(ENOSPC));
  EXPECT_EQ(temporary_files(dir), std::set<std::string>{});

  ASSERT_EQ(unlink((mount_point + "/filler").c_str()), 0);
  EXPECT_EQ(take(clip_push_text("room again")), "{\"id\":503,\"dedup\":0}");
  EXPECT_FALSE(file_exists(dir + "/img_1.png"));
  EXPECT_EQ(probe_history(dir), history_of(g_store));
  EXPECT_EQ(stray_image_files(dir), "");
}

// A wipe on a full disk cannot save its fresh index, and erases the
// history all the same, saying why the save failed.
TEST_F(FullDiskTest, WipeOnAFullDiskErasesAndSaysWhy) {
  ASSERT_EQ(clip_init(dir.c_str()), 1) << clip_last_error();
  ASSERT_EQ(push_image(std::string(20000, 's')), "{\"id\":1}");
  ASSERT_NE(take(clip_push_text("a secret")), "<null>");
  fill_disk();

  EXPECT_EQ(clip_wipe(), 0);
  EXPECT_EQ(std::string(clip_last_error()),
            std::string("failed to write clips.json.tmp: ") + strerror(ENOSPC));
  EXPECT_EQ(test_support::list_dir(dir), std::set<std::string>{});
  EXPECT_EQ(take(clip_list(0, 0)), "[]");

  ASSERT_EQ(unlink((mount_point + "/filler").c_str()), 0);
  EXPECT_EQ(take(clip_push_text("room again")), "{\"id\":1,\"dedup\":0}");
  EXPECT_EQ(probe_history(dir), history_of(g_store));
}

} // namespace
