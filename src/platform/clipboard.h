// The computer's clipboard as the process's one clipboard thread works with
// it: a desktop implementation (X11 selections) and an in-memory one for the
// demo platform. The thread calls open(), then run() until it returns; every
// other call except wake() and close() happens inside run(), on that thread.
#pragma once

#include <string>

#include "core/error.h"

namespace zevrin {

// What a clipboard tells the thread that runs it, on that thread.
class ClipboardEvents {
 public:
  virtual ~ClipboardEvents() = default;
  // Another program put text on the clipboard: its characters as UTF-8
  // (possibly empty). Changes that put() made are never reported.
  virtual void clipChanged(std::string text) = 0;
  // wake() was called; several calls may arrive as one.
  virtual void clipWake() = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Connects, makes the hidden window and starts listening for changes.
  virtual Error open() = 0;
  // Handles clipboard traffic and reports to events until close() or until
  // the connection to the desktop is lost.
  virtual void run(ClipboardEvents& events) = 0;
  // Makes text the clipboard's content, owned by this process.
  virtual Error put(const std::string& text) = 0;
  // Any thread: asks run() to call clipWake() soon; an error when run() no
  // longer runs.
  virtual Error wake() = 0;
  // Any thread: ends run().
  virtual void close() = 0;
};

}  // namespace zevrin
