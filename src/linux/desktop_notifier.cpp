#include "linux/desktop_notifier.h"

#include <gio/gio.h>

namespace zevrin {

namespace {

class DesktopNotifier : public Notifier {
 public:
  Error notify(const std::string& title, const std::string& text) override {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) return takeError(err);
    GVariantBuilder actions, hints;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // Shown for 30 seconds; the answer is not awaited beyond the call itself.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susssasa{sv}i)", "Zevrin agent", 0u, "", title.c_str(), text.c_str(),
                      &actions, &hints, 30000),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    g_object_unref(bus);
    if (!reply) return takeError(err);
    g_variant_unref(reply);
    return {};
  }

 private:
  static Error takeError(GError* err) {
    Error e = Error::make(err ? err->message : "obavijest nije poslana");
    if (err) g_error_free(err);
    return e;
  }
};

}  // namespace

std::shared_ptr<Notifier> newDesktopNotifier() {
  return std::make_shared<DesktopNotifier>();
}

}  // namespace zevrin
