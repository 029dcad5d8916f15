// The desktop's side of the session bus for the tray tests, as a process of
// its own so that a test can end and restart it:
//   zevrin-test-desktop -watcher          a StatusNotifierWatcher
//   zevrin-test-desktop -notifications    a notification server
// It prints "ready" once its names are taken, then one line per call:
// "registered SERVICE" for each item that registers, "notify SUMMARY|BODY"
// for each notification. SIGTERM ends it.
#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Plays the desktop's half of the tray protocol on the session bus and reports what reaches it on
// stdout. main parses this XML, and for each flag given take exports one of its interfaces and
// claims the matching bus name. After that the main loop hands method calls to onCall and property
// reads to onProperty, which share items. The order of the interfaces matters: main picks them by
// index, 0 for the watcher and 1 for notifications.
constexpr const char* kXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)xml";

// Filled by onCall and read by onProperty. It lives only as long as the process, so a restarted
// watcher begins with an empty list and items have to register again.
std::vector<std::string> items;
// Incremented before use, so the first notification gets id 1 and 0 is never handed out.
guint32 lastId = 0;

// Serves both interfaces and tells calls apart by method name alone, so names must stay distinct
// across them. GDBus checks arguments against kXml before calling, which is why the format strings
// below can rely on their types. Each branch must answer inv exactly once, since answering also
// gives up the reference to it.
void onCall(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
            const gchar* method, GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  std::string m = method;
  if (m == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    // An item may give its bus name or only its object path.
    std::string name = service[0] == '/' ? sender : service;
    // For a service of "/StatusNotifierItem" sent by ":1.7" the stored name is ":1.7"; a service
    // that is a bus name is stored unchanged.
    items.push_back(name);
    std::printf("registered %s\n", name.c_str());
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", name.c_str()), nullptr);
    g_dbus_method_invocation_return_value(inv, nullptr);
  } else if (m == "RegisterStatusNotifierHost" || m == "CloseNotification") {
    g_dbus_method_invocation_return_value(inv, nullptr);
  } else if (m == "Notify") {
    const gchar *app, *icon, *summary, *body;
    guint32 replaces;
    // The & formats borrow strings owned by params, so nothing is freed here. The null pointers
    // skip the actions, the hints and the timeout.
    g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr,
                  nullptr, nullptr);
    // The text is printed as it came, so a newline in the body splits the report over several
    // lines.
    std::printf("notify %s|%s\n", summary, body);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", ++lastId));
  } else if (m == "GetCapabilities") {
    const gchar* caps[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
  } else if (m == "GetServerInformation") {
    g_dbus_method_invocation_return_value(
        inv, g_variant_new("(ssss)", "zevrin-test-desktop", "zevrin", "1", "1.2"));
  } else {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                               method);
  }
}

// Each value must have the type kXml declares for its property. GDBus takes over the returned
// floating reference.
GVariant* onProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop,
                     GError**, gpointer) {
  std::string p = prop;
  if (p == "RegisteredStatusNotifierItems") {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (auto& i : items) g_variant_builder_add(&b, "s", i.c_str());
    return g_variant_builder_end(&b);
  }
  // Reported as true even if no host ever registered, so that an item which checks for a host
  // finds one.
  if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  // Reached for ProtocolVersion, the one property of kXml not handled above.
  return g_variant_new_int32(0);
}

}  // namespace

int main(int argc, char** argv) {
  // On a pipe stdout would be fully buffered, and a test waiting for a line would not see it until
  // the buffer filled or the process ended.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool watcher = false, notifications = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-watcher")
      watcher = true;
    else if (a == "-notifications")
      notifications = true;
    else {
      std::fprintf(stderr, "zevrin-test-desktop: unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::fprintf(stderr, "zevrin-test-desktop: %s\n", err->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable vtable = {onCall, onProperty, nullptr, {}};
  // The object is exported before the name is requested, so a client that calls as soon as the
  // name appears finds it there.
  auto take = [&](const char* path, int iface, const char* name) {
    g_dbus_connection_register_object(bus, path, node->interfaces[iface], &vtable, nullptr, nullptr,
                                      nullptr);
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    guint32 got = 0;
    if (r) g_variant_get(r, "(u)", &got);
    if (r) g_variant_unref(r);
    // The bus answers 1 when the caller became the primary owner. A failed call leaves got at 0
    // and counts as not taken.
    return got == 1;
  };
  if (watcher && !take("/StatusNotifierWatcher", 0, "org.kde.StatusNotifierWatcher")) return 1;
  if (notifications && !take("/org/freedesktop/Notifications", 1, "org.freedesktop.Notifications"))
    return 1;
  // Calls that arrive between this line and the start of the loop wait in the main context and are
  // answered once it runs.
  std::printf("ready\n");
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // GLib runs this callback from the main loop and not in signal context, so it may call GLib
  // functions.
  g_unix_signal_add(
      SIGTERM,
      +[](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  return 0;
}
