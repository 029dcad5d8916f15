// How the process's allocator gives memory back to the system.
//
// glibc's malloc raises its thresholds on its own: after a block above the
// mmap threshold (128 KiB) is freed, blocks up to that size come from its
// heaps, and a heap keeps up to twice that size free at its top. A 1920 x
// 1080 picture (8 MiB) therefore makes every heap keep up to 16 MiB that
// it no longer uses, and each thread that streams a session has a heap of
// its own: an agent grew by the pictures of every session and kept them.
// With fixed thresholds pictures come straight from the system and go back
// to it when freed, and heaps keep only a little at their top.
#pragma once

#include <cstddef>

namespace zevrin {

// Above this size a block is mapped on its own and unmapped when freed.
inline constexpr size_t kMmapThreshold = 128 * 1024;
// A heap gives back free memory at its top beyond this much.
inline constexpr size_t kTrimThreshold = 128 * 1024;

// Fixes the thresholds above. Call once at program start, before any thread.
void setMemoryPolicy();

}  // namespace zevrin
