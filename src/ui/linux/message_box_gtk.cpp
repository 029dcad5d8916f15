// Message boxes as GTK message dialogs above every other window.
#include <gtk/gtk.h>

#include <atomic>

#include "ui/linux/ui_thread.h"
#include "ui/message_box.h"

namespace zevrin::ui {

namespace {

// Atomic so that the setter and the getter may run on different threads. messageBox does not
// consult it.
std::atomic<bool> gui{false};

const Error& errNoDesktop() {
  static const Error e = Error::make("nema grafičkog zaslona za poruku");
  return e;
}

// An open box; freed when it closes.
struct Box {
  GtkWidget* dialog;
  UiThread::Done done;
  int onClose;  // what closing the window without a button means
  // Id from addCloser; finish needs it to withdraw the closer.
  int closer;
};

// Ends the box for a button, a closed window and the UI thread's closer alike. The callback is
// moved out first because b is deleted before it runs, so nothing may use b after that.
void finish(Box* b, int result) {
  UiThread::get().removeCloser(b->closer);
  gtk_widget_destroy(b->dialog);
  UiThread::Done done = std::move(b->done);
  delete b;
  done(result);
}

}  // namespace

void setGuiMessages(bool on) {
  gui = on;
}

bool guiMessages() {
  return gui;
}

Result<int> messageBox(const std::string& text, uint32_t flags) {
  return messageBox(text, kBoxTitle, flags);
}

Result<int> messageBox(const std::string& text, const std::string& caption, uint32_t flags) {
  UiThread& ui = UiThread::get();
  if (!ui.available()) return errNoDesktop();
  // The low four bits choose the buttons and the next four the icon: 0x34 splits into 0x04 and
  // 0x30. Unknown button values get a single OK button.
  const uint32_t buttons = flags & 0x0F;
  const uint32_t icon = flags & 0xF0;
  auto r = ui.runWindow([&](UiThread::Done done) {
    GtkMessageType type = GTK_MESSAGE_OTHER;
    if (icon == kMbIconError) type = GTK_MESSAGE_ERROR;
    if (icon == kMbIconQuestion) type = GTK_MESSAGE_QUESTION;
    if (icon == kMbIconWarning) type = GTK_MESSAGE_WARNING;
    if (icon == kMbIconInformation) type = GTK_MESSAGE_INFO;
    // The text goes in as an argument of "%s", so a percent sign in it is not read as a format.
    GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                          text.c_str());
    gtk_window_set_title(GTK_WINDOW(d), caption.c_str());
    int onClose = kIdBoxOk;
    if (buttons == kMbYesNo) {
      gtk_dialog_add_buttons(GTK_DIALOG(d), "Da", kIdBoxYes, "Ne", kIdBoxNo, nullptr);
      onClose = kIdBoxNo;
    } else if (buttons == kMbOkCancel) {
      gtk_dialog_add_buttons(GTK_DIALOG(d), "U redu", kIdBoxOk, "Odustani", kIdBoxCancel, nullptr);
      onClose = kIdBoxCancel;
    } else {
      gtk_dialog_add_button(GTK_DIALOG(d), "U redu", kIdBoxOk);
    }
    // The closer needs the box's address, so the box is made with closer 0 and the real id is
    // filled in next.
    auto* box = new Box{d, std::move(done), onClose, 0};
    box->closer = UiThread::get().addCloser([box] { finish(box, box->onClose); });
    g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer data) {
                       auto* b = static_cast<Box*>(data);
                       // GTK's own responses, such as the one for a closed window, are negative
                       // and become onClose.
                       finish(b, response >= 0 ? response : b->onClose);
                     }),
                     box);
    gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
    gtk_widget_show_all(d);
    gtk_window_present(GTK_WINDOW(d));
  });
  if (!r) return errNoDesktop();
  return *r;
}

}  // namespace zevrin::ui
