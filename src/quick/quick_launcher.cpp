/*
 * Carries out the one-time support command from the first dialog to the removal of its service.
 * cmdQuick settles the server and company, stops if the permanent agent is installed, asks for
 * consent and, if needed, starts an elevated copy of itself. The elevated process takes the lock,
 * starts the temporary service and shows the status window until it is closed. In that window a
 * polling task writes the latest status under a mutex, and the dialog's timer reads it and updates
 * the texts and buttons.
 */
#include "quick/quick_launcher.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "agent/server_address.h"
#include "core/flags.h"
#include "core/log.h"
#include "core/tasks.h"
#include "install/layout.h"
#include "install/service_control.h"
#include "install/system_ops.h"
#include "local/pipe_client.h"
#include "local/pipe_names.h"
#include "quick/quick_lock.h"
#include "quick/quick_start.h"
#include "quick/quick_view.h"
#include "registry/registry.h"
#include "release/own_exe.h"
#include "ui/app_icon.h"
#include "ui/message_box.h"
#include "ui/task_dialog.h"

namespace zevrin::quick {

namespace {

using std::chrono::steady_clock;

// The latest status, written by the polling task and read by the timer.
class LatestStatus {
 public:
  void set(std::optional<local::agentStatus> s) {
    std::lock_guard<std::mutex> l(mu_);
    status_ = std::move(s);
  }
  std::optional<local::agentStatus> get() {
    std::lock_guard<std::mutex> l(mu_);
    return status_;
  }
  void stop() {
    {
      // Set under the mutex, so that pause cannot check stop_, miss the notification and then
      // sleep for its full time.
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }
  // Waits d or until stopped; false once stopped.
  bool pause(steady_clock::duration d) {
    std::unique_lock<std::mutex> l(mu_);
    // wait_for returns the value of the predicate, so spurious wake-ups do not end the pause
    // early, and a stop that came before the call ends it at once.
    return !cv_.wait_for(l, d, [this] { return stop_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<local::agentStatus> status_;
  bool stop_ = false;
};

void showAlreadyInstalled(const std::string& company, const std::string& id) {
  ui::taskDialog td;
  td.Title = windowTitle(company);
  td.Main = kAlreadyInstalledMain;
  td.Content = alreadyInstalledContent(company, id);
  td.MainIcon = ui::quickIcon();
  td.Common = ui::kTdcbfClose;
  td.Flags = ui::kTdfAllowDialogCancellation;
  td.Width = 270;
  if (auto r = td.Show(); !r.ok()) logf("%s", r.error().text().c_str());
}

}  // namespace

// Three answers: empty when no installed service was found or the query failed, the device ID when
// the registry has one, and "?" when the service is installed but its ID cannot be read. Callers
// need only test for empty.
std::string installedAgentID() {
  auto q = install::systemServices(install::kServiceName)->query();
  if (!q.ok() || !q->installed) return "";
  auto id = registry::systemRegistry()->text(registry::kProductKey, "DeviceID");
  if (id.ok() && *id && !(*id)->empty()) return **id;
  return "?";
}

bool quickConsent(const std::string& company) {
  const ConsentTexts t = consentTexts(company);
  ui::taskDialog td;
  td.Title = windowTitle(company);
  td.Main = t.main;
  td.Content = t.content;
  td.Footer = t.footer;
  td.FooterIcon = ui::kTdWarningIcon;
  td.MainIcon = ui::quickIcon();
  td.Buttons = {{kAllowButton, t.allow}};
  td.Common = ui::kTdcbfCancel;
  td.Default = kAllowButton;
  td.Flags = ui::kTdfAllowDialogCancellation;
  td.Width = 270;
  td.OnCreated = [](ui::taskDialog& d) {
    d.ShieldButton(kAllowButton);
    d.Topmost();
  };
  auto r = td.Show();
  // The message box below is used only when the dialog could not be shown. If that fails as well,
  // the answer is no, so consent is never assumed.
  if (r.ok()) return *r == kAllowButton;
  auto box = ui::messageBox(t.fallback, ui::kMbYesNo | ui::kMbIconWarning);
  return box.ok() && *box == ui::kIdBoxYes;
}

void quickStatusWindow(const std::string& company, const std::string& password,
                       const std::string& statusPipe) {
  LatestStatus latest;
  TaskGroup tasks;  // the polling task and "end" requests; joined below
  // The task holds a reference to latest, so it must be joined before this function returns.
  tasks.spawn([&latest, statusPipe] {
    do {
      // The first query goes out at once, the next ones a second after the previous answer. A
      // failed query stores nullopt, so the timer does not go on showing an old status.
      auto [resp, err] = local::queryPipeAt(statusPipe, "status");
      if (err.ok())
        latest.set(static_cast<const local::agentStatus&>(resp));
      else
        latest.set(std::nullopt);
    } while (latest.pause(std::chrono::seconds(1)));
  });
  const auto opened = steady_clock::now();
  const StatusTexts first = openingTexts(company);

  // Kept between timer calls, on the dialog's thread only.
  StatusView shown{first.main, first.content, false};
  // Set when the agent is first seen as installed, empty until then.
  std::optional<steady_clock::time_point> closeAt;

  ui::taskDialog td;
  td.Title = windowTitle(company);
  td.Main = first.main;
  td.Content = first.content;
  td.Footer = first.footer;
  td.FooterIcon = ui::kTdShieldIcon;
  td.MainIcon = ui::quickIcon();
  td.Buttons = {{kDisconnectButton, "Prekini vezu"}, {kCloseButton, "Zatvori i onemogući pristup"}};
  td.Default = kCloseButton;
  td.Flags = ui::kTdfAllowDialogCancellation | ui::kTdfCallbackTimer | ui::kTdfCanBeMinimized;
  td.Width = 270;
  td.OnCreated = [](ui::taskDialog& d) {
    // Matches the false in shown above; the timer enables the button only when the view differs
    // from shown.
    d.EnableButton(kDisconnectButton, false);
    d.Topmost();
  };
  td.OnButton = [&tasks, statusPipe](ui::taskDialog&, int id) {
    if (id != kDisconnectButton) return false;
    // Sent from a task, so that the window does not freeze while the pipe is slow to answer.
    tasks.spawn([statusPipe] {
      if (Error e = local::queryPipeAt(statusPipe, "end").second; !e.ok())
        logf("Prekid sesije: %s", e.text().c_str());
    });
    return true;
  };
  td.OnTimer = [&](ui::taskDialog& d) {
    const auto now = steady_clock::now();
    const std::optional<local::agentStatus> status = latest.get();
    const StatusView v = statusView(status, company, password, now - opened);
    // Only what changed is passed to the dialog, as this runs on every timer call.
    if (v.main != shown.main) d.SetText(ui::TdElement::MainInstruction, v.main);
    if (v.content != shown.content) d.SetText(ui::TdElement::Content, v.content);
    if (v.disconnectEnabled != shown.disconnectEnabled)
      d.EnableButton(kDisconnectButton, v.disconnectEnabled);
    shown = v;
    // The deadline is set once and kept, even if later queries fail. With Installed first seen 40
    // s after opening, the window closes on the first timer call at or after 40 s plus
    // kInstalledClose.
    if (status && status->Installed && !closeAt) closeAt = now + kInstalledClose;
    if (closeAt && now >= *closeAt) d.Click(kCloseButton);
  };
  if (auto r = td.Show(); !r.ok()) {
    logf("%s", r.error().text().c_str());
    ui::messageBox(statusFallback(company, password), ui::kMbOk | ui::kMbIconInformation)
        .ignore();  // dismissed or not shown: either way the window has closed
  }
  // stop has to come first: the polling task loops until then, and joinAll would wait for it
  // without end.
  latest.stop();
  tasks.joinAll();
}

Error cmdQuick(const std::vector<std::string>& args) {
  bool elevated = false;
  std::string server, company;
  FlagSet fs("quick");
  fs.boolean(&elevated, "elevated", false, "interno: već pokrenuto preko UAC-a");
  fs.text(&server, "server", "", "adresa servera (inače iz datoteke)");
  fs.text(&company, "company", "", "ime tvrtke u prozoru");
  switch (fs.parse(args)) {
    case FlagSet::Outcome::Ok:
      break;
    case FlagSet::Outcome::Help:
      return Error::make(fs.usage());
    case FlagSet::Outcome::Error:
      return Error::make(fs.message());
  }
  // The flags as given, for the elevated copy.
  const std::string serverFlag = server, companyFlag = company;
  ui::setGuiMessages(true);
  auto own = release::readOwnExe();
  if (!own.ok()) return own.error();
  // Flags win over the values stored with the program, which only fill in what was left empty.
  if (own->setup) {
    if (server.empty()) server = own->setup->Server;
    if (company.empty()) company = own->setup->Company;
  }
  if (server.empty()) return Error::make("nedostaje adresa servera (preuzmite program ponovno)");
  server = normalizeServer(server);
  company = shownCompany(company);

  if (std::string id = installedAgentID(); !id.empty()) {
    showAlreadyInstalled(company, id);
    return {};
  }
  // The elevated copy gets this flag because the user has already agreed in the first process; it
  // skips the question, not the check for rights below.
  if (!elevated) {
    if (!quickConsent(company)) return {};
    if (!install::isElevated()) {
      std::vector<std::string> again = {"quick", "-elevated"};
      // Only values given as flags are passed on. With just a server flag the copy gets quick
      // -elevated -server and its value, and finds the company in its own file.
      if (!serverFlag.empty()) again.insert(again.end(), {"-server", serverFlag});
      if (!companyFlag.empty()) again.insert(again.end(), {"-company", companyFlag});
      Error e = install::relaunchElevated(again);
      // errRelaunched means the elevated copy has taken over, so it is returned unchanged;
      // anything else means the rights were not obtained.
      if (!e.is(install::errRelaunched()))
        return Error::wrap("bez administratorskih prava tehničar ne može pomoći", e);
      return e;
    }
  }
  if (!install::isElevated()) return Error::make("potrebna su administratorska prava");
  // Taken only here, after the relaunch, so the first process does not lock out its own elevated
  // copy. It is held until the function returns, which covers the stopping of the service.
  auto lock = takeQuickLock();
  if (!lock.ok()) return lock.error();

  // Must come before serviceName(), so that the name asked for is that of the one-time instance.
  install::setQuickInstance();
  auto service = systemTempService(install::serviceName());
  auto password = quickStart(own->program, server, ::getpid(), *service);
  if (!password.ok()) {
    // A start that failed midway may have left a unit behind, so the same clean-up runs as after a
    // normal end.
    quickStop(*service);
    return password.error();
  }
  const std::string pipe = local::statusPipePath(true);
  quickStatusWindow(company, *password, pipe);
  local::queryPipeAt(pipe, "end").second.ignore();  // the service goes next anyway
  quickStop(*service);
  return {};
}

}  // namespace zevrin::quick
