// One support session's clipboard link: texts that other programs copy go to
// the session's technician as "clip" control messages, and the technician's
// "clip" texts go onto the clipboard. The last text exchanged either way is
// remembered, so that a text does not bounce back to where it came from.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "clip/clipboard_thread.h"

namespace zevrin {

// Longer texts (as UTF-8) are not exchanged in either direction.
inline constexpr size_t kMaxClipText = 1048576;

class ClipboardSync {
 public:
  // Sends an encoded control message to the technician.
  using SendCtrl = std::function<void(const std::string& json)>;

  explicit ClipboardSync(clipboardThread& thread = processClipboard());
  // Ends the subscription.
  ~ClipboardSync();
  ClipboardSync(const ClipboardSync&) = delete;
  ClipboardSync& operator=(const ClipboardSync&) = delete;

  // The control channel opened (and input is allowed): from now on every
  // text copied on the computer goes to send as a "clip" message. A second
  // call does nothing.
  void startClipboard(SendCtrl send);
  // The session ends: no more texts go to it.
  void stopClipboard();
  // A "clip" message from the technician: puts text on the clipboard. Waits
  // for the clipboard (at most a few seconds); failures are logged once per
  // session and not answered.
  void setClipboard(const std::string& text);

  // The last text exchanged with the technician.
  std::string clipLast() const;

 private:
  // What the subscription shares with the session; it may outlive both.
  struct Link {
    std::mutex clipMu;  // guards the fields below
    clipboardThread::StopFn clipStop;
    std::string clipLast;
    bool clipNoted = false;  // a failed write has been logged
    bool started = false;
    SendCtrl send;  // set once before the subscription starts
  };
  static void forward(const std::shared_ptr<Link>& link, const std::string& text);

  clipboardThread& thread_;
  std::shared_ptr<Link> link_ = std::make_shared<Link>();
};

}  // namespace zevrin
