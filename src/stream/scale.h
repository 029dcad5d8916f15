// Box-filter reduction of a picture to the technician's viewport, and the way
// back from a point of the reduced picture to the monitor.
#pragma once

#include "platform/image.h"
#include "stream/pool.h"

namespace zevrin {

// The streamed size of a display of w x h for a viewport of maxW x maxH
// (0 = no limit): never enlarged, never below a quarter of each side, and
// never reduced by less than 10 %.
std::pair<int64_t, int64_t> outputSize(int64_t w, int64_t h, int64_t maxW, int64_t maxH);

// On one axis: the monitor coordinate of the centre of pixel v of a picture
// of outSide (> 0) pixels reduced from a monitor side of fullSide pixels. A v
// outside the picture counts as its nearest pixel.
int64_t pictureToDisplay(int64_t v, int64_t fullSide, int64_t outSide);

// Fills out (already sized) with the box average of src, alpha 255. Rows are
// shared among the pool's workers.
void downscale(Image& out, const Image& src, WorkerPool& pool = sharedPool());

}  // namespace zevrin
