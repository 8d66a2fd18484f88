// SPDX-License-Identifier: MIT
// The index writer.
//
// The index is streamed entry by entry through one reused buffer straight
// into the temporary file, in exactly the bytes of yyjson's pretty writer
// (four spaces per level, ": " after a key, strings escaped as yyjson does
// by default). Building a whole document and serialising it into one new
// buffer of the index's size cost a page fault per 4 KiB of it and twice
// the store's text bytes at the peak.
//
// An entry that the last loaded or saved index holds as it is now is not
// escaped again: the pieces the writer would write for it are compared with
// that file's bytes, read a window at a time (a string's escapes are
// checked against the string, a cheaper step than writing them), and runs
// of such entries are copied from the window in one piece.
#include "clip_index_write.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "clip_file_write.h"
#include "clip_index_source.h"
#include "clip_names.h"
#include "clip_utf8.h"
#include "clip_util.h"

namespace {

constexpr size_t kWriteBufferBytes = 256 * 1024;
// Free room kept at the end of the buffer: what one step of the writers
// below may add before they check again (a 16-byte block and one escape, or
// one key line with its integer).
constexpr size_t kWriteSlack = 64;

// The source is read in windows of this size (or of one entry, when that
// is larger), each compared and copied before the next is read.
constexpr size_t kSourceWindowBytes = 1024 * 1024;

struct IndexWriter {
  int fd;
  char *buffer;
  char *out;        // next free byte of buffer
  uint64_t flushed; // bytes written to fd so far
  bool write_failed;
  int error; // the errno of the failed write
};

// Compares the pieces of an entry with the source instead of writing them:
// each put below advances `at` past bytes equal to what the writer would
// write, or fails and leaves it. short_of_bytes tells a failure for want of
// bytes before `end` from a difference.
struct Matcher {
  const char *at;
  const char *end;
  bool short_of_bytes;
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
  if (!clip_write_all(w->fd, w->buffer, used)) {
    w->write_failed = true;
    w->error = errno;
  }
  w->flushed += used;
  return !w->write_failed;
}

// Where the next byte goes in the file.
uint64_t out_offset(const IndexWriter *w) {
  return w->flushed + static_cast<uint64_t>(w->out - w->buffer);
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

bool put_text(Matcher *m, const char *text, size_t len) {
  if (static_cast<size_t>(m->end - m->at) < len) {
    m->short_of_bytes = true;
    return false;
  }
  if (memcmp(m->at, text, len) != 0)
    return false;
  m->at += len;
  return true;
}

template <class Out, size_t N> bool put_literal(Out *w, const char (&text)[N]) {
  static_assert(N - 1 <= kWriteSlack);
  return put_text(w, text, N - 1);
}

// Writes a decimal integer to out (room for 20 bytes); returns its length.
size_t format_int(char *out, int64_t value) {
  char digits[20];
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value)
                                 : static_cast<uint64_t>(value);
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude > 0);
  size_t len = 0;
  if (value < 0)
    out[len++] = '-';
  while (n > 0)
    out[len++] = digits[--n];
  return len;
}

// A member line holding an integer: indent, key, value and separator.
template <size_t N>
bool put_int_member(IndexWriter *w, const char (&prefix)[N], int64_t value) {
  static_assert(N - 1 + 21 + 2 <= kWriteSlack);
  if (!put_literal(w, prefix))
    return false;
  w->out += format_int(w->out, value);
  *w->out++ = ',';
  *w->out++ = '\n';
  return true;
}

template <size_t N>
bool put_int_member(Matcher *m, const char (&prefix)[N], int64_t value) {
  char line[24];
  size_t len = format_int(line, value);
  line[len++] = ',';
  line[len++] = '\n';
  return put_literal(m, prefix) && put_text(m, line, len);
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

// The number of the 16 bytes at s that equal those at c before the first
// that differs or at which c holds '"', '\\' or a control byte (16 when
// there is none): the bytes the writer would copy as they are.
size_t matching_prefix(const unsigned char *s, const unsigned char *c) {
  const __m128i vs = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
  const __m128i vc = _mm_loadu_si128(reinterpret_cast<const __m128i *>(c));
  const __m128i quote = _mm_cmpeq_epi8(vc, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(vc, _mm_set1_epi8('\\'));
  const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(vc, _mm_set1_epi8(0x1F)),
                                         _mm_set1_epi8(0x1F));
  const unsigned same =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(vs, vc)));
  const unsigned stop =
      (~same & 0xFFFFu) | static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
                              control, _mm_or_si128(quote, backslash))));
  return stop ? static_cast<size_t>(__builtin_ctz(stop)) : kBlock;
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

// High bit set in each byte of the word that is not zero.
uint64_t nonzero_bytes(uint64_t word) {
  const uint64_t low7 = ~kHighBits;
  return (((word & low7) + low7) | word) & kHighBits;
}

// As special_bytes, for '"', '\\' and control bytes only.
uint64_t stop_bytes(uint64_t word) {
  const uint64_t quote = word ^ (kEachByte * '"');
  const uint64_t backslash = word ^ (kEachByte * '\\');
  const uint64_t control = (word - kEachByte * 0x20) & ~word;
  const uint64_t is_quote = (quote - kEachByte) & ~quote;
  const uint64_t is_backslash = (backslash - kEachByte) & ~backslash;
  return (control | is_quote | is_backslash) & kHighBits;
}

// As the SSE2 version above, eight bytes at a time (the lowest marked byte
// of stop_bytes is exact, so is the lowest of the two marks together).
size_t matching_prefix(const unsigned char *s, const unsigned char *c) {
  for (size_t half = 0; half < kBlock; half += 8) {
    const uint64_t wc = load_word(c + half);
    const uint64_t stop =
        nonzero_bytes(load_word(s + half) ^ wc) | stop_bytes(wc);
    if (stop)
      return half + static_cast<size_t>(__builtin_ctzll(stop)) / 8;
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
PutResult put_string(IndexWriter *w, const char *s, size_t len) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
  const unsigned char *const end = p + len;
  if (!ensure_slack(w))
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

// Whether the source holds the JSON string put_string would write for the
// len bytes at str. Runs the writer copies as they are are compared 16
// bytes at a time; at each escape in the source, the string's byte must be
// one the writer escapes, and to exactly those bytes. Bytes from 0x80 up
// equal to the source's are checked as UTF-8 once the string matched: the
// source need not be valid UTF-8 (another process may have changed it in
// place within one tick of the file's times, or renamed its own file over
// it before the save that wrote it looked at its status).
PutResult put_string(Matcher *m, const char *str, size_t len) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(str);
  const unsigned char *const s_end = s + len;
  const unsigned char *c = reinterpret_cast<const unsigned char *>(m->at);
  const unsigned char *const c_end =
      reinterpret_cast<const unsigned char *>(m->end);
  if (c == c_end) {
    m->short_of_bytes = true;
    return PutResult::write_failed;
  }
  if (*c != '"')
    return PutResult::write_failed;
  ++c;
  for (;;) {
    while (s_end - s >= static_cast<ptrdiff_t>(kBlock) &&
           c_end - c >= static_cast<ptrdiff_t>(kBlock)) {
      const size_t same = matching_prefix(s, c);
      s += same;
      c += same;
      if (same < kBlock)
        break;
    }
    if (c == c_end) {
      m->short_of_bytes = true;
      return PutResult::write_failed;
    }
    if (s == s_end) {
      if (*c != '"' || !clip_utf8_valid(str, len))
        return PutResult::write_failed;
      m->at = reinterpret_cast<const char *>(c + 1);
      return PutResult::ok;
    }
    if (*c == '\\') {
      if (*s >= kEscapedBelow || kEscapes.of[*s].len == 0)
        return PutResult::write_failed;
      const ByteEscape &e = kEscapes.of[*s];
      if (c_end - c < e.len) {
        m->short_of_bytes = true;
        return PutResult::write_failed;
      }
      if (c[1] != static_cast<unsigned char>(e.text[1]))
        return PutResult::write_failed;
      // The six bytes of a \u escape; a short one is checked in full.
      for (size_t i = 2; i < e.len; ++i)
        if (c[i] != static_cast<unsigned char>(e.text[i]))
          return PutResult::write_failed;
      c += e.len;
      ++s;
      continue;
    }
    if (*c != *s || *c == '"' || *c < 0x20)
      return PutResult::write_failed;
    ++c;
    ++s;
  }
}

// A member line holding a string; the separator is ",\n" or "\n".
template <class Out, size_t N>
PutResult put_string_member(Out *w, const char (&prefix)[N], const char *s,
                            size_t len, bool last) {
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

bool put_bool_member_text(Matcher *m, const char *text, size_t len, bool value,
                          bool last) {
  const char *line =
      value ? (last ? "true\n" : "true,\n") : (last ? "false\n" : "false,\n");
  return put_text(m, text, len) && put_text(m, line, strlen(line));
}

template <class Out, size_t N>
bool put_bool_member(Out *w, const char (&prefix)[N], bool value, bool last) {
  static_assert(N - 1 + 7 <= kWriteSlack);
  return put_bool_member_text(w, prefix, N - 1, value, last);
}

// The lines of a clip object up to its preview.
constexpr char kEntryOpen[] = "        {\n";
constexpr char kIdKey[] = "            \"id\": ";
constexpr char kTsKey[] = "            \"ts\": ";
constexpr char kImageKind[] = "            \"kind\": \"image\",\n";
constexpr char kTextKind[] = "            \"kind\": \"text\",\n";
constexpr char kPreviewKey[] = "            \"preview\": ";

// One clip object with its members in the index's order, then "}" (the
// caller adds what follows it).
template <class Out> PutResult put_entry(Out *w, const ClipEntry &ent) {
  const bool image = ent.kind == CLIP_KIND_IMAGE;
  const bool has_label = image && ent.label;
  if (!put_literal(w, kEntryOpen) || !put_int_member(w, kIdKey, ent.id) ||
      !put_int_member(w, kTsKey, ent.ts) ||
      !(image ? put_literal(w, kImageKind) : put_literal(w, kTextKind)))
    return PutResult::write_failed;
  const char *preview = ent.preview ? ent.preview : "";
  PutResult r =
      put_string_member(w, kPreviewKey, preview, strlen(preview), false);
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

// Appends len bytes read from the source: through the buffer when they are
// few, else straight after what is buffered.
bool put_source_bytes(IndexWriter *w, const char *p, size_t len) {
  if (len > kWriteBufferBytes / 4) {
    if (!flush_writer(w))
      return false;
    if (!clip_write_all(w->fd, p, len)) {
      w->write_failed = true;
      w->error = errno;
      return false;
    }
    w->flushed += len;
    return true;
  }
  while (len > 0) {
    if (!ensure_slack(w))
      return false;
    const size_t room =
        static_cast<size_t>(w->buffer + kWriteBufferBytes - w->out);
    const size_t n = len < room ? len : room;
    memcpy(w->out, p, n);
    w->out += n;
    p += n;
    len -= n;
  }
  return true;
}

// The part of the source in memory: len bytes from the file's offset start.
// bytes is NULL when there is no source or reading it failed.
struct SourceWindow {
  const IndexSource *src;
  char *bytes;
  size_t capacity;
  uint64_t start;
  size_t len;
};

// Releases the window's buffer when the scope ends.
struct WindowGuard {
  SourceWindow *window;
  ~WindowGuard() {
    free(window->bytes);
  }
};

void drop_window(SourceWindow *win) {
  free(win->bytes);
  win->bytes = nullptr;
}

// Reads the source into the window from offset at, as much as it holds
// (at least need bytes, growing it when they are more); false, and no
// window any more, when that fails.
bool read_window(SourceWindow *win, uint64_t at, size_t need) {
  if (need > win->capacity) {
    char *grown = static_cast<char *>(realloc(win->bytes, need));
    if (!grown) {
      drop_window(win);
      return false;
    }
    win->bytes = grown;
    win->capacity = need;
  }
  const size_t left = win->src->size - static_cast<size_t>(at);
  const size_t want = left < win->capacity ? left : win->capacity;
  size_t got = 0;
  while (got < want) {
    const ssize_t n = pread(win->src->fd, win->bytes + got, want - got,
                            static_cast<off_t>(at + got));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      drop_window(win);
      return false;
    }
    got += static_cast<size_t>(n);
  }
  win->start = at;
  win->len = want;
  return true;
}

// The bytes of consecutive entries found unchanged in the source, not yet
// written: [begin, end) of the window, to go at out_at in the new file.
struct SourceRun {
  const char *begin;
  const char *end;
  uint64_t out_at;
};

bool put_run(IndexWriter *w, SourceRun *run) {
  if (!run->begin)
    return true;
  const bool written = put_source_bytes(
      w, run->begin, static_cast<size_t>(run->end - run->begin));
  run->begin = run->end = nullptr;
  return written;
}

// Finds the entry's object in the source, from where the last load or save
// put it, when the source holds it exactly as it would be written now:
// returns its end in the window and sets *begin; NULL otherwise. Reading
// another part of the source first writes out the run (its bytes are in
// the window); false in *ok when that fails.
const char *entry_in_source(IndexWriter *w, SourceWindow *win, SourceRun *run,
                            const ClipEntry &ent, const char **begin,
                            bool *ok) {
  *ok = true;
  const int64_t found = clip_index_source_offset(ent.id);
  if (!win->bytes || found < 0 ||
      static_cast<uint64_t>(found) >= win->src->size)
    return nullptr;
  const uint64_t at = static_cast<uint64_t>(found);
  size_t need = 0; // 0: the window as it is, if it holds the start
  for (;;) {
    if (need > 0 || at < win->start || at >= win->start + win->len) {
      if (!put_run(w, run)) {
        *ok = false;
        return nullptr;
      }
      if (!read_window(win, at, need))
        return nullptr;
    }
    *begin = win->bytes + (at - win->start);
    Matcher m{*begin, win->bytes + win->len, false};
    if (put_entry(&m, ent) == PutResult::ok)
      return m.at;
    // An object that goes on past the window is read again from its start,
    // into a window twice as large when it already started there; a
    // difference ends the search.
    if (!m.short_of_bytes || win->start + win->len >= win->src->size)
      return nullptr;
    need = win->start == at ? 2 * win->capacity : win->capacity;
  }
}

// The entries, separated by ",\n", each noted at its offset in the new
// file for the next save.
PutResult put_entries(IndexWriter *w, const ClipStoreState *rec,
                      const IndexSource *src) {
  SourceWindow win{src, nullptr, 0, 0, 0};
  WindowGuard win_guard{&win};
  if (src->size > 0) {
    win.capacity =
        src->size < kSourceWindowBytes ? src->size : kSourceWindowBytes;
    win.bytes = static_cast<char *>(malloc(win.capacity));
  }
  SourceRun run{nullptr, nullptr, 0};
  for (int32_t k = 0; k < rec->entry_count; ++k) {
    const ClipEntry &ent = rec->entries[k];
    const char *begin = nullptr;
    bool ok;
    const char *end = entry_in_source(w, &win, &run, ent, &begin, &ok);
    if (!ok)
      return PutResult::write_failed;
    // Entries that follow each other in the source join the run with the
    // separator between them.
    if (end && run.begin && begin == run.end + 2 && run.end[0] == ',' &&
        run.end[1] == '\n') {
      clip_index_offsets_note(
          ent.id, run.out_at + static_cast<uint64_t>(begin - run.begin));
      run.end = end;
      continue;
    }
    if (!put_run(w, &run) || (k > 0 && !put_literal(w, ",\n")))
      return PutResult::write_failed;
    clip_index_offsets_note(ent.id, out_offset(w));
    if (end) {
      run = {begin, end, out_offset(w)};
      continue;
    }
    const PutResult r = put_entry(w, ent);
    if (r != PutResult::ok)
      return r;
  }
  return put_run(w, &run) ? PutResult::ok : PutResult::write_failed;
}

// The whole index, then the last buffered bytes written out.
PutResult put_index(IndexWriter *w, const ClipStoreState *rec,
                    const IndexSource *src) {
  if (!put_int_member(w, "{\n    \"next_id\": ", rec->next_id))
    return PutResult::write_failed;
  if (rec->entry_count <= 0) {
    if (!put_literal(w, "    \"clips\": []\n}"))
      return PutResult::write_failed;
  } else {
    if (!put_literal(w, "    \"clips\": [\n"))
      return PutResult::write_failed;
    const PutResult r = put_entries(w, rec, src);
    if (r != PutResult::ok)
      return r;
    if (!put_literal(w, "\n    ]\n}"))
      return PutResult::write_failed;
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

// The offsets noted by the save become those of the file now at path; when
// its status cannot be read, nothing is known of it.
void commit_offsets(const char *dir_path, const char *path) {
  struct stat st;
  if (stat(path, &st) == 0)
    clip_index_offsets_commit(dir_path, st);
  else
    clip_index_offsets_forget();
}

} // namespace

size_t clip_index_preview_start(const ClipEntry &ent) {
  char digits[20];
  return sizeof kEntryOpen - 1 + sizeof kIdKey - 1 +
         format_int(digits, ent.id) + 2 + sizeof kTsKey - 1 +
         format_int(digits, ent.ts) + 2 +
         (ent.kind == CLIP_KIND_IMAGE ? sizeof kImageKind : sizeof kTextKind) -
         1 + sizeof kPreviewKey - 1 + 1;
}

const char *clip_json_escape(unsigned char c, size_t *len) {
  if (c >= kEscapedBelow || kEscapes.of[c].len == 0)
    return nullptr;
  *len = kEscapes.of[c].len;
  return kEscapes.of[c].text;
}

extern "C" {

CLIP_API int clip_store_save(const ClipStoreState *rec) {
  if (!clip_arg_given(rec, "rec"))
    return 0;
  char *buffer = static_cast<char *>(malloc(kWriteBufferBytes));
  FreeGuard buffer_guard{buffer};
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
    if (!index_strings_valid(rec))
      clip_set_error("failed to serialize clips.json");
    else
      clip_set_error("failed to open clips.json.tmp: %s", strerror(saved));
    return 0;
  }
  IndexSource source;
  clip_index_source_open(rec->store_dir, &source);
  clip_index_offsets_begin(
      static_cast<size_t>(rec->entry_count > 0 ? rec->entry_count : 0));
  IndexWriter writer{fd, buffer, buffer, 0, false, 0};
  const PutResult r = put_index(&writer, rec, &source);
  if (r != PutResult::ok) {
    clip_index_offsets_abandon();
    close(fd);
    clip_index_source_close(&source);
    unlink(tmp_path);
    if (r == PutResult::invalid_utf8 || !index_strings_valid(rec))
      clip_set_error("failed to serialize clips.json");
    else
      clip_set_error("failed to write clips.json.tmp: %s",
                     strerror(writer.error));
    return 0;
  }
  const bool closed = close(fd) == 0;
  const int close_error = errno;
  clip_index_source_close(&source);
  if (!closed) {
    const int saved = close_error;
    clip_index_offsets_abandon();
    unlink(tmp_path);
    clip_set_error("failed to close clips.json.tmp: %s", strerror(saved));
    return 0;
  }
  if (!clip_replace_file(tmp_path, path)) {
    clip_index_offsets_abandon();
    clip_set_error("atomic rename failed: %s", strerror(errno));
    return 0;
  }
  commit_offsets(rec->store_dir, path);
  return 1;
}

} // extern "C"
