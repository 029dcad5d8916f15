/*
 * Decides what happens to a restart request and words the notice that the user sees. handleReboot
 * filters by the kind of process and the delay, then calls the Rebooter it was given, with
 * rebootMessage supplying the text. FakeRebooter implements the same interface in memory and
 * records its calls under a mutex. Both sides share the error objects defined here.
 */
#include "reboot/reboot.h"

#include <cinttypes>

#include "core/log.h"
#include "core/strings.h"
#include "core/utf8.h"

namespace zevrin::reboot {

const Error& errNoPermission() {
  // A local static is built on the first call, safely across threads, and every caller then gets a
  // reference to the same object. The other three errors work alike.
  static const Error e = Error::make("nema ovlasti za restart");
  return e;
}

const Error& errShuttingDown() {
  static const Error e = Error::make("računalo se već gasi");
  return e;
}

const Error& errNothingScheduled() {
  static const Error e = Error::make("nema zakazanog restarta");
  return e;
}

const Error& errAlreadyScheduled() {
  static const Error e = Error::make("restart ili gašenje je već zakazano");
  return e;
}

std::string rebootMessage(int64_t seconds, const std::string& technician) {
  std::string origin;
  if (!technician.empty()) origin = " Pokrenuo ga je " + technician + " (udaljena podrška).";
  std::string when;
  // Whole minutes are shown as minutes and the rest as seconds: 120 gives "za 2 min", 90 gives "za
  // 90 s", 0 gives "odmah".
  if (seconds >= 60 && seconds % 60 == 0)
    when = sprintf("za %" PRId64 " min", seconds / 60);
  else if (seconds > 0)
    when = sprintf("za %" PRId64 " s", seconds);
  else
    when = "odmah";
  std::string notice =
      "Računalo će se ponovno pokrenuti " + when + "." + origin + " Spremite otvorene dokumente.";
  // At most 500 characters, cut between characters.
  size_t count = 0, i = 0;
  while (i < notice.size()) {
    // Tested before the next character is decoded, so i stands just after the 500th. A notice of
    // exactly 500 characters leaves the loop and is returned whole.
    if (count == 500) return notice.substr(0, i);
    i += utf8::decode(notice, i).second;
    count++;
  }
  return notice;
}

Error handleReboot(const RebootRequest& r, const RebootMode& mode, Rebooter& rebooter) {
  Error err;
  // The order decides: a one-time instance is refused even in demo mode, and the delay is checked
  // for cancellations as well. Demo requests must be well-formed but never reach the rebooter, and
  // they return ok.
  if (mode.quick || (!mode.service && !mode.demo)) {
    err = Error::make("restart radi samo stalni (instalirani) agent");
  } else if (r.delay < 0 || r.delay > kMaxDelay) {
    err = Error::make(sprintf("neispravna odgoda %" PRId64 " s", r.delay));
  } else if (mode.demo) {
    logf("Demo: restart zatražio %s (odgoda %" PRId64 " s, otkazivanje %s) – ništa se ne radi",
         r.technician.c_str(), r.delay, boolText(r.cancel).c_str());
  } else if (r.cancel) {
    logf("Restart otkazuje %s", r.technician.c_str());
    err = rebooter.cancelReboot();
  } else {
    logf("Restart računala zatražio %s (odgoda %" PRId64 " s)", r.technician.c_str(), r.delay);
    err = rebooter.rebootSystem(r.delay, rebootMessage(r.delay, r.technician));
  }
  if (!err.ok()) logf("Restart: %s", err.text().c_str());
  return err;
}

Error FakeRebooter::rebootSystem(int64_t seconds, const std::string& notice) {
  std::lock_guard<std::mutex> l(mu_);
  // Recorded before the checks, so that refused calls also appear in calls().
  calls_.push_back({"rebootSystem", seconds, notice});
  if (refuse_) return errNoPermission();
  if (goingDown_) return errShuttingDown();
  if (scheduled_) return errAlreadyScheduled();
  // An immediate restart sets goingDown_, which nothing resets; from then on both operations
  // answer errShuttingDown unless a refusal is switched on. With a delay only scheduled_ is set,
  // and cancelReboot() can clear it.
  if (seconds == 0)
    goingDown_ = true;
  else
    scheduled_ = true;
  return {};
}

Error FakeRebooter::cancelReboot() {
  std::lock_guard<std::mutex> l(mu_);
  calls_.push_back({"cancelReboot", 0, ""});
  if (refuse_) return errNoPermission();
  if (goingDown_) return errShuttingDown();
  if (!scheduled_) return errNothingScheduled();
  scheduled_ = false;
  return {};
}

void FakeRebooter::refuse(bool on) {
  std::lock_guard<std::mutex> l(mu_);
  refuse_ = on;
}

bool FakeRebooter::scheduled() {
  std::lock_guard<std::mutex> l(mu_);
  return scheduled_;
}

std::vector<FakeRebooter::Call> FakeRebooter::calls() {
  // Returns a copy made under the lock, so the caller can read it while other threads add calls.
  std::lock_guard<std::mutex> l(mu_);
  return calls_;
}

}  // namespace zevrin::reboot
