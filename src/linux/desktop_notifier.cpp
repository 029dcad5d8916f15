#include "linux/desktop_notifier.h"

#include <gio/gio.h>

namespace zevrin {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// Whether the service reads markup in bodies: it says so among its
// capabilities. A service that does not answer is taken to read it.
bool readsBodyMarkup(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(bus, kService, kPath, kService, "GetCapabilities",
                                                nullptr, G_VARIANT_TYPE("(as)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return true;
  GVariantIter* caps = nullptr;
  g_variant_get(reply, "(as)", &caps);
  bool markup = false;
  const gchar* cap = nullptr;
  while (g_variant_iter_next(caps, "&s", &cap)) markup = markup || g_str_equal(cap, "body-markup");
  g_variant_iter_free(caps);
  g_variant_unref(reply);
  return markup;
}

class DesktopNotifier : public Notifier {
 public:
  Error notify(const std::string& title, const std::string& text) override {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) return takeError(err);
    // The body is plain text: where the service would read markup in it,
    // "<", ">" and "&" go as entities.
    std::string body = text;
    if (readsBodyMarkup(bus)) {
      gchar* escaped = g_markup_escape_text(text.c_str(), -1);
      body = escaped;
      g_free(escaped);
    }
    GVariantBuilder actions, hints;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // Shown for 30 seconds; the answer is not awaited beyond the call itself.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kService, kPath, kService, "Notify",
        g_variant_new("(susssasa{sv}i)", "Zevrin agent", 0u, "", title.c_str(), body.c_str(),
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
