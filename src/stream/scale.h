// Box-filter reduction of a picture to the technician's viewport.
#pragma once

#include "platform/image.h"
#include "stream/pool.h"

namespace zevrin {

// The streamed size of a display of w x h for a viewport of maxW x maxH
// (0 = no limit): never enlarged, never below a quarter of each side, and
// never reduced by less than 10 %.
std::pair<int64_t, int64_t> outputSize(int64_t w, int64_t h, int64_t maxW, int64_t maxH);

// Fills out (already sized) with the box average of src, alpha 255. Rows are
// shared among the pool's workers.
void downscale(Image& out, const Image& src, WorkerPool& pool = sharedPool());

}  // namespace zevrin
