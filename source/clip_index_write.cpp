// SPDX-License-Identifier: MIT
// The index writer.
//
// The index is streamed entry by entry through one reused buffer straight
// into the temporary file, in exactly the bytes of yyjson's pretty writer
// (four spaces per level, ": " after a key, strings escaped as yyjson does
// by default). Building a whole document and serialising it into one new
// buffer of the index's size cost a page fault per 4 KiB of it and twice
// the store's text bytes at the peak.
#include "clip_index_write.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "clip_file_write.h"
#include "clip_hash.h"
#include "clip_names.h"
#include "clip_span_check.h"
#include "clip_strings.h"
#include "clip_utf8.h"
#include "clip_util.h"

namespace {

constexpr size_t kWriteBufferBytes = 256 * 1024;
// Free room kept at the end of the buffer: what one step of the writers
// below may add before they check again (a 16-byte block and one escape, or
// one key line with its integer).
constexpr size_t kWriteSlack = 64;

struct IndexWriter {
  int fd; // the file written, or -1 to collect the bytes in `kept`
  char *buffer;
  char *out;      // next free byte of buffer
  size_t flushed; // bytes handed on from buffer so far
  bool write_failed;
  int error;  // the errno of the failed write
  char *kept; // collected bytes (fd -1): a heap block of kept_cap bytes
  size_t kept_len, kept_cap;
};

IndexWriter file_writer(int fd, char *buffer) {
  return IndexWriter{fd, buffer, buffer, 0, false, 0, nullptr, 0, 0};
}

// Appends the bytes to the collected block, which doubles as it fills.
bool keep_bytes(IndexWriter *w, const char *p, size_t len) {
  if (w->kept_cap - w->kept_len < len) {
    size_t cap = w->kept_cap ? w->kept_cap : len;
    while (cap - w->kept_len < len)
      cap *= 2;
    char *grown = static_cast<char *>(realloc(w->kept, cap));
    if (!grown)
      return false;
    w->kept = grown;
    w->kept_cap = cap;
  }
  memcpy(w->kept + w->kept_len, p, len);
  w->kept_len += len;
  return true;
}

char *write_limit(const IndexWriter *w) {
  return w->buffer + kWriteBufferBytes - kWriteSlack;
}

// Writes out the buffered bytes; false (and write_failed) when that fails.
bool flush_writer(IndexWriter *w) {
  if (w->write_failed)
    return false;
  const size_t used = static_cast<size_t>(w->out - w->buffer);
  w->out = w->buffer;
  w->flushed += used;
  const bool done = w->fd >= 0 ? clip_write_all(w->fd, w->buffer, used)
                               : keep_bytes(w, w->buffer, used);
  if (!done) {
    w->write_failed = true;
    w->error = w->fd >= 0 ? errno : ENOMEM;
  }
  return !w->write_failed;
}

// Makes sure at least kWriteSlack bytes are free.
bool ensure_slack(IndexWriter *w) {
  return w->out <= write_limit(w) || flush_writer(w);
}

// Appends fixed text of at most kWriteSlack bytes.
bool put_text(IndexWriter *w, const char *text, size_t len) {
  if (!ensure_slack(w))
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
  const size_t len = clip_utf8_sequence_length(p, static_cast<size_t>(end - p));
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
// When span is given, it receives where the string's content (between the
// quotes) lies among the writer's bytes, and *line_breaks (when given) the
// string's '\n' bytes, each of which stops the copy for its escape anyway;
// when check is given, it takes in that content, each piece just before the
// buffer holding it is handed on, while it is still in the cache.
PutResult put_string(IndexWriter *w, const char *s, size_t len,
                     ClipTextSpan *span, int64_t *line_breaks = nullptr,
                     ClipSpanCheck *check = nullptr) {
  int64_t breaks = 0;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
  const unsigned char *const end = p + len;
  if (!ensure_slack(w))
    return PutResult::write_failed;
  char *o = w->out;
  char *const limit = write_limit(w);
  *o++ = '"';
  if (span)
    span->offset = w->flushed + static_cast<size_t>(o - w->buffer);
  const char *unchecked = o;
  while (p < end) {
    if (o > limit) {
      if (check)
        clip_span_check_add(check, unchecked,
                            static_cast<size_t>(o - unchecked));
      w->out = o;
      if (!flush_writer(w))
        return PutResult::write_failed;
      o = w->out;
      unchecked = o;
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
    breaks += *p == '\n';
    size_t written;
    const size_t used = put_special(p, end, o, copied, &written);
    if (used == 0) {
      w->out = o;
      return PutResult::invalid_utf8;
    }
    o += written;
    p += used;
  }
  if (span)
    span->length =
        w->flushed + static_cast<size_t>(o - w->buffer) - span->offset;
  if (check)
    clip_span_check_add(check, unchecked, static_cast<size_t>(o - unchecked));
  if (line_breaks)
    *line_breaks = breaks;
  *o++ = '"';
  w->out = o;
  return PutResult::ok;
}

// A member line holding a string; the separator is ",\n" or "\n".
template <size_t N>
PutResult put_string_member(IndexWriter *w, const char (&prefix)[N],
                            const char *s, size_t len, bool last,
                            ClipTextSpan *span = nullptr,
                            int64_t *line_breaks = nullptr,
                            ClipSpanCheck *check = nullptr) {
  if (!put_literal(w, prefix))
    return PutResult::write_failed;
  const PutResult r = put_string(w, s, len, span, line_breaks, check);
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

bool is_white(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// The lines of the text (len bytes, breaks '\n' among them) as
// ClipTextStart counts them: the breaks before its last byte that is not
// white space, plus one; 0 when it is all white space.
int64_t text_lines(const char *text, size_t len, int64_t breaks) {
  size_t end = len;
  while (end > 0 && is_white(text[end - 1]))
    breaks -= text[--end] == '\n';
  return end == 0 ? 0 : breaks + 1;
}

// The text member of a text clip with its lines and length into spans; a
// long text's span check (of its bytes and the entry's fingerprint) too
// when check_long is set.
PutResult put_text_member(IndexWriter *w, const ClipEntry &ent, bool check_long,
                          ClipEntrySpans *spans) {
  const char *text = ent.text ? ent.text : "";
  const size_t len = strlen(text);
  int64_t breaks = 0;
  ClipSpanCheck check;
  const bool checked = check_long && len >= kSpanCheckMinBytes;
  if (checked)
    clip_span_check_start(&check);
  const PutResult r =
      put_string_member(w, "            \"text\": ", text, len, true,
                        &spans->text, &breaks, checked ? &check : nullptr);
  spans->text_lines = text_lines(text, len, breaks);
  spans->text_bytes = static_cast<int64_t>(len);
  if (checked) {
    clip_span_check_add_fingerprint(&check, ent.hash);
    spans->span_check = clip_span_check_finish(&check);
  }
  return r;
}

// One clip object with its members in the index's order, then "}" (the
// caller adds what follows it). *spans gets where its strings lie, and a
// long text's span check when check_long is set.
PutResult put_entry(IndexWriter *w, const ClipEntry &ent, bool check_long,
                    ClipEntrySpans *spans) {
  memset(spans, 0, sizeof *spans);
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
                                  strlen(preview), false, &spans->preview);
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
  if (has_label)
    r = put_string_member(w, "            \"label\": ", ent.label,
                          strlen(ent.label), true, &spans->label);
  else if (!image)
    r = put_text_member(w, ent, check_long, spans);
  if (r != PutResult::ok)
    return r;
  return put_literal(w, "        }") ? PutResult::ok : PutResult::write_failed;
}

// The fingerprints of an entry's preview and label, for a reader that
// takes them from where spans says they lie.
void note_string_hashes(const ClipEntry &ent, ClipEntrySpans *spans) {
  const char *preview = ent.preview ? ent.preview : "";
  clip_string_fingerprint(preview, strlen(preview), spans->preview_hash);
  const char *label = ent.kind == CLIP_KIND_IMAGE && ent.label ? ent.label : "";
  clip_string_fingerprint(label, strlen(label), spans->label_hash);
}

// The whole index, then the last buffered bytes written out; spans (NULL,
// or room for every entry) get where each entry's strings lie in the file.
PutResult put_index(IndexWriter *w, const ClipStoreState *rec,
                    ClipEntrySpans *spans) {
  if (!put_int_member(w, "{\n    \"next_id\": ", rec->next_id))
    return PutResult::write_failed;
  if (rec->entry_count <= 0) {
    if (!put_literal(w, "    \"clips\": []\n}"))
      return PutResult::write_failed;
  } else {
    if (!put_literal(w, "    \"clips\": [\n"))
      return PutResult::write_failed;
    for (int32_t k = 0; k < rec->entry_count; ++k) {
      ClipEntrySpans span;
      const PutResult r =
          put_entry(w, rec->entries[k], spans != nullptr, &span);
      if (spans) {
        spans[k] = span;
        note_string_hashes(rec->entries[k], &spans[k]);
      }
      if (r != PutResult::ok)
        return r;
      const bool last = k + 1 == rec->entry_count;
      if (!(last ? put_literal(w, "\n    ]\n}") : put_literal(w, ",\n")))
        return PutResult::write_failed;
    }
  }
  return flush_writer(w) ? PutResult::ok : PutResult::write_failed;
}

} // namespace

const char *clip_json_escape(unsigned char c, size_t *len) {
  if (c >= kEscapedBelow || kEscapes.of[c].len == 0)
    return nullptr;
  *len = kEscapes.of[c].len;
  return kEscapes.of[c].text;
}

// Whether every string the index would hold is valid UTF-8. Only asked
// after a file error, so that a store the writer would refuse reports that
// rather than the file error, whichever the writer met first.
bool clip_index_strings_valid(const ClipStoreState *rec) {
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

int clip_index_stream_save(const ClipStoreState *rec, ClipEntrySpans *spans,
                           ClipWriteRoom *room) {
  char *buffer = clip_read_buffer_slack(kWriteBufferBytes);
  const bool owned = buffer == nullptr;
  if (owned)
    buffer = static_cast<char *>(malloc(kWriteBufferBytes));
  FreeGuard buffer_guard{owned ? buffer : nullptr};
  if (room) {
    // The caller frees it, whatever comes of the save.
    buffer_guard.block = nullptr;
    *room = ClipWriteRoom{buffer, 0, owned};
  }
  if (!buffer) {
    clip_set_error("out of memory");
    return 0;
  }
  char tmp_path[CLIP_PATH_MAX], path[CLIP_PATH_MAX];
  clip_index_file_path(rec->store_dir, CLIP_INDEX_TMP, tmp_path);
  clip_index_file_path(rec->store_dir, CLIP_INDEX, path);
  const int fd = clip_open_new_file(tmp_path);
  if (fd < 0) {
    const int saved = errno;
    if (!clip_index_strings_valid(rec))
      clip_set_error("failed to serialize clips.json");
    else
      clip_set_error_errno(saved, "failed to open clips.json.tmp");
    return 0;
  }
  IndexWriter writer = file_writer(fd, buffer);
  const PutResult r = put_index(&writer, rec, spans);
  if (room)
    room->used =
        writer.flushed < kWriteBufferBytes ? writer.flushed : kWriteBufferBytes;
  if (r != PutResult::ok) {
    close(fd);
    unlink(tmp_path);
    if (r == PutResult::invalid_utf8 || !clip_index_strings_valid(rec))
      clip_set_error("failed to serialize clips.json");
    else
      clip_set_error_errno(writer.error, "failed to write clips.json.tmp");
    return 0;
  }
  return clip_index_finish_file(fd, tmp_path, path);
}

int clip_index_finish_file(int fd, const char *tmp_path, const char *path) {
  if (close(fd) != 0) {
    const int saved = errno;
    unlink(tmp_path);
    clip_set_error_errno(saved, "failed to close clips.json.tmp");
    return 0;
  }
  if (!clip_replace_file(tmp_path, path)) {
    clip_set_error_errno(errno, "atomic rename failed");
    return 0;
  }
  return 1;
}

char *clip_index_scratch(void) {
  return static_cast<char *>(malloc(kWriteBufferBytes));
}

EntryBytesResult clip_index_entry_bytes(const ClipEntry &ent, char *scratch,
                                        char **bytes, size_t *len,
                                        ClipEntrySpans *spans) {
  *bytes = nullptr;
  *len = 0;
  IndexWriter w = file_writer(-1, scratch);
  const PutResult r = put_entry(&w, ent, true, spans);
  note_string_hashes(ent, spans);
  if (r == PutResult::ok && w.kept == nullptr) {
    // It fitted in the scratch buffer: one block of exactly its size.
    const size_t used = static_cast<size_t>(w.out - w.buffer);
    *bytes = static_cast<char *>(malloc(used));
    if (!*bytes)
      return EntryBytesResult::out_of_memory;
    memcpy(*bytes, w.buffer, used);
    *len = used;
    return EntryBytesResult::ok;
  }
  if (r == PutResult::ok && flush_writer(&w)) {
    char *fitted = static_cast<char *>(realloc(w.kept, w.kept_len));
    *bytes = fitted ? fitted : w.kept;
    *len = w.kept_len;
    return EntryBytesResult::ok;
  }
  free(w.kept);
  return r == PutResult::invalid_utf8 ? EntryBytesResult::invalid_utf8
                                      : EntryBytesResult::out_of_memory;
}

size_t clip_index_opening(int32_t next_id, int32_t entry_count,
                          char out[kIndexOpeningMax]) {
  const char *clips =
      entry_count > 0 ? "    \"clips\": [\n" : "    \"clips\": []\n}";
  const int n = snprintf(out, kIndexOpeningMax, "{\n    \"next_id\": %d,\n%s",
                         next_id, clips);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

const char *clip_index_entry_end(bool last, size_t *len) {
  *len = last ? 8 : 2;
  return last ? "\n    ]\n}" : ",\n";
}
