/* SPDX-License-Identifier: MIT
 *
 * The rows a picker shows, one per clip, newest first (or the clips a
 * search found, best first), made for reading: as much of a text as fits,
 * from its first line that is not blank, with its runs of white space
 * shown as one space, its lines joined by a mark ("↵") and a count of its
 * lines when it has more ("⏎ 4 lines"); an image as its size and label; a
 * pinned clip marked with a star. Rows are built under the store's lock, from
 * the read index when it can answer (each text's start and its count of
 * lines, the same rows), else from the loaded entries, and each keeps its
 * clip's id: a picker's choice (an index,
 * or a row's text for pickers that only print the text) is mapped back to the
 * clip through them, never by parsing the text. Rows are unique for that
 * reason, by the way they are made (make_unique), whatever the clips hold. */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "clipstore.h"
#include "list_lines.h"
#include "messages.h"
#include "pick_rows.h"
#include "row_buffer.h"
#include "store_dir.h"
#include "store_ops.h"
#include "visible_text.h"

/* Characters of a text that a row shows. */
enum { kRowChars = 80 };

static const char kPinMark[] = "\xe2\x98\x85 "; /* "★ " */
static const char kEllipsis[] = "\xe2\x80\xa6"; /* "…" */
/* Around the number of lines: " ⏎ N lines". */
static const char kMoreLinesBefore[] = " \xe2\x8f\x8e ",
                  kMoreLinesAfter[] = " lines";
/* Between a text's lines in its row: three characters wide. */
static const char kLineMark[] = " \xe2\x86\xb5 "; /* " ↵ " */

/* White space as a row folds it: ' ', '\t', '\n', '\v', '\f' and '\r'. */
static bool is_white(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

static bool is_space_shown(const char *shown, size_t len) {
  return len == 1 && is_white(shown[0]);
}

/* The line breaks among len bytes. A text has a line every 60 bytes or
 * so, where a memchr per line would cost a call each; a loop of a fixed 64
 * bytes that only compares and adds is one the compiler turns into vector
 * instructions, at -O2 too. */
static size_t count_line_breaks(const char *text, size_t len) {
  size_t count = 0, i = 0;
  for (; len - i >= 64; i += 64) {
    unsigned char in_block = 0;
    for (int k = 0; k < 64; ++k)
      in_block += text[i + k] == '\n';
    count += in_block;
  }
  for (; i < len; ++i)
    count += text[i] == '\n';
  return count;
}

/* Lines of the text (len bytes), up to its last line that is not blank:
 * the line breaks before its last character that is not white space, plus
 * one. */
static size_t count_lines(const char *text, size_t len) {
  size_t end = len;
  while (end > 0 && is_white(text[end - 1]))
    --end;
  return end == 0 ? 0 : count_line_breaks(text, end) + 1;
}

/* Adds the text (len bytes) as a row shows it, from its first character
 * that is not white space: runs of white space (hidden characters too) as
 * one space, each run that holds line breaks as the line mark, nothing
 * before the first character shown or after the last; at most max_chars
 * characters, then an ellipsis when more follow. Whether it stopped there,
 * before the text's end. */
static bool add_folded(const char *text, size_t len, size_t max_chars,
                       const char *mark, size_t mark_chars, RowBuffer *out) {
  size_t chars = 0;
  bool pending_space = false, pending_break = false;
  for (size_t i = 0; i < len;) {
    const char *shown;
    size_t shown_len;
    const bool line_break = text[i] == '\n';
    const unsigned char c = (unsigned char)text[i];
    if (c > ' ' && c < 0x7f) { /* printable ASCII shows as itself */
      shown = text + i;
      shown_len = 1;
      ++i;
    } else {
      i += next_visible(text + i, len - i, &shown, &shown_len);
    }
    if (line_break || is_space_shown(shown, shown_len)) {
      pending_space = chars > 0;
      pending_break |= pending_space && line_break;
      continue;
    }
    const size_t gap = pending_break ? mark_chars : pending_space;
    if (chars + gap >= max_chars) {
      row_buffer_add_string(out, kEllipsis);
      return true;
    }
    if (pending_space)
      row_buffer_add_string(out, pending_break ? mark : " ");
    chars += gap;
    pending_space = pending_break = false;
    row_buffer_add(out, shown, shown_len);
    ++chars;
  }
  return false;
}

/* The row of a text: text holds it whole, or (start not NULL and not
 * whole) only its first len bytes, with its lines as the read index's scan
 * counted them. False when those bytes end before the row does: the row
 * then needs the whole text. */
static bool add_text_row(const char *text, size_t len,
                         const ClipTextStart *start, RowBuffer *out) {
  const bool whole = !start || start->whole;
  if (!add_folded(text, len, kRowChars, kLineMark, 3, out) && !whole)
    return false;
  const long long lines =
      whole ? (long long)count_lines(text, len) : (long long)start->lines;
  if (lines > 1) {
    row_buffer_add_string(out, kMoreLinesBefore);
    row_buffer_add_number(out, (long long)lines);
    row_buffer_add_string(out, kMoreLinesAfter);
  }
  return true;
}

static void add_image_row(const ClipEntry *e, RowBuffer *out) {
  char image[256];
  if (!describe_image(e->id, e->label, image, sizeof image))
    snprintf(image, sizeof image, "%s", e->preview ? e->preview : "[image]");
  row_buffer_add_visible(out, image, strlen(image));
}

/* The row of one entry whose text (if it is one) is len bytes, or only
 * starts with them (start), in a heap string; made in scratch, which is
 * kept from row to row. NULL when out of memory, and with *short_start set
 * when the start is too short for the row. */
static char *row_of(const ClipEntry *e, const char *text, size_t len,
                    const ClipTextStart *start, RowBuffer *scratch,
                    bool *short_start) {
  *short_start = false;
  if (e->pinned)
    row_buffer_add_string(scratch, kPinMark);
  if (e->kind == CLIP_KIND_IMAGE)
    add_image_row(e, scratch);
  else if (!add_text_row(text, len, start, scratch)) {
    *short_start = true;
    scratch->len = 0;
    return NULL;
  }
  return row_buffer_copy(scratch);
}

/* The rows made so far that carry no id, in a hash set: each new row is
 * looked up once instead of compared with every earlier one. */
typedef struct RowSet {
  const char **slots; /* NULL where free */
  size_t mask;
} RowSet;

/* Room for count rows, at most half full so that a free slot is always
 * found. */
static bool init_row_set(RowSet *set, size_t count) {
  size_t size = 16;
  while (size < 2 * count)
    size *= 2;
  set->slots = calloc(size, sizeof *set->slots);
  set->mask = size - 1;
  return set->slots != NULL;
}

static uint64_t hash_row(const char *text) {
  uint64_t h = 14695981039346656037ULL; /* FNV-1a */
  for (const unsigned char *p = (const unsigned char *)text; *p; ++p)
    h = (h ^ *p) * 1099511628211ULL;
  return h;
}

/* Adds the text unless an equal one is there; whether it was added. */
static bool add_new_row(RowSet *set, const char *text) {
  for (size_t i = (size_t)hash_row(text) & set->mask;;
       i = (i + 1) & set->mask) {
    if (!set->slots[i]) {
      set->slots[i] = text;
      return true;
    }
    if (strcmp(set->slots[i], text) == 0)
      return false;
  }
}

/* What comes between a row and the id of its clip when the row alone does
 * not tell the clip. Runs of white space show as one space in a text's
 * row, so no text makes a row holding it. */
static const char kIdMark[] = "  #";

/* Whether the row ends as a row given its id does: the mark, then digits. */
static bool ends_with_id(const char *text) {
  const size_t end = strlen(text);
  size_t digits = end;
  while (digits > 0 && text[digits - 1] >= '0' && text[digits - 1] <= '9')
    --digits;
  const size_t mark = sizeof kIdMark - 1;
  return digits < end && digits >= mark &&
         memcmp(text + digits - mark, kIdMark, mark) == 0;
}

/* A row equal to a newer one ends with the mark and its clip's id, as in
 * "text  #12", and so does any row that would end that way by itself (an
 * image's stored preview cut short may). Every row without an id is then
 * unique through the set; every row with one ends with the digits after
 * its last '#', which name its clip; and no row of the one kind equals a
 * row of the other. */
static int make_unique(RowSet *shown, PickRow *row) {
  if (!ends_with_id(row->text) && add_new_row(shown, row->text))
    return EXIT_OK;
  char *marked = NULL;
  if (asprintf(&marked, "%s%s%d", row->text, kIdMark, (int)row->id) < 0)
    return fail("out of memory");
  free(row->text);
  row->text = marked;
  return EXIT_OK;
}

/* The image's path, size and change time; false when out of memory. The
 * path is the library's name for the file in the locked directory, whether
 * the store is loaded or read through its read index. */
static bool note_image_file(int32_t id, PickRow *row) {
  char path[CLIP_DIR_MAX + 32];
  row->image_size = -1;
  clip_store_image_path(locked_store_path(), id, path, sizeof path);
  if (!(row->image_path = strdup(path)))
    return false;
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISREG(st.st_mode)) {
    row->image_size = (long long)st.st_size;
    row->image_changed_ns =
        (long long)st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
  }
  return true;
}

/* The whole text (len bytes) as rofi matches it beside its row: on one
 * line, its white space folded (control characters, which end a row's
 * fields for rofi, are shown as spaces). */
static char *search_text_of(const char *text, size_t len, RowBuffer *scratch) {
  add_folded(text, len, SIZE_MAX, " ", 1, scratch);
  return row_buffer_copy(scratch);
}

/* Adds the row of e, whose text is whole, or only starts there (start);
 * EXIT_FAIL with *short_start set and nothing added when the start is too
 * short for the row. */
static int add_row_from(PickRows *rows, const ClipEntry *e,
                        const ClipTextStart *start, bool search_text,
                        RowSet *shown, RowBuffer *scratch, bool *short_start) {
  PickRow *row = &rows->rows[rows->count];
  *row = (PickRow){0};
  row->id = e->id;
  row->kind = e->kind;
  snprintf(row->hash, sizeof row->hash, "%s", e->hash);
  const char *text = e->text ? e->text : "";
  const size_t len = e->kind == CLIP_KIND_IMAGE ? 0 : strlen(text);
  if (!(row->text = row_of(e, text, len, start, scratch, short_start)))
    return *short_start ? EXIT_FAIL : fail("out of memory");
  if (e->kind == CLIP_KIND_IMAGE && !note_image_file(e->id, row)) {
    free(row->text);
    return fail("out of memory");
  }
  ++rows->count;
  if (search_text && e->kind != CLIP_KIND_IMAGE) {
    if (!(row->search_text = search_text_of(text, len, scratch)))
      return fail("out of memory");
    /* A row that shows the whole text needs no other. */
    const char *row_text = row->text + (e->pinned ? strlen(kPinMark) : 0);
    if (strcmp(row_text, row->search_text) == 0) {
      free(row->search_text);
      row->search_text = NULL;
    }
  }
  return make_unique(shown, row);
}

static int add_row(PickRows *rows, const ClipEntry *e, bool search_text,
                   RowSet *shown, RowBuffer *scratch) {
  bool short_start;
  return add_row_from(rows, e, NULL, search_text, shown, scratch, &short_start);
}

/* The ids of the clips holding query, best first, as search finds them. */
static int search_ids(const char *dir, const char *query, int32_t **ids,
                      size_t *count) {
  char *lines = NULL;
  size_t len = 0;
  *ids = NULL;
  *count = 0;
  if (list_clips(dir, query, 0, 0, false, &lines, &len) != EXIT_OK)
    return EXIT_FAIL;
  size_t room = 0;
  for (size_t i = 0; i < len; ++i)
    room += lines[i] == '\n';
  *ids = calloc(room + 1, sizeof **ids);
  if (!*ids) {
    free(lines);
    return fail("out of memory");
  }
  for (const char *p = lines; p < lines + len;) {
    const char *nl = memchr(p, '\n', (size_t)(lines + len - p));
    if (!nl)
      break;
    const long id = strtol(p, NULL, 10);
    if (id > 0 && id <= INT32_MAX)
      (*ids)[(*count)++] = (int32_t)id;
    p = nl + 1;
  }
  free(lines);
  return EXIT_OK;
}

typedef struct RankedId {
  int32_t id;
  size_t rank;
} RankedId;

static int compare_ids(const void *a, const void *b) {
  const int32_t x = ((const RankedId *)a)->id, y = ((const RankedId *)b)->id;
  return (x > y) - (x < y);
}

/* The positions among the loaded clips of the clips with the ids, in the
 * ids' order; -1 for a clip deleted since it was found. One pass over the
 * clips, each looked up among the sorted ids. */
static bool entry_indexes(const int32_t *ids, size_t id_count, int32_t count,
                          int32_t *indexes) {
  RankedId *sorted = calloc(id_count + 1, sizeof *sorted);
  if (!sorted)
    return false;
  for (size_t n = 0; n < id_count; ++n) {
    sorted[n] = (RankedId){ids[n], n};
    indexes[n] = -1;
  }
  qsort(sorted, id_count, sizeof *sorted, compare_ids);
  for (int32_t k = 0; k < count; ++k) {
    const ClipEntry *e = clip_entry_at(k);
    const RankedId key = {e ? e->id : 0, 0};
    const RankedId *hit =
        e ? bsearch(&key, sorted, id_count, sizeof *sorted, compare_ids) : NULL;
    if (hit)
      indexes[hit->rank] = k;
  }
  free(sorted);
  return true;
}

/* The rows of the loaded clips, under the lock: every clip newest first,
 * or those with the ids given, in their order. */
static int fill_rows(PickRows *rows, int32_t count, const int32_t *ids,
                     size_t id_count, bool search_text, RowSet *shown,
                     RowBuffer *scratch) {
  const size_t wanted = ids ? id_count : (size_t)count;
  int32_t *indexes = ids ? calloc(id_count + 1, sizeof *indexes) : NULL;
  if (ids && (!indexes || !entry_indexes(ids, id_count, count, indexes))) {
    free(indexes);
    return fail("out of memory");
  }
  int status = EXIT_OK;
  for (size_t n = 0; n < wanted && status == EXIT_OK; ++n) {
    const int32_t k = ids ? indexes[n] : (int32_t)n;
    if (k < 0)
      continue;
    const ClipEntry *e = clip_entry_at(k);
    status =
        e ? add_row(rows, e, search_text, shown, scratch) : library_failure();
  }
  free(indexes);
  return status;
}

static int make_rows(PickRows *rows, const int32_t *ids, size_t id_count,
                     bool search_text) {
  const int32_t count = clip_count();
  if (count < 0)
    return library_failure();
  const size_t room = count > 0 ? (size_t)count : 1;
  rows->rows = calloc(room, sizeof *rows->rows);
  RowSet shown;
  if (!rows->rows || !init_row_set(&shown, room)) {
    free(rows->rows);
    rows->rows = NULL;
    return fail("out of memory");
  }
  RowBuffer scratch = {0};
  const int status =
      fill_rows(rows, count, ids, id_count, search_text, &shown, &scratch);
  row_buffer_free(&scratch);
  free(shown.slots);
  return status;
}

/* ---- Rows through the read index ---- */

/* The bytes of each text's start that the read index is asked for: a row
 * shows 80 characters of up to four bytes (320), and white space folded
 * between them. A text whose start is all the same too short for its row
 * (one with long runs of white space) is read whole. Every byte more is
 * read, decoded and kept for each clip. */
enum { kRowStartBytes = 384 };

/* How a read through the read index went. */
typedef enum IndexedRead {
  INDEXED_DONE,
  INDEXED_UNUSABLE, /* nothing made: the store is to be loaded */
  INDEXED_FAILED,   /* after a message */
} IndexedRead;

/* The row of e, from the start of its text, or from its whole text read
 * through the read index when the start is too short for the row. */
static IndexedRead add_indexed_row(PickRows *rows, const ClipEntry *e,
                                   const ClipTextStart *start,
                                   const char *read_index, RowSet *shown,
                                   RowBuffer *scratch) {
  bool short_start;
  if (add_row_from(rows, e, start, false, shown, scratch, &short_start) ==
      EXIT_OK)
    return INDEXED_DONE;
  if (!short_start)
    return INDEXED_FAILED;
  ClipEntry whole = *e;
  if (!clip_read_indexed_text(locked_store_path(), read_index, e->id,
                              &whole.text, NULL))
    return INDEXED_UNUSABLE;
  const int status = add_row(rows, &whole, false, shown, scratch);
  clip_free_string(whole.text);
  return status == EXIT_OK ? INDEXED_DONE : INDEXED_FAILED;
}

static IndexedRead fill_indexed_rows(PickRows *rows, const ClipEntry *entries,
                                     const ClipTextStart *starts, int32_t count,
                                     const char *read_index) {
  const size_t room = count > 0 ? (size_t)count : 1;
  rows->rows = calloc(room, sizeof *rows->rows);
  RowSet shown = {0};
  if (!rows->rows || !init_row_set(&shown, room)) {
    fail("out of memory");
    return INDEXED_FAILED;
  }
  RowBuffer scratch = {0};
  IndexedRead read = INDEXED_DONE;
  for (int32_t k = 0; k < count && read == INDEXED_DONE; ++k)
    read = add_indexed_row(rows, &entries[k], &starts[k], read_index, &shown,
                           &scratch);
  row_buffer_free(&scratch);
  free(shown.slots);
  return read;
}

/* Every clip's row made from the read index of the locked store s, which
 * is not loaded: each text's start and its number of lines, and the whole
 * text only where a row needs more. */
static IndexedRead indexed_rows(const StoreSession *s, PickRows *rows) {
  const char *read_index = locked_store_read_index(s);
  ClipEntry *entries = NULL;
  ClipTextStart *starts = NULL;
  int32_t count = 0;
  if (!read_index ||
      !clip_read_indexed_starts(locked_store_path(), read_index, kRowStartBytes,
                                &entries, &starts, &count)) {
    clip_clear_error();
    return INDEXED_UNUSABLE;
  }
  const IndexedRead read =
      fill_indexed_rows(rows, entries, starts, count, read_index);
  for (int32_t k = 0; k < count; ++k)
    clip_store_free_entry(&entries[k]);
  clip_free_string((char *)entries);
  clip_free_string((char *)starts);
  if (read != INDEXED_DONE)
    free_pick_rows(rows);
  if (read == INDEXED_UNUSABLE)
    clip_clear_error();
  return read;
}

static int rows_of_ids(const char *dir, const int32_t *ids, size_t id_count,
                       bool search_text, PickRows *rows) {
  *rows = (PickRows){0};
  StoreSession s;
  if (lock_store(dir, &s) != EXIT_OK)
    return EXIT_FAIL;
  /* A search's rows come from the loaded store that found them, and rows
   * handed to rofi carry each whole text beside them. */
  const IndexedRead read =
      ids || search_text ? INDEXED_UNUSABLE : indexed_rows(&s, rows);
  if (read != INDEXED_UNUSABLE) {
    close_store(&s);
    return read == INDEXED_DONE ? EXIT_OK : EXIT_FAIL;
  }
  if (load_locked_store(&s) != EXIT_OK)
    return EXIT_FAIL;
  const int status = make_rows(rows, ids, id_count, search_text);
  close_store(&s);
  if (status != EXIT_OK)
    free_pick_rows(rows);
  return status;
}

int list_pick_rows(const char *dir, bool search_text, PickRows *rows) {
  return rows_of_ids(dir, NULL, 0, search_text, rows);
}

int list_found_rows(const char *dir, const char *query, PickRows *rows) {
  *rows = (PickRows){0};
  int32_t *ids;
  size_t count;
  if (search_ids(dir, query, &ids, &count) != EXIT_OK)
    return EXIT_FAIL;
  const int status = rows_of_ids(dir, ids, count, false, rows);
  free(ids);
  return status;
}

void free_pick_rows(PickRows *rows) {
  for (size_t i = 0; i < rows->count; ++i) {
    free(rows->rows[i].text);
    free(rows->rows[i].image_path);
    free(rows->rows[i].icon);
    free(rows->rows[i].search_text);
  }
  free(rows->rows);
  *rows = (PickRows){0};
}

bool find_row(const PickRows *rows, const char *text, size_t len,
              size_t *index) {
  for (size_t i = 0; i < rows->count; ++i)
    if (strlen(rows->rows[i].text) == len &&
        memcmp(rows->rows[i].text, text, len) == 0) {
      *index = i;
      return true;
    }
  return false;
}
