/* SPDX-License-Identifier: MIT
 *
 * Declarations shared by the files of the clipstore command: the parsed
 * command line, the exit statuses, the messages, standard input, the store
 * directory and the operations on a store that the commands, the clipboard
 * watchers and the picker call. Only include/clipstore.h reaches into the
 * library. */
#ifndef CLIPSTORE_CLI_H
#define CLIPSTORE_CLI_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

enum { EXIT_OK = 0, EXIT_FAIL = 1, EXIT_USAGE = 2 };

/* Options, as bits of CommandInfo.options and Options.given. */
enum {
  OPT_LABEL = 1u << 0,
  OPT_SKIP = 1u << 1,
  OPT_LIMIT = 1u << 2,
  OPT_JSON = 1u << 3,
  OPT_PRIMARY = 1u << 4,
  OPT_X11 = 1u << 5,
  OPT_PICKER = 1u << 6,
  OPT_PRINT = 1u << 7,
  OPT_ROWS = 1u << 8,
  OPT_PREVIEW = 1u << 9,
  OPT_PASTE = 1u << 10,
  OPT_DELETE = 1u << 11,
  OPT_PIN = 1u << 12,
  OPT_NO_KEEP = 1u << 13,
  OPT_IGNORE_WINDOW = 1u << 14,
  OPT_FOR = 1u << 15,
};

typedef struct Options Options;

typedef struct CommandInfo {
  const char *name;
  int (*run)(const Options *o);
  int min_args;     /* arguments after the command name */
  int max_args;     /* (a missing clip id may come on standard input) */
  unsigned options; /* OPT_* bits the command accepts */
  bool takes_id;    /* its first argument is a clip id */
} CommandInfo;

#define MAX_POSITIONAL 2

struct Options {
  const CommandInfo *info; /* NULL until the command name is seen */
  const char *dir;         /* --dir, or NULL */
  const char *label;
  int32_t skip;
  int32_t limit; /* 0: every clip */
  bool json;
  unsigned given; /* OPT_* bits seen on the command line */
  const char *positional[MAX_POSITIONAL + 1];
  int positional_count;
  int32_t id; /* the clip id, checked before the store is opened */
  /* pick: --picker CMD (or NULL) and --print */
  const char *picker;
  bool print;
  /* pick --rows and --preview ID: what the fzf picker runs to reload its
   * rows and to fill its preview pane */
  bool rows;
  int32_t preview_id;
  /* pick --paste[=KEYS] (the keys, or NULL), --delete, --pin */
  const char *paste_keys;
  bool delete_chosen, pin_chosen;
  /* watch: --no-keep, --ignore-window REGEX (or NULL) */
  bool no_keep;
  const char *ignore_window;
  /* pause: --for DURATION, in seconds */
  int64_t pause_seconds;
};

/* ---- Messages and output (messages.c) ---- */

/* Prints "clipstore: MESSAGE" on standard error; returns EXIT_FAIL. */
int fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* The MESSAGE of the last fail() (cut to 511 bytes), or "". */
const char *last_failure(void);
/* The same plus a pointer to --help; returns EXIT_USAGE. */
int usage_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Reports clip_last_error(); returns EXIT_FAIL. */
int library_failure(void);
/* Prints "clipstore: warning: MESSAGE" on standard error. */
void warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Writes bytes to standard output and flushes it: EXIT_OK, or EXIT_FAIL
 * with a message when any output of this run failed. */
int write_output(const void *bytes, size_t len);
/* Flushes standard output; EXIT_FAIL with a message when any output of
 * this run failed. */
int finish_output(void);

/* ---- Standard input (input.c) ---- */

typedef struct Input {
  unsigned char *bytes; /* heap, NULL when nothing was kept */
  size_t len;           /* bytes kept */
  size_t total;         /* bytes read, kept or not */
} Input;

/* Reads standard input to its end, keeping its first keep_max bytes and
 * discarding the rest (so the writer of a pipe never sees it closed early).
 * A non-blocking descriptor is waited on. EXIT_OK or EXIT_FAIL. */
int read_input(Input *in, size_t keep_max);
void free_input(Input *in);

/* ---- The store directory (store_dir.c) ---- */

/* Whether the environment variable is set to something other than "". */
bool env_is_set(const char *name);

/* Picks the store directory (--dir, $CLIPSTORE_DIR, $XDG_DATA_HOME/clipstore
 * or ~/.local/share/clipstore) and creates it when missing, with its
 * missing parents for the default places. A directory owned by another
 * user, or writable by its group or others, is refused. EXIT_OK or
 * EXIT_FAIL after a message. */
int prepare_store_dir(const char *dir_option, char *out, size_t size);
/* Creates dir (its last component only) when missing, refuses it as
 * prepare_store_dir does, waits for the exclusive lock on it and loads the
 * store. Returns the lock's descriptor for close_store, or -1 after a
 * message. */
int open_store(const char *dir);
/* Releases the loaded store and the lock. */
void close_store(int lock_fd);

/* ---- Operations on a store, each under the lock (store_commands.c) ---- */

/* Opens and locks the store, runs op(ctx), and closes it: op's status, or
 * EXIT_FAIL when the store cannot be opened. */
int with_store(const char *dir, int (*op)(void *ctx), void *ctx);

/* Whether the bytes start with the PNG signature. */
bool is_png(const unsigned char *bytes, size_t len);

/* Captures bytes as `clipstore store` captures its input: nothing for empty
 * or white-space-only text, a PNG image by its signature (label kept with
 * it), other binary data refused, text cut at 1 MiB with a warning.
 * EXIT_OK or EXIT_FAIL after a message. Safe to call again and again from
 * one process. *clip_id (when clip_id is not NULL) is set to the id of the
 * clip that now holds the bytes (new, or an older one moved to the top), or
 * 0 when nothing was recorded. */
int capture_clip(const char *dir, const unsigned char *bytes, size_t len,
                 const char *label, int32_t *clip_id);

/* The lines `clipstore list` prints ("ID<TAB>PREVIEW\n", newest first),
 * from skip on, at most limit lines (0: every clip), in a heap buffer the
 * caller frees. EXIT_OK or EXIT_FAIL. */
int list_clip_lines(const char *dir, int32_t skip, int32_t limit, char **lines,
                    size_t *len);

typedef struct ClipContent {
  unsigned char *bytes; /* heap: a text's bytes or an image file's bytes */
  size_t len;
  int kind; /* CLIP_KIND_TEXT or CLIP_KIND_IMAGE */
} ClipContent;

/* A clip's content. EXIT_OK or EXIT_FAIL after a message. */
int fetch_clip(const char *dir, int32_t id, ClipContent *out);
void free_clip_content(ClipContent *c);

/* The commands of the table in main.c. */
int run_store(const Options *o);
int run_list(const Options *o);
int run_search(const Options *o);
int run_get(const Options *o);
int run_pin(const Options *o);
int run_unpin(const Options *o);
int run_delete(const Options *o);
int run_wipe(const Options *o);

/* ---- Text shown on one line (visible_text.c) ---- */

/* Whether the code point drives a terminal, breaks the line, reorders the
 * text around it or is not seen at all (controls, separators, bidi
 * controls, zero-width and other invisible format characters). */
bool is_hidden_or_control(uint32_t c);
/* Whether the len bytes are UTF-8; a text cut short (cut) may end inside a
 * character, which the capture cuts off anyway. */
bool is_utf8(const unsigned char *bytes, size_t len, bool cut);
/* Looks at the character at text (len > 0 bytes left): sets what shows in
 * its place (the character itself, a space for a hidden or control
 * character, U+FFFD for a byte that is not UTF-8) and returns the number
 * of bytes it takes. */
size_t next_visible(const char *text, size_t len, const char **shown,
                    size_t *shown_len);
/* Writes len bytes of text to out as they are shown. */
void write_visible(const char *text, size_t len, FILE *out);
/* The same into out (size bytes, NUL-terminated), cut at a character when
 * it does not fit: for text echoed in a message. */
void visible_copy(const char *text, size_t len, char *out, size_t size);

/* ---- Pausing recording (pause.c) ---- */

/* A duration such as 30s, 10m, 1h, 2d or 1h30m: whole counts, each with
 * its unit, more than 0 seconds and at most ten years. */
bool parse_duration(const char *text, int64_t *seconds);
int run_pause(const Options *o);
int run_resume(const Options *o);
int run_status(const Options *o);

/* ---- List lines (clip_lines.c) ---- */

/* A clip id: digits, then the end, a TAB (a line of list output) or a
 * final line break. */
bool parse_clip_id(const char *text, int32_t *out);

/* Writes the description of the loaded image clip's file
 * ("[image WxH png SIZE: label]", label NULL or "" for none) into out;
 * false when the file is not a readable PNG. Under the store's lock. */
bool describe_image(int32_t id, const char *label, char *out, size_t size);
/* The same with the clip's own label. */
bool describe_image_clip(int32_t id, char *out, size_t size);

/* Writes one line per clip of a JSON array from clip_list or clip_search
 * to out, under the store's lock (an image's line reads its file). */
int write_clip_lines(const char *json, size_t len, FILE *out);

/* ---- Picking and the clipboard (pick.c, pick_rows.c, clipboard.c,
 * spawn.c) ---- */

typedef struct PickRow {
  int32_t id;
  int32_t kind;  /* CLIP_KIND_TEXT or CLIP_KIND_IMAGE */
  char hash[17]; /* the clip's fingerprint */
  char *text;    /* heap: the row as shown, unique among the rows */
  /* An image's file when the rows were listed: its path (heap), its size
   * (-1 when it is not a regular file) and change time. */
  char *image_path;
  long long image_size, image_changed_ns;
  char *icon; /* heap: the path of its thumbnail, or NULL */
} PickRow;

typedef struct PickRows {
  PickRow *rows; /* newest first */
  size_t count;
  /* The directory whose icons/hicolor/128x128/apps holds the thumbnails,
   * or "". */
  char icon_base[4096];
} PickRows;

/* The picker's rows of every clip, newest first. EXIT_OK or EXIT_FAIL. */
int list_pick_rows(const char *dir, PickRows *rows);
void free_pick_rows(PickRows *rows);
/* Sets the icon of each image row whose thumbnail is in the cache or could
 * be made (thumbnails.c); rows without one keep NULL. */
void attach_thumbnails(const char *store_dir, PickRows *rows);
/* The index of the row whose text is exactly these len bytes. */
bool find_row(const PickRows *rows, const char *text, size_t len,
              size_t *index);

int run_pick(const Options *o);

typedef struct ClipboardTool ClipboardTool;
/* The clipboard tool of this session (wl-copy, xclip, xsel), or EXIT_FAIL
 * after a message saying what to install. */
int find_clipboard_tool(const ClipboardTool **out);
/* Puts a clip on the clipboard. EXIT_OK or EXIT_FAIL after a message. */
int copy_to_clipboard(const ClipboardTool *tool, const ClipContent *clip);

/* An in-memory file (close-on-exec) holding bytes, at offset 0; -1 after a
 * message. */
int memory_file(const void *bytes, size_t len);
/* The first max bytes of fd from offset 0, NUL-terminated, in a heap
 * buffer. */
int read_memory_file(int fd, size_t max, char **out, size_t *len);
/* Whether name is an executable regular file in a directory of $PATH. */
bool program_on_path(const char *name);
/* Starts argv[0] (looked up on $PATH) with fds[0..2] as its standard
 * input, output and error (-1: this process's own). Returns 0 or an errno
 * value. */
int start_program(const char *const argv[], const int fds[3], pid_t *pid);
/* Waits for the program to end, at most timeout_ms (< 0: no limit). False
 * when it has not ended. */
bool wait_program(pid_t pid, int timeout_ms, int *wait_status);
/* Kills a program that did not end in time and reaps it. */
void stop_program(pid_t pid);
/* Starts the program as start_program does and waits for it at most
 * timeout_ms, killing it past that. True when it ran and ended in time,
 * with its status in *wait_status. */
bool run_program(const char *const argv[], const int fds[3], int timeout_ms,
                 int *wait_status);

#endif
