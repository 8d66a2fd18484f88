// SPDX-License-Identifier: MIT
// Strings shared with the read buffer.
//
// A loaded entry's strings point into the buffer that the index was parsed
// in place in, rather than each being copied into a heap block of its own:
// those copies cost a fresh page per 4 KiB, a malloc and a free per string,
// and a second copy of every text at the peak. Such a buffer is a shared
// block that counts the strings pointing into it and is freed with the last
// of them. clip_store_free_entry and clip_free_string tell them from heap
// strings (a capture's, or a host's own) by their address, so any entry
// string is released through them, and a host may still put heap strings
// in an entry's place.
#include "clip_strings.h"

#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

struct SharedBlock {
  uintptr_t begin;
  uintptr_t end;
  size_t users;
  size_t mapped_bytes; // the size of its mapping, or 0 for a heap block
};

struct SharedBlocks {
  SharedBlock *blocks;
  size_t count;
  size_t capacity;
};

// A large read buffer is mapped with its pages populated at once: filling
// a fresh heap block takes one page fault per 4 KiB, which costs about as
// much as parsing the bytes.
constexpr size_t kMappedReadBuffer = 256 * 1024;
// From this size on the buffer is made of 2 MiB pages where the system
// offers them: one page fault and one zeroing per 2 MiB.
constexpr size_t kHugePage = 2 * 1024 * 1024;
constexpr size_t kHugeReadBuffer = kHugePage / 4;

size_t mapped_size(size_t size) {
  if (size < kMappedReadBuffer)
    return 0;
  const size_t unit = size >= kHugeReadBuffer
                          ? kHugePage
                          : static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (size + unit - 1) / unit * unit;
}

// Usually one block: the store's last load (a host may load more records).
SharedBlocks g_shared;

SharedBlock *shared_block_of(const char *s) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(s);
  for (size_t i = 0; i < g_shared.count; ++i)
    if (at >= g_shared.blocks[i].begin && at < g_shared.blocks[i].end)
      return &g_shared.blocks[i];
  return nullptr;
}

} // namespace

char *clip_read_buffer(size_t size) {
  const size_t mapped = mapped_size(size);
  if (mapped == 0)
    return static_cast<char *>(malloc(size));
  if (size < kHugeReadBuffer) {
    void *p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<char *>(p);
  }
  // Aligned to 2 MiB: map one huge page more and cut off the ends.
  void *p = mmap(nullptr, mapped + kHugePage, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED)
    return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start)
    munmap(p, aligned - start);
  // aligned - start < kHugePage: some of the extra page is always left at
  // the end.
  munmap(reinterpret_cast<void *>(aligned + mapped),
         start + kHugePage - aligned);
  char *buffer = reinterpret_cast<char *>(aligned);
  madvise(buffer, mapped, MADV_HUGEPAGE);
  return buffer;
}

void clip_release_read_buffer(char *buffer, size_t size) {
  const size_t mapped = mapped_size(size);
  if (mapped == 0)
    free(buffer);
  else if (buffer)
    munmap(buffer, mapped);
}

bool clip_share_block(char *buffer, size_t size) {
  if (g_shared.count == g_shared.capacity) {
    const size_t capacity = g_shared.capacity ? 2 * g_shared.capacity : 4;
    void *grown = realloc(g_shared.blocks, capacity * sizeof(SharedBlock));
    if (!grown)
      return false;
    g_shared.blocks = static_cast<SharedBlock *>(grown);
    g_shared.capacity = capacity;
  }
  const uintptr_t begin = reinterpret_cast<uintptr_t>(buffer);
  g_shared.blocks[g_shared.count++] = {begin, begin + size, 1,
                                       mapped_size(size)};
  return true;
}

char *clip_read_buffer_slack(size_t size) {
  for (size_t i = g_shared.count; i-- > 0;) {
    const SharedBlock &b = g_shared.blocks[i];
    const size_t held = b.end - b.begin;
    // Only a mapping of huge pages is sure to have been faulted in whole.
    if (held < kHugeReadBuffer || b.mapped_bytes == 0)
      continue;
    const size_t start = (held + 63) / 64 * 64;
    if (start <= b.mapped_bytes && b.mapped_bytes - start >= size)
      return reinterpret_cast<char *>(b.begin + start);
  }
  return nullptr;
}

char *clip_share_string(char *s) {
  ++shared_block_of(s)->users;
  return s;
}

void clip_release_string(char *s) {
  if (!s)
    return;
  SharedBlock *block = shared_block_of(s);
  if (!block) {
    free(s);
    return;
  }
  if (--block->users > 0)
    return;
  char *begin = reinterpret_cast<char *>(block->begin);
  if (block->mapped_bytes)
    munmap(begin, block->mapped_bytes);
  else
    free(begin);
  *block = g_shared.blocks[--g_shared.count];
  if (g_shared.count == 0) {
    free(g_shared.blocks);
    g_shared = SharedBlocks{};
  }
}
