/* SPDX-License-Identifier: MIT
 *
 * The rows a picker shows, one per clip, newest first, made for reading:
 * a text's first line that is not blank, with its runs of white space shown
 * as one space and a count of its lines when it has more ("⏎ 4 lines"); an
 * image as its size and label; a pinned clip marked with a star. Rows are
 * built from the loaded entries, under the store's lock, and each keeps
 * its clip's id: a picker's choice (an index, or a row's text for pickers
 * that only print the text) is mapped back to the clip through them, never
 * by parsing the text. Rows are unique for that reason, by the way they
 * are made (make_unique), whatever the clips hold. */
#define _GNU_SOURCE
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "list_lines.h"
#include "clipstore.h"
#include "messages.h"
#include "pick_rows.h"
#include "store_dir.h"
#include "visible_text.h"

/* Characters of a text's first line that a row shows. */
enum { kRowChars = 80 };

static const char kPinMark[] = "\xe2\x98\x85 ";             /* "★ " */
static const char kEllipsis[] = "\xe2\x80\xa6";             /* "…" */
static const char kMoreLines[] = " \xe2\x8f\x8e %zu lines"; /* " ⏎ N lines" */

static bool is_space_shown(const char *shown, size_t len) {
  return len == 1 && strchr(" \t\n\r\v\f", shown[0]);
}

/* Lines of the text, up to its last line that is not blank: the line
 * breaks before its last character that is not white space, plus one. A
 * row is made for every clip at each pick, so the text is scanned with
 * memchr rather than tested byte by byte. */
static size_t count_lines(const char *text) {
  size_t end = strlen(text);
  while (end > 0 && strchr(" \t\n\r\v\f", text[end - 1]))
    --end;
  if (end == 0)
    return 0;
  size_t lines = 1;
  for (const char *p = text; (p = memchr(p, '\n', end - (size_t)(p - text)));
       ++p)
    ++lines;
  return lines;
}

/* The first line holding something other than white space, or the text's
 * start when none does; *len is its length. */
static const char *first_shown_line(const char *text, size_t *len) {
  for (const char *p = text; *p;) {
    const size_t n = strcspn(p, "\n");
    for (size_t i = 0; i < n; ++i)
      if (!strchr(" \t\r\v\f", p[i])) {
        *len = n;
        return p;
      }
    p += n + (p[n] == '\n');
  }
  *len = strcspn(text, "\n");
  return text;
}

/* Writes the line as shown, runs of white space (hidden characters too)
 * as one space, without leading or trailing space, at most kRowChars
 * characters and then an ellipsis. */
static void write_row_line(const char *line, size_t len, FILE *out) {
  size_t chars = 0;
  bool pending_space = false;
  for (size_t i = 0; i < len;) {
    const char *shown;
    size_t shown_len;
    i += next_visible(line + i, len - i, &shown, &shown_len);
    if (is_space_shown(shown, shown_len)) {
      pending_space = chars > 0;
      continue;
    }
    if (chars + pending_space >= kRowChars) {
      fputs(kEllipsis, out);
      return;
    }
    if (pending_space) {
      fputc(' ', out);
      ++chars;
      pending_space = false;
    }
    fwrite(shown, 1, shown_len, out);
    ++chars;
  }
}

static void write_text_row(const char *text, FILE *out) {
  size_t len;
  const char *line = first_shown_line(text, &len);
  write_row_line(line, len, out);
  const size_t lines = count_lines(text);
  if (lines > 1)
    fprintf(out, kMoreLines, lines);
}

static void write_image_row(const ClipEntry *e, FILE *out) {
  char image[256];
  if (!describe_image(e->id, e->label, image, sizeof image))
    snprintf(image, sizeof image, "%s", e->preview ? e->preview : "[image]");
  write_visible(image, strlen(image), out);
}

/* The row of one entry, in a heap string. */
static char *row_of(const ClipEntry *e) {
  char *row = NULL;
  size_t len = 0;
  FILE *f = open_memstream(&row, &len);
  if (!f)
    return NULL;
  if (e->pinned)
    fputs(kPinMark, f);
  if (e->kind == CLIP_KIND_IMAGE)
    write_image_row(e, f);
  else
    write_text_row(e->text ? e->text : "", f);
  if (fclose(f) != 0) {
    free(row);
    return NULL;
  }
  return row;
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

/* The image's path, size and change time; false when out of memory. */
static bool note_image_file(int32_t id, PickRow *row) {
  char path[CLIP_DIR_MAX + 32];
  row->image_size = -1;
  if (!clip_image_path(id, path, sizeof path))
    return true;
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

/* The rows of the loaded clips, under the lock. */
static int fill_rows(PickRows *rows, int32_t count, RowSet *shown) {
  for (int32_t k = 0; k < count; ++k) {
    const ClipEntry *e = clip_entry_at(k);
    if (!e)
      return library_failure();
    PickRow *row = &rows->rows[rows->count];
    row->id = e->id;
    row->kind = e->kind;
    snprintf(row->hash, sizeof row->hash, "%s", e->hash);
    if (e->kind == CLIP_KIND_IMAGE && !note_image_file(e->id, row))
      return fail("out of memory");
    if (!(row->text = row_of(e)))
      return fail("out of memory");
    ++rows->count;
    if (make_unique(shown, row) != EXIT_OK)
      return EXIT_FAIL;
  }
  return EXIT_OK;
}

static int make_rows(PickRows *rows) {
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
  const int status = fill_rows(rows, count, &shown);
  free(shown.slots);
  return status;
}

int list_pick_rows(const char *dir, PickRows *rows) {
  *rows = (PickRows){0};
  StoreSession s;
  if (open_store(dir, &s) != EXIT_OK)
    return EXIT_FAIL;
  const int status = make_rows(rows);
  close_store(&s);
  if (status != EXIT_OK)
    free_pick_rows(rows);
  return status;
}

void free_pick_rows(PickRows *rows) {
  for (size_t i = 0; i < rows->count; ++i) {
    free(rows->rows[i].text);
    free(rows->rows[i].image_path);
    free(rows->rows[i].icon);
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
