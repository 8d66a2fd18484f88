// Private declarations of the library interface.
#pragma once

#include "clipstore.h"

// Formats into a new heap string of exactly the needed size; NULL when the
// formatting fails or the allocation does.
char *dup_printf(const char *fmt, ...) CLIP_PRINTF_LIKE(1, 2);
