// SPDX-License-Identifier: MIT
// Tests of the content fingerprint: 64-bit FNV-1a written as 16 lowercase
// hexadecimal digits.
#include <string.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "clip_hash.h"
#include "clipstore.h"

namespace {

std::string hash_bytes(const std::string &bytes) {
  char out[17];
  clip_hash_bytes(bytes.data(), bytes.size(), out);
  return std::string(out);
}

std::string hash_text(const char *text, uint64_t byte_count) {
  char out[17];
  clip_hash_text(text, byte_count, out);
  return std::string(out);
}

std::string bytes_128_to_255() {
  std::string bytes;
  for (int b = 128; b <= 255; ++b)
    bytes.push_back(static_cast<char>(b));
  return bytes;
}

struct Vector {
  const char *name;
  std::string input;
  const char *fingerprint;
};

void PrintTo(const Vector &v, std::ostream *os) {
  *os << v.name;
}

// Published FNV-1a 64 test vectors, plus inputs that only an unsigned
// reading of each byte and a count that includes NUL bytes hash right.
const Vector kVectors[] = {
    {"empty", "", "cbf29ce484222325"},
    {"a", "a", "af63dc4c8601ec8c"},
    {"b", "b", "af63df4c8601f1a5"},
    {"fo_has_leading_zero", "fo", "08985907b541d342"},
    {"foo", "foo", "dcb27518fed9d577"},
    {"foobar", "foobar", "85944171f73967e8"},
    {"chongo", "chongo was here!\n", "46810940eff5f915"},
    {"byte_80", "\x80", "af643d4c8602915f"},
    {"byte_ff", "\xff", "af64724c8602eb6e"},
    {"bytes_128_to_255", bytes_128_to_255(), "c1f831bcb21ce4a5"},
    {"inner_nul", std::string("a\0b", 3), "e5d29919042666b2"},
};

class FingerprintVectors : public ::testing::TestWithParam<Vector> {};

TEST_P(FingerprintVectors, HashBytesGivesPublishedValue) {
  EXPECT_EQ(hash_bytes(GetParam().input), GetParam().fingerprint);
}

TEST_P(FingerprintVectors, HashTextAgreesWithHashBytes) {
  const std::string &input = GetParam().input;
  EXPECT_EQ(hash_text(input.c_str(), input.size()), GetParam().fingerprint);
}

INSTANTIATE_TEST_SUITE_P(Fnv1a64, FingerprintVectors,
                         ::testing::ValuesIn(kVectors), [](const auto &info) {
                           return std::string(info.param.name);
                         });

TEST(Fingerprint, NullTextHashesAsEmptyInput) {
  EXPECT_EQ(hash_text(nullptr, 0), "cbf29ce484222325");
  // The count is ignored for a null text: nothing is read.
  EXPECT_EQ(hash_text(nullptr, 42), "cbf29ce484222325");
}

TEST(Fingerprint, OnlyTheCountedBytesAreHashed) {
  // "foobar" cut to three bytes must hash like "foo", with no NUL added.
  EXPECT_EQ(hash_text("foobar", 3), "dcb27518fed9d577");
  char out[17];
  clip_hash_bytes("foobar", 3, out);
  EXPECT_STREQ(out, "dcb27518fed9d577");
}

TEST(Fingerprint, WritesExactlySeventeenBytes) {
  char out[24];
  memset(out, '#', sizeof out);
  clip_hash_bytes("a", 1, out);
  EXPECT_EQ(std::string(out, 16), "af63dc4c8601ec8c");
  EXPECT_EQ(out[16], '\0');
  for (size_t i = 17; i < sizeof out; ++i)
    EXPECT_EQ(out[i], '#') << "byte " << i << " overwritten";
}

TEST(Fingerprint, RawHashMatchesTheText) {
  EXPECT_EQ(clip_fnv1a64("", 0), 0xcbf29ce484222325ULL);
  EXPECT_EQ(clip_fnv1a64("foobar", 6), 0x85944171f73967e8ULL);
  const std::string high = bytes_128_to_255();
  EXPECT_EQ(clip_fnv1a64(high.data(), high.size()), 0xc1f831bcb21ce4a5ULL);
}

// The read index's fingerprint of a preview or label: every byte of a
// string of any length up to a few words counts (in either lane of words,
// and in the bytes past the last whole word), and so does its length.
TEST(StringFingerprint, EveryByteAndTheLengthCount) {
  std::set<std::string> seen;
  for (size_t len = 0; len <= 40; ++len) {
    std::string s;
    for (size_t i = 0; i < len; ++i)
      s.push_back(static_cast<char>('a' + i % 26));
    char out[24];
    memset(out, '#', sizeof out);
    clip_string_fingerprint(s.data(), s.size(), out);
    const std::string fingerprint(out);
    ASSERT_EQ(fingerprint.size(), 16u) << "length " << len;
    EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"),
              std::string::npos);
    EXPECT_EQ(out[17], '#') << "length " << len;
    EXPECT_TRUE(seen.insert(fingerprint).second) << "length " << len;
    for (size_t i = 0; i < len; ++i) {
      std::string changed = s;
      changed[i] ^= 1;
      clip_string_fingerprint(changed.data(), changed.size(), out);
      EXPECT_NE(std::string(out), fingerprint)
          << "byte " << i << " of length " << len;
    }
    // A NUL more is another string, not the same one with a zero word.
    std::string longer = s + '\0';
    clip_string_fingerprint(longer.data(), longer.size(), out);
    EXPECT_NE(std::string(out), fingerprint) << "length " << len;
  }
}

} // namespace
