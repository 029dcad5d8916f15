// The service's supervisor of the two processes in the console session: the
// helper (the agent proper, with the service's identity and the session's
// desktop) and the tray (as the session's user). It starts them, notices
// when they end and starts them again after a back-off, moves them when
// another session takes the console, stops them on shutdown and pauses them
// while the program file is replaced.
//
// Locks: updMu() is held while the program file is replaced or rolled back
// and during shutdown(); mu_ guards the children and the counters and is
// held through a whole check, process starts and the bounded waits after
// ending a child included. Whoever holds both takes updMu() first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "service/child.h"
#include "service/console_seat.h"

namespace zevrin::service {

// The check period, and the pause after a nudge before the check.
inline constexpr std::chrono::seconds kCheckPeriod{3};
inline constexpr std::chrono::milliseconds kNudgeDelay{500};
// A run shorter than this counts as a failure.
inline constexpr std::chrono::seconds kShortRun{60};
inline constexpr std::chrono::seconds kHelperRetry{10};
inline constexpr std::chrono::seconds kHelperMaxDelay{300};
inline constexpr std::chrono::seconds kTrayNoUserRetry{5};
inline constexpr std::chrono::seconds kTrayErrorRetry{60};
inline constexpr std::chrono::milliseconds kHelperKillWait{5000};
inline constexpr std::chrono::milliseconds kTrayKillWait{3000};

// 1 s × 2^min(fails, 9), at most 300 s; 2 s × 2^min(fails, 8).
Clock::duration helperDelay(int fastFails);
Clock::duration trayDelay(int trayFails);
// A run time rounded to whole seconds as 1h2m3s, 4m5s or 6s.
std::string runTime(Clock::duration d);

// Ended by shutdown(): what the update tasks wait on.
class Cancel {
 public:
  void cancel();
  bool cancelled() const;
  // Waits d or until cancelled; true when cancelled.
  bool waitFor(Clock::duration d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
};

class supervisor {
 public:
  struct Deps {
    std::shared_ptr<ConsoleSeat> seat;
    Clock* clock = nullptr;  // systemClock() when null
    std::string program;     // the program file that the children run
    std::string config;      // the identity file passed to the helper
    std::string logsDir;     // helper.log and tray.log
    bool quick = false;      // one-time instance: no tray, helper with -quick
    // The helper's environment before the session's desktop is added.
    std::vector<std::string> helperEnv;
    // How children are started; spawnChild when empty.
    std::function<Result<std::unique_ptr<ChildProcess>>(const ChildSpec&)> spawn;
    // The restart request (non-blocking; once is enough).
    std::function<void()> onRestart;
  };

  explicit supervisor(Deps deps);
  // shutdown()
  ~supervisor();
  supervisor(const supervisor&) = delete;
  supervisor& operator=(const supervisor&) = delete;

  // The loop: a check every 3 s and soon after a nudge, until shutdown().
  void run();
  // One check of helper and tray.
  void tick();
  // A check soon (a session changed); never blocks, a pending one is enough.
  void poke();
  // Asks the service to start again (after an update); never blocks.
  void restart();
  // Ends the loop (after the update under way, if any) and both children.
  void shutdown();

  // For the update cycle.
  std::mutex& updMu() { return updMu_; }
  const Cancel& ctx() const { return ctx_; }
  Clock::time_point started() const { return started_; }
  // No new starts, and both children ended, until resume().
  void pauseChildren();
  void resume();
  struct Health {
    int fastFails = 0;
    int startFails = 0;
  };
  Health health();
  // Since the current helper started; zero without one.
  Clock::duration helperUptime();

 private:
  struct helperProc {
    std::unique_ptr<ChildProcess> process;
    pid_t pid = 0;
    std::string session;
    Clock::time_point started;
  };

  Error startHelperLocked(const std::string& session);
  Error startTrayLocked(const std::string& session);
  void tickTrayLocked(const std::optional<std::string>& session);
  void killHelperLocked();
  void killTrayLocked();
  void stopHelper();
  Result<helperProc> spawn(ChildSpec spec, const std::string& session);

  Deps deps_;
  Clock& clock_;
  const Clock::time_point started_;
  Cancel ctx_;
  std::mutex updMu_;

  // The loop's signals: a nudge (one at most), the stop, the loop's end.
  std::mutex loopMu_;
  std::condition_variable loopCv_;
  bool poked_ = false;
  bool stopping_ = false;
  bool running_ = false;

  std::mutex mu_;
  std::optional<helperProc> helper_;
  std::optional<helperProc> tray_;
  Clock::time_point trayNext_{};
  int trayFails_ = 0;
  bool paused_ = false;
  int fastFails_ = 0;
  int startFails_ = 0;
  Clock::time_point nextStart_{};
};

}  // namespace zevrin::service
