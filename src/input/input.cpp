/*
 * Bounds a session's mouse, wheel, key and text events and forwards them to the active platform.
 * button() and key() note what is down before they forward it, and releaseAll() empties that
 * record to send the matching releases. mu_ guards the record and the time of the last logged
 * failure; no platform call is made while it is held.
 */
#include "input/input.h"

#include <algorithm>
#include <vector>

#include "core/log.h"
#include "core/strings.h"
#include "core/utf8.h"

namespace zevrin {

namespace {
const char* upDown(bool down) {
  return down ? "dolje" : "gore";
}
}  // namespace

inputState::inputState(bool verbose, Clock& clock) : verbose_(verbose), clock_(clock) {}

Error inputState::mouseMove(const Display& d, int64_t x, int64_t y) {
  if (d.W == 0 || d.H == 0) return {};
  // With W = 1920, x = 2500 becomes 1919 and x = -5 becomes 0. A width of 0 would give pixel 0,
  // which does not exist, hence the check above.
  x = std::max<int64_t>(std::min<int64_t>(x, d.W - 1), 0);
  y = std::max<int64_t>(std::min<int64_t>(y, d.H - 1), 0);
  return activePlatform().MouseMove(d, x, y);
}

Error inputState::button(int64_t b, bool down) {
  if (b < 0 || b > 2) return {};
  {
    // Recorded whatever the platform then returns, so a press that failed is still released by
    // releaseAll().
    std::lock_guard<std::mutex> lk(mu_);
    buttons_[static_cast<size_t>(b)] = down;
  }
  if (verbose_) logf("ulaz: tipka miša %lld %s", static_cast<long long>(b), upDown(down));
  return activePlatform().MouseButton(b, down);
}

Error inputState::wheel(int64_t dx, int64_t dy) {
  dx = std::clamp(dx, -kMaxWheel, kMaxWheel);
  dy = std::clamp(dy, -kMaxWheel, kMaxWheel);
  if (verbose_)
    logf("ulaz: kotačić dx=%lld dy=%lld", static_cast<long long>(dx), static_cast<long long>(dy));
  return activePlatform().Wheel(dx, dy);
}

Error inputState::key(const std::string& name, bool down) {
  if (name.empty() || name.size() > kMaxKeyName) return errUnknownKey();
  // Only keys that exist are held: ever new names would grow the held state
  // (and the release's log line) without limit. Pause has no scan code of
  // its own but is a key.
  const bool known = name == "Pause" || lookupScanKey(name) != nullptr;
  {
    // An unknown name is not held but still goes to the platform, whose error the caller gets.
    std::lock_guard<std::mutex> lk(mu_);
    if (!down)
      keys_.erase(name);
    else if (known)
      keys_[name] = true;
  }
  if (verbose_) logf("ulaz: tipka %s %s", name.c_str(), upDown(down));
  Error err = activePlatform().Key(name, down);
  if (err.is(errUnknownKey()) && verbose_) logf("ulaz: nepoznata tipka %s", quote(name).c_str());
  return err;
}

Error inputState::text(const std::string& s) {
  size_t i = 0, n = 0;
  while (i < s.size() && n < kMaxTextCodePoints) {
    // Steps over whole code points, so the cut below never splits one: of 10001 two-byte letters,
    // i stops at 20000.
    i += utf8::decode(s, i).second;
    n++;
  }
  if (verbose_) logf("ulaz: tekst (%zu znakova)", n);
  return activePlatform().Text(i < s.size() ? s.substr(0, i) : s);
}

void inputState::releaseAll() {
  std::vector<std::string> names;
  std::vector<int64_t> held;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& [name, v] : keys_) names.push_back(name);
    // Emptied together with the copying, so a second call finds nothing to release.
    keys_ = {};
    for (size_t b = 0; b < buttons_.size(); b++)
      if (buttons_[b]) held.push_back(static_cast<int64_t>(b));
    buttons_ = {};
  }
  // Best effort: a release that fails has nothing left to retry it.
  for (const auto& name : names) activePlatform().Key(name, false).ignore();
  for (int64_t b : held) activePlatform().MouseButton(b, false).ignore();
  if (names.empty() && held.empty()) return;
  std::vector<std::string> idx;
  for (int64_t b : held) idx.push_back(std::to_string(b));
  logf("Otpuštene zaglavljene tipke: [%s], tipke miša: [%s]", join(names, " ").c_str(),
       join(idx, " ").c_str());
}

void inputState::logErr(const Error& err) {
  std::lock_guard<std::mutex> lk(mu_);
  auto now = clock_.now();
  // A suppressed failure leaves lastErr_ alone, so a steady stream of failures is still logged
  // whenever more than 5 seconds have passed.
  if (lastErr_ && now - *lastErr_ <= kInputErrInterval) return;
  lastErr_ = now;
  logf("Ulaz nije uspio: %s", err.text().c_str());
}

}  // namespace zevrin
