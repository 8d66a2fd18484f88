// SPDX-License-Identifier: MIT
// The read index. The file is a header naming the clips.json it describes
// by its identity (device, inode, size, modification and change time in
// nanoseconds, taken after the rename) and one fixed record per clip: id,
// kind, pin, time, fingerprint and where the escaped text lies in that
// clips.json. It holds no text, preview or label.
//
// The records also say where each clip's preview and label lie, with
// their fingerprints, so that a listing reads those alone, and a text's
// count of lines and length as the writer counted them, so that a picker's
// rows need only the start of each text.
//
// A read through it trusts nothing it says: clips.json must still have that
// identity, the span must lie inside it, its bytes are parsed as a JSON
// string by the same parser and rules as a full load (UTF-8, escapes, a
// text used up to its first NUL), and the text must have the recorded
// fingerprint. The counts alone are taken on its word where a text is not
// read whole (checked only against the span's length). What the read does
// not see is damage elsewhere in clips.json; the next call that loads the
// store finds that as always.
//
// A long text's record also holds the span check the writer took of its
// escaped bytes and its fingerprint as it wrote them. A read of that text
// takes each byte into the check before decoding it and gives the text
// only when the check matches: then the bytes are the writer's own, which
// it wrote from a valid text, so they are decoded without the parser and
// without the text's fingerprint; when it does not, the read is refused as
// it is for a text that does not match its fingerprint.
#include "clip_read_index.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <yyjson.h>

#include "clip_file_write.h"
#include "clip_hash.h"
#include "clip_names.h"
#include "clip_span_check.h"
#include "clip_span_decode.h"
#include "clip_string_scan.h"
#include "clip_strings.h"
#include "clip_util.h"

namespace {

// The last digit counts the versions of the records' meaning: a file of an
// earlier one is not read.
constexpr char kMagic[8] = {'c', 'l', 'i', 'p', 'r', 'i', 'x', '2'};
// Far more than any store's records (a million clips); a larger file is no
// read index of ours and is not read into memory.
constexpr off_t kReadIndexMaxBytes = 128 * 1024 * 1024;

struct IndexIdentity {
  uint64_t dev, ino, size;
  int64_t mtime_ns, ctime_ns;
};

struct ReadIndexHead {
  char magic[8];
  uint32_t record_bytes;
  int32_t count;
  IndexIdentity identity;
};

struct RecordedSpan {
  uint64_t offset, length;
};

struct ReadIndexRecord {
  int32_t id, kind, pinned, truncated;
  int32_t has_label, lines; // lines: as ClipTextStart counts them
  int64_t ts;
  int64_t text_bytes;  // the text's length in bytes, decoded
  uint64_t span_check; // of the text's escaped bytes, 0 for none
  char hash[16], preview_hash[16], label_hash[16];
  RecordedSpan text, preview, label;
};

// The store directory and the read index's path, one after the other in
// names, so that a short pair lies in one page of memory: a command run
// once per copy pays for each page it touches.
struct ReadIndexTarget {
  bool on;
  const char *store_dir, *path; // into names
  char names[CLIP_DIR_MAX + CLIP_PATH_MAX];
};

ReadIndexTarget g_target;

IndexIdentity identity_of(const struct stat &st) {
  IndexIdentity id;
  memset(&id, 0, sizeof id);
  id.dev = static_cast<uint64_t>(st.st_dev);
  id.ino = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<uint64_t>(st.st_size);
  id.mtime_ns =
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.ctime_ns =
      static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return id;
}

bool same_identity(const IndexIdentity &a, const IndexIdentity &b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
         a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns;
}

RecordedSpan recorded(const ClipTextSpan &span) {
  return RecordedSpan{span.offset, span.length};
}

// The head and records of rec's read index, every byte of them written, in
// room when they fit in its used bytes, else in a new heap block (*fresh
// then set); NULL when there is no memory for them.
char *build_read_index(const ClipStoreState *rec, const ClipEntrySpans *spans,
                       const IndexIdentity &identity, ClipWriteRoom room,
                       size_t *len, bool *fresh) {
  const size_t count = rec->entry_count > 0 ? rec->entry_count : 0;
  *len = sizeof(ReadIndexHead) + count * sizeof(ReadIndexRecord);
  *fresh = !room.block || *len > room.used;
  char *block = *fresh ? static_cast<char *>(malloc(*len)) : room.block;
  if (!block)
    return nullptr;
  ReadIndexHead head;
  memset(&head, 0, sizeof head);
  memcpy(head.magic, kMagic, sizeof kMagic);
  head.record_bytes = sizeof(ReadIndexRecord);
  head.count = static_cast<int32_t>(count);
  head.identity = identity;
  memcpy(block, &head, sizeof head);
  for (size_t k = 0; k < count; ++k) {
    const ClipEntry &e = rec->entries[k];
    ReadIndexRecord r;
    memset(&r, 0, sizeof r);
    r.id = e.id;
    r.kind = e.kind;
    r.pinned = e.pinned;
    r.truncated = e.truncated;
    r.has_label = e.kind == CLIP_KIND_IMAGE && e.label ? 1 : 0;
    r.ts = e.ts;
    r.span_check = spans[k].span_check;
    if (e.kind == CLIP_KIND_TEXT) {
      r.lines = spans[k].text_lines <= INT32_MAX
                    ? static_cast<int32_t>(spans[k].text_lines)
                    : INT32_MAX;
      r.text_bytes = spans[k].text_bytes;
    }
    memcpy(r.hash, e.hash, sizeof r.hash);
    memcpy(r.preview_hash, spans[k].preview_hash, sizeof r.preview_hash);
    memcpy(r.label_hash, spans[k].label_hash, sizeof r.label_hash);
    r.text = recorded(spans[k].text);
    r.preview = recorded(spans[k].preview);
    r.label = recorded(spans[k].label);
    memcpy(block + sizeof head + k * sizeof r, &r, sizeof r);
  }
  return block;
}

// The temporary beside the read index opened for writing from its start,
// and its length in *old_len: the file that the last save swapped out,
// written over, when it is a regular file of the user's own, mode 0600,
// with no other name; else a file made anew. Writing over it spares the
// file system an inode made and one freed at every save. O_NONBLOCK: a
// named pipe there is refused, not waited on.
int open_spare(const char *tmp_path, off_t *old_len) {
  *old_len = 0;
  const int fd = open(tmp_path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_uid == geteuid() && st.st_nlink == 1 &&
      (st.st_mode & 07777) == 0600) {
    *old_len = st.st_size;
    return fd;
  }
  if (fd >= 0)
    close(fd);
  const int made = clip_open_new_file(tmp_path);
  if (made >= 0 && fchmod(made, 0600) != 0) {
    close(made);
    return -1;
  }
  return made;
}

// Writes the block to the read index: into the temporary, which then
// swaps names with the read index.
bool write_read_index(const char *block, size_t len) {
  char tmp_path[CLIP_PATH_MAX + 8];
  snprintf(tmp_path, sizeof tmp_path, "%s.tmp", g_target.path);
  off_t old_len = 0;
  const int fd = open_spare(tmp_path, &old_len);
  if (fd < 0)
    return false;
  const bool written = clip_write_all(fd, block, len) &&
                       (old_len <= static_cast<off_t>(len) ||
                        ftruncate(fd, static_cast<off_t>(len)) == 0);
  if (close(fd) != 0 || !written) {
    unlink(tmp_path);
    return false;
  }
  return clip_swap_file(tmp_path, g_target.path);
}

// The read index at path open for reading (its size into *size), checked
// as a file of the user's own that nobody else may change; -1 with a
// message.
int open_checked_file(const char *path, size_t *size) {
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    clip_set_error_errno(errno, "no read index");
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 0777) != 0600 ||
      st.st_size < (off_t)sizeof(ReadIndexHead) ||
      st.st_size > kReadIndexMaxBytes) {
    clip_set_error("read index is not usable");
    close(fd);
    return -1;
  }
  *size = static_cast<size_t>(st.st_size);
  return fd;
}

// Reads len bytes at offset of fd whole into out; false with a message.
bool read_exactly(int fd, void *out, size_t len, size_t offset) {
  if (pread(fd, out, len, static_cast<off_t>(offset)) !=
      static_cast<ssize_t>(len)) {
    clip_set_error("read index is not usable");
    return false;
  }
  return true;
}

// Reads the whole read index at path, checked as open_checked_file checks
// it, into a new heap block; NULL with a message.
char *read_checked_file(const char *path, size_t *len) {
  size_t size = 0;
  const int fd = open_checked_file(path, &size);
  if (fd < 0)
    return nullptr;
  char *block = static_cast<char *>(malloc(size));
  if (!block)
    clip_set_error("out of memory");
  else if (!read_exactly(fd, block, size, 0)) {
    free(block);
    block = nullptr;
  }
  close(fd);
  *len = block ? size : 0;
  return block;
}

// clips.json open for reading (fd), size bytes long, with the window_len
// bytes from window_at on read into window (or none: NULL).
struct IndexBytes {
  int fd;
  uint64_t size;
  const char *window;
  uint64_t window_at;
  size_t window_len;
};

IndexBytes unread_index(int fd, uint64_t size) {
  return IndexBytes{fd, size, nullptr, 0, 0};
}

bool in_window(const IndexBytes &in, uint64_t offset, size_t len) {
  return in.window && offset >= in.window_at &&
         offset - in.window_at <= in.window_len &&
         len <= in.window_len - (offset - in.window_at);
}

// Reads len bytes at offset of clips.json into out; false with a message.
bool pread_all(int fd, uint64_t offset, size_t len, char *out) {
  size_t got = 0;
  while (got < len) {
    const ssize_t n =
        pread(fd, out + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      clip_set_error("failed to read clips.json");
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

// Copies len bytes at offset of clips.json into out, from the window when
// they lie in it; false with a message.
bool copy_bytes(const IndexBytes &in, uint64_t offset, size_t len, char *out) {
  if (in_window(in, offset, len)) {
    memcpy(out, in.window + (offset - in.window_at), len);
    return true;
  }
  return pread_all(in.fd, offset, len, out);
}

// A buffer for windows, kept from clip to clip.
struct WindowBuffer {
  char *bytes;
  size_t room;
};

// Reads the bytes of clips.json from `from` up to `to` (at most its end)
// into in's window; false with a message.
bool read_window(uint64_t from, uint64_t to, WindowBuffer *buffer,
                 IndexBytes *in) {
  to = std::min(to, in->size);
  const size_t len = to > from ? static_cast<size_t>(to - from) : 0;
  if (buffer->room < len) {
    char *grown = static_cast<char *>(realloc(buffer->bytes, len));
    if (!grown) {
      clip_set_error("out of memory");
      return false;
    }
    buffer->bytes = grown;
    buffer->room = len;
  }
  in->window = nullptr;
  if (!pread_all(in->fd, from, len, buffer->bytes))
    return false;
  in->window = buffer->bytes;
  in->window_at = from;
  in->window_len = len;
  return true;
}

// The bytes of the span of clips.json parsed as the content of a JSON
// string, cut at its first NUL, in a new heap string.
char *read_span(const IndexBytes &in, const RecordedSpan &span,
                size_t *text_len) {
  const uint64_t size = in.size;
  if (span.offset > size || span.length > size - span.offset) {
    clip_set_error("read index points outside clips.json");
    return nullptr;
  }
  const size_t len = static_cast<size_t>(span.length);
  char *buffer = static_cast<char *>(malloc(len + 2 + YYJSON_PADDING_SIZE));
  if (!buffer) {
    clip_set_error("out of memory");
    return nullptr;
  }
  buffer[0] = '"';
  if (!copy_bytes(in, span.offset, len, buffer + 1)) {
    free(buffer);
    return nullptr;
  }
  buffer[1 + len] = '"';
  memset(buffer + 2 + len, 0, YYJSON_PADDING_SIZE);
  yyjson_doc *doc =
      yyjson_read_opts(buffer, len + 2, YYJSON_READ_INSITU, nullptr, nullptr);
  yyjson_val *root = yyjson_doc_get_root(doc);
  if (!yyjson_is_str(root)) {
    yyjson_doc_free(doc);
    free(buffer);
    clip_set_error("read index points at no text");
    return nullptr;
  }
  const char *s = yyjson_get_str(root);
  *text_len = strnlen(s, yyjson_get_len(root));
  memmove(buffer, s, *text_len);
  buffer[*text_len] = '\0';
  yyjson_doc_free(doc);
  return buffer;
}

// What a recorded fingerprint is of: a clip's text (the clip's own
// fingerprint) or a preview or label (the read index's string fingerprint).
enum class Fingerprint { clip_text, string };

// The string at span read as read_span does, when its text has the
// fingerprint hash (16 digits); NULL with a message otherwise.
char *read_checked_string(const IndexBytes &in, const RecordedSpan &span,
                          const char *hash, Fingerprint kind, int32_t id) {
  size_t len = 0;
  char *s = read_span(in, span, &len);
  if (!s)
    return nullptr;
  char fingerprint[CLIP_HASH_LEN + 1];
  if (kind == Fingerprint::clip_text)
    clip_hash_text(s, len, fingerprint);
  else
    clip_string_fingerprint(s, len, fingerprint);
  if (memcmp(fingerprint, hash, CLIP_HASH_LEN) != 0) {
    free(s);
    clip_set_error("clip id %d does not match the read index", id);
    return nullptr;
  }
  return s;
}

// The text at span read when its escaped bytes and the fingerprint hash
// (16 digits) have the span check `check`: decoded as the writer's own, or
// as read_checked_string reads it should they hold what the writer does
// not write. NULL with a message when they do not have that check.
char *read_span_checked_text(const IndexBytes &in, const RecordedSpan &span,
                             uint64_t check, const char *hash, int32_t id) {
  if (span.offset > in.size || span.length > in.size - span.offset) {
    clip_set_error("read index points outside clips.json");
    return nullptr;
  }
  // The escaped bytes are read kWrittenStringRoom bytes into the block and
  // decoded to its start. A large block is mapped at once (of huge pages
  // where the system has them) rather than taking a page fault per 4 KiB,
  // and is shared, so that the text is released with clip_free_string.
  const size_t len = static_cast<size_t>(span.length);
  const size_t size = len + 2 * kWrittenStringRoom;
  char *block = clip_read_buffer(size);
  if (!block) {
    clip_set_error("out of memory");
    return nullptr;
  }
  char *escaped = block + kWrittenStringRoom;
  size_t text_len = 0;
  if (!copy_bytes(in, span.offset, len, escaped)) {
    clip_release_read_buffer(block, size);
    return nullptr;
  }
  // Each piece of the span is taken into the check just before it is
  // decoded, while it is in the cache; the text is given only when the
  // check of the whole span and the fingerprint is the recorded one.
  // A span that holds what the writer does not write, but has its check,
  // is read as read_checked_string reads it.
  ClipSpanCheck span_check;
  clip_span_check_start(&span_check);
  const bool decoded =
      clip_decode_written_string(escaped, len, block, &text_len, &span_check);
  clip_span_check_add_fingerprint(&span_check, hash);
  if (clip_span_check_finish(&span_check) != check) {
    clip_release_read_buffer(block, size);
    clip_set_error("clip id %d does not match the read index", id);
    return nullptr;
  }
  if (!decoded) {
    clip_release_read_buffer(block, size);
    return read_checked_string(in, span, hash, Fingerprint::clip_text, id);
  }
  block[text_len] = '\0';
  if (!clip_share_block(block, size)) {
    clip_release_read_buffer(block, size);
    clip_set_error("out of memory");
    return nullptr;
  }
  return block;
}

// The read index at path, checked and read whole; false with a message.
struct LoadedReadIndex {
  char *block;
  ReadIndexHead head;
  int32_t count;
};

// Whether head is that of a read index of len bytes in this format.
bool usable_head(const ReadIndexHead &head, size_t len) {
  return memcmp(head.magic, kMagic, sizeof kMagic) == 0 &&
         head.record_bytes == sizeof(ReadIndexRecord) && head.count >= 0 &&
         len - sizeof head ==
             static_cast<size_t>(head.count) * sizeof(ReadIndexRecord);
}

bool load_read_index(const char *path, LoadedReadIndex *out) {
  size_t len = 0;
  out->block = read_checked_file(path, &len);
  if (!out->block)
    return false;
  memcpy(&out->head, out->block, sizeof out->head);
  if (!usable_head(out->head, len)) {
    clip_set_error("read index is not usable");
    free(out->block);
    out->block = nullptr;
    return false;
  }
  out->count = out->head.count;
  return true;
}

// Finds the record of clip id in the read index at path, newest last as in
// the store (a repeated id is found where a load would find it), reading
// it in pieces from its end rather than whole: head and record into *head
// and *found; false with a message.
bool find_record(const char *path, int32_t id, ReadIndexHead *head,
                 ReadIndexRecord *found) {
  size_t len = 0;
  const int fd = open_checked_file(path, &len);
  if (fd < 0)
    return false;
  bool ok = read_exactly(fd, head, sizeof *head, 0);
  if (ok && !usable_head(*head, len)) {
    clip_set_error("read index is not usable");
    ok = false;
  }
  constexpr int32_t kPiece = 128;
  ReadIndexRecord piece[kPiece];
  bool seen = false;
  for (int32_t end = ok ? head->count : 0; ok && !seen && end > 0;) {
    const int32_t first = end > kPiece ? end - kPiece : 0;
    const size_t n = static_cast<size_t>(end - first);
    ok =
        read_exactly(fd, piece, n * sizeof *piece,
                     sizeof *head + static_cast<size_t>(first) * sizeof *piece);
    for (size_t k = n; ok && !seen && k-- > 0;)
      if (piece[k].id == id) {
        *found = piece[k];
        seen = true;
      }
    end = first;
  }
  close(fd);
  if (ok && !seen)
    clip_set_error("clip id %d is not in the read index", id);
  return ok && seen;
}

ReadIndexRecord record_at(const LoadedReadIndex &ri, int32_t k) {
  ReadIndexRecord r;
  memcpy(&r, ri.block + sizeof ri.head + k * sizeof r, sizeof r);
  return r;
}

// Opens dir's clips.json when it is still the file the read index names.
int open_described_index(const char *store_dir, const IndexIdentity &named) {
  char path[CLIP_PATH_MAX];
  if (!clip_index_file_path(store_dir, CLIP_INDEX, path)) {
    clip_set_error("no read index");
    return -1;
  }
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      !same_identity(identity_of(st), named)) {
    if (fd >= 0)
      close(fd);
    clip_set_error("read index is stale");
    return -1;
  }
  return fd;
}

// The entry of record r: its fields, and its preview and label read and
// checked against their fingerprints. False with a message (the entry then
// to be released).
bool fill_entry(const IndexBytes &in, const ReadIndexRecord &r, ClipEntry *e) {
  e->id = r.id;
  e->ts = r.ts;
  e->kind = r.kind == CLIP_KIND_IMAGE ? CLIP_KIND_IMAGE : CLIP_KIND_TEXT;
  e->pinned = r.pinned != 0;
  e->truncated = r.truncated != 0;
  memcpy(e->hash, r.hash, CLIP_HASH_LEN);
  e->hash[CLIP_HASH_LEN] = '\0';
  e->preview = read_checked_string(in, r.preview, r.preview_hash,
                                   Fingerprint::string, r.id);
  if (!e->preview)
    return false;
  if (e->kind == CLIP_KIND_IMAGE && r.has_label)
    e->label = read_checked_string(in, r.label, r.label_hash,
                                   Fingerprint::string, r.id);
  return e->kind != CLIP_KIND_IMAGE || !r.has_label || e->label;
}

// How far before its text a clip's preview is written (its pin, fingerprint
// and truncation lie between them): one window holds both.
constexpr uint64_t kPreviewBeforeText = 4096;

// The escaped bytes of a text read first for a start of head_bytes: half as
// many again for escapes; more are read when they do not hold the start.
size_t first_text_bytes(size_t head_bytes) {
  return head_bytes + head_bytes / 2 + 64;
}

// The bytes of clips.json that hold the preview of record r (unless it
// lies elsewhere) and text_bytes of its text with the quote after them,
// when the text ends there: from *from up to *to.
void clip_window(const ReadIndexRecord &r, size_t text_bytes, uint64_t size,
                 uint64_t *from, uint64_t *to) {
  const RecordedSpan &text = r.text, &preview = r.preview;
  *from = text.offset >= 2 ? text.offset - 2 : 0;
  if (preview.offset >= 1 && preview.offset < *from &&
      *from - preview.offset <= kPreviewBeforeText)
    *from = preview.offset - 1;
  *to = std::min(size,
                 text.offset + std::min<uint64_t>(text.length + 1, text_bytes));
  *to = std::max(*to, *from);
}

// Reads into in's window the bytes clip_window gives for record r. False
// with a message.
bool read_clip_window(const ReadIndexRecord &r, size_t text_bytes,
                      WindowBuffer *buffer, IndexBytes *in) {
  uint64_t from, to;
  clip_window(r, text_bytes, in->size, &from, &to);
  return read_window(from, to, buffer, in);
}

// Clips of short texts lie close together: one read takes the windows of
// the records written before one as long as each lies at most this far
// before the last, up to a window this long.
constexpr uint64_t kWindowGapMax = 4096;
constexpr uint64_t kJoinedWindowMax = 256 * 1024;

// Makes in's window hold the window of text record k of ri (text_bytes of
// its text, as clip_window gives it), reading it, joined with those of the
// records before it that lie close before it, unless the window holds it
// already. False with a message.
bool window_for_record(const LoadedReadIndex &ri, int32_t k, size_t text_bytes,
                       WindowBuffer *buffer, IndexBytes *in) {
  uint64_t from, to;
  clip_window(record_at(ri, k), text_bytes, in->size, &from, &to);
  if (in_window(*in, from, static_cast<size_t>(to - from)))
    return true;
  for (int32_t j = k - 1; j >= 0; --j) {
    const ReadIndexRecord r = record_at(ri, j);
    if (r.kind != CLIP_KIND_TEXT)
      continue;
    uint64_t before_from, before_to;
    clip_window(r, text_bytes, in->size, &before_from, &before_to);
    if (before_to > from || from - before_to > kWindowGapMax ||
        to - before_from > kJoinedWindowMax)
      break;
    from = before_from;
  }
  return read_window(from, to, buffer, in);
}

// The first head_end escaped bytes of a text decoded as read_span decodes
// a whole string, in a new heap string of exactly head_bytes bytes; NULL
// with a message otherwise.
char *decode_head(const char *raw, const ClipStringFacts &facts) {
  const size_t len = facts.head_end;
  char *buffer = static_cast<char *>(malloc(len + 2 + YYJSON_PADDING_SIZE));
  if (!buffer) {
    clip_set_error("out of memory");
    return nullptr;
  }
  buffer[0] = '"';
  memcpy(buffer + 1, raw, len);
  buffer[1 + len] = '"';
  memset(buffer + 2 + len, 0, YYJSON_PADDING_SIZE);
  yyjson_doc *doc =
      yyjson_read_opts(buffer, len + 2, YYJSON_READ_INSITU, nullptr, nullptr);
  yyjson_val *root = yyjson_doc_get_root(doc);
  const bool ok =
      yyjson_is_str(root) &&
      strnlen(yyjson_get_str(root), yyjson_get_len(root)) == facts.head_bytes &&
      yyjson_get_len(root) == facts.head_bytes;
  if (ok) {
    memmove(buffer, yyjson_get_str(root), facts.head_bytes);
    buffer[facts.head_bytes] = '\0';
  }
  yyjson_doc_free(doc);
  if (!ok) {
    free(buffer);
    clip_set_error("read index points at no text");
    return nullptr;
  }
  return buffer;
}

// Whether the preview (checked against its fingerprint) is the one the
// text whose first bytes are head (text_bytes in all) is given.
bool preview_fits(const char *preview, const char *head, size_t text_bytes) {
  char *expected = clip_store_make_preview(head, text_bytes);
  const bool fits = expected && preview && strcmp(expected, preview) == 0;
  free(expected);
  return fits;
}

// Whether the recorded counts of a text can be those of its span: a
// decoded byte is written as one to six escaped bytes, and a line takes at
// least one byte. Counts left out (zero) for a text that has bytes are not.
bool counts_fit_span(const ReadIndexRecord &r) {
  const uint64_t bytes = static_cast<uint64_t>(r.text_bytes);
  return r.text_bytes >= 0 && r.lines >= 0 && r.text_bytes >= r.lines &&
         bytes <= r.text.length && r.text.length <= 6 * bytes;
}

// Whether the recorded counts are those of the whole text (len bytes).
bool counts_fit_text(const ReadIndexRecord &r, const char *text, size_t len) {
  size_t end = len, breaks = 0;
  while (end > 0 && (text[end - 1] == ' ' ||
                     (text[end - 1] >= '\t' && text[end - 1] <= '\r')))
    --end;
  for (size_t i = 0; i < end; ++i)
    breaks += text[i] == '\n';
  const int64_t lines = end == 0 ? 0 : static_cast<int64_t>(breaks) + 1;
  return r.text_bytes == static_cast<int64_t>(len) && r.lines == lines;
}

// Scans the start of the text of record r in in's window as
// clip_scan_string_head does, reading more of the text into the window
// while the start reaches past it. False with a message.
bool scan_text_start(const ReadIndexRecord &r, size_t head_bytes,
                     WindowBuffer *buffer, IndexBytes *in,
                     ClipStringFacts *facts, bool *ended) {
  const RecordedSpan &span = r.text;
  size_t wanted = first_text_bytes(head_bytes);
  for (;;) {
    if (!in_window(*in, span.offset - 2, 2) &&
        !read_clip_window(r, wanted, buffer, in))
      return false;
    const char *raw = in->window + (span.offset - in->window_at);
    const size_t held = std::min<uint64_t>(
        span.length, in->window_len - (span.offset - in->window_at));
    if (raw[-1] != '"') {
      clip_set_error("read index points at no text");
      return false;
    }
    const bool scanned =
        clip_scan_string_head(raw, held, head_bytes, facts, ended);
    if (held == span.length && !scanned) {
      clip_set_error("read index points at no text");
      return false;
    }
    if (held == span.length || (scanned && !*ended))
      return true;
    wanted = std::max<size_t>(held, wanted) * 4;
    in->window = nullptr;
  }
}

// The start of the text of record r into e->text and *start: its first
// bytes, or its whole text read as read_checked_string reads it when it is
// short or its first bytes do not give its preview. Only the bytes up to
// the start are read and scanned; the text's lines and length are the
// recorded ones, checked against the whole text where it is read. False
// with a message.
bool read_text_start(IndexBytes *in, const ReadIndexRecord &r,
                     size_t head_bytes, WindowBuffer *buffer, ClipEntry *e,
                     ClipTextStart *start) {
  const uint64_t size = in->size;
  const RecordedSpan &span = r.text;
  if (span.offset < 2 || span.offset > size ||
      span.length >= size - span.offset) {
    clip_set_error("read index points at no text");
    return false;
  }
  if (!counts_fit_span(r)) {
    clip_set_error("read index is not usable");
    return false;
  }
  ClipStringFacts facts;
  bool ended = true;
  if (!scan_text_start(r, head_bytes, buffer, in, &facts, &ended))
    return false;
  const char *raw = in->window + (span.offset - in->window_at);
  start->lines = r.lines;
  start->bytes = r.text_bytes;
  if (!ended) {
    e->text = decode_head(raw, facts);
    if (!e->text)
      return false;
    if (preview_fits(e->preview, e->text, static_cast<size_t>(r.text_bytes)))
      return true;
    free(e->text);
  }
  start->whole = 1;
  e->text =
      read_checked_string(*in, span, r.hash, Fingerprint::clip_text, r.id);
  if (e->text && !counts_fit_text(r, e->text, strlen(e->text))) {
    free(e->text);
    e->text = nullptr;
    clip_set_error("clip id %d does not match the read index", r.id);
  }
  return e->text != nullptr;
}
} // namespace

bool clip_read_index_wanted(const ClipStoreState *rec) {
  return g_target.on && strcmp(rec->store_dir, g_target.store_dir) == 0;
}

void clip_read_index_after_save(const ClipStoreState *rec, int saved,
                                const ClipEntrySpans *spans,
                                ClipWriteRoom room) {
  if (!saved)
    return;
  char index_path[CLIP_PATH_MAX];
  struct stat st;
  size_t len = 0;
  bool fresh = false;
  char *block = nullptr;
  if (spans && clip_index_file_path(rec->store_dir, CLIP_INDEX, index_path) &&
      stat(index_path, &st) == 0)
    block = build_read_index(rec, spans, identity_of(st), room, &len, &fresh);
  if (!block || !write_read_index(block, len))
    unlink(g_target.path);
  if (fresh)
    free(block);
}

extern "C" {

CLIP_API int clip_set_read_index(const char *store_dir, const char *path) {
  clip_clear_error();
  g_target.on = false;
  if (!store_dir || !path)
    return 1;
  const size_t dir_len = strlen(store_dir), path_len = strlen(path);
  if (dir_len >= CLIP_DIR_MAX || path_len >= CLIP_PATH_MAX) {
    clip_set_error("read index path too long");
    return 0;
  }
  memcpy(g_target.names, store_dir, dir_len + 1);
  memcpy(g_target.names + dir_len + 1, path, path_len + 1);
  g_target.store_dir = g_target.names;
  g_target.path = g_target.names + dir_len + 1;
  g_target.on = true;
  return 1;
}

CLIP_API int clip_read_indexed_text(const char *store_dir,
                                    const char *read_index, int32_t id,
                                    char **text, char *hash) {
  clip_clear_error();
  if (text)
    *text = nullptr;
  if (!clip_arg_given(store_dir, "store_dir") ||
      !clip_arg_given(read_index, "read_index") ||
      !clip_arg_given(text, "text"))
    return 0;
  ReadIndexHead head;
  ReadIndexRecord r;
  if (!find_record(read_index, id, &head, &r))
    return 0;
  if (r.kind != CLIP_KIND_TEXT) {
    clip_set_error("clip id %d is not a text", id);
    return 0;
  }
  const int fd = open_described_index(store_dir, head.identity);
  if (fd < 0)
    return 0;
  const IndexBytes in = unread_index(fd, head.identity.size);
  char *found = r.span_check
                    ? read_span_checked_text(in, r.text, r.span_check, r.hash,
                                             id)
                    : read_checked_string(in, r.text, r.hash,
                                          Fingerprint::clip_text, id);
  close(fd);
  if (!found)
    return 0;
  if (hash) {
    memcpy(hash, r.hash, CLIP_HASH_LEN);
    hash[CLIP_HASH_LEN] = '\0';
  }
  *text = found;
  return 1;
}

CLIP_API int clip_read_indexed_entries(const char *store_dir,
                                       const char *read_index, int32_t skip,
                                       int32_t limit, ClipEntry **entries,
                                       int32_t *count) {
  clip_clear_error();
  if (entries)
    *entries = nullptr;
  if (count)
    *count = 0;
  if (!clip_arg_given(store_dir, "store_dir") ||
      !clip_arg_given(read_index, "read_index") ||
      !clip_arg_given(entries, "entries") || !clip_arg_given(count, "count"))
    return 0;
  LoadedReadIndex ri;
  if (!load_read_index(read_index, &ri))
    return 0;
  FreeGuard block_guard{ri.block};
  const int32_t first = skip > 0 ? skip : 0;
  const int32_t wanted =
      limit <= 0 || first >= ri.count ? 0 : std::min(limit, ri.count - first);
  const int fd = open_described_index(store_dir, ri.head.identity);
  if (fd < 0)
    return 0;
  ClipEntry *out = static_cast<ClipEntry *>(
      calloc(wanted > 0 ? static_cast<size_t>(wanted) : 1, sizeof *out));
  int32_t filled = 0;
  bool ok = out != nullptr;
  if (!ok)
    clip_set_error("out of memory");
  for (; ok && filled < wanted; ++filled) {
    const ReadIndexRecord r = record_at(ri, ri.count - 1 - first - filled);
    ok = fill_entry(unread_index(fd, ri.head.identity.size), r, &out[filled]);
  }
  close(fd);
  if (!ok) {
    for (int32_t k = 0; k < filled; ++k)
      clip_store_free_entry(&out[k]);
    free(out);
    return 0;
  }
  *entries = out;
  *count = wanted;
  return 1;
}

CLIP_API int clip_read_indexed_starts(const char *store_dir,
                                      const char *read_index,
                                      int32_t head_bytes, ClipEntry **entries,
                                      ClipTextStart **starts, int32_t *count) {
  clip_clear_error();
  if (entries)
    *entries = nullptr;
  if (starts)
    *starts = nullptr;
  if (count)
    *count = 0;
  if (!clip_arg_given(store_dir, "store_dir") ||
      !clip_arg_given(read_index, "read_index") ||
      !clip_arg_given(entries, "entries") ||
      !clip_arg_given(starts, "starts") || !clip_arg_given(count, "count"))
    return 0;
  const size_t head = head_bytes > CLIP_PREVIEW_MAX
                          ? static_cast<size_t>(head_bytes)
                          : CLIP_PREVIEW_MAX;
  LoadedReadIndex ri;
  if (!load_read_index(read_index, &ri))
    return 0;
  FreeGuard block_guard{ri.block};
  const int fd = open_described_index(store_dir, ri.head.identity);
  if (fd < 0)
    return 0;
  IndexBytes in = unread_index(fd, ri.head.identity.size);
  WindowBuffer buffer{nullptr, 0};
  const size_t room = ri.count > 0 ? static_cast<size_t>(ri.count) : 1;
  ClipEntry *listed = static_cast<ClipEntry *>(calloc(room, sizeof *listed));
  ClipTextStart *facts =
      static_cast<ClipTextStart *>(calloc(room, sizeof *facts));
  bool ok = listed && facts;
  if (!ok)
    clip_set_error("out of memory");
  int32_t filled = 0;
  for (; ok && filled < ri.count; ++filled) {
    const ReadIndexRecord r = record_at(ri, ri.count - 1 - filled);
    ClipEntry &e = listed[filled];
    facts[filled].whole = 1;
    if (r.kind == CLIP_KIND_TEXT)
      ok = window_for_record(ri, ri.count - 1 - filled, first_text_bytes(head),
                             &buffer, &in);
    ok = ok && fill_entry(in, r, &e);
    if (ok && e.kind == CLIP_KIND_TEXT) {
      facts[filled].whole = 0;
      ok = read_text_start(&in, r, head, &buffer, &e, &facts[filled]);
    }
  }
  free(buffer.bytes);
  close(fd);
  const int32_t listed_count = filled;
  if (!ok) {
    for (int32_t k = 0; k < listed_count; ++k)
      clip_store_free_entry(&listed[k]);
    free(listed);
    free(facts);
    return 0;
  }
  *entries = listed;
  *starts = facts;
  *count = listed_count;
  return 1;
}

} // extern "C"
