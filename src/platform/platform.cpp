#include "platform/platform.h"

#include <mutex>

#include "core/json.h"

namespace zevrin {

std::string encodeMode(const Mode& m) {
  return json::Object().num("w", m.W).num("h", m.H).done();
}

std::string encodeDisplay(const Display& d) {
  json::Object o;
  o.num("i", d.Index).num("w", d.W).num("h", d.H).boolean("primary", d.Primary).str("name", d.Name);
  if (!d.Modes.empty()) {
    std::vector<std::string> modes;
    modes.reserve(d.Modes.size());
    for (const auto& m : d.Modes) modes.push_back(encodeMode(m));
    o.raw("modes", json::array(modes));
  }
  o.optBool("changed", d.Changed);
  return o.done();
}

std::string encodeDisplays(const std::vector<Display>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& d : list) out.push_back(encodeDisplay(d));
  return json::array(out);
}

const Error& errUnchanged() {
  // Built on the first call and returned by reference from then on, so every caller sees the same
  // object and can test an error against it.
  static const Error e = Error::make("ekran se nije promijenio");
  return e;
}

const Error& errNoFrameYet() {
  static const Error e = Error::make("DXGI još nema sliku");
  return e;
}

const Error& errNotForFastCapture() {
  static const Error e = Error::make("monitor nije prikladan za DXGI");
  return e;
}

const Error& errNoDisplay() {
  static const Error e = Error::make("nije pronađen nijedan monitor");
  return e;
}

namespace {

// Answers every operation with an error: stands in until the process has
// chosen its platform.
class NoPlatform : public platform {
 public:
  Result<std::vector<Display>> Displays() override { return err(); }
  Error Init() override { return err(); }
  Error Key(const std::string&, bool) override { return err(); }
  Error Lock() override { return err(); }
  Result<std::vector<Mode>> Modes(const Display&) override { return err(); }
  Error MouseButton(int64_t, bool) override { return err(); }
  Error MouseMove(const Display&, int64_t, int64_t) override { return err(); }
  Result<std::unique_ptr<capturer>> NewCapturer() override { return err(); }
  Error SetMode(const Display&, int64_t, int64_t) override { return err(); }
  void SetTitle(const std::string&) override {}
  Error Text(const std::string&) override { return err(); }
  Error Wheel(int64_t, int64_t) override { return err(); }

 private:
  static Error err() {
    static const Error e = Error::make("platforma nije odabrana");
    return e;
  }
};

// Holds a platform from its first use on, as a function-local static starts out with NoPlatform.
std::shared_ptr<platform>& slot() {
  static std::shared_ptr<platform> p = std::make_shared<NoPlatform>();
  return p;
}

}  // namespace

platform& activePlatform() {
  return *slot();
}

void setActivePlatform(std::shared_ptr<platform> p) {
  // A null argument puts NoPlatform back, which keeps the dereference in activePlatform() valid.
  // References handed out earlier do not keep the replaced platform alive.
  slot() = p ? std::move(p) : std::make_shared<NoPlatform>();
}

}  // namespace zevrin
