/* SPDX-License-Identifier: MIT
 *
 * clipstore-thumbnail SIZE SOURCE NAME [SOURCE NAME]... <DIRECTORY: writes
 * each NAME in the directory open on its standard input, a PNG of SOURCE
 * scaled down so that its longer side is at most SIZE pixels (an image
 * already that small is copied at its size). A program of its own, which
 * `clipstore pick` runs only when thumbnails are missing, so that libpng is
 * loaded by neither the command nor a capture. pick hands it the thumbnail
 * directory it has checked, as a descriptor: a name is looked up in that
 * directory alone, never through a path that could have been changed since.
 * libpng decodes and encodes; the scaling averages the source pixels that
 * each thumbnail pixel covers. A source that is a link, not a regular file
 * or not a PNG, or a NAME that is not a plain file name, is skipped with a
 * message, and the exit status is then 1.
 *
 * clipstore-thumbnail --blank SIZE NAME <DIRECTORY writes NAME, a fully
 * transparent PNG of SIZE x SIZE pixels: the picture a picker that sizes
 * each row by its image is given for the rows that have none. */
#define _DEFAULT_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <png.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Larger images are skipped rather than decoded into that much memory. */
enum { kMaxPixels = 40 * 1000 * 1000, kMaxSize = 1024 };

static void say(const char *source, const char *what) {
  fprintf(stderr, "clipstore-thumbnail: %s: %s\n", source, what);
}

/* Opens the source for reading, refusing a link and anything but a
 * regular file. */
static FILE *open_source(const char *path) {
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0)
      close(fd);
    return NULL;
  }
  FILE *f = fdopen(fd, "rb");
  if (!f)
    close(fd);
  return f;
}

/* Box-filters RGBA pixels from src (sw x sh) into dst (dw x dh). */
static void scale_down(const uint8_t *src, uint32_t sw, uint32_t sh,
                       uint8_t *dst, uint32_t dw, uint32_t dh) {
  for (uint32_t y = 0; y < dh; ++y) {
    const uint32_t y0 = (uint32_t)((uint64_t)y * sh / dh);
    uint32_t y1 = (uint32_t)((uint64_t)(y + 1) * sh / dh);
    if (y1 <= y0)
      y1 = y0 + 1;
    for (uint32_t x = 0; x < dw; ++x) {
      const uint32_t x0 = (uint32_t)((uint64_t)x * sw / dw);
      uint32_t x1 = (uint32_t)((uint64_t)(x + 1) * sw / dw);
      if (x1 <= x0)
        x1 = x0 + 1;
      uint64_t sum[4] = {0};
      for (uint32_t sy = y0; sy < y1; ++sy)
        for (uint32_t sx = x0; sx < x1; ++sx)
          for (int c = 0; c < 4; ++c)
            sum[c] += src[((size_t)sy * sw + sx) * 4 + (size_t)c];
      const uint64_t n = (uint64_t)(y1 - y0) * (x1 - x0);
      for (int c = 0; c < 4; ++c)
        dst[((size_t)y * dw + x) * 4 + (size_t)c] = (uint8_t)(sum[c] / n);
    }
  }
}

/* The thumbnail's size: the longer side is at most size pixels. */
static void fit(uint32_t w, uint32_t h, uint32_t size, uint32_t *dw,
                uint32_t *dh) {
  if (w <= size && h <= size) {
    *dw = w, *dh = h;
  } else if (w >= h) {
    *dw = size;
    *dh = (uint32_t)((uint64_t)h * size / w);
  } else {
    *dh = size;
    *dw = (uint32_t)((uint64_t)w * size / h);
  }
  if (*dw == 0)
    *dw = 1;
  if (*dh == 0)
    *dh = 1;
}

/* The directory the thumbnails are written in. */
enum { kDirFd = STDIN_FILENO };

/* Writes the PNG to a temporary file beside dest, renamed over it. */
static int write_png(const char *dest, const uint8_t *pixels, uint32_t w,
                     uint32_t h) {
  char tmp[4096];
  if (snprintf(tmp, sizeof tmp, "%s.%ld.tmp", dest, (long)getpid()) >=
      (int)sizeof tmp) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = openat(
      kDirFd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  FILE *f = fd < 0 ? NULL : fdopen(fd, "wb");
  if (!f) {
    const int saved = errno;
    if (fd >= 0) {
      close(fd);
      unlinkat(kDirFd, tmp, 0);
    }
    errno = saved;
    return -1;
  }
  png_image image = {.version = PNG_IMAGE_VERSION,
                     .width = w,
                     .height = h,
                     .format = PNG_FORMAT_RGBA};
  const int ok = png_image_write_to_stdio(&image, f, 0, pixels, 0, NULL);
  png_image_free(&image);
  if (fclose(f) != 0 || !ok || renameat(kDirFd, tmp, kDirFd, dest) != 0) {
    /* The reason reported is the failed call's, not the removal's. */
    const int saved = errno;
    unlinkat(kDirFd, tmp, 0);
    errno = saved;
    return -1;
  }
  return 0;
}

/* A name within the directory: no '/', and neither "." nor "..". */
static bool is_file_name(const char *name) {
  return *name && !strchr(name, '/') && strcmp(name, ".") != 0 &&
         strcmp(name, "..") != 0;
}

static int make_thumbnail(const char *source, const char *dest, uint32_t size) {
  if (!is_file_name(dest)) {
    say(dest, "not a file name");
    return -1;
  }
  FILE *in = open_source(source);
  if (!in) {
    say(source, "not a regular file");
    return -1;
  }
  png_image image = {.version = PNG_IMAGE_VERSION};
  uint8_t *pixels = NULL, *small = NULL;
  int status = -1;
  if (!png_image_begin_read_from_stdio(&image, in)) {
    say(source, image.message);
  } else if ((uint64_t)image.width * image.height > kMaxPixels) {
    say(source, "too large to make a thumbnail of");
  } else {
    image.format = PNG_FORMAT_RGBA;
    pixels = malloc(PNG_IMAGE_SIZE(image));
    uint32_t dw, dh;
    fit(image.width, image.height, size, &dw, &dh);
    small = malloc((size_t)dw * dh * 4);
    if (!pixels || !small)
      say(source, "out of memory");
    else if (!png_image_finish_read(&image, NULL, pixels, 0, NULL))
      say(source, image.message);
    else {
      scale_down(pixels, image.width, image.height, small, dw, dh);
      status = write_png(dest, small, dw, dh);
      if (status != 0)
        say(dest, strerror(errno));
    }
  }
  png_image_free(&image);
  free(pixels);
  free(small);
  fclose(in);
  return status;
}

static int make_blank(const char *dest, uint32_t size) {
  if (!is_file_name(dest)) {
    say(dest, "not a file name");
    return -1;
  }
  uint8_t *pixels = calloc((size_t)size * size, 4);
  if (!pixels) {
    say(dest, "out of memory");
    return -1;
  }
  const int status = write_png(dest, pixels, size, size);
  if (status != 0)
    say(dest, strerror(errno));
  free(pixels);
  return status;
}

/* The SIZE argument, 0 when it is not a number from 1 to kMaxSize. */
static uint32_t parse_size(const char *text) {
  char *end = NULL;
  const long size = strtol(text, &end, 10);
  return end != text && !*end && size >= 1 && size <= kMaxSize ? (uint32_t)size
                                                               : 0;
}

int main(int argc, char **argv) {
  const bool blank = argc > 1 && strcmp(argv[1], "--blank") == 0;
  const int first = blank ? 2 : 1;
  const uint32_t size = argc > first ? parse_size(argv[first]) : 0;
  if (size == 0 || (blank ? argc != 4 : argc < 4 || argc % 2 != 0)) {
    fputs("usage: clipstore-thumbnail SIZE SOURCE NAME [SOURCE NAME]... "
          "<DIRECTORY\n"
          "       clipstore-thumbnail --blank SIZE NAME <DIRECTORY\n",
          stderr);
    return 2;
  }
  struct stat st;
  if (fstat(kDirFd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    fputs("clipstore-thumbnail: standard input is not a directory\n", stderr);
    return 2;
  }
  if (blank)
    return make_blank(argv[3], size) == 0 ? 0 : 1;
  int status = 0;
  for (int i = 2; i + 1 < argc; i += 2)
    if (make_thumbnail(argv[i], argv[i + 1], size) != 0)
      status = 1;
  return status;
}
