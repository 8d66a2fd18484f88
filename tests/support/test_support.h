// SPDX-License-Identifier: MIT
// Shared helpers of the test programs: throwaway directories, files and a
// clean process-wide store for each test.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "clip_files.h"
#include "clipstore.h"

namespace test_support {

inline void remove_tree(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0)
    return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR *d = opendir(path.c_str())) {
      while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
          remove_tree(path + "/" + name);
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

inline std::string make_temp_dir() {
  const char *base = getenv("TMPDIR");
  std::string templ =
      std::string(base && *base ? base : "/tmp") + "/clipstore-test-XXXXXX";
  if (!mkdtemp(templ.data()))
    ADD_FAILURE() << "mkdtemp failed";
  return templ;
}

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline bool file_exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Names in a directory, without "." and "..".
inline std::set<std::string> list_dir(const std::string &path) {
  std::set<std::string> names;
  if (DIR *d = opendir(path.c_str())) {
    while (struct dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..")
        names.insert(name);
    }
    closedir(d);
  }
  return names;
}

// Takes a string returned by the library, frees it, and gives its text
// ("<null>" for NULL, so a failed call shows in an assertion).
inline std::string take(char *s) {
  std::string text = s ? std::string(s) : std::string("<null>");
  clip_free_string(s);
  return text;
}

// Releases the process-wide store and its bookkeeping and zeroes them, as
// at library load (no saved entries kept, no read index written).
inline void reset_store() {
  clip_keep_saved_entries(0);
  clip_set_read_index(nullptr, nullptr);
  clip_files_reset();
  clip_store_clear(&g_store);
  memset(&g_store, 0, sizeof g_store);
  clip_clear_error();
}

// A fixture with a fresh temporary directory and an uninitialised store;
// the directory is removed afterwards.
class StoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    reset_store();
    dir = make_temp_dir();
  }
  void TearDown() override {
    reset_store();
    remove_tree(dir);
  }
  std::string path(const std::string &name) const {
    return dir + "/" + name;
  }
  // Initialises the store on the fixture's directory.
  void init() {
    ASSERT_EQ(clip_init(dir.c_str()), 1) << clip_last_error();
  }

  std::string dir;
};

} // namespace test_support
