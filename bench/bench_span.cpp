// SPDX-License-Identifier: MIT
// What a get of a long text costs per MiB beyond reading it: the span
// check of its escaped bytes, the decoder of the writer's escapes with that
// check taken in on the way, and the text's fingerprint (FNV-1a) and
// yyjson's parse that a get without a span check does instead.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <yyjson.h>

#include "bench_support.h"
#include "clip_hash.h"
#include "clip_index_write.h"
#include "clip_span_check.h"
#include "clip_span_decode.h"

namespace {

constexpr size_t kSpanText = 1 << 20;

// The escaped bytes the index writer writes for a generated text of 1 MiB.
const std::string &written_span() {
  static std::string span;
  if (span.empty()) {
    bench::Rng rng{11};
    std::string text = bench::make_text(&rng, kSpanText);
    ClipEntry e;
    memset(&e, 0, sizeof e);
    e.kind = CLIP_KIND_TEXT;
    e.text = text.data();
    e.preview = const_cast<char *>("");
    char *scratch = clip_index_scratch();
    char *bytes = nullptr;
    size_t len = 0;
    ClipEntrySpans spans;
    if (clip_index_entry_bytes(e, scratch, &bytes, &len, &spans) ==
        EntryBytesResult::ok)
      span.assign(bytes + spans.text.offset, spans.text.length);
    free(bytes);
    free(scratch);
  }
  return span;
}

void BM_span_check(benchmark::State &state) {
  const std::string &span = written_span();
  for (auto _ : state)
    benchmark::DoNotOptimize(clip_span_check_of(span.data(), span.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(span.size()));
}
BENCHMARK(BM_span_check)->Unit(benchmark::kMicrosecond);

// Decoded where the bytes lie, as a get decodes them.
void BM_span_decode_checked(benchmark::State &state) {
  const std::string &span = written_span();
  std::vector<char> block(span.size() + 2 * kWrittenStringRoom);
  for (auto _ : state) {
    state.PauseTiming();
    memcpy(block.data() + kWrittenStringRoom, span.data(), span.size());
    state.ResumeTiming();
    ClipSpanCheck check;
    clip_span_check_start(&check);
    size_t len = 0;
    bool ok =
        clip_decode_written_string(block.data() + kWrittenStringRoom,
                                   span.size(), block.data(), &len, &check);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(clip_span_check_finish(&check));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(span.size()));
}
BENCHMARK(BM_span_decode_checked)->Unit(benchmark::kMicrosecond);

// The parse and fingerprint of a get without a span check.
void BM_span_parse_fingerprint(benchmark::State &state) {
  const std::string &span = written_span();
  std::vector<char> buffer(span.size() + 2 + YYJSON_PADDING_SIZE);
  for (auto _ : state) {
    state.PauseTiming();
    buffer[0] = '"';
    memcpy(buffer.data() + 1, span.data(), span.size());
    buffer[span.size() + 1] = '"';
    memset(buffer.data() + span.size() + 2, 0, YYJSON_PADDING_SIZE);
    state.ResumeTiming();
    yyjson_doc *doc = yyjson_read_opts(buffer.data(), span.size() + 2,
                                       YYJSON_READ_INSITU, nullptr, nullptr);
    yyjson_val *root = yyjson_doc_get_root(doc);
    char hash[17];
    clip_hash_text(yyjson_get_str(root), yyjson_get_len(root), hash);
    benchmark::DoNotOptimize(hash);
    yyjson_doc_free(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(span.size()));
}
BENCHMARK(BM_span_parse_fingerprint)->Unit(benchmark::kMicrosecond);

} // namespace
