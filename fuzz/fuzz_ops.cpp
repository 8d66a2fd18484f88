// SPDX-License-Identifier: MIT
// Fuzz target: bytes decoded into a sequence of captures (some moving a
// repeat to the top), pins, deletes, lists, fetches, searches, wipes and
// fills (a jump close to the caps) on a fresh store. After each step: the
// caps hold, ids are unique, every JSON result parses and agrees with the
// store, a refused call changes nothing, and after each successful change
// the index on disk loads as the history in memory and holds the bytes
// yyjson's pretty writer writes for it, also after an entry was changed
// through the record (as a host may) and saved again. Inputs of odd length
// run with the saved entries kept and a read index written after each
// save: every text clip read through it is the clip's text.
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <yyjson.h>

#include "clip_hash.h"
#include "clip_search.h"
#include "clip_span_check.h"
#include "fuzz_support.h"
#include "yyjson_index.h"

using namespace fuzz_support;

namespace {

struct Input {
  const uint8_t *p;
  size_t left;

  uint8_t byte() {
    if (left == 0)
      return 0;
    --left;
    return *p++;
  }
  // Up to max_len bytes, the length taken from the input first.
  std::string bytes(size_t max_len) {
    size_t n = byte() % (max_len + 1);
    if (n > left)
      n = left;
    std::string s(reinterpret_cast<const char *>(p), n);
    p += n;
    left -= n;
    return s;
  }
};

// Releases a parsed result when the scope ends.
struct Parsed {
  yyjson_doc *doc;
  explicit Parsed(const char *json) : doc(yyjson_read(json, strlen(json), 0)) {
    FUZZ_CHECK(doc != nullptr, std::string("result is not JSON: ") + json);
  }
  ~Parsed() {
    yyjson_doc_free(doc);
  }
  yyjson_val *root() const {
    return yyjson_doc_get_root(doc);
  }
};

const ClipEntry &newest() {
  return g_store.entries[g_store.entry_count - 1];
}

int32_t pick_id(Input &in) {
  const uint8_t b = in.byte();
  if (g_store.entry_count > 0 && b < 224)
    return g_store.entries[b % g_store.entry_count].id;
  return static_cast<int32_t>(b) - 230; // mostly ids that are not there
}

int32_t small_int(Input &in) {
  return static_cast<int8_t>(in.byte());
}

void check_store() {
  FUZZ_CHECK(clip_store_count_pinned(&g_store) <= CLIP_MAX_PINNED,
             "pinned cap exceeded");
  FUZZ_CHECK(g_store.next_id >= 1, "next_id");
  std::set<int32_t> ids;
  for (int32_t k = 0; k < g_store.entry_count; ++k) {
    const ClipEntry &e = g_store.entries[k];
    FUZZ_CHECK(e.id < g_store.next_id, "id not below next_id");
    FUZZ_CHECK(ids.insert(e.id).second, "id held twice");
    FUZZ_CHECK(e.preview != nullptr, "no preview");
  }
}

// The capture result: {"id":N,"dedup":D} for text, {"id":N} or
// {"id":N,"dedup":1} for images.
void check_capture(const char *result, bool image, bool repeat) {
  Parsed parsed(result);
  yyjson_val *root = parsed.root();
  FUZZ_CHECK(yyjson_is_obj(root), result);
  yyjson_val *id = yyjson_obj_get(root, "id");
  FUZZ_CHECK(yyjson_is_int(id) && yyjson_get_sint(id) == newest().id, result);
  yyjson_val *dedup = yyjson_obj_get(root, "dedup");
  if (image && !repeat) {
    FUZZ_CHECK(dedup == nullptr && yyjson_obj_size(root) == 1, result);
  } else {
    FUZZ_CHECK(yyjson_is_int(dedup) && yyjson_get_sint(dedup) == repeat,
               result);
  }
}

bool str_is(yyjson_val *v, const char *s) {
  return yyjson_is_str(v) && strcmp(yyjson_get_str(v), s) == 0;
}

void check_item(yyjson_val *obj, const ClipEntry &e) {
  FUZZ_CHECK(yyjson_get_sint(yyjson_obj_get(obj, "id")) == e.id, "id");
  FUZZ_CHECK(yyjson_get_sint(yyjson_obj_get(obj, "ts")) == e.ts, "ts");
  FUZZ_CHECK(str_is(yyjson_obj_get(obj, "preview"), e.preview), "preview");
  yyjson_val *pinned = yyjson_obj_get(obj, "pinned");
  FUZZ_CHECK(yyjson_is_bool(pinned) &&
                 yyjson_get_bool(pinned) == (e.pinned != 0),
             "pinned");
}

void check_list(const char *result, int32_t skip, int32_t limit) {
  Parsed parsed(result);
  yyjson_val *arr = parsed.root();
  FUZZ_CHECK(yyjson_is_arr(arr), result);
  if (skip < 0)
    skip = 0;
  if (limit <= 0)
    limit = CLIP_DEFAULT_LIMIT;
  const int32_t available =
      g_store.entry_count > skip ? g_store.entry_count - skip : 0;
  const size_t expected =
      static_cast<size_t>(available < limit ? available : limit);
  FUZZ_CHECK(yyjson_arr_size(arr) == expected, result);
  size_t i, max;
  yyjson_val *obj;
  yyjson_arr_foreach(arr, i, max, obj) {
    const ClipEntry &e =
        g_store
            .entries[g_store.entry_count - 1 - skip - static_cast<int32_t>(i)];
    check_item(obj, e);
    FUZZ_CHECK(str_is(yyjson_obj_get(obj, "kind"),
                      e.kind == CLIP_KIND_IMAGE ? "image" : "text"),
               "kind");
  }
}

void check_get(const char *result, int32_t id) {
  const ClipEntry &e = g_store.entries[clip_store_find_index(&g_store, id)];
  if (e.kind == CLIP_KIND_TEXT) {
    FUZZ_CHECK(strcmp(result, e.text) == 0, "text differs");
    return;
  }
  Parsed parsed(result);
  char path[CLIP_PATH_MAX];
  clip_store_image_path(g_store.store_dir, id, path, sizeof path);
  FUZZ_CHECK(str_is(yyjson_obj_get(parsed.root(), "image_path"), path), result);
  yyjson_val *label = yyjson_obj_get(parsed.root(), "label");
  FUZZ_CHECK(e.label ? str_is(label, e.label) : label == nullptr, result);
}

void check_search(const char *result, const std::string &query, int32_t limit) {
  Parsed parsed(result);
  yyjson_val *arr = parsed.root();
  FUZZ_CHECK(yyjson_is_arr(arr), result);
  if (limit <= 0)
    limit = CLIP_DEFAULT_LIMIT;
  int32_t matches = 0;
  for (int32_t k = 0; k < g_store.entry_count; ++k) {
    const ClipEntry &e = g_store.entries[k];
    matches += e.kind == CLIP_KIND_TEXT && ci_contains(e.text, query.c_str());
  }
  FUZZ_CHECK(yyjson_arr_size(arr) ==
                 static_cast<size_t>(matches < limit ? matches : limit),
             result);
  int64_t last_score = INT64_MAX, last_position = INT64_MAX;
  size_t i, max;
  yyjson_val *obj;
  yyjson_arr_foreach(arr, i, max, obj) {
    const int32_t id =
        static_cast<int32_t>(yyjson_get_sint(yyjson_obj_get(obj, "id")));
    const int32_t k = clip_store_find_index(&g_store, id);
    FUZZ_CHECK(k >= 0, "search found a clip that is not there");
    const ClipEntry &e = g_store.entries[k];
    FUZZ_CHECK(e.kind == CLIP_KIND_TEXT && ci_contains(e.text, query.c_str()),
               "search found a clip that does not match");
    check_item(obj, e);
    const int64_t score = yyjson_get_sint(yyjson_obj_get(obj, "score"));
    FUZZ_CHECK(score == clip_search_score(e.text, strlen(e.text), query.c_str(),
                                          query.size()),
               "score");
    FUZZ_CHECK(score < last_score || (score == last_score && k < last_position),
               "ranking order");
    last_score = score;
    last_position = k;
  }
}

// Adds text clips directly, as a loaded index would hold them, until
// `unpinned` and `pinned` entries are there (or the input says stop).
void fill(int32_t unpinned, int32_t pinned) {
  int32_t have_unpinned = clip_store_count_unpinned(&g_store);
  int32_t have_pinned = clip_store_count_pinned(&g_store);
  while (have_unpinned < unpinned || have_pinned < pinned) {
    const bool pin = have_pinned < pinned;
    const std::string text = "filled " + std::to_string(g_store.next_id);
    ClipEntry e;
    memset(&e, 0, sizeof e);
    e.id = g_store.next_id++;
    e.ts = 1700000000;
    e.pinned = pin ? 1 : 0;
    clip_hash_text(text.c_str(), text.size(), e.hash);
    e.text = clip_strndup(text.c_str(), text.size());
    e.preview = clip_store_make_preview(text.c_str(), text.size());
    FUZZ_CHECK(clip_store_append(&g_store, &e) == 1, "append");
    ++(pin ? have_pinned : have_unpinned);
  }
  FUZZ_CHECK(clip_store_save(&g_store) == 1, clip_last_error());
}

std::string image_file(int32_t id) {
  char path[CLIP_PATH_MAX];
  clip_store_image_path(g_store.store_dir, id, path, sizeof path);
  return path;
}

// What a capture that moves a repeat to the top gets: mostly a picked
// clip's content (an image's file, sometimes removed or grown first), else
// bytes from the input.
std::string top_content(Input &in, bool image) {
  const uint8_t pick = in.byte(), change = in.byte();
  if (g_store.entry_count > 0 && pick < 192) {
    const ClipEntry &e = g_store.entries[pick % g_store.entry_count];
    if (!image && e.kind == CLIP_KIND_TEXT)
      return e.text;
    if (image && e.kind == CLIP_KIND_IMAGE) {
      const std::string path = image_file(e.id), bytes = read_file(path);
      if (change % 8 == 0)
        unlink(path.c_str());
      else if (change % 8 == 1)
        write_file(path, (bytes + "+").data(), bytes.size() + 1);
      return bytes;
    }
  }
  return in.bytes(image ? 64 : 48);
}

// The position of the newest clip of the kind holding exactly these bytes
// (an image's in a regular file), or -1. The clip's fingerprint must be
// the content's too: a file changed behind the store's back to other
// bytes does not make its clip hold them.
int32_t repeated_position(const std::string &content, bool image) {
  char hash[17];
  clip_hash_bytes(content.data(), content.size(), hash);
  for (int32_t k = g_store.entry_count - 1; k >= 0; --k) {
    const ClipEntry &e = g_store.entries[k];
    if (strcmp(e.hash, hash) != 0)
      continue;
    if (!image) {
      if (e.kind == CLIP_KIND_TEXT && content == e.text)
        return k;
      continue;
    }
    if (e.kind != CLIP_KIND_IMAGE)
      continue;
    struct stat st;
    const std::string path = image_file(e.id);
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        read_file(path) == content)
      return k;
  }
  return -1;
}

std::vector<int32_t> ids_oldest_first() {
  std::vector<int32_t> ids;
  for (int32_t k = 0; k < g_store.entry_count; ++k)
    ids.push_back(g_store.entries[k].id);
  return ids;
}

// A capture that moves a repeat to the top; true when it changed the
// history successfully.
bool top_capture(Input &in, bool image, const std::string &before) {
  std::string content = top_content(in, image);
  if (!image)
    content = content.c_str(); // the text ends at its first NUL
  const std::string label = image && (in.byte() & 1) ? in.bytes(20) : "";
  const int32_t k = repeated_position(content, image);
  std::vector<int32_t> ids = ids_oldest_first();
  const int32_t count_before = g_store.entry_count;
  const int32_t next_before = g_store.next_id;
  char *r = image ? clip_push_image_top(
                        reinterpret_cast<const unsigned char *>(content.data()),
                        static_cast<int32_t>(content.size()),
                        label.empty() ? nullptr : label.c_str())
                  : clip_push_text_top(content.c_str());
  if (!r)
    return false;
  check_capture(r, image, k >= 0);
  clip_free_string(r);
  if (k < 0) {
    FUZZ_CHECK(clip_store_count_unpinned(&g_store) <= CLIP_MAX_UNPINNED,
               "unpinned cap exceeded");
    FUZZ_CHECK(image ? read_file(image_file(newest().id)) == content
                     : content == newest().text,
               "stored content");
    return true;
  }
  if (k == count_before - 1) {
    FUZZ_CHECK(history_of(g_store) == before, "a repeat of the newest changed");
    return false;
  }
  FUZZ_CHECK(g_store.next_id == next_before, "a move used an id");
  ids.push_back(ids[k]);
  ids.erase(ids.begin() + k);
  FUZZ_CHECK(ids_oldest_first() == ids, "the repeat did not move to the top");
  return true;
}

// Changes one entry through the record as a host may: a byte of its text
// or preview edited in place, or its text replaced by a heap string. The
// strings stay valid UTF-8 (ASCII bytes only replace ASCII bytes) and the
// text's fingerprint follows it, so the store stays one the operations
// accept. While saved entries are kept, a preview is replaced by an edited
// copy rather than edited in place, as the library asks of such a host.
void change_through_record(Input &in, bool kept) {
  if (g_store.entry_count == 0)
    return;
  ClipEntry &e = g_store.entries[in.byte() % g_store.entry_count];
  const uint8_t how = in.byte(), at = in.byte();
  const char ascii = static_cast<char>(1 + in.byte() % 127);
  char *target = (how & 1) || e.kind != CLIP_KIND_TEXT ? e.preview : e.text;
  const size_t len = strlen(target);
  if (how % 4 == 2 && e.kind == CLIP_KIND_TEXT) {
    std::string text = in.bytes(48);
    for (char &c : text)
      c = static_cast<char>(1 + static_cast<unsigned char>(c) % 127);
    clip_free_string(e.text);
    e.text = clip_strndup(text.c_str(), strlen(text.c_str()));
    FUZZ_CHECK(e.text != nullptr, "out of memory");
  } else if (len > 0 && static_cast<unsigned char>(target[at % len]) < 0x80) {
    if (kept && target == e.preview) {
      target = clip_strndup(e.preview, len);
      FUZZ_CHECK(target != nullptr, "out of memory");
      clip_free_string(e.preview);
      e.preview = target;
    }
    target[at % len] = ascii;
  }
  if (e.kind == CLIP_KIND_TEXT)
    clip_hash_text(e.text, strlen(e.text), e.hash);
}

// The lines of a text up to its last one that is not blank.
int64_t lines_of(const char *text) {
  size_t end = strlen(text);
  while (end > 0 && (text[end - 1] == ' ' ||
                     (text[end - 1] >= '\t' && text[end - 1] <= '\r')))
    --end;
  int64_t breaks = 0;
  for (size_t i = 0; i < end; ++i)
    breaks += text[i] == '\n';
  return end == 0 ? 0 : breaks + 1;
}

// Every text's start read through the read index is the start of its
// text, or its text whole, with its length and lines; when every text has
// its own fingerprint, nothing makes the read fail.
void check_read_starts(const std::string &dir, const std::string &read_index) {
  bool all_readable = true;
  for (int32_t k = 0; k < g_store.entry_count; ++k) {
    const ClipEntry &e = g_store.entries[k];
    char expected_hash[17];
    clip_hash_text(e.text, e.text ? strlen(e.text) : 0, expected_hash);
    all_readable &=
        e.kind != CLIP_KIND_TEXT || strcmp(expected_hash, e.hash) == 0;
  }
  ClipEntry *listed = nullptr;
  ClipTextStart *starts = nullptr;
  int32_t count = 0;
  const int read = clip_read_indexed_starts(dir.c_str(), read_index.c_str(), 0,
                                            &listed, &starts, &count);
  FUZZ_CHECK(read == 1 || !all_readable, clip_last_error());
  for (int32_t k = 0; read && k < count; ++k) {
    const ClipEntry &e = g_store.entries[g_store.entry_count - 1 - k];
    const ClipEntry &got = listed[k];
    FUZZ_CHECK(got.id == e.id && got.kind == e.kind,
               "the read index starts another clip");
    if (e.kind == CLIP_KIND_TEXT) {
      const size_t len = strlen(got.text);
      FUZZ_CHECK(starts[k].whole ? strcmp(got.text, e.text) == 0
                                 : strncmp(got.text, e.text, len) == 0 &&
                                       len < strlen(e.text),
                 "the read index gave another start");
      FUZZ_CHECK(starts[k].bytes == static_cast<int64_t>(strlen(e.text)) &&
                     starts[k].lines == lines_of(e.text),
                 "the read index counted a text otherwise");
    }
    clip_store_free_entry(&listed[k]);
  }
  clip_free_string(reinterpret_cast<char *>(listed));
  clip_free_string(reinterpret_cast<char *>(starts));
}

// Every text clip read through the read index is its text, exactly when
// its fingerprint is that of its text; no image is read through it. The
// listing through it is the store's, newest first.
void check_read_index(const std::string &dir, const std::string &read_index) {
  for (int32_t k = 0; k < g_store.entry_count; ++k) {
    const ClipEntry &e = g_store.entries[k];
    char *text = nullptr;
    char hash[17];
    const int read = clip_read_indexed_text(dir.c_str(), read_index.c_str(),
                                            e.id, &text, hash);
    char expected_hash[17];
    clip_hash_text(e.text, e.text ? strlen(e.text) : 0, expected_hash);
    // A long text is checked against the check its save took of its bytes
    // and fingerprint as written, not against its text's fingerprint.
    const bool readable =
        e.kind == CLIP_KIND_TEXT &&
        (strcmp(expected_hash, e.hash) == 0 ||
         (e.text && strlen(e.text) >= kSpanCheckMinBytes));
    FUZZ_CHECK(read == (readable ? 1 : 0), clip_last_error());
    if (read)
      FUZZ_CHECK(strcmp(text, e.text) == 0 && strcmp(hash, e.hash) == 0,
                 "the read index gave other bytes");
    clip_free_string(text);
  }
  ClipEntry *listed = nullptr;
  int32_t count = 0;
  FUZZ_CHECK(clip_read_indexed_entries(dir.c_str(), read_index.c_str(), 0,
                                       INT32_MAX, &listed, &count) == 1,
             clip_last_error());
  FUZZ_CHECK(count == g_store.entry_count, "the read index lists other clips");
  for (int32_t k = 0; k < count; ++k) {
    const ClipEntry &e = g_store.entries[g_store.entry_count - 1 - k];
    const ClipEntry &got = listed[k];
    FUZZ_CHECK(got.id == e.id && got.kind == e.kind && got.ts == e.ts &&
                   got.pinned == e.pinned &&
                   strcmp(got.preview, e.preview) == 0,
               "the read index lists a clip otherwise");
    const bool labelled = e.kind == CLIP_KIND_IMAGE && e.label;
    FUZZ_CHECK(labelled ? got.label && strcmp(got.label, e.label) == 0
                        : got.label == nullptr,
               "the read index gives another label");
    clip_store_free_entry(&listed[k]);
  }
  clip_free_string(reinterpret_cast<char *>(listed));
  check_read_starts(dir, read_index);
}

// One step; true when it changed the history successfully.
bool step(Input &in, const std::string &before) {
  const int32_t count_before = g_store.entry_count;
  switch (in.byte() % 10) {
  case 0:
  case 1: {
    const std::string text = in.bytes(48);
    const bool repeat = count_before > 0 && [&] {
      char h[17];
      const size_t len = strlen(text.c_str());
      clip_hash_text(text.c_str(), len, h);
      return strcmp(h, newest().hash) == 0;
    }();
    char *r = clip_push_text(text.c_str());
    if (!r)
      return false;
    check_capture(r, false, repeat);
    clip_free_string(r);
    if (repeat) {
      FUZZ_CHECK(history_of(g_store) == before, "a repeat changed the store");
      return false;
    }
    FUZZ_CHECK(clip_store_count_unpinned(&g_store) <= CLIP_MAX_UNPINNED,
               "unpinned cap exceeded");
    FUZZ_CHECK(strcmp(newest().text, text.c_str()) == 0, "stored text");
    return true;
  }
  case 2: {
    const std::string png = in.bytes(64);
    const bool labelled = in.byte() & 1;
    const std::string label = labelled ? in.bytes(150) : "";
    char h[17];
    clip_hash_bytes(png.data(), png.size(), h);
    const bool repeat =
        !png.empty() && count_before > 0 && strcmp(h, newest().hash) == 0;
    char *r = clip_push_image(
        reinterpret_cast<const unsigned char *>(png.data()),
        static_cast<int32_t>(png.size()), labelled ? label.c_str() : nullptr);
    if (!r)
      return false;
    check_capture(r, true, repeat);
    clip_free_string(r);
    if (repeat)
      return false;
    FUZZ_CHECK(clip_store_count_unpinned(&g_store) <= CLIP_MAX_UNPINNED,
               "unpinned cap exceeded");
    char path[CLIP_PATH_MAX];
    clip_store_image_path(g_store.store_dir, newest().id, path, sizeof path);
    FUZZ_CHECK(read_file(path) == png, "image file");
    return true;
  }
  case 3: {
    const int32_t id = pick_id(in);
    const int32_t flag = in.byte() % 3;
    return clip_pin(id, flag) == 1;
  }
  case 4:
    return clip_delete(pick_id(in)) == 1;
  case 5: {
    const int32_t skip = small_int(in), limit = small_int(in);
    char *r = clip_list(skip, limit);
    FUZZ_CHECK(r != nullptr, clip_last_error());
    check_list(r, skip, limit);
    clip_free_string(r);
    return false;
  }
  case 6: {
    const std::string query = in.bytes(6);
    const int32_t limit = small_int(in);
    char *r = clip_search(query.c_str(), limit);
    FUZZ_CHECK(r != nullptr, clip_last_error());
    check_search(r, query.c_str(), limit);
    clip_free_string(r);
    return false;
  }
  case 7: {
    const int32_t id = pick_id(in);
    char *r = clip_get(id);
    FUZZ_CHECK((r != nullptr) == (clip_store_find_index(&g_store, id) >= 0),
               clip_last_error());
    if (r)
      check_get(r, id);
    clip_free_string(r);
    return false;
  }
  case 8: {
    const uint8_t b = in.byte();
    if (b % 4 != 0)
      return top_capture(in, b % 4 == 2, before);
    FUZZ_CHECK(clip_wipe() == 1, clip_last_error());
    FUZZ_CHECK(g_store.entry_count == 0 && g_store.next_id == 1, "wipe");
    return true;
  }
  default: {
    const uint8_t b = in.byte();
    fill(CLIP_MAX_UNPINNED - 2 + b % 4, b & 0x80 ? CLIP_MAX_PINNED - 1 : 0);
    return true;
  }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string &dir = scratch_dir();
  clear_dir(dir);
  reset_store();
  const bool kept = size % 2 == 1;
  const std::string read_index = dir + "-read-index";
  unlink(read_index.c_str());
  clip_keep_saved_entries(kept);
  clip_set_read_index(kept ? dir.c_str() : nullptr, read_index.c_str());
  FUZZ_CHECK(clip_init(dir.c_str()) == 1, clip_last_error());
  Input in{data, size};
  for (int steps = 0; in.left > 0 && steps < 48; ++steps) {
    const std::string before = history_of(g_store);
    clip_clear_error(); // a fill calls no public operation
    const bool changed = step(in, before);
    const std::string message = clip_last_error();
    check_store();
    if (changed) {
      FUZZ_CHECK(message.empty(), message);
      FUZZ_CHECK(load_history(dir) == history_of(g_store),
                 "the index on disk differs from the store");
      if (in.byte() % 4 == 0) {
        change_through_record(in, kept);
        FUZZ_CHECK(clip_store_save(&g_store) == 1, clip_last_error());
      }
      const std::optional<std::string> expected = yyjson_index(g_store);
      FUZZ_CHECK(expected && read_file(dir + "/clips.json") == *expected,
                 "the index differs from yyjson's pretty writer");
      if (kept)
        check_read_index(dir, read_index);
    } else if (!message.empty()) {
      FUZZ_CHECK(history_of(g_store) == before,
                 "a refused call changed the store: " + message);
    }
  }
  reset_store();
  clip_keep_saved_entries(0);
  clip_set_read_index(nullptr, nullptr);
  unlink(read_index.c_str());
  return 0;
}
