// SPDX-License-Identifier: MIT
// The clip store: the in-memory entry array, previews, image files, the
// directory check, and the index file with its writer, reader and recovery.
#include "clip_store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <yyjson.h>

#include "clip.h"
#include "clip_hash.h"
#include "clip_store_files.h"

namespace {

constexpr int32_t kInitialCapacity = 64;
constexpr size_t kPreviewKept = CLIP_PREVIEW_MAX - 3;

// ---- UTF-8 ----

bool is_continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Length of the well-formed sequence at p (at most `left` bytes), or 0.
size_t utf8_sequence_length(const unsigned char *p, size_t left) {
  const unsigned char c = p[0];
  unsigned char lo = 0x80, hi = 0xBF;
  size_t len;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0)
      lo = 0xA0; // overlong
    else if (c == 0xED)
      hi = 0x9F; // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0)
      lo = 0x90; // overlong
    else if (c == 0xF4)
      hi = 0x8F; // above U+10FFFF
  } else {
    return 0;
  }
  if (left < len || p[1] < lo || p[1] > hi)
    return 0;
  for (size_t i = 2; i < len; ++i)
    if (!is_continuation(p[i]))
      return 0;
  return len;
}

// ---- Files ----

enum class WriteResult { ok, open_failed, write_failed, close_failed };

// Creates path anew with mode 0600 for writing; -1 with errno set. A file
// left there by a crashed writer is removed first, and so is a symbolic
// link: writing through one would overwrite its target outside the store
// and then rename the link itself over the destination.
int open_new_file(const char *path) {
  if (unlink(path) != 0 && errno != ENOENT)
    return -1;
  return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Writes all the bytes to fd, continuing short and interrupted writes.
bool write_all(int fd, const char *p, size_t left) {
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Creates or truncates path with mode 0600 and writes the bytes into it.
// On failure after opening, the file is removed; errno tells the cause.
WriteResult write_new_file(const char *path, const void *bytes,
                           size_t byte_count) {
  const int fd = open_new_file(path);
  if (fd < 0)
    return WriteResult::open_failed;
  if (!write_all(fd, static_cast<const char *>(bytes), byte_count)) {
    const int saved = errno;
    close(fd);
    unlink(path);
    errno = saved;
    return WriteResult::write_failed;
  }
  if (close(fd) != 0) {
    const int saved = errno;
    unlink(path);
    errno = saved;
    return WriteResult::close_failed;
  }
  return WriteResult::ok;
}

// Renames tmp_path over path; on failure removes tmp_path, keeping errno.
bool replace_file(const char *tmp_path, const char *path) {
  if (rename(tmp_path, path) == 0)
    return true;
  const int saved = errno;
  unlink(tmp_path);
  errno = saved;
  return false;
}

void index_path(const ClipStoreState *rec, const char *suffix, char *out) {
  snprintf(out, CLIP_PATH_MAX, "%s/clips.json%s", rec->store_dir, suffix);
}

// The id of "img_<digits>.png" and of its temporary and removal marker,
// or -1 for any other name.
int64_t image_file_id(const char *name) {
  int64_t id;
  return clip_image_file_kind(name, &id) >= 0 ? id : -1;
}

// The message of a directory that cannot be opened for listing; errno is
// kept.
void set_opendir_error(int error) {
  if (error == ENOMEM)
    clip_set_error("out of memory");
  else
    clip_set_error("opendir failed: %s", strerror(error));
  errno = error;
}

// The smallest next_id above every image file's id in the directory, so a
// new capture never overwrites an image that a set-aside index still names
// and the sweep of unlisted files never takes one.
// 0 with a message (and errno kept) when the directory cannot be read:
// guessing 1 would reuse those names.
int32_t next_id_above_images(const char *dir_path) {
  DIR *dir = opendir(dir_path);
  if (!dir) {
    set_opendir_error(errno);
    return 0;
  }
  int64_t highest = 0;
  while (struct dirent *e = readdir(dir)) {
    const int64_t id = image_file_id(e->d_name);
    if (id > highest)
      highest = id;
  }
  closedir(dir);
  return highest >= CLIP_LAST_USABLE_ID ? CLIP_LAST_USABLE_ID
                                        : static_cast<int32_t>(highest + 1);
}

// ---- Index writer ----
//
// The index is streamed entry by entry through one reused buffer straight
// into the temporary file, in exactly the bytes of yyjson's pretty writer
// (four spaces per level, ": " after a key, strings escaped as yyjson does
// by default). Building a whole document and serialising it into one new
// buffer of the index's size cost a page fault per 4 KiB of it and twice
// the store's text bytes at the peak.

constexpr size_t kWriteBufferBytes = 256 * 1024;
// Free room kept at the end of the buffer: what one step of the writers
// below may add before they check again (a 16-byte block and one escape, or
// one key line with its integer).
constexpr size_t kWriteSlack = 64;

struct IndexWriter {
  int fd;
  char *buffer;
  char *out; // next free byte of buffer
  bool write_failed;
};

char *write_limit(const IndexWriter *w) {
  return w->buffer + kWriteBufferBytes - kWriteSlack;
}

// Writes out the buffered bytes; false (and write_failed) when that fails.
bool flush_writer(IndexWriter *w) {
  if (w->write_failed)
    return false;
  const size_t used = static_cast<size_t>(w->out - w->buffer);
  w->out = w->buffer;
  if (!write_all(w->fd, w->buffer, used))
    w->write_failed = true;
  return !w->write_failed;
}

// Makes sure at least kWriteSlack bytes are free.
bool make_room(IndexWriter *w) {
  return w->out <= write_limit(w) || flush_writer(w);
}

// Appends fixed text of at most kWriteSlack bytes.
bool put_text(IndexWriter *w, const char *text, size_t len) {
  if (!make_room(w))
    return false;
  memcpy(w->out, text, len);
  w->out += len;
  return true;
}

template <size_t N> bool put_literal(IndexWriter *w, const char (&text)[N]) {
  static_assert(N - 1 <= kWriteSlack);
  return put_text(w, text, N - 1);
}

// Appends a decimal integer (room for it must have been made).
void put_int(IndexWriter *w, int64_t value) {
  char digits[20];
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value)
                                 : static_cast<uint64_t>(value);
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude > 0);
  if (value < 0)
    *w->out++ = '-';
  while (n > 0)
    *w->out++ = digits[--n];
}

// A member line holding an integer: indent, key, value and separator.
template <size_t N>
bool put_int_member(IndexWriter *w, const char (&prefix)[N], int64_t value) {
  static_assert(N - 1 + 21 + 2 <= kWriteSlack);
  if (!put_literal(w, prefix))
    return false;
  put_int(w, value);
  *w->out++ = ',';
  *w->out++ = '\n';
  return true;
}

// How yyjson writes a byte that a JSON string cannot hold as it is: a
// control byte, '"' or '\\'. Padded to eight bytes so that one fixed-size
// copy writes any of them.
struct ByteEscape {
  char text[8];
  uint8_t len;
};

constexpr size_t kEscapedBelow = '\\' + 1;

struct EscapeTable {
  ByteEscape of[kEscapedBelow];
};

constexpr EscapeTable make_escape_table() {
  EscapeTable t{};
  constexpr char kHex[] = "0123456789ABCDEF";
  for (size_t c = 0; c < 0x20; ++c)
    t.of[c] = {{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]}, 6};
  const char shorts[][2] = {{'\b', 'b'}, {'\t', 't'}, {'\n', 'n'}, {'\f', 'f'},
                            {'\r', 'r'}, {'"', '"'},  {'\\', '\\'}};
  for (const auto &pair : shorts)
    t.of[static_cast<unsigned char>(pair[0])] = {{'\\', pair[1]}, 2};
  return t;
}

constexpr EscapeTable kEscapes = make_escape_table();

constexpr size_t kBlock = 16;

#if defined(__SSE2__)

// Copies the 16 bytes at p to o; returns the position of the first that is
// below 0x20, '"', '\\' or 0x80 and above (16 when there is none).
size_t copy_block(const unsigned char *p, char *o) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(o), v);
  // A signed compare: bytes from 0x80 up are negative, so below 0x20 too.
  const __m128i below_space = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  const unsigned special = static_cast<unsigned>(_mm_movemask_epi8(
      _mm_or_si128(below_space, _mm_or_si128(quote, backslash))));
  return special ? static_cast<size_t>(__builtin_ctz(special)) : kBlock;
}

#else

constexpr uint64_t kEachByte = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// The eight bytes at p as a word whose lowest byte is p[0].
uint64_t load_word(const unsigned char *p) {
  uint64_t word;
  memcpy(&word, p, sizeof word);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  word = __builtin_bswap64(word);
#endif
  return word;
}

// High bit set in the lowest byte of the word that is below 0x20, '"',
// '\\' or 0x80 and above (higher bytes may be marked falsely: a borrow only
// runs upwards from a byte that is itself marked).
uint64_t special_bytes(uint64_t word) {
  const uint64_t quote = word ^ (kEachByte * '"');
  const uint64_t backslash = word ^ (kEachByte * '\\');
  const uint64_t control = (word - kEachByte * 0x20) & ~word;
  const uint64_t is_quote = (quote - kEachByte) & ~quote;
  const uint64_t is_backslash = (backslash - kEachByte) & ~backslash;
  return (control | is_quote | is_backslash | word) & kHighBits;
}

// As the SSE2 version above, eight bytes at a time.
size_t copy_block(const unsigned char *p, char *o) {
  memcpy(o, p, kBlock);
  for (size_t half = 0; half < kBlock; half += 8) {
    const uint64_t special = special_bytes(load_word(p + half));
    if (special)
      return half + static_cast<size_t>(__builtin_ctzll(special)) / 8;
  }
  return kBlock;
}

#endif

bool is_special(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
}

// Writes the special byte at p to o: its escape, or the UTF-8 sequence it
// starts, of which the first `copied` bytes are already at o. Returns the
// bytes of input used, 0 when they are not valid UTF-8; *written gets the
// bytes of output.
size_t put_special(const unsigned char *p, const unsigned char *end, char *o,
                   size_t copied, size_t *written) {
  if (*p < 0x80) {
    const ByteEscape &e = kEscapes.of[*p];
    memcpy(o, e.text, sizeof e.text);
    *written = e.len;
    return 1;
  }
  const size_t len = utf8_sequence_length(p, static_cast<size_t>(end - p));
  for (size_t i = copied; i < len; ++i)
    o[i] = static_cast<char>(p[i]);
  *written = len;
  return len;
}

enum class PutResult { ok, invalid_utf8, write_failed };

// Appends a JSON string of the len bytes at s: runs that need no escaping
// are copied 16 bytes at a time, and every byte from 0x80 up must start
// a well-formed UTF-8 sequence, as the JSON writer requires. Works on a
// local output pointer: stores through a char pointer could alias w->out.
PutResult put_string(IndexWriter *w, const char *s, size_t len) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
  const unsigned char *const end = p + len;
  if (!make_room(w))
    return PutResult::write_failed;
  char *o = w->out;
  char *const limit = write_limit(w);
  *o++ = '"';
  while (p < end) {
    if (o > limit) {
      w->out = o;
      if (!flush_writer(w))
        return PutResult::write_failed;
      o = w->out;
    }
    size_t clean, copied;
    if (end - p >= static_cast<ptrdiff_t>(kBlock)) {
      clean = copy_block(p, o);
      if (clean == kBlock) {
        o += kBlock;
        p += kBlock;
        continue;
      }
      copied = kBlock - clean;
    } else if (!is_special(*p)) {
      *o++ = static_cast<char>(*p++);
      continue;
    } else {
      clean = 0;
      copied = 0;
    }
    o += clean;
    p += clean;
    size_t written;
    const size_t used = put_special(p, end, o, copied, &written);
    if (used == 0) {
      w->out = o;
      return PutResult::invalid_utf8;
    }
    o += written;
    p += used;
  }
  *o++ = '"';
  w->out = o;
  return PutResult::ok;
}

// A member line holding a string; the separator is ",\n" or "\n".
template <size_t N>
PutResult put_string_member(IndexWriter *w, const char (&prefix)[N],
                            const char *s, size_t len, bool last) {
  if (!put_literal(w, prefix))
    return PutResult::write_failed;
  const PutResult r = put_string(w, s, len);
  if (r != PutResult::ok)
    return r;
  return (last ? put_literal(w, "\n") : put_literal(w, ",\n"))
             ? PutResult::ok
             : PutResult::write_failed;
}

bool put_bool_member_text(IndexWriter *w, const char *text, size_t len,
                          bool value, bool last) {
  if (!put_text(w, text, len))
    return false;
  const char *word = value ? "true" : "false";
  const size_t word_len = value ? 4 : 5;
  memcpy(w->out, word, word_len);
  w->out += word_len;
  if (!last)
    *w->out++ = ',';
  *w->out++ = '\n';
  return true;
}

template <size_t N>
bool put_bool_member(IndexWriter *w, const char (&prefix)[N], bool value,
                     bool last) {
  static_assert(N - 1 + 7 <= kWriteSlack);
  return put_bool_member_text(w, prefix, N - 1, value, last);
}

// One clip object with its members in the index's order, then "}" (the
// caller adds what follows it).
PutResult put_entry(IndexWriter *w, const ClipEntry &ent) {
  const bool image = ent.kind == CLIP_KIND_IMAGE;
  const bool has_label = image && ent.label;
  if (!put_literal(w, "        {\n") ||
      !put_int_member(w, "            \"id\": ", ent.id) ||
      !put_int_member(w, "            \"ts\": ", ent.ts) ||
      !(image ? put_literal(w, "            \"kind\": \"image\",\n")
              : put_literal(w, "            \"kind\": \"text\",\n")))
    return PutResult::write_failed;
  const char *preview = ent.preview ? ent.preview : "";
  PutResult r = put_string_member(w, "            \"preview\": ", preview,
                                  strlen(preview), false);
  if (r != PutResult::ok)
    return r;
  if (!put_bool_member(w, "            \"pinned\": ", ent.pinned != 0, false))
    return PutResult::write_failed;
  r = put_string_member(w, "            \"hash\": ", ent.hash,
                        strnlen(ent.hash, sizeof ent.hash), false);
  if (r != PutResult::ok)
    return r;
  const bool truncated_last = image && !has_label;
  if (!put_bool_member(w, "            \"truncated\": ", ent.truncated != 0,
                       truncated_last))
    return PutResult::write_failed;
  const char *text = ent.text ? ent.text : "";
  if (has_label)
    r = put_string_member(w, "            \"label\": ", ent.label,
                          strlen(ent.label), true);
  else if (!image)
    r = put_string_member(w, "            \"text\": ", text, strlen(text),
                          true);
  if (r != PutResult::ok)
    return r;
  return put_literal(w, "        }") ? PutResult::ok : PutResult::write_failed;
}

// The whole index, then the last buffered bytes written out.
PutResult put_index(IndexWriter *w, const ClipStoreState *rec) {
  if (!put_int_member(w, "{\n    \"next_id\": ", rec->next_id))
    return PutResult::write_failed;
  if (rec->entry_count <= 0) {
    if (!put_literal(w, "    \"clips\": []\n}"))
      return PutResult::write_failed;
  } else {
    if (!put_literal(w, "    \"clips\": [\n"))
      return PutResult::write_failed;
    for (int32_t k = 0; k < rec->entry_count; ++k) {
      const PutResult r = put_entry(w, rec->entries[k]);
      if (r != PutResult::ok)
        return r;
      const bool last = k + 1 == rec->entry_count;
      if (!(last ? put_literal(w, "\n    ]\n}") : put_literal(w, ",\n")))
        return PutResult::write_failed;
    }
  }
  return flush_writer(w) ? PutResult::ok : PutResult::write_failed;
}

// Whether every string the index would hold is valid UTF-8. Only asked
// after a file error, so that a store the writer would refuse reports that
// rather than the file error, whichever the writer met first.
bool index_strings_valid(const ClipStoreState *rec) {
  for (int32_t k = 0; k < rec->entry_count; ++k) {
    const ClipEntry &ent = rec->entries[k];
    const bool image = ent.kind == CLIP_KIND_IMAGE;
    const char *strings[] = {ent.preview, image ? ent.label : ent.text};
    for (const char *s : strings)
      if (s && !clip_utf8_valid(s, strlen(s)))
        return false;
    if (!clip_utf8_valid(ent.hash, strnlen(ent.hash, sizeof ent.hash)))
      return false;
  }
  return true;
}

// ---- Strings shared with the read buffer ----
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

// A buffer of size bytes for the index, or NULL.
char *read_buffer(size_t size) {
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

void release_read_buffer(char *buffer, size_t size) {
  const size_t mapped = mapped_size(size);
  if (mapped == 0)
    free(buffer);
  else if (buffer)
    munmap(buffer, mapped);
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

// Makes the size bytes at buffer (from read_buffer) a shared block whose
// one user is the caller; false when out of memory.
bool share_block(char *buffer, size_t size) {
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

// One more user of the shared block that s lies in; returns s.
char *share_string(char *s) {
  ++shared_block_of(s)->users;
  return s;
}

// Releases the loader's own use of a shared block when the scope ends.
struct SharedBlockGuard {
  char *begin;
  ~SharedBlockGuard() {
    clip_release_string(begin);
  }
};

// ---- Index reader ----

enum class EntryResult { ok, unacceptable, out_of_memory };

yyjson_val *member(yyjson_val *obj, const char *key) {
  return yyjson_obj_getn(obj, key, strlen(key));
}

// A JSON integer (signed or unsigned 64-bit) taken as its low 32 bits.
int32_t low_32_bits(yyjson_val *v) {
  return static_cast<int32_t>(static_cast<uint32_t>(yyjson_get_uint(v)));
}

// "pinned" and "truncated": a boolean, or an integer nonzero in 32 bits.
int32_t read_flag(yyjson_val *v) {
  if (yyjson_is_bool(v))
    return yyjson_get_bool(v) ? 1 : 0;
  if (yyjson_is_int(v))
    return low_32_bits(v) != 0 ? 1 : 0;
  return 0;
}

// The buffer an index was parsed in place in: where its strings are, and a
// zero byte past the parser's padding that stands for a missing string.
struct ParsedBuffer {
  const char *begin;
  const char *end;
  char *empty;
};

// A string value up to its first NUL byte for an entry: the parsed bytes
// themselves when they lie in the buffer and end with a NUL there (one more
// user of the shared block), else a heap copy; NULL when out of memory.
char *entry_string(yyjson_val *v, const ParsedBuffer &in) {
  char *s = const_cast<char *>(unsafe_yyjson_get_str(v));
  const size_t len = unsafe_yyjson_get_len(v);
  const uintptr_t at = reinterpret_cast<uintptr_t>(s);
  const bool in_buffer = at >= reinterpret_cast<uintptr_t>(in.begin) &&
                         len < reinterpret_cast<uintptr_t>(in.end) - at;
  if (in_buffer && s[len] == '\0')
    return share_string(s);
  return clip_strndup(s, strnlen(s, len));
}

// A string member, or "" when the member is missing or not a string.
char *entry_string_or_empty(yyjson_val *v, const ParsedBuffer &in) {
  return yyjson_is_str(v) ? entry_string(v, in) : share_string(in.empty);
}

// The members of a clip object that the reader uses: for each key its
// first occurrence, or null when the key does not occur.
struct ClipMembers {
  yyjson_val *id, *ts, *kind, *preview, *pinned, *hash, *truncated, *label,
      *text;
};

// The slot of a key (exact length and bytes), or null for another key.
yyjson_val **member_slot(ClipMembers *m, const char *key, size_t len) {
  switch (len) {
  case 2:
    return memcmp(key, "id", 2) == 0   ? &m->id
           : memcmp(key, "ts", 2) == 0 ? &m->ts
                                       : nullptr;
  case 4:
    return memcmp(key, "kind", 4) == 0   ? &m->kind
           : memcmp(key, "hash", 4) == 0 ? &m->hash
           : memcmp(key, "text", 4) == 0 ? &m->text
                                         : nullptr;
  case 5:
    return memcmp(key, "label", 5) == 0 ? &m->label : nullptr;
  case 6:
    return memcmp(key, "pinned", 6) == 0 ? &m->pinned : nullptr;
  case 7:
    return memcmp(key, "preview", 7) == 0 ? &m->preview : nullptr;
  case 9:
    return memcmp(key, "truncated", 9) == 0 ? &m->truncated : nullptr;
  default:
    return nullptr;
  }
}

// One pass over the object instead of a scan of it per key looked up.
void find_members(yyjson_val *obj, ClipMembers *m) {
  memset(m, 0, sizeof *m);
  yyjson_obj_iter iter = yyjson_obj_iter_with(obj);
  while (yyjson_val *key = yyjson_obj_iter_next(&iter)) {
    yyjson_val **slot =
        member_slot(m, unsafe_yyjson_get_str(key), unsafe_yyjson_get_len(key));
    if (slot && !*slot)
      *slot = yyjson_obj_iter_get_val(key);
  }
}

EntryResult read_entry(yyjson_val *obj, const ParsedBuffer &in,
                       ClipEntry *ent) {
  memset(ent, 0, sizeof *ent);
  ClipMembers m;
  find_members(obj, &m);
  if (!yyjson_is_int(m.id))
    return EntryResult::unacceptable;
  ent->id = low_32_bits(m.id);
  if (yyjson_is_int(m.ts))
    ent->ts = static_cast<int64_t>(yyjson_get_uint(m.ts));
  if (yyjson_equals_str(m.kind, "text"))
    ent->kind = CLIP_KIND_TEXT;
  else if (yyjson_equals_str(m.kind, "image"))
    ent->kind = CLIP_KIND_IMAGE;
  else
    return EntryResult::unacceptable;
  ent->pinned = read_flag(m.pinned);
  ent->truncated = read_flag(m.truncated);
  if (yyjson_is_str(m.hash)) {
    const char *h = yyjson_get_str(m.hash);
    // Cut at 16 bytes, but never inside a character: the writer refuses
    // broken UTF-8, and one such hash would make every later save fail.
    const size_t len =
        clip_utf8_cut(h, strnlen(h, CLIP_HASH_LEN + 1), CLIP_HASH_LEN);
    memcpy(ent->hash, h, len);
    ent->hash[len] = '\0';
  }
  ent->preview = entry_string_or_empty(m.preview, in);
  if (!ent->preview)
    return EntryResult::out_of_memory;
  if (ent->kind == CLIP_KIND_IMAGE) {
    if (yyjson_is_str(m.label)) {
      ent->label = entry_string(m.label, in);
      if (!ent->label)
        return EntryResult::out_of_memory;
    }
  } else {
    ent->text = entry_string_or_empty(m.text, in);
    if (!ent->text)
      return EntryResult::out_of_memory;
  }
  return EntryResult::ok;
}

// Fills the store from a parsed document. The store is left empty unless
// the result is ok.
EntryResult read_index(ClipStoreState *rec, yyjson_val *root,
                       const ParsedBuffer &in) {
  if (!yyjson_is_obj(root))
    return EntryResult::unacceptable;
  yyjson_val *next_id = member(root, "next_id");
  int32_t loaded_next = yyjson_is_int(next_id) ? low_32_bits(next_id) : 1;
  yyjson_val *clips = member(root, "clips");
  if (!yyjson_is_arr(clips))
    return EntryResult::unacceptable;
  int64_t highest_id = 0;
  size_t idx, max;
  yyjson_val *item;
  yyjson_arr_foreach(clips, idx, max, item) {
    if (!yyjson_is_obj(item))
      continue;
    ClipEntry ent;
    EntryResult r = read_entry(item, in, &ent);
    if (r == EntryResult::ok && !clip_store_append(rec, &ent))
      r = EntryResult::out_of_memory;
    if (r != EntryResult::ok) {
      clip_store_free_entry(&ent);
      clip_store_clear(rec);
      return r;
    }
    if (ent.id > highest_id)
      highest_id = ent.id;
  }
  // Ids are never reused: the next one is above every loaded id.
  if (loaded_next <= highest_id)
    loaded_next = highest_id >= CLIP_LAST_USABLE_ID
                      ? CLIP_LAST_USABLE_ID
                      : static_cast<int32_t>(highest_id + 1);
  rec->next_id = loaded_next < 1 ? 1 : loaded_next;
  return EntryResult::ok;
}

// Moves clips.json to the first free clips.json.corrupt.<t>[.<n>] name.
bool set_aside_index(const ClipStoreState *rec) {
  char path[CLIP_PATH_MAX];
  index_path(rec, "", path);
  const long now = static_cast<long>(time(nullptr));
  char aside[CLIP_PATH_MAX + 32];
  snprintf(aside, sizeof aside, "%s.corrupt.%ld", path, now);
  struct stat st;
  for (unsigned n = 1; lstat(aside, &st) == 0; ++n)
    snprintf(aside, sizeof aside, "%s.corrupt.%ld.%u", path, now, n);
  if (strlen(aside) >= CLIP_PATH_MAX || rename(path, aside) != 0) {
    clip_set_error(
        "failed to set aside clips.json: %s",
        strerror(strlen(aside) >= CLIP_PATH_MAX ? ENAMETOOLONG : errno));
    return false;
  }
  return true;
}

int load_corrupt(ClipStoreState *rec) {
  // Everything that can fail without touching a file comes first.
  const int32_t next_id = next_id_above_images(rec->store_dir);
  if (next_id == 0)
    return 0;
  if (!set_aside_index(rec))
    return 0;
  // The set-aside index may list images marked for removal: they stay.
  // Unless every marker is gone, a later sweep could remove such an image.
  if (!clip_files_drop_markers(rec->store_dir)) {
    set_opendir_error(errno);
    return 0;
  }
  clip_store_clear(rec);
  rec->next_id = next_id;
  clip_clear_error();
  if (!clip_store_save(rec)) {
    clip_set_error("corrupt index recovered but save failed");
    return 0;
  }
  return 1;
}

// A fresh index starts above any image file left in the directory (by a
// recovery that died or failed after setting the index aside), so that no
// image name is reused; in a new directory that is id 1. A directory that
// can be written but not listed starts at 1 too: only a lack of memory
// stops the load.
int load_fresh(ClipStoreState *rec) {
  int32_t next_id = next_id_above_images(rec->store_dir);
  if (next_id == 0) {
    if (errno == ENOMEM)
      return 0;
    clip_clear_error();
    next_id = 1;
  }
  // No index says which marked images were dropped: they all stay. (A
  // directory that cannot be listed cannot be swept either.)
  if (!clip_files_drop_markers(rec->store_dir) && errno == ENOMEM) {
    clip_set_error("out of memory");
    return 0;
  }
  rec->next_id = next_id;
  rec->entry_count = 0;
  return clip_store_save(rec);
}

// Closes a stdio file when the scope ends.
struct FileGuard {
  FILE *file;
  ~FileGuard() {
    if (file)
      fclose(file);
  }
};

// Reads the first byte_count bytes of the index from fd, continuing short and
// interrupted reads. False with a message when a read fails or the file
// ends early: what was read is not the index, and must not be taken for a
// damaged one.
bool read_index_bytes(int fd, char *buffer, size_t byte_count) {
  size_t got = 0;
  while (got < byte_count) {
    const ssize_t n =
        pread(fd, buffer + got, byte_count - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      clip_set_error("failed to read clips.json: %s", strerror(errno));
      return false;
    }
    if (n == 0) {
      clip_set_error("failed to read clips.json: "
                     "file changed size while being read");
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

// Opens clips.json for reading; a directory or other non-regular file is
// refused rather than read (or, for a FIFO, waited on).
FILE *open_index(const char *path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return nullptr;
  struct stat st;
  const bool stat_failed = fstat(fd, &st) != 0;
  if (stat_failed || !S_ISREG(st.st_mode)) {
    const int saved = stat_failed           ? errno
                      : S_ISDIR(st.st_mode) ? EISDIR
                                            : EINVAL;
    close(fd);
    errno = saved;
    return nullptr;
  }
  FILE *file = fdopen(fd, "rb");
  if (!file) {
    const int saved = errno;
    close(fd);
    errno = saved;
  }
  return file;
}

} // namespace

// ---- Internal helpers ----

int32_t clip_store_evict_unpinned(ClipStoreState *rec, int32_t count,
                                  int32_t *image_ids, int32_t *image_count) {
  // One compacting pass, so that a store loaded far over the cap does not
  // cost one shift of the whole array per evicted entry.
  int32_t evicted = 0, kept = 0, images = 0;
  for (int32_t k = 0; k < rec->entry_count; ++k) {
    ClipEntry *ent = &rec->entries[k];
    if (evicted < count && !ent->pinned) {
      if (ent->kind == CLIP_KIND_IMAGE)
        image_ids[images++] = ent->id;
      clip_store_free_entry(ent);
      ++evicted;
    } else {
      rec->entries[kept++] = *ent;
    }
  }
  rec->entry_count = kept;
  *image_count = images;
  return evicted;
}

int64_t clip_image_name_id(const char *name, const char **rest) {
  if (strncmp(name, "img_", 4) != 0)
    return -1;
  const char *p = name + 4;
  int64_t id = 0;
  for (; *p >= '0' && *p <= '9'; ++p)
    id = id > CLIP_LAST_USABLE_ID ? id : id * 10 + (*p - '0');
  if (p == name + 4)
    return -1;
  *rest = p;
  return id > CLIP_LAST_USABLE_ID ? CLIP_LAST_USABLE_ID : id;
}

int clip_image_file_kind(const char *name, int64_t *id) {
  const char *rest;
  *id = clip_image_name_id(name, &rest);
  if (*id < 0)
    return -1;
  for (int kind = CLIP_IMAGE_PNG; kind <= CLIP_IMAGE_GONE; ++kind)
    if (strcmp(rest, kClipImageEndings[kind]) == 0)
      return kind;
  return -1;
}

const char *clip_json_escape(unsigned char c, size_t *len) {
  if (c >= kEscapedBelow || kEscapes.of[c].len == 0)
    return nullptr;
  *len = kEscapes.of[c].len;
  return kEscapes.of[c].text;
}

int clip_store_drop_at(ClipStoreState *rec, int32_t k) {
  if (!rec || k < 0 || k >= rec->entry_count)
    return 0;
  ClipEntry *ent = &rec->entries[k];
  clip_store_free_entry(ent);
  memmove(ent, ent + 1,
          static_cast<size_t>(rec->entry_count - k - 1) * sizeof(ClipEntry));
  --rec->entry_count;
  return 1;
}

int clip_utf8_valid(const char *bytes, size_t byte_count) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes);
  size_t i = 0;
  while (i < byte_count) {
    // Plain ASCII is the common case: check eight bytes at a time.
    while (i + 8 <= byte_count) {
      uint64_t word;
      memcpy(&word, p + i, sizeof word);
      if (word & 0x8080808080808080ULL)
        break;
      i += 8;
    }
    if (i >= byte_count)
      break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const size_t len = utf8_sequence_length(p + i, byte_count - i);
    if (len == 0)
      return 0;
    i += len;
  }
  return 1;
}

size_t clip_utf8_cut(const char *bytes, size_t byte_count, size_t max_len) {
  if (max_len >= byte_count)
    return byte_count;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes);
  size_t cut = max_len;
  // A character is at most four bytes: move back at most three.
  while (cut > 0 && max_len - cut < 3 && is_continuation(p[cut]))
    --cut;
  return is_continuation(p[cut]) ? max_len : cut;
}

char *clip_strndup(const char *bytes, size_t byte_count) {
  char *out = static_cast<char *>(malloc(byte_count + 1));
  if (!out)
    return nullptr;
  memcpy(out, bytes, byte_count);
  out[byte_count] = '\0';
  return out;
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

extern "C" {

// ---- Directory ----

CLIP_API int clip_store_ensure_dir(const ClipStoreState *rec) {
  if (!rec || !rec->store_dir[0]) {
    clip_set_error("store_dir is empty");
    return 0;
  }
  struct stat st;
  if (stat(rec->store_dir, &st) != 0) {
    if (mkdir(rec->store_dir, 0700) == 0 || errno == EEXIST)
      return 1;
    clip_set_error("mkdir failed: %s (%s)", rec->store_dir, strerror(errno));
    return 0;
  }
  if (!S_ISDIR(st.st_mode)) {
    clip_set_error("store_dir is not a directory: %s", rec->store_dir);
    return 0;
  }
  return 1;
}

// ---- Entries ----

CLIP_API void clip_store_free_entry(ClipEntry *ent) {
  if (!ent)
    return;
  clip_release_string(ent->preview);
  clip_release_string(ent->text);
  clip_release_string(ent->label);
  ent->preview = nullptr;
  ent->text = nullptr;
  ent->label = nullptr;
}

CLIP_API void clip_store_clear(ClipStoreState *rec) {
  if (!rec)
    return;
  for (int32_t k = 0; k < rec->entry_count; ++k)
    clip_store_free_entry(&rec->entries[k]);
  free(rec->entries);
  rec->entries = nullptr;
  rec->entry_count = 0;
  rec->entry_capacity = 0;
  rec->next_id = 1;
}

CLIP_API int clip_store_append(ClipStoreState *rec, ClipEntry *ent) {
  if (rec->entry_count >= rec->entry_capacity) {
    const int32_t old_capacity = rec->entry_capacity;
    if (old_capacity > INT32_MAX / 2) {
      clip_set_error("out of memory");
      return 0;
    }
    const int32_t capacity =
        old_capacity == 0 ? kInitialCapacity : old_capacity * 2;
    void *grown = realloc(rec->entries,
                          static_cast<size_t>(capacity) * sizeof(ClipEntry));
    if (!grown) {
      clip_set_error("out of memory");
      return 0;
    }
    rec->entries = static_cast<ClipEntry *>(grown);
    rec->entry_capacity = capacity;
  }
  rec->entries[rec->entry_count++] = *ent;
  ent->preview = nullptr;
  ent->text = nullptr;
  ent->label = nullptr;
  return 1;
}

CLIP_API int32_t clip_store_find_index(const ClipStoreState *rec, int32_t id) {
  if (!rec)
    return -1;
  for (int32_t k = 0; k < rec->entry_count; ++k)
    if (rec->entries[k].id == id)
      return k;
  return -1;
}

CLIP_API int clip_store_remove_at(ClipStoreState *rec, int32_t k) {
  if (!rec || k < 0 || k >= rec->entry_count)
    return 0;
  if (rec->entries[k].kind == CLIP_KIND_IMAGE)
    clip_store_unlink_blob(rec->store_dir, rec->entries[k].id);
  return clip_store_drop_at(rec, k);
}

CLIP_API int clip_store_evict_oldest_unpinned(ClipStoreState *rec) {
  if (!rec)
    return 0;
  for (int32_t k = 0; k < rec->entry_count; ++k)
    if (!rec->entries[k].pinned)
      return clip_store_remove_at(rec, k);
  return 0;
}

CLIP_API int32_t clip_store_count_pinned(const ClipStoreState *rec) {
  int32_t pinned = 0;
  for (int32_t k = 0; rec && k < rec->entry_count; ++k)
    if (rec->entries[k].pinned)
      ++pinned;
  return pinned;
}

CLIP_API int32_t clip_store_count_unpinned(const ClipStoreState *rec) {
  return rec ? rec->entry_count - clip_store_count_pinned(rec) : 0;
}

// ---- Previews ----

CLIP_API char *clip_store_make_preview(const char *text, size_t byte_count) {
  const bool cut = byte_count > CLIP_PREVIEW_MAX;
  const size_t kept =
      cut ? clip_utf8_cut(text, byte_count, kPreviewKept) : byte_count;
  char *out = static_cast<char *>(malloc(CLIP_PREVIEW_MAX + 4));
  if (!out)
    return nullptr;
  for (size_t i = 0; i < kept; ++i) {
    const char c = text[i];
    out[i] = (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
  }
  size_t len = kept;
  if (cut) {
    memcpy(out + len, "...", 3);
    len += 3;
  }
  out[len] = '\0';
  return out;
}

// ---- Image files ----

CLIP_API char *clip_store_image_path(const char *dir_path, int32_t id,
                                     char *out, size_t out_size) {
  if (out && out_size > 0)
    snprintf(out, out_size, "%s/img_%d.png", dir_path, id);
  return out;
}

CLIP_API int clip_store_write_blob(const char *path, const void *bytes,
                                   size_t byte_count) {
  char tmp_path[CLIP_PATH_MAX];
  snprintf(tmp_path, sizeof tmp_path, "%s.tmp", path);
  switch (write_new_file(tmp_path, bytes, byte_count)) {
  case WriteResult::open_failed:
    clip_set_error("failed to open blob tmp: %s", strerror(errno));
    return 0;
  case WriteResult::write_failed:
    clip_set_error("short write on blob");
    return 0;
  case WriteResult::close_failed:
    clip_set_error("failed to flush blob");
    return 0;
  case WriteResult::ok:
    break;
  }
  if (!replace_file(tmp_path, path)) {
    clip_set_error("rename blob failed: %s", strerror(errno));
    return 0;
  }
  return 1;
}

CLIP_API int clip_store_unlink_blob(const char *dir_path, int32_t id) {
  // A path cut short by the buffer would name another file: leave it.
  char path[CLIP_PATH_MAX];
  const int len = snprintf(path, sizeof path, "%s/img_%d.png", dir_path, id);
  if (len > 0 && static_cast<size_t>(len) < sizeof path)
    unlink(path);
  return 1;
}

// ---- Index file ----

CLIP_API int clip_store_save(const ClipStoreState *rec) {
  char *buffer = static_cast<char *>(malloc(kWriteBufferBytes));
  FreeGuard buffer_guard{buffer};
  if (!buffer) {
    clip_set_error("out of memory");
    return 0;
  }
  char tmp_path[CLIP_PATH_MAX], path[CLIP_PATH_MAX];
  index_path(rec, ".tmp", tmp_path);
  index_path(rec, "", path);
  const int fd = open_new_file(tmp_path);
  if (fd < 0) {
    const int saved = errno;
    if (!index_strings_valid(rec))
      clip_set_error("failed to serialize clips.json");
    else
      clip_set_error("failed to open clips.json.tmp: %s", strerror(saved));
    return 0;
  }
  IndexWriter writer{fd, buffer, buffer, false};
  const PutResult r = put_index(&writer, rec);
  if (r != PutResult::ok) {
    close(fd);
    unlink(tmp_path);
    if (r == PutResult::invalid_utf8 || !index_strings_valid(rec))
      clip_set_error("failed to serialize clips.json");
    else
      clip_set_error("failed to write clips.json.tmp");
    return 0;
  }
  if (close(fd) != 0) {
    unlink(tmp_path);
    clip_set_error("failed to close clips.json.tmp");
    return 0;
  }
  if (!replace_file(tmp_path, path)) {
    clip_set_error("atomic rename failed: %s", strerror(errno));
    return 0;
  }
  return 1;
}

CLIP_API int clip_store_load(ClipStoreState *rec) {
  char path[CLIP_PATH_MAX];
  index_path(rec, "", path);
  FILE *file = open_index(path);
  if (!file) {
    if (errno == ENOENT)
      return load_fresh(rec);
    if (errno == ENOMEM) {
      clip_set_error("out of memory");
      return 0;
    }
    clip_set_error("failed to open clips.json: %s", strerror(errno));
    return 0;
  }
  FileGuard file_guard{file};
  if (fseek(file, 0, SEEK_END) != 0) {
    clip_set_error("fseek failed on clips.json");
    return 0;
  }
  const long size = ftell(file);
  if (size < 0) {
    clip_set_error("ftell failed on clips.json");
    return 0;
  }
  rewind(file);
  if (size == 0)
    return load_fresh(rec);
  // Parsed in place, which needs a few bytes of zero padding after the data
  // (zeroed once the length read is known; the rest needs no clearing),
  // and one more zero byte for the entries' missing strings. The loaded
  // entries' strings stay in this buffer.
  const size_t block_size = static_cast<size_t>(size) + YYJSON_PADDING_SIZE + 1;
  char *buffer = read_buffer(block_size);
  if (!buffer || !share_block(buffer, block_size)) {
    release_read_buffer(buffer, block_size);
    clip_set_error("out of memory");
    return 0;
  }
  SharedBlockGuard buffer_guard{buffer};
  // Read through the descriptor from offset 0, whatever position the
  // stream's seeks have left it at.
  if (!read_index_bytes(fileno(file), buffer, static_cast<size_t>(size)))
    return 0;
  fclose(file);
  file_guard.file = nullptr;
  const size_t got = static_cast<size_t>(size);
  memset(buffer + got, 0, YYJSON_PADDING_SIZE);
  buffer[block_size - 1] = '\0';
  const ParsedBuffer parsed{buffer, buffer + got + YYJSON_PADDING_SIZE,
                            buffer + block_size - 1};
  yyjson_read_err err;
  yyjson_doc *doc =
      yyjson_read_opts(buffer, got, YYJSON_READ_INSITU, nullptr, &err);
  if (!doc) {
    if (err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) {
      clip_set_error("out of memory");
      return 0;
    }
    return load_corrupt(rec);
  }
  const EntryResult r = read_index(rec, yyjson_doc_get_root(doc), parsed);
  yyjson_doc_free(doc);
  if (r == EntryResult::out_of_memory) {
    // The file may be fine: keep it untouched rather than set it aside.
    clip_set_error("out of memory");
    return 0;
  }
  return r == EntryResult::ok ? 1 : load_corrupt(rec);
}

} // extern "C"
