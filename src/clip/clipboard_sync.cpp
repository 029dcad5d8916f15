/*
 * Links one session to the clipboard thread in both directions. startClipboard() subscribes
 * forward(), which sends copied texts out as JSON; setClipboard() writes the technician's texts.
 * Both record the text in clipLast, under the Link's mutex, and forward() drops a text equal to
 * it.
 */
#include "clip/clipboard_sync.h"

#include "core/json.h"
#include "core/log.h"

namespace zevrin {

ClipboardSync::ClipboardSync(clipboardThread& thread) : thread_(thread) {}

ClipboardSync::~ClipboardSync() {
  stopClipboard();
}

void ClipboardSync::startClipboard(SendCtrl send) {
  {
    std::lock_guard<std::mutex> lk(link_->clipMu);
    if (link_->started) return;
    link_->started = true;
    link_->send = std::move(send);
  }
  std::weak_ptr<Link> weak = link_;
  // The weak pointer lets a late call find the session gone and do nothing.
  auto stop = thread_.watch([weak](const std::string& text) {
    if (auto link = weak.lock()) forward(link, text);
  });
  if (!stop.ok()) {
    logf("Međuspremnik nije dostupan: %s", stop.error().text().c_str());
    return;
  }
  std::lock_guard<std::mutex> lk(link_->clipMu);
  link_->clipStop = std::move(*stop);
}

void ClipboardSync::forward(const std::shared_ptr<Link>& link, const std::string& text) {
  if (text.size() > kMaxClipText || !validUtf8(text)) return;
  bool same;
  SendCtrl send;
  {
    std::lock_guard<std::mutex> lk(link->clipMu);
    same = text == link->clipLast;
    link->clipLast = text;
    send = link->send;
  }
  // send runs on a copy without clipMu, so a slow channel does not block setClipboard().
  if (same || !send) return;
  send(json::Object().str("s", text).str("t", "clip").done());
}

void ClipboardSync::stopClipboard() {
  clipboardThread::StopFn stop;
  {
    std::lock_guard<std::mutex> lk(link_->clipMu);
    stop = std::move(link_->clipStop);
    // A moved-from std::function has no specified content; the explicit null makes a second stop
    // do nothing.
    link_->clipStop = nullptr;
  }
  if (stop) stop();
}

void ClipboardSync::setClipboard(const std::string& text) {
  if (text.size() > kMaxClipText) return;
  {
    std::lock_guard<std::mutex> lk(link_->clipMu);
    // Recorded before the write, so that a change report arriving during it is already recognised
    // as an echo.
    link_->clipLast = text;
  }
  Error e = thread_.write(text);
  if (e.ok()) return;
  bool noted;
  {
    std::lock_guard<std::mutex> lk(link_->clipMu);
    noted = link_->clipNoted;
    link_->clipNoted = true;
  }
  if (!noted) logf("Međuspremnik: %s", e.text().c_str());
}

std::string ClipboardSync::clipLast() const {
  std::lock_guard<std::mutex> lk(link_->clipMu);
  return link_->clipLast;
}

}  // namespace zevrin
