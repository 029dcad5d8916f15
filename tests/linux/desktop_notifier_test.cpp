// Desktop notices through a session bus of the test's own (dbus-daemon),
// with a notification service that records what it is asked to show.
#include "linux/desktop_notifier.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/expect_ok.h"

using namespace zevrin;
using namespace std::chrono_literals;

namespace {

// GDBus checks incoming calls against these signatures before call() runs. The order of the Notify
// arguments matters: counted from 0, the summary is 3 and the body is 4, the positions call()
// reads.
const char* kInterface =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='Notify'>"
    "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "</interface></node>";

// A private session bus and a notification service on it, run by a thread
// with a main loop of its own.
class NotificationService {
 public:
  // Starts the bus daemon, waits for its socket, then starts the thread that connects and takes
  // the name. It returns when run() reports that setup has ended or after 10 s, so callers must
  // check ready() before using the service.
  explicit NotificationService(std::vector<std::string> caps) : caps_(std::move(caps)) {
    char tmpl[] = "/tmp/zevrin-bus-XXXXXX";
    // mkdtemp fills in the X's of tmpl itself, which is why the template is a writable array and
    // not a string literal.
    dir_ = ::mkdtemp(tmpl);
    std::string socket = dir_ + "/bus";
    address_ = "unix:path=" + socket;
    daemon_ = ::fork();
    // The child becomes dbus-daemon. _exit is reached only if exec fails, and it leaves without
    // running the exit handlers copied from the test process.
    if (daemon_ == 0) {
      ::freopen("/dev/null", "w", stderr);  // its complaints about limits
      std::string addr = "--address=" + address_;
      ::execlp("dbus-daemon", "dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf",
               addr.c_str(), "--nofork", "--nopidfile", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Up to 500 waits of 10 ms, about 5 s, for the daemon to create its socket; connecting earlier
    // would fail.
    for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i)
      std::this_thread::sleep_for(10ms);
    // A context of its own keeps the service's callbacks off the default context, so they run in
    // thread_ whatever the test's thread is doing.
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    thread_ = std::thread([this] { run(); });
    std::unique_lock<std::mutex> lk(mu_);
    // The thread may have notified before this wait begins; the ready_ predicate, read under mu_,
    // keeps that wakeup from being lost.
    cv_.wait_for(lk, 10s, [&] { return ready_; });
  }
  // The order matters: quitting the loop lets run() return, the join waits for it to drop its
  // connection, and only then are the loop and context released. The daemon is stopped and reaped
  // before its directory is deleted.
  ~NotificationService() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
    ::kill(daemon_, SIGTERM);
    ::waitpid(daemon_, nullptr, 0);
    std::filesystem::remove_all(dir_);
  }
  const std::string& address() const { return address_; }
  // Returns owned_, not ready_: ready_ only says that the setup attempt is over, while owned_ says
  // that the bus answered the request for the name.
  bool ready() {
    std::lock_guard<std::mutex> lk(mu_);
    return owned_;
  }
  // (summary, body) of every notice shown.
  std::vector<std::pair<std::string, std::string>> shown() {
    std::lock_guard<std::mutex> lk(mu_);
    return shown_;
  }

 private:
  void run() {
    // GDBus delivers an object's method calls to the context that was the thread's default at
    // registration, so this must come before the object is registered.
    g_main_context_push_thread_default(ctx_);
    GError* err = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (conn) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterface, nullptr);
      static const GDBusInterfaceVTable vtable = {&NotificationService::call, nullptr, nullptr, {}};
      // The object is registered before the name is requested, so a client that finds the name
      // also finds the object behind it. Passing this as user data is how the static call()
      // reaches the instance.
      g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications", info->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      GVariant* r = g_dbus_connection_call_sync(
          conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 0u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) g_variant_unref(r);
      // This lock lasts to the end of the if branch and is released before the block below locks
      // mu_ again; std::mutex must not be locked twice by one thread.
      std::lock_guard<std::mutex> lk(mu_);
      owned_ = r != nullptr;
    } else {
      g_error_free(err);
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Set after a failed connection too, so the constructor need not wait its full 10 s to learn
      // of it.
      ready_ = true;
    }
    cv_.notify_all();
    // Calls that arrive before this point are queued in ctx_ and handled once the loop runs.
    g_main_loop_run(loop_);
    if (conn) g_object_unref(conn);
    g_main_context_pop_thread_default(ctx_);
  }
  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    auto* s = static_cast<NotificationService*>(self);
    if (std::string(method) == "GetCapabilities") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      for (auto& c : s->caps_) g_variant_builder_add(&b, "s", c.c_str());
      g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &b));
      return;
    }
    const gchar *summary = nullptr, *body = nullptr;
    // "&s" borrows pointers into params, which hold only as long as params does; emplace_back
    // below makes the copies that are kept.
    g_variant_get_child(params, 3, "&s", &summary);
    g_variant_get_child(params, 4, "&s", &body);
    {
      std::lock_guard<std::mutex> lk(s->mu_);
      s->shown_.emplace_back(summary, body);
    }
    // The answer goes out after the notice is recorded, so a client that waits for its reply can
    // rely on finding it in shown().
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 1u));
  }

  std::vector<std::string> caps_;
  std::string dir_, address_;
  pid_t daemon_ = -1;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false, owned_ = false;
  std::vector<std::pair<std::string, std::string>> shown_;
};

// A notice body is plain text: a service that reads markup in bodies gets
// it escaped, one that does not gets it as it stands; either way the user
// sees exactly the text.
TEST(DesktopNotifier, BodiesArePlainText) {
  // Both cases send the same text, and only the advertised capabilities differ. With
  // "body-markup", R&D must arrive as R&amp;D and each quote as &quot;; without it the body
  // arrives unchanged.
  struct Case {
    std::vector<std::string> caps;
    std::string body;
  } cases[] = {
      {{"body", "body-markup"}, "Ana &lt;b&gt;R&amp;D&lt;/b&gt; &lt;a href=&quot;x&quot;&gt;"},
      {{"body"}, "Ana <b>R&D</b> <a href=\"x\">"},
  };
  for (const Case& c : cases) {
    NotificationService service(c.caps);
    ASSERT_TRUE(service.ready()) << "no notification service on the test's bus";
    // The notifier takes the session bus from the environment, as in a desktop.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", service.address().c_str(), 1);
    // Each case has a bus with its own address, so the notifier is created anew after the variable
    // is set.
    auto notifier = newDesktopNotifier();
    EXPECT_OK(notifier->notify("Zevrin agent – udaljena podrška", "Ana <b>R&D</b> <a href=\"x\">"));
    auto shown = service.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].first, "Zevrin agent – udaljena podrška");
    EXPECT_EQ(shown[0].second, c.body);
  }
}

}  // namespace
