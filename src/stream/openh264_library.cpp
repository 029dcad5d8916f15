#include "stream/openh264_library.h"

#include <dlfcn.h>

#include <deque>
#include <mutex>
#include <optional>

#include "stream/video.h"

#ifndef ZEVRIN_OPENH264_SONAME
#error "ZEVRIN_OPENH264_SONAME names the openh264 library of the build's headers"
#endif

namespace zevrin {

namespace {

std::mutex libraryMu;
std::string libraryFile = ZEVRIN_OPENH264_SONAME;      // under libraryMu
std::optional<Result<const OpenH264Library*>> loaded;  // under libraryMu
// Every library opened, for as long as the process runs: encoders made from
// an earlier file keep using it after the file is changed.
std::deque<OpenH264Library> libraries;  // under libraryMu

Error unavailable(const char* why) {
  return Error::wrap("openh264 nije dostupan (nije instaliran libopenh264?)",
                     Error::withText(why ? why : "nepoznata greška", errNoVideoEncoder()));
}

Result<const OpenH264Library*> openLibrary(const std::string& file) {
  // Only the soname of the headers that the encoder was built with has
  // their layout of parameters and interfaces; other versions are not tried.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return unavailable(dlerror());
  OpenH264Library lib;
  lib.createEncoder =
      reinterpret_cast<int (*)(ISVCEncoder**)>(dlsym(handle, "WelsCreateSVCEncoder"));
  if (lib.createEncoder)
    lib.destroyEncoder =
        reinterpret_cast<void (*)(ISVCEncoder*)>(dlsym(handle, "WelsDestroySVCEncoder"));
  if (!lib.createEncoder || !lib.destroyEncoder) {
    Error e = unavailable(dlerror());
    dlclose(handle);
    return e;
  }
  libraries.push_back(lib);
  return static_cast<const OpenH264Library*>(&libraries.back());
}

}  // namespace

Result<const OpenH264Library*> loadOpenH264() {
  std::lock_guard<std::mutex> lk(libraryMu);
  if (!loaded) loaded = openLibrary(libraryFile);
  return *loaded;
}

void setOpenH264LibraryFile(std::string file) {
  std::lock_guard<std::mutex> lk(libraryMu);
  libraryFile = file.empty() ? ZEVRIN_OPENH264_SONAME : std::move(file);
  loaded.reset();
}

}  // namespace zevrin
