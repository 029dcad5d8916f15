// The X11 desktop's clipboard: the CLIPBOARD selection, on a connection of
// its own with a hidden window that owns the selection when the agent
// writes. Changes by other clients arrive as XFixes selection events; their
// text is asked for as UTF8_STRING, else STRING or TEXT (Latin-1 converted).
// The agent's text is served as UTF8_STRING, STRING and TEXT, with TARGETS
// and TIMESTAMP; texts larger than the server's request limit go in INCR
// steps, in both directions. A peer that stops taking part in a transfer is
// given up after a time-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/clipboard.h"

namespace zevrin {

struct X11ClipboardOptions {
  // X display; empty: the one named by DISPLAY.
  std::string display;
  // How long a peer may leave a transfer without its next step (an answer,
  // an INCR chunk, the deletion of one) before it is given up.
  std::chrono::milliseconds transferTimeout{5000};
  // Texts of other clients larger than this are not read. The default is
  // the most UTF-8 that a 4 MiB UTF-16 block can hold.
  size_t maxReadBytes = 6u << 20;
};

class X11Clipboard : public Clipboard {
 public:
  explicit X11Clipboard(X11ClipboardOptions o = {});
  ~X11Clipboard() override;

  Error open() override;
  void run(ClipboardEvents& events) override;
  Error put(const std::string& text) override;
  Error wake() override;
  void close() override;

  // Transfers under way: the text being read from another client, and INCR
  // transfers to others (for tests; counted between events).
  size_t transfersUnderWay() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<Clipboard> newX11Clipboard(const X11ClipboardOptions& o = {});

}  // namespace zevrin
