/*
 * Keeps one helper and one tray running in the session that has the console. run() calls tick()
 * periodically and after a poke(); each tick() looks at both children, drops those that ended,
 * moves those in the wrong session and starts what is missing once its back-off has passed. The
 * methods ending in Locked expect mu_ to be held. loopMu_ guards just the loop's flags and is not
 * held during a check, so poke() need not wait for a slow one.
 */
#include "service/supervisor.h"

#include <algorithm>
#include <filesystem>

#include "core/log.h"
#include "core/strings.h"

namespace zevrin::service {

namespace {

using namespace std::chrono_literals;

constexpr const char* kUserPath = "/usr/local/bin:/usr/bin:/bin";

// env with the variables of extra put in place of those of the same name.
std::vector<std::string> overlay(std::vector<std::string> env,
                                 const std::vector<std::string>& extra) {
  for (const auto& e : extra) {
    // The name keeps its '=': DISPLAY=:0 gives "DISPLAY=", which leaves an entry such as
    // DISPLAY_X=1 alone. Entries of extra must therefore contain a '='.
    const std::string name = e.substr(0, e.find('=') + 1);
    env.erase(std::remove_if(env.begin(), env.end(),
                             [&](const std::string& v) { return startsWith(v, name); }),
              env.end());
    env.push_back(e);
  }
  return env;
}

}  // namespace

Clock::duration helperDelay(int fastFails) {
  // 0 failures give 1 s, 3 give 8 s and 8 give 256 s; 9 would give 512 s, which the next line cuts
  // to 300 s. The min also bounds the shift.
  Clock::duration d = 1s * (int64_t{1} << std::min(fastFails, 9));
  return std::min<Clock::duration>(d, kHelperMaxDelay);
}

Clock::duration trayDelay(int trayFails) {
  // Starts at 2 s and stays at 512 s from the eighth failure on.
  return 2s * (int64_t{1} << std::min(trayFails, 8));
}

std::string runTime(Clock::duration d) {
  // Rounding comes first, so 59.6 s reads 1m0s and not 60s. For 3723 s the parts are 3723 / 3600 =
  // 1, 123 / 60 = 2 and 3723 % 60 = 3, giving 1h2m3s.
  auto s = std::chrono::round<std::chrono::seconds>(d).count();
  if (s < 0) s = 0;
  std::string out;
  if (s >= 3600) out += std::to_string(s / 3600) + "h";
  if (s >= 60) out += std::to_string(s % 3600 / 60) + "m";
  out += std::to_string(s % 60) + "s";
  return out;
}

void Cancel::cancel() {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Set under the lock so that a waiter between its test and its sleep cannot miss the
    // notification. Nothing clears it again.
    cancelled_ = true;
  }
  cv_.notify_all();
}

bool Cancel::cancelled() const {
  std::lock_guard<std::mutex> l(mu_);
  return cancelled_;
}

bool Cancel::waitFor(Clock::duration d) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, d, [this] { return cancelled_; });
}

supervisor::supervisor(Deps deps)
    : deps_(std::move(deps)),
      clock_(deps_.clock ? *deps_.clock : systemClock()),
      started_(clock_.now()) {
  // Filled in once here, so spawn() can call it without a test.
  if (!deps_.spawn) deps_.spawn = spawnChild;
}

supervisor::~supervisor() {
  shutdown();
}

void supervisor::run() {
  {
    std::lock_guard<std::mutex> l(loopMu_);
    // shutdown() may have come before this thread got here; the loop then never starts.
    if (stopping_) return;
    running_ = true;
  }
  auto next = std::chrono::steady_clock::now() + kCheckPeriod;
  for (;;) {
    tick();
    std::unique_lock<std::mutex> l(loopMu_);
    // next stays put when a poke cuts the wait short: with a check due at 3 s and a poke at 1 s,
    // checks run at about 1.5 s and again at 3 s.
    loopCv_.wait_until(l, next, [this] { return poked_ || stopping_; });
    if (stopping_) break;
    if (poked_) {
      // Cleared before the pause, so a poke that arrives during it leads to one more check
      // afterwards.
      poked_ = false;
      // A session change settles for a moment before the check.
      if (loopCv_.wait_for(l, kNudgeDelay, [this] { return stopping_; })) break;
    }
    auto now = std::chrono::steady_clock::now();
    // Counted from now, so after a check that overran its period one follows at once, not a series
    // to catch up.
    if (now >= next) next = now + kCheckPeriod;
  }
  std::lock_guard<std::mutex> l(loopMu_);
  running_ = false;
  loopCv_.notify_all();
}

void supervisor::poke() {
  {
    std::lock_guard<std::mutex> l(loopMu_);
    poked_ = true;
  }
  loopCv_.notify_all();
}

void supervisor::restart() {
  if (deps_.onRestart) deps_.onRestart();
}

void supervisor::shutdown() {
  // Cancelled before updMu_ is taken, so that an update waiting on ctx() can give up and release
  // it.
  ctx_.cancel();
  std::lock_guard<std::mutex> upd(updMu_);
  {
    std::unique_lock<std::mutex> l(loopMu_);
    stopping_ = true;
    loopCv_.notify_all();
    // Waits for the check under way, so the loop cannot start a child after stopHelper(). Calling
    // this from run()'s own thread, or while holding updMu_, would block for good. A second call
    // finds nothing left to do.
    loopCv_.wait(l, [this] { return !running_; });
  }
  stopHelper();
}

void supervisor::tick() {
  std::lock_guard<std::mutex> l(mu_);
  const std::optional<std::string> session = deps_.seat->activeSession();
  if (helper_) {
    if (auto code = helper_->process->poll(); !code) {
      // With no active session the helper stays where it is; it moves when another session takes
      // over.
      if (session && *session != helper_->session) {
        logf("Aktivna sesija je sada %s (bila %s): premještam pomoćni proces", session->c_str(),
             helper_->session.c_str());
        // A move is no failure: fastFails_ and nextStart_ stay as they are, so the new helper can
        // start further down in this same check.
        killHelperLocked();
      }
    } else {
      const Clock::duration ran = clock_.now() - helper_->started;
      logf("Pomoćni proces (sesija %s) je završio, kod %d, nakon %s", helper_->session.c_str(),
           *code, runTime(ran).c_str());
      helper_.reset();
      // Three runs of 5 s in a row give waits of 2, 4 and 8 s; a run of 60 s or more resets the
      // count, and the next wait is 1 s.
      fastFails_ = ran >= kShortRun ? 0 : fastFails_ + 1;
      nextStart_ = clock_.now() + helperDelay(fastFails_);
    }
  }
  if (!helper_ && !paused_ && session && clock_.now() > nextStart_) {
    if (Error e = startHelperLocked(*session); !e.ok()) {
      // Counts starts that failed outright, apart from fastFails_, and goes back to 0 with the
      // next start that works.
      ++startFails_;
      logf("Pokretanje pomoćnog procesa u sesiji %s: %s", session->c_str(), e.text().c_str());
      nextStart_ = clock_.now() + kHelperRetry;
    } else {
      startFails_ = 0;
    }
  }
  tickTrayLocked(session);
}

void supervisor::tickTrayLocked(const std::optional<std::string>& session) {
  if (deps_.quick) return;
  if (tray_) {
    if (auto code = tray_->process->poll(); code) {
      const Clock::duration ran = clock_.now() - tray_->started;
      tray_.reset();
      trayFails_ = ran >= kShortRun ? 0 : trayFails_ + 1;
      trayNext_ = clock_.now() + trayDelay(trayFails_);
    } else if (session && *session != tray_->session) {
      killTrayLocked();
    }
  }
  if (!tray_ && !paused_ && session && clock_.now() > trayNext_) {
    if (Error e = startTrayLocked(*session); !e.ok()) {
      trayNext_ = clock_.now() + kTrayNoUserRetry;
      // A session without a user is expected, so it is retried after 5 s without a log line; other
      // errors are logged and wait 60 s.
      if (e.is(errNoUser())) return;
      logf("Ikona u traci: %s", e.text().c_str());
      trayNext_ = clock_.now() + kTrayErrorRetry;
    }
  }
}

Result<supervisor::helperProc> supervisor::spawn(ChildSpec spec, const std::string& session) {
  spec.program = deps_.program;
  spec.dir = std::filesystem::path(deps_.program).parent_path().string();
  auto child = deps_.spawn(spec);
  if (!child.ok()) return child.error();
  helperProc p;
  // Read before the next line moves the process out of child.
  p.pid = (*child)->pid();
  p.process = std::move(*child);
  p.session = session;
  p.started = clock_.now();
  return p;
}

Error supervisor::startHelperLocked(const std::string& session) {
  ChildSpec spec;
  spec.args = {"helper", "-config", deps_.config};
  if (deps_.quick) spec.args.push_back("-quick");
  spec.logPath = (std::filesystem::path(deps_.logsDir) / "helper.log").string();
  // The service's own identity, with the session's desktop.
  spec.env = overlay(deps_.helperEnv, deps_.seat->displayEnv(session));
  auto p = spawn(std::move(spec), session);
  if (!p.ok()) return p.error();
  helper_ = std::move(*p);
  logf("Pokrenut pomoćni proces %d u sesiji %s", static_cast<int>(helper_->pid), session.c_str());
  return {};
}

Error supervisor::startTrayLocked(const std::string& session) {
  auto user = deps_.seat->userOf(session);
  // Passed on unchanged, so that tickTrayLocked() can recognise errNoUser().
  if (!user.ok()) return user.error();
  ChildSpec spec;
  spec.args = {"tray"};
  spec.logPath = (std::filesystem::path(deps_.logsDir) / "tray.log").string();
  spec.user = *user;
  // The user's own environment, nothing of the service's.
  spec.env = overlay({"HOME=" + user->home, "USER=" + user->name, "LOGNAME=" + user->name,
                      "SHELL=" + user->shell, std::string("PATH=") + kUserPath},
                     deps_.seat->displayEnv(session));
  // The tray stays a process of the service's own unit: the status socket
  // trusts such a process of the console's user as one of the console
  // session.
  auto p = spawn(std::move(spec), session);
  if (!p.ok()) return p.error();
  tray_ = std::move(*p);
  logf("Pokrenuta ikona u traci %d u sesiji %s", static_cast<int>(tray_->pid), session.c_str());
  return {};
}

void supervisor::killHelperLocked() {
  if (!helper_) return;
  // mu_ stays held during this wait, so health() and helperUptime() can be delayed by it too.
  helper_->process->terminate(kHelperKillWait);
  helper_.reset();
}

void supervisor::killTrayLocked() {
  if (!tray_) return;
  tray_->process->terminate(kTrayKillWait);
  tray_.reset();
}

void supervisor::stopHelper() {
  std::lock_guard<std::mutex> l(mu_);
  killHelperLocked();
  killTrayLocked();
}

void supervisor::pauseChildren() {
  std::lock_guard<std::mutex> l(mu_);
  // Set under the same lock as the kills, so no check can start a child in between.
  paused_ = true;
  killHelperLocked();
  killTrayLocked();
}

void supervisor::resume() {
  std::lock_guard<std::mutex> l(mu_);
  // Starts nothing itself: the next check does, and back-offs set earlier still apply.
  paused_ = false;
}

supervisor::Health supervisor::health() {
  std::lock_guard<std::mutex> l(mu_);
  // fastFails_ returns to 0 when a long run ends, not while it lasts, so a helper that is running
  // well can still show earlier failures.
  return {fastFails_, startFails_};
}

Clock::duration supervisor::helperUptime() {
  std::lock_guard<std::mutex> l(mu_);
  // Goes by the last check: a helper that has ended since then still counts as running.
  return helper_ ? clock_.now() - helper_->started : Clock::duration::zero();
}

}  // namespace zevrin::service
