/*
 * Runs the password window as two sides joined by Shared: a task that polls the status socket,
 * pausing up to a second between exchanges, and a dialog whose timer callback reads the stored
 * answer and changes only what differs. Button requests reach the socket through a flag in Shared
 * or a new task, not on the dialog's thread. Once the dialog has closed, polling stops, the tasks
 * are joined and only then is pw-close sent.
 */
#include "ui/password_window.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/log.h"
#include "core/tasks.h"
#include "local/pipe_client.h"
#include "ui/app_icon.h"
#include "ui/password_view.h"
#include "ui/task_dialog.h"

namespace zevrin::ui {

namespace {

using std::chrono::steady_clock;

// What the polling task and the dialog share. The dialog thread takes the
// lock only for a moment and never waits for the socket.
class Shared {
 public:
  void setAnswer(StatusAnswer a) {
    std::lock_guard<std::mutex> lk(mu_);
    answer_ = std::move(a);
  }
  StatusAnswer answer() {
    std::lock_guard<std::mutex> lk(mu_);
    return answer_;
  }
  // A request that finds one waiting is absorbed by it.
  void requestNewPassword() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      renew_ = true;
    }
    cv_.notify_all();
  }
  bool takeRenewal() {
    std::lock_guard<std::mutex> lk(mu_);
    // Reading and clearing in one step keeps a request made during the following exchange: it sets
    // the flag again and gets its own pw-new in the next round.
    return std::exchange(renew_, false);
  }
  void stop() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }
  // Waits up to d for the stop or a new-password request; false on stop.
  bool pause(steady_clock::duration d) {
    std::unique_lock<std::mutex> lk(mu_);
    // The predicate is checked before sleeping, so a request or stop made while poll was busy on
    // the socket ends the pause at once. With both set, stop wins and the request is dropped.
    cv_.wait_for(lk, d, [&] { return stop_ || renew_; });
    return !stop_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  StatusAnswer answer_;
  bool renew_ = false;
  bool stop_ = false;
};

void poll(Shared& shared, const std::string& pipe) {
  do {
    const char* cmd = shared.takeRenewal() ? "pw-new" : "pw";
    auto [resp, err] = local::queryPipeAt(pipe, cmd);
    shared.setAnswer(keptAnswer(resp, err));
  } while (shared.pause(std::chrono::seconds(1)));
}

// The href must equal kAboutLink, which OnLink compares it with.
constexpr const char* kFooter =
    "Lozinku dajte samo osobi s kojom upravo razgovarate. Zatvaranjem prozora lozinka prestaje "
    "vrijediti; započeta veza ostaje i prekida se preko ikone u traci.\n<a "
    "href=\"o-programu\">O programu</a>";

}  // namespace

void passwordWindow(const PasswordWindowDeps& deps) {
  Shared shared;
  TaskGroup tasks;  // the polling task and "end" requests; joined below
  tasks.spawn([&shared, pipe = deps.statusPipe] { poll(shared, pipe); });
  const auto opened = steady_clock::now();

  // What the dialog shows now; touched on the dialog's thread only.
  std::string shownMain, shownContent;
  // Starting at true makes a first refresh without an answer see a change to false and disable the
  // end, new-password and copy buttons.
  bool endEnabled = true, passwordShown = true;

  taskDialog td;
  td.Title = kPasswordWindowTitle;
  td.Main = "Otvaram…";
  td.Content = "Povezujem se sa servisom udaljene podrške.";
  shownMain = td.Main;
  shownContent = td.Content;
  td.MainIcon = quickIcon();
  td.Footer = kFooter;
  td.FooterIcon = kTdShieldIcon;
  td.Buttons = {{kCopyButton, "Kopiraj"},
                {kNewPasswordButton, "Nova lozinka"},
                {kEndButton, "Prekini vezu"},
                {kCloseButton, "Zatvori"}};
  td.Default = kCloseButton;
  td.Flags =
      kTdfEnableHyperlinks | kTdfAllowDialogCancellation | kTdfCallbackTimer | kTdfCanBeMinimized;
  td.Width = 270;

  auto refresh = [&](taskDialog& d) {
    const StatusAnswer answer = shared.answer();
    const PasswordView v = passwordView(answer, steady_clock::now() - opened);
    if (v.main != shownMain) {
      d.SetText(TdElement::MainInstruction, v.main);
      shownMain = v.main;
    }
    if (v.content != shownContent) {
      d.SetText(TdElement::Content, v.content);
      shownContent = v.content;
    }
    if (v.endEnabled != endEnabled) {
      d.EnableButton(kEndButton, v.endEnabled);
      endEnabled = v.endEnabled;
    }
    if (v.passwordShown != passwordShown) {
      d.EnableButton(kNewPasswordButton, v.passwordShown);
      d.EnableButton(kCopyButton, answer && !answer->ID.empty());
      passwordShown = v.passwordShown;
    }
  };
  // The dialog's operations do nothing until it is open, so the first refresh and Topmost wait for
  // this callback.
  td.OnCreated = [&](taskDialog& d) {
    refresh(d);
    d.Topmost();
  };
  td.OnTimer = refresh;
  td.OnButton = [&](taskDialog&, int id) {
    switch (id) {
      case kCopyButton: {
        std::string text = passwordCopyText(shared.answer());
        if (!text.empty() && deps.copyText) deps.copyText(text);
        return true;
      }
      case kNewPasswordButton:
        shared.requestNewPassword();
        return true;
      case kEndButton:
        // A separate task keeps the dialog's thread free during the exchange. It holds its own
        // copy of the path, and joinAll waits for it before pw-close is sent.
        tasks.spawn([pipe = deps.statusPipe] {
          if (Error e = local::queryPipeAt(pipe, "end").second; !e.ok())
            logf("Prekid sesije: %s", e.text().c_str());
        });
        return true;
      // kCloseButton lands here: false lets the dialog close.
      default:
        return false;
    }
  };
  td.OnLink = [&](taskDialog& d, const std::string& target) {
    if (target == kAboutLink && deps.showAbout) deps.showAbout(d.window(), shared.answer());
  };

  if (auto shown = td.Show(); !shown.ok())
    logf("Prozor s lozinkom: %s", shown.error().text().c_str());
  // The order matters: the join lets a running exchange finish, so no pw or pw-new from this
  // window can follow pw-close, and poll is done with shared before it goes out of scope. These
  // steps also run when Show failed.
  shared.stop();
  tasks.joinAll();
  if (Error e = local::queryPipeAt(deps.statusPipe, "pw-close").second; !e.ok())
    logf("Zatvaranje lozinke: %s", e.text().c_str());
}

}  // namespace zevrin::ui
