/*
 * Exports one object for the icon and one for its menu on the session bus, and passes what the
 * desktop does with them to the callbacks given to create. The setters store a value in Impl first
 * and then emit a signal without the value; the desktop answers by reading the property, which is
 * built from Impl at that moment. The menu goes through the dbusmenu server instead, whose root
 * item stays the same while its children are replaced. Registration with the watcher is a separate
 * step for the caller, to be repeated whenever a watcher appears.
 */
#include "ui/linux/status_item.h"

#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include "core/log.h"
#include "ui/app_icon.h"

namespace zevrin::ui {

namespace {

// GDBus checks reads and calls against this description, so the types here must agree with those
// that Impl::property returns. No method has an out argument, which is why Impl::call can give the
// same empty reply to each.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

// Menu labels mark mnemonics with "_"; a literal one is doubled.
std::string menuLabel(const std::string& s) {
  std::string out;
  // For example "my_pc" becomes "my__pc" and is shown with one underscore.
  for (char c : s) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// An array without elements needs its type spelled out. The result is a floating reference, taken
// over by the tuple or the reply it is put into.
GVariant* emptyPixmaps() {
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

}  // namespace

// GDBus, the name watch and the menu items hold this object's raw address as callback data. It
// therefore lives on the heap, where moving the unique_ptr into the StatusItem leaves the address
// unchanged.
struct StatusItem::Impl {
  // Borrowed: no reference is taken, so the connection must outlive the item, whose destructor
  // still makes a call on it.
  GDBusConnection* bus = nullptr;
  Callbacks cb;
  std::string name;
  guint registration = 0;
  guint watch = 0;
  GDBusNodeInfo* node = nullptr;
  DbusmenuServer* menuServer = nullptr;
  DbusmenuMenuitem* menuRoot = nullptr;
  // The items last published, kept so that setMenu can recognise an unchanged menu.
  std::vector<TrayMenuItem> menu;
  Image icon;
  std::string tipTitle, tipText;
  // Cancels a registration call still under way when the item goes.
  GCancellable* cancel = g_cancellable_new();

  // A null destination broadcasts the signal to every listener on the bus. The result is not
  // checked.
  void emit(const char* signal, GVariant* args = nullptr) {
    g_dbus_connection_emit_signal(bus, nullptr, kItemPath, kItemInterface, signal, args, nullptr);
  }

  // Before the first setIcon the picture is empty and the desktop gets an empty list. Otherwise
  // the list holds one size; a 16 x 16 icon carries 16 * 16 * 4 = 1024 bytes.
  GVariant* pixmaps() const {
    if (icon.W <= 0) return emptyPixmaps();
    std::vector<uint8_t> argb = argbPixmap(icon);
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    // The "@" puts the finished byte array in as it is; the tuple takes over its floating
    // reference.
    GVariant* one = g_variant_new("(ii@ay)", icon.W, icon.H, bytes);
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
  }

  // Called by GDBus for each read, so the answer reflects the current state. A property added to
  // kItemXml needs a branch here unless it is a string that may be empty.
  GVariant* property(const char* p) const {
    std::string_view n = p;
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string("ZevrinAgent");
    if (n == "Title") return g_variant_new_string("Zevrin Agent");
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconPixmap") return pixmaps();
    if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return emptyPixmaps();
    if (n == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "", emptyPixmaps(), tipTitle.c_str(), tipText.c_str());
    // False tells the desktop that the item handles Activate itself, so a primary click need not
    // simply open the exported menu.
    if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (n == "Menu") return g_variant_new_object_path(kMenuPath);
    // IconThemePath, IconName, OverlayIconName, AttentionIconName, AttentionMovieName
    return g_variant_new_string("");
  }

  void call(const char* method, GDBusMethodInvocation* inv) {
    std::string_view m = method;
    // The reply goes out before the callback, so the desktop does not wait while a menu or window
    // is being opened. SecondaryActivate and Scroll are answered too, but have no effect.
    g_dbus_method_invocation_return_value(inv, nullptr);
    if (m == "Activate" && cb.activate) cb.activate();
    if (m == "ContextMenu" && cb.contextMenu) cb.contextMenu();
  }
};

// The order matters: the object is exported before the bus name is requested, so whoever finds the
// name also finds the object. The watch comes last, when the menu is in place.
Result<std::unique_ptr<StatusItem>> StatusItem::create(GDBusConnection* bus, Callbacks cb) {
  auto impl = std::make_unique<Impl>();
  impl->bus = bus;
  impl->cb = std::move(cb);
  impl->name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";

  GError* err = nullptr;
  impl->node = g_dbus_node_info_new_for_xml(kItemXml, &err);
  if (!impl->node) {
    Error e = Error::make(std::string("StatusNotifierItem: ") + err->message);
    g_error_free(err);
    return e;
  }
  static const GDBusInterfaceVTable vtable = {
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
          GVariant*, GDBusMethodInvocation* inv,
          gpointer data) { static_cast<Impl*>(data)->call(method, inv); },
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
          gpointer data) -> GVariant* { return static_cast<Impl*>(data)->property(prop); },
      nullptr,
      {}};
  // GDBus gets the plain Impl pointer without a free function; the destructor must unregister the
  // object before Impl is freed.
  impl->registration = g_dbus_connection_register_object(bus, kItemPath, impl->node->interfaces[0],
                                                         &vtable, impl.get(), nullptr, &err);
  if (!impl->registration) {
    Error e = Error::make(std::string("StatusNotifierItem: ") + err->message);
    g_error_free(err);
    return e;
  }
  // The name under which the watcher knows the item.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", impl->name.c_str(), 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (!reply) {
    Error e = Error::make(std::string("StatusNotifierItem: ") + err->message);
    g_error_free(err);
    return e;
  }
  g_variant_unref(reply);

  impl->menuServer = dbusmenu_server_new(kMenuPath);
  impl->menuRoot = dbusmenu_menuitem_new();
  // Impl keeps its own reference to the root besides the server's, because setMenu fills it later
  // and the destructor gives it back.
  dbusmenu_server_set_root(impl->menuServer, impl->menuRoot);

  // Both handlers are delivered through the main loop, so the first report comes after create has
  // returned and the caller has stored the item.
  impl->watch = g_bus_watch_name_on_connection(
      bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* i = static_cast<Impl*>(data);
        if (i->cb.watcherAppeared) i->cb.watcherAppeared();
      },
      +[](GDBusConnection*, const gchar*, gpointer data) {
        auto* i = static_cast<Impl*>(data);
        if (i->cb.watcherVanished) i->cb.watcherVanished();
      },
      impl.get(), nullptr);
  // Copied before impl is moved into the item.
  std::string name = impl->name;
  auto item = std::unique_ptr<StatusItem>(new StatusItem(std::move(impl)));
  item->name_ = std::move(name);
  return item;
}

StatusItem::StatusItem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Cancelling comes first, so that a registration answered later does not call back into an owner
// that may be gone. The watch and the object are then removed while Impl still exists, as their
// callbacks point to it. The name is given up last, with at most two seconds spent waiting for the
// bus.
StatusItem::~StatusItem() {
  g_cancellable_cancel(impl_->cancel);
  g_object_unref(impl_->cancel);
  if (impl_->watch) g_bus_unwatch_name(impl_->watch);
  if (impl_->registration) g_dbus_connection_unregister_object(impl_->bus, impl_->registration);
  if (impl_->menuServer) g_object_unref(impl_->menuServer);
  if (impl_->menuRoot) g_object_unref(impl_->menuRoot);
  if (impl_->node) g_dbus_node_info_unref(impl_->node);
  GVariant* reply = g_dbus_connection_call_sync(
      impl_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ReleaseName", g_variant_new("(s)", impl_->name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
      2000, nullptr, nullptr);
  if (reply) g_variant_unref(reply);
}

void StatusItem::setIcon(const Image& img) {
  // Stored before the signal, since the desktop may read IconPixmap as soon as it hears of the
  // change.
  impl_->icon = img;
  impl_->emit("NewIcon");
}

void StatusItem::setTooltip(const std::string& text) {
  // The first line is the tooltip's title, the others its text.
  size_t lf = text.find('\n');
  // "A\nB\nC" gives the title "A" and the text "B\nC". Without a line break lf is npos, and the
  // whole string becomes the title.
  impl_->tipTitle = text.substr(0, lf);
  impl_->tipText = lf == std::string::npos ? "" : text.substr(lf + 1);
  impl_->emit("NewToolTip");
}

void StatusItem::setMenu(const std::vector<TrayMenuItem>& items) {
  // The tray calls this at each refresh, so equal items must not rebuild the menu and make the
  // desktop load it again.
  if (items == impl_->menu) return;
  impl_->menu = items;
  // The list and the references to the old children are handed over, so both are released here.
  GList* old = dbusmenu_menuitem_take_children(impl_->menuRoot);
  g_list_free_full(old, g_object_unref);
  for (const TrayMenuItem& it : items) {
    DbusmenuMenuitem* mi = dbusmenu_menuitem_new();
    if (it.separator) {
      dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
    } else {
      dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL, menuLabel(it.label).c_str());
      dbusmenu_menuitem_property_set_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED, it.enabled);
      // The command travels with the menu item itself, so the handler needs only Impl and reads
      // the command back when the item is chosen.
      g_object_set_data(G_OBJECT(mi), "zevrin-command", GINT_TO_POINTER(int(it.command)));
      g_signal_connect(mi, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                       G_CALLBACK(+[](DbusmenuMenuitem* m, guint, gpointer data) {
                         auto* i = static_cast<Impl*>(data);
                         auto cmd = static_cast<TrayCommand>(
                             GPOINTER_TO_INT(g_object_get_data(G_OBJECT(m), "zevrin-command")));
                         if (cmd != TrayCommand::None && i->cb.command) i->cb.command(cmd);
                       }),
                       impl_.get());
    }
    dbusmenu_menuitem_child_append(impl_->menuRoot, mi);
    // The root holds its own reference after the append; dropping this one leaves the child to
    // live as long as it is in the menu.
    g_object_unref(mi);
  }
}

void StatusItem::registerWithWatcher(std::function<void(bool)> done) {
  // The callback must outlive this call, so it moves to the heap; the completion handler takes it
  // back into a unique_ptr and frees it whatever the outcome.
  auto* fn = new std::function<void(bool)>(std::move(done));
  g_dbus_connection_call(
      impl_->bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", impl_->name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      impl_->cancel,
      +[](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(bool)>> fn(
            static_cast<std::function<void(bool)>*>(data));
        GError* err = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
        if (reply) g_variant_unref(reply);
        const bool cancelled = err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        if (err) g_error_free(err);
        // After a cancellation done is not called at all, because the object it refers to may
        // already be destroyed. In other cases the reply pointer, already released, is only
        // compared with null.
        if (!cancelled) (*fn)(reply != nullptr);
      },
      fn);
}

}  // namespace zevrin::ui
