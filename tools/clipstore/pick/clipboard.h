/* SPDX-License-Identifier: MIT
 *
 * Putting a clip on the clipboard with the session's clipboard tool. */
#ifndef CLIPSTORE_CLIPBOARD_H
#define CLIPSTORE_CLIPBOARD_H

#include "store_ops.h"

typedef struct ClipboardTool ClipboardTool;
/* The clipboard tool of this session (wl-copy, xclip, xsel), or EXIT_FAIL
 * after a message saying what to install. */
int find_clipboard_tool(const ClipboardTool **out);
/* Puts a clip on the clipboard. EXIT_OK or EXIT_FAIL after a message. */
int copy_to_clipboard(const ClipboardTool *tool, const ClipContent *clip);

#endif
