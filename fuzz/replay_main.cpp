// SPDX-License-Identifier: MIT
// Runs a fuzz target over files given on the command line, or over every
// file of the directories given, without libFuzzer: the seed corpus and
// the kept findings become ordinary regression tests.
#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

void collect(const std::string &path, std::vector<std::string> *files) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    fprintf(stderr, "no such input: %s\n", path.c_str());
    exit(2);
  }
  if (!S_ISDIR(st.st_mode)) {
    files->push_back(path);
    return;
  }
  if (DIR *d = opendir(path.c_str())) {
    while (struct dirent *e = readdir(d))
      if (e->d_name[0] != '.')
        collect(path + "/" + e->d_name, files);
    closedir(d);
  }
}

} // namespace

int main(int argc, char **argv) {
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i)
    collect(argv[i], &files);
  for (const std::string &file : files) {
    const std::string bytes = fuzz_support::read_file(file);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()),
                           bytes.size());
  }
  printf("%zu inputs ran\n", files.size());
  return files.empty() ? 1 : 0;
}
