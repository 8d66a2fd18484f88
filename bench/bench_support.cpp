// SPDX-License-Identifier: MIT
#include "bench_support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace bench {

// mkdtemp fills in the X's in place and creates the directory, which the caller must remove. An
// empty TMPDIR counts as unset. Failure ends the process, so callers have no error to check.
std::string make_temp_dir(const char *tag) {
  const char *base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") +
                      "/clipstore-bench-" + tag + "-XXXXXX";
  if (!mkdtemp(templ.data())) {
    perror("mkdtemp");
    exit(1);
  }
  return templ;
}

void remove_tree(const std::string &path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link is itself unlinked and its target stays. A
  // path that is already gone is no error.
  if (lstat(path.c_str(), &st) != 0)
    return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR *d = opendir(path.c_str())) {
      while (struct dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
          remove_tree(path + "/" + name);
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// A file that cannot be opened and an empty one both give an empty string.
std::string read_file(const std::string &path) {
  std::string bytes;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f)
    return bytes;
  char chunk[1 << 16];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
    bytes.append(chunk, n);
  fclose(f);
  return bytes;
}

bool write_file(const std::string &path, const void *bytes, size_t byte_count) {
  const int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return false;
  const char *p = static_cast<const char *>(bytes);
  size_t left = byte_count;
  while (left > 0) {
    // write may take fewer bytes than asked, so the pointer and the rest move by what it reports.
    // An interrupted call wrote nothing and is repeated with the same piece.
    const ssize_t n = write(fd, p, std::min(left, kWritePieceBytes));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      close(fd);
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // close can report a late write error, so it counts towards success.
  return close(fd) == 0;
}

bool write_and_rename(const std::string &path, const void *bytes,
                      size_t byte_count) {
  // The temporary file is in the same directory as the target, so rename can replace the target in
  // one step.
  const std::string tmp = path + ".tmp";
  return write_file(tmp, bytes, byte_count) &&
         rename(tmp.c_str(), path.c_str()) == 0;
}

// This is SplitMix64: the state advances by a constant with wraparound, and the shifts and
// multiplications mix a copy of it. The same seed gives the same sequence, so generated texts
// repeat from run to run.
uint64_t next_random(Rng *rng) {
  uint64_t z = (rng->state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

namespace {

// Common words; none contains "notset" or "needle", and no two of them
// joined by the separators below can form either.
const char *const kWords[] = {
    "the",     "of",      "and",     "to",     "in",     "is",       "that",
    "for",     "it",      "as",      "was",    "with",   "be",       "by",
    "on",      "not",     "he",      "this",   "are",    "or",       "his",
    "from",    "at",      "which",   "but",    "have",   "an",       "had",
    "they",    "you",     "were",    "their",  "one",    "all",      "we",
    "can",     "her",     "has",     "there",  "been",   "if",       "more",
    "when",    "will",    "would",   "who",    "so",     "no",       "store",
    "clip",    "history", "copy",    "paste",  "window", "buffer",   "string",
    "network", "server",  "config",  "value",  "return", "function", "int",
    "const",   "struct",  "include", "printf", "error",  "line",     "path"};
constexpr size_t kWordCount = sizeof kWords / sizeof kWords[0];
// Words with accented Latin or Cyrillic letters (two-byte characters).
const char *const kForeignWords[] = {"café",   "naïve",   "résumé", "über",
                                     "Straße", "déjà",    "привет", "данные",
                                     "строка", "история", "файл",   "буфер"};
constexpr size_t kForeignWordCount =
    sizeof kForeignWords / sizeof kForeignWords[0];
// Backslashes as they occur in copied code and paths.
const char *const kBackslashWords[] = {"C:\\Users\\me", "\\n", "a\\b", "\\d+"};
constexpr size_t kBackslashWordCount =
    sizeof kBackslashWords / sizeof kBackslashWords[0];
// Repeats set the odds: six of the ten are a plain space (60 %), and each of the others comes up
// 10 % of the time.
const char *const kSeparators[] = {" ", " ",  " ",  " ",  " ",
                                   " ", ", ", ". ", "; ", ": "};
constexpr size_t kSeparatorCount = sizeof kSeparators / sizeof kSeparators[0];

// One word of the text: about 3 % foreign words, 2 % backslash words, 4 %
// quoted, 10 % capitalised, the rest plain.
void append_word(std::string *text, uint64_t r) {
  // The remainder picks the kind of word and the higher bits pick the word. For example, r = 2610
  // gives kind 10 and pick 10, so the eleventh common word, "was", is added as "Was".
  const unsigned kind = static_cast<unsigned>(r % 100);
  const uint64_t pick = r >> 8;
  if (kind < 3) {
    *text += kForeignWords[pick % kForeignWordCount];
  } else if (kind < 5) {
    *text += kBackslashWords[pick % kBackslashWordCount];
  } else if (kind < 9) {
    *text += '"';
    *text += kWords[pick % kWordCount];
    *text += '"';
  } else {
    const size_t start = text->size();
    *text += kWords[pick % kWordCount];
    if (kind < 19)
      (*text)[start] = static_cast<char>(
          toupper(static_cast<unsigned char>((*text)[start])));
  }
}

} // namespace

std::string make_text(Rng *rng, size_t byte_count) {
  std::string text;
  text.reserve(byte_count + 32);
  size_t line_start = 0;
  size_t line_goal = 60 + next_random(rng) % 21;
  while (text.size() < byte_count) {
    // One draw serves the word, the separator, the next line length and the tab, each from a
    // different shift of r.
    const uint64_t r = next_random(rng);
    append_word(&text, r);
    // A line ends at the first word that reaches its goal, so it can run past it: with a goal of
    // 60, a line of 58 bytes plus "the" breaks at 61. The newline replaces the separator.
    if (text.size() - line_start >= line_goal) {
      text += '\n';
      line_start = text.size();
      line_goal = 60 + (r >> 40) % 21;
      // An indented line now and then, as in copied code.
      if ((r >> 48) % 5 == 0)
        text += '\t';
    } else {
      text += kSeparators[(r >> 32) % kSeparatorCount];
    }
  }
  // Cut to the size without splitting a character: the bytes of a cut
  // character become spaces.
  text.resize(byte_count);
  // Steps back over continuation bytes (10xxxxxx) to the last byte that is not one. If bytes 98
  // and 99 of 100 are C3 A9, lead ends at 99 and both become spaces, so a whole multi-byte
  // character at the very end is blanked too.
  size_t lead = byte_count;
  while (lead > 0 &&
         (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80)
    --lead;
  if (lead > 0 && static_cast<unsigned char>(text[lead - 1]) >= 0xC0)
    for (size_t i = lead - 1; i < byte_count; ++i)
      text[i] = ' ';
  return text;
}

std::string make_ascii_text(Rng *rng, size_t byte_count) {
  std::string text;
  text.reserve(byte_count + 16);
  while (text.size() < byte_count) {
    const uint64_t r = next_random(rng);
    text += kWords[r % kWordCount];
    text += kSeparators[(r >> 32) % kSeparatorCount];
  }
  // Each character here is one byte, so a cut at any place leaves valid text.
  text.resize(byte_count);
  return text;
}

// Appends straight to the record, taking ids from its next_id and pinning the first pinned_count
// entries. On failure the entries added earlier stay in the record.
bool fill_store(ClipStoreState *rec, const std::vector<std::string> &texts,
                int32_t pinned_count, bool save) {
  for (size_t k = 0; k < texts.size(); ++k) {
    ClipEntry ent;
    // Fields not set below stay zero, so clip_store_free_entry gets no stray pointers after a
    // failure.
    memset(&ent, 0, sizeof ent);
    ent.id = rec->next_id++;
    ent.ts = 1700000000 + static_cast<int64_t>(k);
    ent.kind = CLIP_KIND_TEXT;
    ent.pinned = static_cast<int32_t>(k) < pinned_count ? 1 : 0;
    clip_hash_text(texts[k].data(), texts[k].size(), ent.hash);
    ent.text = strdup(texts[k].c_str());
    ent.preview = clip_store_make_preview(texts[k].data(), texts[k].size());
    if (!ent.text || !ent.preview || !clip_store_append(rec, &ent)) {
      clip_store_free_entry(&ent);
      return false;
    }
  }
  return !save || clip_store_save(rec);
}

double now_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) +
         1e-9 * static_cast<double>(ts.tv_nsec);
}

// Interpolates between neighbours in sorted order; q must lie in 0 to 1. {1, 2, 4, 8} with q =
// 0.25 gives position 0.75 and so 1 + 0.75 * (2 - 1) = 1.75. The vector is a copy because sorting
// the caller's would break up its pairs.
double quantile(std::vector<double> values, double q) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  const double pos = q * static_cast<double>(values.size() - 1);
  const size_t lo = static_cast<size_t>(pos);
  if (lo + 1 >= values.size())
    return values[lo];
  const double f = pos - static_cast<double>(lo);
  return values[lo] + f * (values[lo + 1] - values[lo]);
}

double median(std::vector<double> values) {
  return quantile(std::move(values), 0.5);
}

namespace {

std::vector<Figure> &figures() {
  static std::vector<Figure> all;
  return all;
}

} // namespace

namespace {

// Entry i of both lists must come from the same pair. Entries without a partner and pairs with a
// zero floor are left out, so the result can be empty, for which median gives 0.
std::vector<double> pair_ratios(const Figure &f) {
  std::vector<double> ratios;
  for (size_t i = 0; i < f.clipstore.size() && i < f.floor.size(); ++i)
    if (f.floor[i] > 0)
      ratios.push_back(f.clipstore[i] / f.floor[i]);
  return ratios;
}

// Times are recorded in seconds and become milliseconds; every other unit is taken as bytes and
// becomes MiB.
double unit_scale(const std::string &unit) {
  return unit == "ms" ? 1e3 : 1.0 / (1 << 20);
}

} // namespace

// Google Benchmark may run a function several times with growing iteration counts. Only the rounds
// with the most pairs stay in the table: after rounds of 1, 100 and 100 pairs, the first is
// dropped and the figure holds 200 pairs and two round ratios.
void record_figure(benchmark::State &state, const std::string &name,
                   const std::string &unit, const std::vector<double> &ours,
                   const std::vector<double> &floor, double goal,
                   const std::string &floor_name) {
  std::vector<Figure> &all = figures();
  auto same = std::find_if(all.begin(), all.end(),
                           [&](const Figure &f) { return f.name == name; });
  if (same == all.end()) {
    all.push_back({name, unit, {}, {}, goal, floor_name, {}, 0});
    // push_back may move the elements, so the iterator is taken anew.
    same = all.end() - 1;
  }
  Figure round{name, unit, ours, floor, goal, floor_name, {}, ours.size()};
  const double ratio = median(pair_ratios(round));
  if (ours.size() > same->round_pairs) {
    *same = round;
    same->clipstore.clear();
    same->floor.clear();
  }
  // A new figure starts at zero pairs, so its first round always gets here. That keeps
  // round_ratios from being empty when print_figures dereferences its minimum and maximum.
  if (ours.size() == same->round_pairs) {
    same->clipstore.insert(same->clipstore.end(), ours.begin(), ours.end());
    same->floor.insert(same->floor.end(), floor.begin(), floor.end());
    same->round_ratios.push_back(ratio);
  }
  const double scale = unit_scale(unit);
  state.counters["clipstore"] = scale * median(ours);
  state.counters["floor"] = scale * median(floor);
  state.counters["ratio"] = ratio;
  state.counters["goal"] = goal;
}

void print_figures(FILE *out) {
  fprintf(out, "%-38s %12s %12s %6s %11s %11s %5s  %-4s %s\n", "figure",
          "clipstore", "floor", "ratio", "quartiles", "rounds", "goal", "met",
          "floor is");
  for (const Figure &f : figures()) {
    const std::vector<double> ratios = pair_ratios(f);
    // The median of the pair ratios, not the quotient of the two medians printed: pairs 2/1, 3/3
    // and 8/2 give 2, while the medians 3 and 2 would give 1.5.
    const double ratio = median(ratios);
    char goal[16] = "-";
    const char *met = "-";
    // A goal of zero means none was set, and both columns keep their dash.
    if (f.goal > 0) {
      snprintf(goal, sizeof goal, "%.2f", f.goal);
      met = ratio <= f.goal ? "yes" : "NO";
    }
    double ours = median(f.clipstore) * unit_scale(f.unit);
    double floor = median(f.floor) * unit_scale(f.unit);
    // Times below a millisecond read better in microseconds.
    const bool micro = f.unit == "ms" && ours < 1 && floor < 1;
    if (micro) {
      ours *= 1000;
      floor *= 1000;
    }
    const char *unit = micro ? "us" : f.unit.c_str();
    char quartiles[32], rounds[32];
    snprintf(quartiles, sizeof quartiles, "%.2f-%.2f", quantile(ratios, 0.25),
             quantile(ratios, 0.75));
    snprintf(rounds, sizeof rounds, "%.2f-%.2f",
             *std::min_element(f.round_ratios.begin(), f.round_ratios.end()),
             *std::max_element(f.round_ratios.begin(), f.round_ratios.end()));
    fprintf(out, "%-38s %8.3f %-3s %8.3f %-3s %6.2f %11s %11s %5s  %-4s %s\n",
            f.name.c_str(), ours, unit, floor, unit, ratio, quartiles, rounds,
            goal, met, f.floor_name.c_str());
  }
}

} // namespace bench
