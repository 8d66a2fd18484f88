// SPDX-License-Identifier: MIT
// The scan of an escaped text (clip_string_scan.h). Most of a text is
// plain bytes, with an escape every line or so (\n, \t, \", \\): blocks of
// 64 bytes holding only those are counted by a loop of fixed length that
// only compares and adds, which the compiler turns into vector
// instructions; anything else (\u escapes, runs of three backslashes,
// bytes that make the string invalid) is stepped through one escape at a
// time. White space is ' ', '\t', '\n', '\v', '\f' and '\r'.
#include "clip_string_scan.h"

#include <string.h>

namespace {

constexpr size_t kBlock = 64;

struct ScanState {
  size_t at = 0, decoded = 0;
  int64_t breaks = 0;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// The four hex digits at p as a number, or -1.
long hex4(const char *p) {
  long v = 0;
  for (int k = 0; k < 4; ++k) {
    const int d = hex_value(p[k]);
    if (d < 0)
      return -1;
    v = v << 4 | d;
  }
  return v;
}

bool is_simple_escape(char c) {
  return c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' ||
         c == 'n' || c == 'r' || c == 't';
}

enum class Step { kNext, kEnd, kInvalid };

// One character or escape at s.at; kEnd at an escaped NUL, which ends the
// text as a load reads it.
Step step(const char *raw, size_t len, ScanState *s) {
  const unsigned char c = static_cast<unsigned char>(raw[s->at]);
  if (c == '"' || c < 0x20)
    return Step::kInvalid;
  if (c != '\\') {
    ++s->at;
    ++s->decoded;
    return Step::kNext;
  }
  if (len - s->at < 2)
    return Step::kInvalid;
  const char e = raw[s->at + 1];
  if (e != 'u') {
    if (!is_simple_escape(e))
      return Step::kInvalid;
    s->breaks += e == 'n';
    s->at += 2;
    ++s->decoded;
    return Step::kNext;
  }
  if (len - s->at < 6)
    return Step::kInvalid;
  const long v = hex4(raw + s->at + 2);
  if (v < 0 || (v >= 0xdc00 && v <= 0xdfff))
    return Step::kInvalid;
  if (v == 0)
    return Step::kEnd;
  if (v >= 0xd800 && v <= 0xdbff) {
    if (len - s->at < 12 || raw[s->at + 6] != '\\' || raw[s->at + 7] != 'u')
      return Step::kInvalid;
    const long low = hex4(raw + s->at + 8);
    if (low < 0xdc00 || low > 0xdfff)
      return Step::kInvalid;
    s->at += 12;
    s->decoded += 4;
    return Step::kNext;
  }
  s->breaks += v == '\n';
  s->at += 6;
  s->decoded += v < 0x80 ? 1 : v < 0x800 ? 2 : 3;
  return Step::kNext;
}

// Sixteen bytes at once, as the compiler's vector extension has them: a
// comparison gives -1 in each byte where it holds, else 0.
typedef unsigned char Bytes16 __attribute__((vector_size(16)));
typedef signed char Mask16 __attribute__((vector_size(16)));

Bytes16 load16(const unsigned char *p) {
  Bytes16 v;
  memcpy(&v, p, sizeof v);
  return v;
}

int sum16(Mask16 m) {
  int sum = 0;
  for (int k = 0; k < 16; ++k)
    sum += m[k];
  return sum;
}

// A block of kBlock bytes at s.at counted at once, when it holds nothing
// but plain bytes and simple escapes in runs of at most two backslashes.
// Needs raw[at - 2] to raw[at + kBlock] and no backslash at raw[at - 1],
// so that every backslash whose left neighbour is not one starts an
// escape.
bool count_block(const char *raw, ScanState *s) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(raw + s->at);
  Mask16 bad = {}, starts = {}, breaks = {};
  for (size_t k = 0; k < kBlock; k += 16) {
    const Bytes16 c = load16(p + k), before = load16(p + k - 1),
                  before2 = load16(p + k - 2), e = load16(p + k + 1);
    const Mask16 back = c == '\\', after_back = before == '\\';
    const Mask16 start = back & ~after_back;
    const Mask16 simple = (e == '"') | (e == '\\') | (e == '/') | (e == 'b') |
                          (e == 'f') | (e == 'n') | (e == 'r') | (e == 't');
    starts += start;
    breaks += start & (e == 'n');
    bad |= start & ~simple;
    bad |= back & after_back & (e == '\\');
    bad |= c < 0x20;
    bad |= (c == '"') & ~(after_back & (before2 != '\\'));
  }
  for (int k = 0; k < 16; ++k)
    if (bad[k])
      return false;
  const bool straddles = p[kBlock - 1] == '\\' && p[kBlock - 2] != '\\';
  s->at += kBlock + straddles;
  s->decoded += kBlock + straddles + sum16(starts);
  s->breaks -= sum16(breaks);
  return true;
}

// Whether the backslash at raw[at] starts an escape: it ends an odd run.
bool starts_escape(const char *raw, size_t at) {
  size_t run = 0;
  while (run <= at && raw[at - run] == '\\')
    ++run;
  return run % 2 == 1;
}

bool is_white_code(long v) {
  return v == ' ' || (v >= '\t' && v <= '\r');
}

// Walks back from end over the text's trailing white space; its line
// breaks into *breaks, and where it starts.
size_t trailing_white(const char *raw, size_t end, int64_t *breaks) {
  *breaks = 0;
  while (end > 0) {
    const char last = raw[end - 1];
    if (last == ' ' &&
        (end < 2 || raw[end - 2] != '\\' || !starts_escape(raw, end - 2))) {
      --end;
      continue;
    }
    if (end >= 2 && raw[end - 2] == '\\' && starts_escape(raw, end - 2) &&
        (last == 'n' || last == 't' || last == 'r' || last == 'f')) {
      *breaks += last == 'n';
      end -= 2;
      continue;
    }
    if (end >= 6 && raw[end - 6] == '\\' && raw[end - 5] == 'u' &&
        starts_escape(raw, end - 6)) {
      const long v = hex4(raw + end - 4);
      if (is_white_code(v)) {
        *breaks += v == '\n';
        end -= 6;
        continue;
      }
    }
    break;
  }
  return end;
}

// Moves a boundary back off the continuation bytes of a character.
void back_to_character(const char *raw, size_t *at, size_t *decoded) {
  while (*at > 0 && (static_cast<unsigned char>(raw[*at]) & 0xc0) == 0x80) {
    --*at;
    --*decoded;
  }
}

} // namespace

bool clip_scan_string_head(const char *raw, size_t len, size_t head_bytes,
                           ClipStringFacts *out, bool *ended) {
  ScanState s;
  size_t slow_until = 0;
  *ended = true;
  while (s.at < len) {
    if (s.decoded >= head_bytes + 3) {
      out->head_end = s.at;
      out->head_bytes = s.decoded;
      back_to_character(raw, &out->head_end, &out->head_bytes);
      *ended = false;
      return true;
    }
    if (s.at >= slow_until && s.at >= 2 && len - s.at > kBlock &&
        raw[s.at - 1] != '\\') {
      if (count_block(raw, &s))
        continue;
      slow_until = s.at + kBlock; // stepped through before the next try
    }
    const Step st = step(raw, len, &s);
    if (st == Step::kInvalid)
      return false;
    if (st == Step::kEnd)
      break;
  }
  out->text_end = out->head_end = s.at;
  out->text_bytes = out->head_bytes = s.decoded;
  int64_t trailing = 0;
  const size_t last = trailing_white(raw, s.at, &trailing);
  out->lines = last == 0 ? 0 : s.breaks - trailing + 1;
  return true;
}
