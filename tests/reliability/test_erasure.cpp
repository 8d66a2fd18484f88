// SPDX-License-Identifier: MIT
// Erasure: once a clip is deleted, or the store wiped, no file left in the
// store directory holds its bytes. Users delete what they copied by
// mistake, such as a password.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using test_support::list_dir;
using test_support::read_file;
using test_support::take;

// Names of the files in dir whose bytes contain needle.
std::vector<std::string> files_holding(const std::string &dir,
                                       const std::string &needle) {
  std::vector<std::string> found;
  for (const std::string &name : list_dir(dir))
    if (read_file(dir + "/" + name).find(needle) != std::string::npos)
      found.push_back(name);
  return found;
}

const std::string kSecret = "hunter2-correct-horse-battery";
const std::string kImageBytes = "\x89PNG\r\n\x1a\n secret screenshot bytes";

class ErasureTest : public test_support::StoreTest {
protected:
  // A history with the secret text and image among other clips, each of
  // which the files must still hold afterwards.
  void fill() {
    init();
    take(clip_push_text("before the secret"));
    take(clip_push_text(kSecret.c_str()));
    take(clip_push_image(
        reinterpret_cast<const unsigned char *>(kImageBytes.data()),
        static_cast<int32_t>(kImageBytes.size()), "label of the shot"));
    take(clip_push_text("after the secret"));
    ASSERT_EQ(clip_pin(2, 1), 1); // pinned clips are erased all the same
    ASSERT_FALSE(files_holding(dir, kSecret).empty());
    ASSERT_FALSE(files_holding(dir, kImageBytes).empty());
  }
};

TEST_F(ErasureTest, DeletedTextLeavesNoFileHoldingIt) {
  fill();
  ASSERT_EQ(clip_delete(2), 1) << clip_last_error();
  EXPECT_EQ(files_holding(dir, kSecret), std::vector<std::string>{});
  EXPECT_FALSE(files_holding(dir, "before the secret").empty());
  EXPECT_FALSE(files_holding(dir, kImageBytes).empty());
}

TEST_F(ErasureTest, DeletedImageLeavesNoFileHoldingItsBytesOrLabel) {
  fill();
  ASSERT_EQ(clip_delete(3), 1) << clip_last_error();
  EXPECT_EQ(files_holding(dir, kImageBytes), std::vector<std::string>{});
  EXPECT_EQ(files_holding(dir, "label of the shot"),
            std::vector<std::string>{});
  EXPECT_FALSE(files_holding(dir, kSecret).empty());
}

TEST_F(ErasureTest, WipeLeavesNoFileHoldingAnyClip) {
  fill();
  // A set-aside index holds old clips too; a wipe removes it.
  test_support::write_file(path("clips.json.corrupt.1"), kSecret);
  ASSERT_EQ(clip_wipe(), 1) << clip_last_error();
  for (const std::string &bytes :
       {kSecret, kImageBytes, std::string("before the secret"),
        std::string("after the secret"), std::string("label of the shot")})
    EXPECT_EQ(files_holding(dir, bytes), std::vector<std::string>{}) << bytes;
}

// Sets or clears the immutable flag of a file (root may set it on most
// local file systems); false when the file system or the caller cannot.
bool set_immutable(const std::string &path, bool on) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return ok;
}

// Clears the immutable flag of a file when the test ends, whatever happens
// in it, so that the directory can be removed afterwards.
struct MutableAgain {
  std::string path;
  ~MutableAgain() {
    set_immutable(path, false);
  }
};

// A file the wipe cannot remove is reported, not passed over: the promise
// of erasure would be false. Every other file still goes, the fresh index
// is in place, and a second wipe finishes once the file can go.
TEST_F(ErasureTest, WipeReportsAFileItCannotRemove) {
  fill();
  if (!set_immutable(path("img_3.png"), true))
    GTEST_SKIP() << "cannot make a file immutable here: " << strerror(errno);
  const MutableAgain guard{path("img_3.png")};
  EXPECT_EQ(clip_wipe(), 0);
  EXPECT_EQ(std::string(clip_last_error()),
            std::string("failed to remove img_3.png: ") + strerror(EPERM));
  EXPECT_EQ(list_dir(dir), (std::set<std::string>{"clips.json", "img_3.png"}));
  EXPECT_EQ(take(clip_list(0, 0)), "[]");
  EXPECT_EQ(files_holding(dir, kSecret), std::vector<std::string>{});

  ASSERT_TRUE(set_immutable(path("img_3.png"), false));
  EXPECT_EQ(clip_wipe(), 1) << clip_last_error();
  EXPECT_EQ(list_dir(dir), std::set<std::string>{"clips.json"});
}

// Deleting is erasing too: an image file that cannot be removed fails the
// call with the file named, while the saved index no longer lists the
// clip; once the file can go, the next capture's sweep removes it.
TEST_F(ErasureTest, DeleteReportsAnImageFileItCannotRemove) {
  fill();
  if (!set_immutable(path("img_3.png"), true))
    GTEST_SKIP() << "cannot make a file immutable here: " << strerror(errno);
  const MutableAgain guard{path("img_3.png")};
  EXPECT_EQ(clip_delete(3), 0);
  EXPECT_EQ(std::string(clip_last_error()),
            std::string("failed to remove img_3.png: ") + strerror(EPERM));
  EXPECT_EQ(clip_get(3), nullptr);
  // The index on disk no longer names the clip; only the image file stays.
  EXPECT_EQ(files_holding(dir, "label of the shot"),
            std::vector<std::string>{});
  EXPECT_EQ(files_holding(dir, kImageBytes),
            std::vector<std::string>{"img_3.png"});

  ASSERT_TRUE(set_immutable(path("img_3.png"), false));
  take(clip_push_text("a later capture"));
  EXPECT_EQ(files_holding(dir, kImageBytes), std::vector<std::string>{});
}

// A wipe that can neither replace nor remove clips.json erases nothing, on
// disk or in memory: emptied memory would hand out ids that the index
// still lists, and a capture would then remove their files. The call fails
// with the save's message.
TEST_F(ErasureTest, WipeThatCannotTouchTheIndexChangesNothing) {
  fill();
  if (!set_immutable(path("clips.json"), true))
    GTEST_SKIP() << "cannot make a file immutable here: " << strerror(errno);
  const MutableAgain guard{path("clips.json")};
  const std::set<std::string> files = list_dir(dir);
  const std::string history = take(clip_list(0, 0));
  const int32_t next_id = g_store.next_id;
  EXPECT_EQ(clip_wipe(), 0);
  EXPECT_EQ(std::string(clip_last_error()),
            std::string("atomic rename failed: ") + strerror(EPERM));
  EXPECT_EQ(list_dir(dir), files);
  EXPECT_EQ(take(clip_list(0, 0)), history);
  EXPECT_EQ(g_store.next_id, next_id);
}

} // namespace
