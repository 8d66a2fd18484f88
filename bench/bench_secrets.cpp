// SPDX-License-Identifier: MIT
// What the watchers' check for secrets costs on the longest text they
// record, 1 MiB of copied prose and code: the built-in rules, against one
// strlen over the same bytes and against the UTF-8 check every text copy
// already goes through; and one user pattern (--secret-pattern), against
// the UTF-8 check. Each pair is timed side by side, in turn.
#include <string.h>

#include <string>
#include <vector>

#include "bench_support.h"

extern "C" {
#include "messages.h"
#include "secret_rules.h"
#include "secret_text.h"
#include "visible_text.h"
}

namespace {

constexpr size_t kTextBytes = 1 << 20;

// The text is built on the first call and kept until the program ends, so the three benchmarks
// scan the same bytes. Each calls this before its timed loop, which keeps the cost of generating
// the text out of the figures.
const std::string &bench_text() {
  static const std::string text = [] {
    bench::Rng rng{20270103};
    return bench::make_text(&rng, kTextBytes);
  }();
  return text;
}

// Only a cast: the pointer is good for as long as the string lives unchanged, and the length has
// to be passed beside it.
const unsigned char *bytes_of(const std::string &text) {
  return reinterpret_cast<const unsigned char *>(text.data());
}

// Times check() against floor() in pairs, alternating which goes first;
// false when check() says the text holds a secret, which it does not.
template <typename Check, typename Floor>
bool time_pairs(benchmark::State &state, Check check, Floor floor,
                std::vector<double> *ours, std::vector<double> *floors) {
  for (auto _ : state) {
    // The number of pairs finished so far decides the order, so exactly one of the two floor()
    // calls runs in each round.
    const bool floor_first = bench::floor_first(ours->size());
    double floor_time = 0;
    if (floor_first)
      floor_time = floor();
    const double t0 = bench::now_seconds();
    const bool secret = check();
    const double t1 = bench::now_seconds();
    if (!floor_first)
      floor_time = floor();
    // Leaves before either vector grows, so both hold whole pairs only. The caller must then call
    // SkipWithError, since Google Benchmark does not accept a loop left early without it.
    if (secret)
      return false;
    ours->push_back(t1 - t0);
    floors->push_back(floor_time);
    // Manual time counts check() alone; the floor's run in the same round stays out of the
    // reported time.
    state.SetIterationTime(t1 - t0);
  }
  return true;
}

double time_strlen(const std::string &text) {
  const double t0 = bench::now_seconds();
  size_t n = strlen(text.c_str());
  // Marks the length as used before the clock is read again; otherwise the compiler could drop the
  // strlen call and the floor would time nothing.
  benchmark::DoNotOptimize(n);
  return bench::now_seconds() - t0;
}

double time_utf8_check(const std::string &text) {
  const double t0 = bench::now_seconds();
  bool valid = is_utf8(bytes_of(text), text.size(), false);
  benchmark::DoNotOptimize(valid);
  return bench::now_seconds() - t0;
}

bool builtin_rules_find_secret(const std::string &text) {
  SecretKind kind = find_secret(bytes_of(text), text.size());
  // The kind is found and compared inside the timed part of time_pairs, so the cost covers a scan
  // that runs to the end of the text without a hit.
  benchmark::DoNotOptimize(kind);
  return kind != SECRET_NONE;
}

void BM_secret_rules_vs_strlen(benchmark::State &state) {
  const std::string &text = bench_text();
  std::vector<double> ours, floors;
  if (!time_pairs(
          state, [&] { return builtin_rules_find_secret(text); },
          [&] { return time_strlen(text); }, &ours, &floors)) {
    state.SkipWithError("the generated text was taken for a secret");
    return;
  }
  bench::record_figure(state, "secret rules, 1 MiB of text (vs strlen)", "ms",
                       ours, floors, 0, "strlen over the same bytes");
}
BENCHMARK(BM_secret_rules_vs_strlen)
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_secret_rules_vs_utf8_check(benchmark::State &state) {
  const std::string &text = bench_text();
  std::vector<double> ours, floors;
  if (!time_pairs(
          state, [&] { return builtin_rules_find_secret(text); },
          [&] { return time_utf8_check(text); }, &ours, &floors)) {
    state.SkipWithError("the generated text was taken for a secret");
    return;
  }
  bench::record_figure(state, "secret rules, 1 MiB of text (vs UTF-8 check)",
                       "ms", ours, floors, 0,
                       "the watcher's UTF-8 check of the copy");
}
BENCHMARK(BM_secret_rules_vs_utf8_check)
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_secret_pattern_vs_utf8_check(benchmark::State &state) {
  const std::string &text = bench_text();
  SecretRules rules = {};
  // With the built-in rules off, the time is that of the one user pattern.
  rules.builtin_off = true;
  // The pattern needs a colon or equals sign after the word: "password = x" matches, "password x"
  // does not.
  if (add_secret_pattern(&rules, "password *[:=] *[^ ]+") != EXIT_OK) {
    state.SkipWithError("the pattern was refused");
    return;
  }
  std::vector<double> ours, floors;
  char why[SECRET_REASON_MAX];
  const bool ok = time_pairs(
      state,
      [&] {
        return secret_reason(&rules, bytes_of(text), text.size(), why) !=
               nullptr;
      },
      [&] { return time_utf8_check(text); }, &ours, &floors);
  // Freed before the result is looked at, so the skip below and the normal end both release the
  // rules; the lambda that uses them has finished by now.
  free_secret_rules(&rules);
  if (!ok) {
    state.SkipWithError("the generated text matched the pattern");
    return;
  }
  bench::record_figure(state,
                       "--secret-pattern 'password *[:=] *[^ ]+', 1 MiB of "
                       "text",
                       "ms", ours, floors, 0,
                       "the watcher's UTF-8 check of the copy");
}
BENCHMARK(BM_secret_pattern_vs_utf8_check)
    ->Iterations(50)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace
