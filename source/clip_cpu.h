// SPDX-License-Identifier: MIT
// Private declarations of the processor features the library's fast paths
// use where they are present.
#pragma once

// Whether the processor and the system run AVX2 code.
bool clip_cpu_has_avx2(void);
