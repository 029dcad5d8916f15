// The allocator's policy: a freed picture does not make the allocator keep
// the next ones in its heaps.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/memory.h"

using namespace zevrin;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnMalloc = true;  // the sanitizer's allocator, not glibc's
#else
constexpr bool kOwnMalloc = false;
#endif

TEST(MemoryPolicy, PicturesAreMappedAndUnmappedAfterOneWasFreed) {
  if (kOwnMalloc) GTEST_SKIP() << "a sanitizer's allocator";
  setMemoryPolicy();
  constexpr size_t kPicture = 1920 * 1080 * 4;
  // On a thread of its own, with a heap of its own, like a streamer's.
  std::thread([] {
    void* first = std::malloc(kPicture);
    ASSERT_NE(first, nullptr);
    std::memset(first, 1, kPicture);
    std::free(first);  // without the policy: the next picture comes from a heap
    const size_t mappedBefore = mallinfo2().hblkhd;
    void* second = std::malloc(kPicture);
    ASSERT_NE(second, nullptr);
    std::memset(second, 2, kPicture);
    EXPECT_GE(mallinfo2().hblkhd, mappedBefore + kPicture) << "the picture came from a heap";
    std::free(second);
    EXPECT_EQ(mallinfo2().hblkhd, mappedBefore) << "the picture was not given back";
  }).join();
}

}  // namespace
