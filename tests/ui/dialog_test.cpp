// The task dialog and the message box on GTK under a private Xvfb, in this
// process: buttons that keep the dialog open or close it, presses from the
// callbacks, cancellation, enabling, texts changed while it is open.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "support/expect_ok.h"
#include "ui/linux/ui_thread.h"
#include "ui/message_box.h"
#include "ui/task_dialog.h"
#include "x11/xvfb.h"

namespace zevrin::ui {
namespace {

// One X server for the whole binary: the process's UI thread opens its
// display once.
class XEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(xvfb.start(800, 600));
    ::setenv("DISPLAY", xvfb.name().c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(UiThread::get().available());
  }
  // The UI thread lets go of the display before the server goes.
  void TearDown() override {
    UiThread::get().stop();
    xvfb.stop();
  }
  zevrin::testing::Xvfb xvfb;
};
const auto* env = ::testing::AddGlobalTestEnvironment(new XEnvironment);

// Whether a button of the open dialog is enabled, read on the UI thread.
bool sensitive(taskDialog& d, const std::string& label) {
  bool found = false;
  UiThread::get().call([&] {
    std::function<void(GtkWidget*)> walk = [&](GtkWidget* w) {
      if (GTK_IS_BUTTON(w) && label == gtk_button_get_label(GTK_BUTTON(w)))
        found = gtk_widget_get_sensitive(w);
      if (GTK_IS_CONTAINER(w)) {
        GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList* k = kids; k; k = k->next) walk(GTK_WIDGET(k->data));
        g_list_free(kids);
      }
    };
    if (d.window()) walk(GTK_WIDGET(d.window()));
  });
  return found;
}

// Follows the link of the label whose text has part, as a click would.
void clickLink(taskDialog& d, const std::string& part) {
  std::function<void(GtkWidget*)> walk = [&](GtkWidget* w) {
    if (GTK_IS_LABEL(w) &&
        std::string(gtk_label_get_label(GTK_LABEL(w))).find(part) != std::string::npos) {
      gboolean handled = FALSE;
      g_signal_emit_by_name(w, "activate-link", "veza", &handled);
    }
    if (GTK_IS_CONTAINER(w)) {
      GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
      for (GList* k = kids; k; k = k->next) walk(GTK_WIDGET(k->data));
      g_list_free(kids);
    }
  };
  walk(GTK_WIDGET(d.window()));
}

TEST(TaskDialog, ButtonsKeepOrCloseAndShowReturnsTheOneThatClosed) {
  taskDialog d;
  d.Title = "Proba";
  d.Main = "Glavni tekst";
  d.Content = "Sadržaj";
  d.Footer = "Podnožje s <a href=\"veza\">vezom</a> & ostalim";
  d.Buttons = {{100, "Ostavi"}, {101, "Zatvori"}};
  d.Flags = kTdfEnableHyperlinks | kTdfCallbackTimer;
  std::vector<int> pressed;
  std::vector<std::string> links;
  int ticks = 0;
  bool wasOpenAtCreation = false;
  d.OnCreated = [&](taskDialog& t) {
    wasOpenAtCreation = t.window() != nullptr;
    t.SetText(TdElement::Content, "Promijenjeno");
  };
  d.OnButton = [&](taskDialog&, int id) {
    pressed.push_back(id);
    return id == 100;
  };
  d.OnLink = [&](taskDialog&, const std::string& target) { links.push_back(target); };
  // The timer presses "Ostavi" (kept open), follows the link, disables a
  // button, then presses "Zatvori".
  d.OnTimer = [&](taskDialog& t) {
    ++ticks;
    if (ticks == 1) {
      t.Click(100);
      t.EnableButton(100, false);
      clickLink(t, "vezom");
    }
    if (ticks == 2) {
      EXPECT_TRUE(t.window());
      t.Click(101);
    }
  };
  d.SetText(TdElement::MainInstruction, "nije otvoren");  // changes nothing, breaks nothing
  EXPECT_EQ(d.window(), nullptr);
  auto r = d.Show();
  ASSERT_OK(r);
  EXPECT_EQ(*r, 101);
  EXPECT_EQ(pressed, (std::vector<int>{100, 101}));
  EXPECT_EQ(links, std::vector<std::string>{"veza"});
  EXPECT_TRUE(wasOpenAtCreation);
  EXPECT_EQ(d.window(), nullptr);
}

TEST(TaskDialog, WithoutHandlerAButtonClosesAndCancellationNeedsItsFlag) {
  {
    taskDialog d;
    d.Buttons = {{7, "Jedan"}};
    d.Common = kTdcbfOk;
    d.Flags = kTdfCallbackTimer;
    d.OnTimer = [](taskDialog& t) { t.Click(kIdOk); };
    auto r = d.Show();
    ASSERT_OK(r);
    EXPECT_EQ(*r, kIdOk);
  }
  for (bool allowed : {false, true}) {
    taskDialog d;
    d.Buttons = {{5, "Gumb"}};
    d.Flags = kTdfCallbackTimer | (allowed ? kTdfAllowDialogCancellation : 0);
    int ticks = 0;
    d.OnTimer = [&](taskDialog& t) {
      // The close box asks first; without the flag the dialog stays.
      if (++ticks == 1) gtk_window_close(GTK_WINDOW(t.window()));
      if (ticks == 3) {
        EXPECT_TRUE(sensitive(t, "Gumb"));
        t.Click(5);
      }
    };
    auto r = d.Show();
    ASSERT_OK(r);
    EXPECT_EQ(*r, allowed ? kIdCancel : 5);
  }
}

TEST(TaskDialog, ShownFromAnotherThreadWhileTheUiThreadStaysFree) {
  taskDialog d;
  d.Buttons = {{9, "Kraj"}};
  std::atomic<bool> open{false};
  d.OnCreated = [&](taskDialog&) { open = true; };
  Result<int> r = Error::make("not shown");
  std::thread t([&] { r = d.Show(); });
  for (int i = 0; i < 500 && !open; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(open);
  EXPECT_TRUE(sensitive(d, "Kraj"));
  UiThread::get().call([&] { d.EnableButton(9, false); });
  EXPECT_FALSE(sensitive(d, "Kraj"));
  UiThread::get().call([&] { d.Click(9); });
  t.join();
  ASSERT_OK(r);
  EXPECT_EQ(*r, 9);
}

TEST(MessageBox, ReturnsTheButtonPressed) {
  for (auto [flags, response] : {std::pair{kMbYesNo | kMbIconQuestion, kIdBoxNo},
                                 std::pair{kMbOk | kMbIconError, kIdBoxOk}}) {
    std::atomic<bool> done{false};
    // Presses the box's button as soon as it is there.
    std::thread presser([&, response = response] {
      while (!done) {
        UiThread::get().call([&] {
          GList* tops = gtk_window_list_toplevels();
          for (GList* w = tops; w; w = w->next)
            if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
              gtk_dialog_response(GTK_DIALOG(w->data), response);
          g_list_free(tops);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    auto r = messageBox("Pitanje?", flags);
    done = true;
    presser.join();
    ASSERT_OK(r);
    EXPECT_EQ(*r, response);
  }
}

}  // namespace
}  // namespace zevrin::ui
