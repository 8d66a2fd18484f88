// SPDX-License-Identifier: MIT
// Processor features. The C library asked the processor at start-up and
// answers from what it keeps; asking the processor again (cpuid) leaves a
// virtual machine for its host each time, which costs more than a fast
// path saves on a megabyte. Without the C library's answer the processor
// is asked, once.
#include "clip_cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#if defined(__has_include)
#if __has_include(<sys/platform/x86.h>)
// The header is written for C: its _Bool is C++'s bool.
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#define CLIP_CPU_FROM_LIBC 1
#endif
#endif
#if !defined(CLIP_CPU_FROM_LIBC)
#include <cpuid.h>
#endif
#endif

namespace {

#if defined(CLIP_CPU_FROM_LIBC)
bool ask_avx2() {
  return CPU_FEATURE_ACTIVE(AVX2);
}
#elif defined(__x86_64__) || defined(__i386__)
bool ask_avx2() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & bit_OSXSAVE) ||
      !(ecx & bit_AVX))
    return false;
  // The system saves the vector registers' upper halves.
  unsigned xcr0_low, xcr0_high;
  __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  if ((xcr0_low & 0x6) != 0x6)
    return false;
  return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx & bit_AVX2);
}
#else
bool ask_avx2() {
  return false;
}
#endif

// 0 not asked yet, 1 no, 2 yes; threads that race ask alike.
int g_avx2;

} // namespace

bool clip_cpu_has_avx2(void) {
  int known = __atomic_load_n(&g_avx2, __ATOMIC_RELAXED);
  if (known == 0) {
    known = ask_avx2() ? 2 : 1;
    __atomic_store_n(&g_avx2, known, __ATOMIC_RELAXED);
  }
  return known == 2;
}
