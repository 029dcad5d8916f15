// The openh264 library, opened at run time: a computer without it still
// runs the agent, which then streams JPEG.
#pragma once

#include <wels/codec_api.h>

#include <string>

#include "core/error.h"

namespace zevrin {

// The library's entry points that the encoder uses.
struct OpenH264Library {
  int (*createEncoder)(ISVCEncoder** encoder) = nullptr;
  void (*destroyEncoder)(ISVCEncoder* encoder) = nullptr;
};

// Opens the library on the first call; later calls give the first result.
// The library stays loaded until the process ends. A missing library or
// entry point gives "openh264 nije dostupan (nije instaliran
// libopenh264?): %w" with the loader's message, which is() recognises as
// errNoVideoEncoder().
Result<const OpenH264Library*> loadOpenH264();

// The library file that loadOpenH264 opens: the build's own openh264 (its
// soname) unless set. Setting it forgets an earlier result, so that the next
// encoder loads the new file; for tests, while no encoder exists.
void setOpenH264LibraryFile(std::string file);

}  // namespace zevrin
