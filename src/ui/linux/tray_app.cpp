/*
 * Runs the tray until SIGTERM or SIGINT. A polling task asks the status pipe about once a second,
 * puts the answer in the model and posts a refresh; the refresh, on the UI thread, compares the
 * model with what is shown and updates the icon, tooltip and menu. Work that waits, such as pipe
 * queries and windows, runs on tasks, so the UI thread stays free to serve them. Shutdown depends
 * on order: polling is told to stop, the item is removed, the UI thread is stopped so that open
 * windows end, and only then are the tasks joined.
 */
#include "ui/linux/tray_app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <signal.h>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "core/log.h"
#include "core/tasks.h"
#include "local/pipe_client.h"
#include "local/pipe_names.h"
#include "ui/about_text.h"
#include "ui/app_icon.h"
#include "ui/linux/status_item.h"
#include "ui/linux/ui_thread.h"
#include "ui/message_box.h"
#include "ui/password_window.h"
#include "ui/tray_model.h"
#include "ui/utf16_field.h"

namespace zevrin::ui {

namespace {

// One tray per desktop session: the name stands for the session's mutex.
constexpr const char* kTrayName = "hr.zevrin.ZevrinAgentTray";
constexpr int kSmallIconSize = 16;

// Takes over the error and frees it, so the caller must not use err afterwards. A null error gives
// a general text.
std::string gerror(GError* err) {
  std::string s = err ? err->message : "nepoznata pogreška";
  if (err) g_error_free(err);
  return s;
}

// Returns only when the box has a result, so the tray menu calls it from a task.
void showAbout(void* owner, const StatusAnswer& answer) {
  (void)owner;
  messageBox(aboutText(answer), kAboutCaption, kMbIconInformation).ignore();  // closed by the user
}

// Shared by the UI thread and the tasks: the item, its cached pictures and the click timer belong
// to the UI thread, so tasks reach them by posting a call.
class TrayApp {
 public:
  explicit TrayApp(GDBusConnection* bus) : bus_(bus), pipe_(local::statusPipePath(false)) {}

  // On the UI thread: the item, its menu, the first (grey) refresh.
  Error start() {
    StatusItem::Callbacks cb;
    cb.activate = [this] { onClick(); };
    cb.contextMenu = [this] { popupMenu(); };
    cb.command = [this](TrayCommand c) { run(c); };
    cb.watcherAppeared = [this] {
      // The desktop's tray (re)started: show the icon there again.
      added_ = false;
      refresh();
    };
    cb.watcherVanished = [this] { added_ = false; };
    auto item = StatusItem::create(bus_, std::move(cb));
    if (!item.ok()) return item.error();
    item_ = std::move(*item);
    // Shows the item before the first answer from the pipe has come.
    refresh();
    return {};
  }

  // Polls the helper once a second on a task of its own.
  void startPolling() {
    tasks_.spawn([this] { poll(); });
  }

  // Ends polling, takes the icon down (on the UI thread) and waits for the
  // tasks: the windows are closed by the UI thread's stop.
  void stopPolling() {
    {
      std::lock_guard<std::mutex> lk(stopMu_);
      stop_ = true;
    }
    stopCv_.notify_all();
  }
  // Removes a pending click first, as its timer holds a pointer to this object. A refresh still
  // queued after the reset finds no item and returns.
  void dropItem() {
    if (clickTimer_) g_source_remove(clickTimer_);
    clickTimer_ = 0;
    item_.reset();
  }
  void joinTasks() { tasks_.joinAll(); }

 private:
  void poll() {
    for (;;) {
      auto [resp, err] = local::queryPipeAt(pipe_, "status");
      // A failed query is reported as no answer, so the model learns that the helper is not
      // reachable.
      model_.onAnswer(err.ok() ? StatusAnswer(resp) : std::nullopt);
      UiThread::get().post([this] { refresh(); });
      std::unique_lock<std::mutex> lk(stopMu_);
      // The predicate is checked before waiting too, so a stop set during the query is not missed.
      // The second starts after the query, so a slow answer lengthens the cycle.
      if (stopCv_.wait_for(lk, std::chrono::seconds(1), [&] { return stop_; })) return;
    }
  }

  // On the UI thread.
  const Image& icon(Rgba colour) {
    // Each colour is drawn once and then reused. Map entries do not move, so the returned
    // reference stays valid as others are added.
    auto it = icons_.find(colour);
    if (it == icons_.end()) it = icons_.emplace(colour, Draw(iconSize(), colour)).first;
    return it->second;
  }

  static int iconSize() {
    GdkScreen* screen = gdk_screen_get_default();
    int scale = 1;
    if (screen) {
      GdkDisplay* d = gdk_screen_get_display(screen);
      GdkMonitor* m = d ? gdk_display_get_primary_monitor(d) : nullptr;
      // Some desktops name no primary monitor; the first one then gives the scale. Without a
      // screen or monitor it stays 1.
      if (!m && d && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
      if (m) scale = gdk_monitor_get_scale_factor(m);
    }
    // A scale factor of 2 gives a 32 pixel picture.
    return kSmallIconSize * std::max(1, scale);
  }

  void refresh() {
    if (!item_) return;
    // Icon, tooltip, menu and balloon all come from this one snapshot, so they agree even if a new
    // answer arrives meanwhile.
    TrayModel::Refresh r = model_.takeRefresh();
    const TrayState state = stateText(r.shown);
    const std::string tip = fitUTF16(trayTooltip(r.shown), kTooltipUnits);
    // The colour is empty until the first refresh, which therefore always sends an icon. Later
    // only a changed colour or tooltip is signalled, not one per second.
    if (!shownColour_ || *shownColour_ != state.colour) {
      item_->setIcon(icon(state.colour));
      shownColour_ = state.colour;
    }
    if (tip != shownTip_) {
      item_->setTooltip(tip);
      shownTip_ = tip;
    }
    item_->setMenu(trayMenu(r.shown));
    if (!r.balloon.empty()) notify(r.balloon);
    // At most one registration is under way. While it has not succeeded, each refresh starts
    // another, so the polling also serves as the retry timer.
    if (!added_ && !registering_) {
      registering_ = true;
      item_->registerWithWatcher([this](bool ok) {
        registering_ = false;
        added_ = ok;  // a failure is tried again at the next refresh
      });
    }
  }

  void notify(const Balloon& b) {
    GVariantBuilder actions, hints;
    // Both lists are sent empty. g_variant_new consumes the builders, so they need no clearing
    // afterwards.
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    const std::string title = fitUTF16(b.title, kBalloonTitleUnits);
    const std::string body = fitUTF16(b.body, kBalloonTextUnits);
    g_dbus_connection_call(
        bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susssasa{sv}i)", "Zevrin Agent", 0u, "", title.c_str(), body.c_str(),
                      &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer) {
          // Uses nothing of TrayApp, since the call cannot be cancelled and may finish after the
          // app is gone. A failure is only logged.
          GError* err = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
          if (reply)
            g_variant_unref(reply);
          else
            logf("Obavijest: %s", gerror(err).c_str());
        },
        nullptr);
  }

  // A click: the menu after the double-click time, or the password window
  // when a second click comes within it.
  void onClick() {
    // A running timer means this is the second click: the pending menu is dropped and the password
    // window opens instead.
    if (clickTimer_) {
      g_source_remove(clickTimer_);
      clickTimer_ = 0;
      openPasswordWindow();
      return;
    }
    // Kept when GTK has no settings to ask.
    gint ms = 400;
    if (GtkSettings* s = gtk_settings_get_default())
      g_object_get(s, "gtk-double-click-time", &ms, nullptr);
    clickTimer_ = g_timeout_add(
        static_cast<guint>(ms),
        +[](gpointer data) -> gboolean {
          auto* self = static_cast<TrayApp*>(data);
          // The source ends with this call, so its id is forgotten here; otherwise the next click
          // would be taken for a second one.
          self->clickTimer_ = 0;
          self->popupMenu();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // The same menu as a popup at the pointer, for clicks on the icon.
  void popupMenu() {
    // Built anew each time from the model's current state, and destroyed after it closes.
    GtkWidget* menu = gtk_menu_new();
    for (const TrayMenuItem& it : trayMenu(model_.shown())) {
      GtkWidget* mi = it.separator ? gtk_separator_menu_item_new()
                                   : gtk_menu_item_new_with_label(it.label.c_str());
      gtk_widget_set_sensitive(mi, it.enabled || it.separator);
      // Items without a command, such as separators, get no handler.
      if (it.command != TrayCommand::None) {
        g_object_set_data(G_OBJECT(mi), "zevrin-command", GINT_TO_POINTER(int(it.command)));
        g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* m, gpointer data) {
                           static_cast<TrayApp*>(data)->run(static_cast<TrayCommand>(
                               GPOINTER_TO_INT(g_object_get_data(G_OBJECT(m), "zevrin-command"))));
                         }),
                         this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    }
    gtk_widget_show_all(menu);
    g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                       // Destroyed once the chosen item has run.
                       g_idle_add(
                           +[](gpointer w) -> gboolean {
                             gtk_widget_destroy(GTK_WIDGET(w));
                             return G_SOURCE_REMOVE;
                           },
                           m);
                     }),
                     nullptr);
    gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
  }

  void run(TrayCommand c) {
    switch (c) {
      case TrayCommand::CopyID: {
        std::string id = idForClipboard(model_.shown());
        // Without an ID the clipboard keeps what it had.
        if (!id.empty()) copyText(id);
        break;
      }
      case TrayCommand::EndSessions:
        tasks_.spawn([this] {
          auto [resp, err] = local::queryPipeAt(pipe_, "end");
          // No balloon when the query failed or no session was ended.
          if (!err.ok() || resp.Ended <= 0) return;
          // Set before the refresh is posted, so that refresh finds it.
          model_.setBalloon(endedBalloon());
          UiThread::get().post([this] { refresh(); });
        });
        break;
      case TrayCommand::ShowPassword:
        openPasswordWindow();
        break;
      case TrayCommand::About:
        // The answer is copied at the click, so the box shows that moment's state and the task
        // needs nothing from this object.
        tasks_.spawn([answer = model_.shown()] { showAbout(nullptr, answer); });
        break;
      case TrayCommand::None:
        break;
    }
  }

  static void copyText(const std::string& text) {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                           static_cast<gint>(text.size()));
  }

  void openPasswordWindow() {
    // The flag is taken before the task starts, so two quick requests cannot open two windows. It
    // is released when passwordWindow returns.
    if (windowOpen_.exchange(true)) return;
    tasks_.spawn([this] {
      PasswordWindowDeps deps;
      deps.statusPipe = pipe_;
      deps.copyText = [](const std::string& t) { copyText(t); };  // on the dialog's thread
      deps.showAbout = showAbout;
      passwordWindow(deps);
      windowOpen_ = false;
    });
  }

  GDBusConnection* const bus_;
  const std::string pipe_;
  TrayModel model_;

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  // Guarded by stopMu_.
  bool stop_ = false;

  std::atomic<bool> windowOpen_{false};

  // UI thread only.
  std::unique_ptr<StatusItem> item_;
  std::map<Rgba, Image> icons_;
  std::optional<Rgba> shownColour_;
  std::string shownTip_;
  // Whether the current watcher has accepted the item; reset when the watcher appears or vanishes.
  bool added_ = false;
  bool registering_ = false;
  guint clickTimer_ = 0;

  TaskGroup tasks_;  // declared last: joined before the rest goes
};

// Takes the tray's name on the bus; false when another tray has it.
Result<bool> takeTrayName(GDBusConnection* bus) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", kTrayName, 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (!reply) return Error::make("ikona u traci: " + gerror(err));
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  // With DO_NOT_QUEUE a name held by another tray gives 3, hence false.
  return result == 1 || result == 4;  // primary owner, or already ours
}

}  // namespace

// Another tray already running is not an error: the function cleans up and returns an empty Error.
// After the bus is connected, success and failure share the same teardown.
Error cmdTray() {
  UiThread& ui = UiThread::get();
  if (!ui.available()) return Error::make("ikona u traci: nema grafičkog zaslona");

  GError* gerr = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &gerr);
  if (!bus) return Error::make("ikona u traci: sabirnica sesije: " + gerror(gerr));

  // SIGTERM (the supervisor) and SIGINT end the tray in order.
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  // GLib calls this from the main loop, not inside the real signal handler, so it may take a lock.
  auto onSignal = [&] {
    {
      std::lock_guard<std::mutex> lk(mu);
      stop = true;
    }
    cv.notify_all();
  };
  using OnSignal = decltype(onSignal);
  // Zero marks a source never installed; the teardown skips it.
  guint sigSources[2] = {};
  Error err;
  bool another = false;
  auto app = std::make_unique<TrayApp>(bus);
  // Runs on the UI thread but writes to locals here, so the code below relies on the call having
  // finished.
  ui.call([&] {
    auto mine = takeTrayName(bus);
    if (!mine.ok()) {
      err = mine.error();
      return;
    }
    if (!*mine) {
      another = true;
      return;
    }
    int i = 0;
    for (int sig : {SIGTERM, SIGINT})
      sigSources[i++] = g_unix_signal_add(
          sig,
          +[](gpointer data) -> gboolean {
            (*static_cast<OnSignal*>(data))();
            // Keeps the source installed, so a repeated signal is still caught during shutdown.
            return G_SOURCE_CONTINUE;
          },
          &onSignal);
    err = app->start();
  });
  // If the start failed or another tray runs, nothing is waited for and the teardown follows at
  // once; its steps also work on an app that never started.
  if (err.ok() && !another) {
    app->startPolling();
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return stop; });
  }
  app->stopPolling();
  ui.call([&] {
    // The handlers point to locals of this function, so they must go before it returns.
    for (guint s : sigSources)
      if (s) g_source_remove(s);
    app->dropItem();
  });
  // Must precede joinTasks: a task may be waiting for its window, which only the user or this stop
  // closes.
  ui.stop();  // closes the windows; their tasks end
  app->joinTasks();
  // The app borrows the connection, so it goes before the reference is dropped.
  app.reset();
  g_object_unref(bus);
  return err;
}

}  // namespace zevrin::ui
