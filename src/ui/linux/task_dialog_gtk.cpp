// taskDialog on GTK 3: a window with the main icon beside the main
// instruction and the content, a row of buttons, and the footer with its
// icon under a separator. Everything runs on the UI thread.
#include <gtk/gtk.h>

#include <map>

#include "ui/linux/markup.h"
#include "ui/linux/pixbuf.h"
#include "ui/linux/ui_thread.h"
#include "ui/task_dialog.h"

namespace zevrin::ui {

const Error& errTaskDialogUnavailable() {
  static const Error e = Error::make("TaskDialog nije dostupan");
  return e;
}

// The GTK side of one dialog. The window pointer doubles as the open state: it is set in open and
// cleared in close, and most entry points return early when it is null.
struct taskDialog::Impl {
  // The owning dialog, set by its constructor. Flags and callbacks are read through it when
  // needed, not copied.
  taskDialog* self = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* mainLabel = nullptr;
  GtkWidget* contentLabel = nullptr;
  GtkWidget* footerLabel = nullptr;
  // Buttons by id, for the default button and the methods that change one. If two buttons share an
  // id, both can be clicked but only the later one is found here.
  std::map<int, GtkWidget*> buttons;
  // Source id of the 200 ms timer; 0 means none is running.
  guint timer = 0;
  int closer = 0;
  UiThread::Done done;

  bool links() const { return self->Flags & kTdfEnableHyperlinks; }
  // Decides whether Escape and the window's close button work: either the flag is set or the
  // dialog has a Cancel button.
  bool cancellable() const {
    return (self->Flags & kTdfAllowDialogCancellation) || (self->Common & kTdcbfCancel);
  }

  // Anchors in the main instruction stay plain text whatever the flags say. An empty text hides
  // the label, so it takes no space.
  void setMain(const std::string& text) {
    gtk_label_set_markup(GTK_LABEL(mainLabel),
                         ("<span size=\"large\" weight=\"bold\" foreground=\"#1c3f94\">" +
                          dialogMarkup(text, false) + "</span>")
                             .c_str());
    gtk_widget_set_visible(mainLabel, !text.empty());
  }
  void setContent(const std::string& text) {
    gtk_label_set_markup(GTK_LABEL(contentLabel), dialogMarkup(text, links()).c_str());
    gtk_widget_set_visible(contentLabel, !text.empty());
  }
  void setFooter(const std::string& text) {
    // The label exists only if the footer had text when the dialog opened; otherwise a later
    // footer text is dropped.
    if (footerLabel)
      gtk_label_set_markup(GTK_LABEL(footerLabel), dialogMarkup(text, links()).c_str());
  }

  // Closes the window once, with the button that closed it.
  void close(int result) {
    // A second call, for example from a callback that already closed the dialog, ends here, so
    // done runs at most once.
    if (!window) return;
    if (timer) g_source_remove(timer);
    timer = 0;
    UiThread::get().removeCloser(closer);
    GtkWidget* w = window;
    // Cleared before the destroy, so anything that runs during it already sees a closed dialog.
    // The button map is emptied too, as its widgets die with the window.
    window = nullptr;
    buttons.clear();
    gtk_widget_destroy(w);
    // Last, because it hands the result to the waiting Show.
    if (done) done(result);
  }

  void pressed(int id) {
    if (!window) return;
    // OnButton returning true keeps the dialog open; false, or no handler, closes it with this id.
    // If the handler closed the dialog itself, the close below does nothing.
    if (self->OnButton && self->OnButton(*self, id)) return;
    close(id);
  }

  GtkWidget* addButton(GtkWidget* box, int id, const std::string& text) {
    GtkWidget* b = gtk_button_new_with_label(text.c_str());
    // The id is stored on the widget, so one handler serves all the buttons.
    g_object_set_data(G_OBJECT(b), "zevrin-id", GINT_TO_POINTER(id));
    g_signal_connect(
        b, "clicked", G_CALLBACK(+[](GtkButton* btn, gpointer data) {
          auto* impl = static_cast<Impl*>(data);
          impl->pressed(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(btn), "zevrin-id")));
        }),
        this);
    gtk_container_add(GTK_CONTAINER(box), b);
    buttons[id] = b;
    return b;
  }

  // With maxChars zero or negative the label gets no width limit.
  GtkWidget* label(bool wrap, int maxChars) {
    GtkWidget* l = gtk_label_new(nullptr);
    gtk_label_set_xalign(GTK_LABEL(l), 0);
    gtk_label_set_line_wrap(GTK_LABEL(l), wrap);
    if (maxChars > 0) gtk_label_set_max_width_chars(GTK_LABEL(l), maxChars);
    g_signal_connect(l, "activate-link",
                     G_CALLBACK(+[](GtkLabel*, gchar* uri, gpointer data) -> gboolean {
                       auto* impl = static_cast<Impl*>(data);
                       if (impl->self->OnLink) impl->self->OnLink(*impl->self, uri);
                       // TRUE marks the link as handled, so GTK does not open the target itself;
                       // without OnLink a click does nothing.
                       return TRUE;
                     }),
                     this);
    return l;
  }

  // Builds and shows the window on the UI thread and returns while it is open; the result comes
  // later through d, called by close.
  void open(UiThread::Done d) {
    done = std::move(d);
    taskDialog& td = *self;
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), td.Title.c_str());
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_type_hint(GTK_WINDOW(window), (td.Flags & kTdfCanBeMinimized)
                                                     ? GDK_WINDOW_TYPE_HINT_NORMAL
                                                     : GDK_WINDOW_TYPE_HINT_DIALOG);
    GdkPixbuf* icon = td.MainIcon ? pixbufFromImage(*td.MainIcon) : nullptr;
    if (icon) gtk_window_set_icon(GTK_WINDOW(window), icon);

    // A dialog unit is a quarter of the font's average character width.
    int maxChars = 0;
    // Characters are kept back for the margins and the icon: a Width of 240 gives 60 - 8 = 52 with
    // an icon and 57 without. A very small Width can fall below 1, which means no limit.
    if (td.Width > 0) maxChars = static_cast<int>(td.Width / 4) - (icon ? 8 : 3);

    GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window), outer);

    GtkWidget* top = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 14);
    gtk_container_set_border_width(GTK_CONTAINER(top), 16);
    gtk_box_pack_start(GTK_BOX(outer), top, TRUE, TRUE, 0);
    if (icon) {
      GtkWidget* img = gtk_image_new_from_pixbuf(icon);
      gtk_widget_set_valign(img, GTK_ALIGN_START);
      gtk_box_pack_start(GTK_BOX(top), img, FALSE, FALSE, 0);
      // The window and the image widget hold their own references, so the one from pixbufFromImage
      // is given back here.
      g_object_unref(icon);
    }
    GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    gtk_box_pack_start(GTK_BOX(top), texts, TRUE, TRUE, 0);
    mainLabel = label(true, maxChars);
    contentLabel = label(true, maxChars);
    // Also asks for this width when the text is short, so the dialog does not shrink to fit it.
    if (maxChars > 0) gtk_label_set_width_chars(GTK_LABEL(contentLabel), maxChars);
    gtk_box_pack_start(GTK_BOX(texts), mainLabel, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(texts), contentLabel, FALSE, FALSE, 0);

    GtkWidget* row = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(row), GTK_BUTTONBOX_END);
    gtk_box_set_spacing(GTK_BOX(row), 6);
    gtk_container_set_border_width(GTK_CONTAINER(row), 12);
    gtk_box_pack_start(GTK_BOX(outer), row, FALSE, FALSE, 0);
    // The dialog's own buttons come first, then the common ones in the table's fixed order,
    // whatever the order of the bits.
    for (const tdButton& b : td.Buttons) addButton(row, b.ID, b.Text);
    static const struct {
      uint32_t flag;
      int id;
      const char* text;
    } common[] = {{kTdcbfOk, kIdOk, "U redu"},
                  {kTdcbfYes, kIdYes, "Da"},
                  {kTdcbfNo, kIdNo, "Ne"},
                  {kTdcbfCancel, kIdCancel, "Odustani"},
                  {kTdcbfClose, kIdClose, "Zatvori"}};
    for (const auto& c : common)
      if (td.Common & c.flag) addButton(row, c.id, c.text);

    if (!td.Footer.empty()) {
      gtk_box_pack_start(GTK_BOX(outer), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE,
                         FALSE, 0);
      GtkWidget* foot = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
      gtk_container_set_border_width(GTK_CONTAINER(foot), 12);
      gtk_box_pack_start(GTK_BOX(outer), foot, FALSE, FALSE, 0);
      // Stays null for any other value, and then the footer shows text only.
      const char* iconName = nullptr;
      switch (td.FooterIcon) {
        case kTdShieldIcon:
          iconName = "security-high";
          break;
        case kTdInformationIcon:
          iconName = "dialog-information";
          break;
        case kTdWarningIcon:
          iconName = "dialog-warning";
          break;
        case kTdErrorIcon:
          iconName = "dialog-error";
          break;
        default:
          break;
      }
      if (iconName) {
        GtkWidget* img = gtk_image_new_from_icon_name(iconName, GTK_ICON_SIZE_SMALL_TOOLBAR);
        gtk_widget_set_valign(img, GTK_ALIGN_START);
        gtk_box_pack_start(GTK_BOX(foot), img, FALSE, FALSE, 0);
      }
      // Four characters more than the labels above: 52 becomes 56.
      footerLabel = label(true, maxChars > 0 ? maxChars + 4 : 0);
      gtk_box_pack_start(GTK_BOX(foot), footerLabel, TRUE, TRUE, 0);
      setFooter(td.Footer);
    }

    g_signal_connect(window, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       auto* impl = static_cast<Impl*>(data);
                       if (impl->cancellable()) impl->close(kIdCancel);
                       // TRUE stops GTK from destroying the window itself: either close has done
                       // it, or the dialog must stay open.
                       return TRUE;
                     }),
                     this);
    g_signal_connect(window, "key-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventKey* ev, gpointer data) -> gboolean {
                       auto* impl = static_cast<Impl*>(data);
                       // Other keys go on to GTK. Escape is swallowed even when the dialog cannot
                       // be cancelled.
                       if (ev->keyval != GDK_KEY_Escape) return FALSE;
                       if (impl->cancellable()) impl->close(kIdCancel);
                       return TRUE;
                     }),
                     this);

    // Must come before the two texts are set: showing everything would bring back a label that
    // setMain or setContent had hidden for being empty.
    gtk_widget_show_all(window);
    setMain(td.Main);
    setContent(td.Content);
    if (auto it = buttons.find(td.Default); it != buttons.end()) {
      // GTK accepts a widget as the window's default only once it can be one.
      gtk_widget_set_can_default(it->second, TRUE);
      gtk_window_set_default(GTK_WINDOW(window), it->second);
      gtk_widget_grab_focus(it->second);
    }
    // When the UI thread stops, the dialog ends as cancelled, even if the user could not cancel
    // it.
    closer = UiThread::get().addCloser([this] { close(kIdCancel); });
    if (td.Flags & kTdfCallbackTimer)
      timer = g_timeout_add(
          200,
          +[](gpointer data) -> gboolean {
            auto* impl = static_cast<Impl*>(data);
            // The source keeps running until close removes it.
            if (impl->window && impl->self->OnTimer) impl->self->OnTimer(*impl->self);
            return G_SOURCE_CONTINUE;
          },
          this);
    // Runs last, when the labels, buttons and closer exist, so the handler can already use
    // SetText, EnableButton or Click.
    if (td.OnCreated) td.OnCreated(td);
  }
};

taskDialog::taskDialog() : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
}

// Defined here, where Impl is a complete type, as unique_ptr needs for deleting it.
taskDialog::~taskDialog() = default;

// Gives the id passed to close. The same error covers a missing desktop and a window that could
// not be run.
Result<int> taskDialog::Show() {
  UiThread& ui = UiThread::get();
  if (!ui.available()) return errTaskDialogUnavailable();
  auto r = ui.runWindow([this](UiThread::Done done) { impl_->open(std::move(done)); });
  if (!r) return errTaskDialogUnavailable();
  return *r;
}

void taskDialog::SetText(TdElement element, const std::string& text) {
  // Texts set before opening or after closing are ignored; the fields are what open reads.
  if (!impl_->window) return;
  switch (element) {
    case TdElement::Content:
      impl_->setContent(text);
      break;
    case TdElement::MainInstruction:
      impl_->setMain(text);
      break;
    case TdElement::Footer:
      impl_->setFooter(text);
      break;
    // This window has no expandable part, so such text is dropped.
    case TdElement::ExpandedInformation:
      break;
  }
}

// Takes the same path as a real click, so OnButton can still keep the dialog open.
void taskDialog::Click(int button) {
  if (!impl_->window) return;
  impl_->pressed(button);
}

// An unknown id has no effect, nor does a closed dialog, whose map is empty.
void taskDialog::EnableButton(int button, bool enable) {
  if (auto it = impl_->buttons.find(button); it != impl_->buttons.end())
    gtk_widget_set_sensitive(it->second, enable);
}

void taskDialog::ShieldButton(int button) {
  if (auto it = impl_->buttons.find(button); it != impl_->buttons.end()) {
    gtk_button_set_image(GTK_BUTTON(it->second),
                         gtk_image_new_from_icon_name("security-high", GTK_ICON_SIZE_BUTTON));
    // GTK 3 normally hides images on buttons that also have a label.
    gtk_button_set_always_show_image(GTK_BUTTON(it->second), TRUE);
  }
}

void taskDialog::Topmost() {
  if (!impl_->window) return;
  gtk_window_set_keep_above(GTK_WINDOW(impl_->window), TRUE);
  gtk_window_present(GTK_WINDOW(impl_->window));
}

// Null before the dialog opens and after it closes.
void* taskDialog::window() const {
  return impl_->window;
}

}  // namespace zevrin::ui
