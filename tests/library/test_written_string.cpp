// SPDX-License-Identifier: MIT
// The span check and the decoder of the writer's strings, on the bytes the
// index writer itself writes: the check of a string fed in any pieces is
// the check of it whole, and tells changed or moved bytes apart; the
// decoder gives back every text the writer escaped, wherever its escapes
// fall among the decoder's blocks, and refuses escapes the writer does not
// write.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clip_index_write.h"
#include "clip_span_check.h"
#include "clip_span_decode.h"
#include "clipstore.h"

namespace {

// The text member's escaped bytes as the index writer writes them.
std::string written(const std::string &text) {
  ClipEntry e;
  memset(&e, 0, sizeof e);
  e.id = 1;
  e.kind = CLIP_KIND_TEXT;
  e.text = const_cast<char *>(text.c_str());
  e.preview = const_cast<char *>("");
  char *scratch = clip_index_scratch();
  char *bytes = nullptr;
  size_t len = 0;
  ClipEntrySpans spans;
  const EntryBytesResult r =
      clip_index_entry_bytes(e, scratch, &bytes, &len, &spans);
  free(scratch);
  EXPECT_EQ(r, EntryBytesResult::ok);
  std::string span(bytes + spans.text.offset, spans.text.length);
  free(bytes);
  return span;
}

// Every escape the writer writes, UTF-8 of every length, backslash runs of
// one to five and quotes beside them.
std::string every_escape() {
  std::string s = "x";
  for (int c = 1; c < 0x20; ++c) {
    s += static_cast<char>(c);
    s += 'n';
  }
  s += "\" \\ \\\\ \\\\\\ \\\\\\\\\\n \"\\\"\\t\t\\";
  s += "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \x7f/ btnfru\\u";
  return s;
}

struct Decoder {
  const char *name;
  bool (*decode)(const char *, size_t, char *, size_t *, ClipSpanCheck *);
};

const Decoder kDecoders[] = {
    {"fastest here", clip_decode_written_string},
    {"bytewise", clip_decode_written_string_bytewise},
};

// The decoded bytes, or "<refused>": decoded into a block of their own,
// and within the block they lie in, kWrittenStringRoom bytes on, as a read
// through the read index decodes them. Both must agree, and the check
// each took in on the way must be that of the escaped bytes, refused or
// not.
std::string decoded(const Decoder &d, const std::string &escaped) {
  const uint64_t expected = clip_span_check_of(escaped.data(), escaped.size());
  std::vector<char> out(escaped.size() + kWrittenStringRoom);
  size_t len = 0;
  ClipSpanCheck check;
  clip_span_check_start(&check);
  const bool apart =
      d.decode(escaped.data(), escaped.size(), out.data(), &len, &check);
  if (clip_span_check_finish(&check) != expected)
    return "<another check>";
  std::vector<char> block(escaped.size() + 2 * kWrittenStringRoom);
  memcpy(block.data() + kWrittenStringRoom, escaped.data(), escaped.size());
  size_t within_len = 0;
  clip_span_check_start(&check);
  const bool within =
      d.decode(block.data() + kWrittenStringRoom, escaped.size(), block.data(),
               &within_len, &check);
  if (clip_span_check_finish(&check) != expected)
    return "<another check within the block>";
  if (apart != within)
    return "<refused in one block only>";
  if (!apart)
    return "<refused>";
  const std::string text(out.data(), len);
  if (text != std::string(block.data(), within_len))
    return "<another text within the block>";
  return text;
}

TEST(WrittenString, EveryTextDecodesAtEveryOffset) {
  const std::string escapes = every_escape();
  // Shifted by every offset within the decoder's 64-byte stripes, repeated
  // so that escapes also meet stripe ends, and cut to every short length.
  for (size_t shift = 0; shift < 70; ++shift) {
    std::string text(shift, 'a');
    for (int k = 0; k < 3; ++k)
      text += escapes;
    const std::string escaped = written(text);
    for (const Decoder &d : kDecoders)
      EXPECT_EQ(decoded(d, escaped), text) << d.name << ", shift " << shift;
  }
  for (size_t cut = 0; cut < escapes.size(); ++cut) {
    if ((static_cast<unsigned char>(escapes[cut]) & 0xC0) == 0x80)
      continue; // within a UTF-8 sequence
    const std::string text = escapes.substr(0, cut);
    const std::string escaped = written(text);
    for (const Decoder &d : kDecoders)
      EXPECT_EQ(decoded(d, escaped), text) << d.name << ", cut " << cut;
  }
}

TEST(WrittenString, ALongTextDecodesWhole) {
  std::string text;
  unsigned seed = 7;
  while (text.size() < (1u << 20)) {
    seed = seed * 1103515245u + 12345u;
    const unsigned pick = seed >> 16 & 31;
    text += pick < 2    ? "\\"
            : pick < 4  ? "\""
            : pick < 6  ? "\n"
            : pick == 6 ? "\t\x01"
            : pick == 7 ? "\xd0\x96"
                        : "word ";
  }
  const std::string escaped = written(text);
  for (const Decoder &d : kDecoders)
    EXPECT_EQ(decoded(d, escaped), text) << d.name;
}

// Escapes a JSON string may hold but the writer never writes for a text,
// put where the block decoder meets them and where the bytewise end does.
TEST(WrittenString, EscapesTheWriterDoesNotWriteAreRefused) {
  const char *const foreign[] = {"\\/",     "\\u0000", "\\u00e9",
                                 "\\u00E9", "\\u0041", "\\x",
                                 "\\U001F", "\\u001",  "\\"};
  for (const char *escape : foreign)
    for (size_t before : {size_t{0}, size_t{5}, size_t{63}, size_t{100}}) {
      const std::string escaped = std::string(before, 'a') + escape;
      for (const std::string &bytes : {escaped, escaped + std::string(80, 'z')})
        for (const Decoder &d : kDecoders)
          EXPECT_EQ(decoded(d, bytes), "<refused>")
              << d.name << ": " << escape << " after " << before;
    }
}

TEST(SpanCheck, PiecesOfAnySizeGiveTheCheckOfTheWhole) {
  std::string bytes = written(std::string(5000, 'q') + every_escape());
  bytes.resize(4999);
  const uint64_t whole = clip_span_check_of(bytes.data(), bytes.size());
  EXPECT_NE(whole, 0u);
  for (size_t piece : {1, 3, 63, 64, 65, 512, 1000, 4096}) {
    ClipSpanCheck c;
    clip_span_check_start(&c);
    for (size_t at = 0; at < bytes.size(); at += piece)
      clip_span_check_add(&c, bytes.data() + at,
                          std::min(piece, bytes.size() - at));
    EXPECT_EQ(clip_span_check_finish(&c), whole) << piece;
  }
}

// A change of any one byte, two stripes swapped, zeros added at the end,
// or one byte less: each gives another check.
TEST(SpanCheck, ChangedOrMovedBytesGiveAnotherCheck) {
  std::string bytes(64 * 20 + 17, '\0');
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>('a' + i * 7 % 26);
  const uint64_t original = clip_span_check_of(bytes.data(), bytes.size());
  for (size_t at = 0; at < bytes.size(); ++at)
    for (int bit = 0; bit < 8; ++bit) {
      std::string changed = bytes;
      changed[at] = static_cast<char>(changed[at] ^ (1 << bit));
      ASSERT_NE(clip_span_check_of(changed.data(), changed.size()), original)
          << "byte " << at << " bit " << bit;
    }
  std::string swapped = bytes;
  swapped.replace(0, 64, bytes, 64 * 3, 64);
  swapped.replace(64 * 3, 64, bytes, 0, 64);
  ASSERT_NE(swapped, bytes);
  EXPECT_NE(clip_span_check_of(swapped.data(), swapped.size()), original);
  const std::string padded = bytes + std::string(3, '\0');
  EXPECT_NE(clip_span_check_of(padded.data(), padded.size()), original);
  EXPECT_NE(clip_span_check_of(bytes.data(), bytes.size() - 1), original);
}

} // namespace
