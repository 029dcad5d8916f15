// A clipboard that lives in memory: the demo platform's, and the one that
// tests of the clipboard thread drive. Other programs of the pretend computer
// copy through copy(); what the agent writes is kept as the clipboard's text.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "platform/clipboard.h"

namespace zevrin {

class MemoryClipboard : public Clipboard {
 public:
  // onPut, when set, sees every text that put() stores (on the clipboard
  // thread, without locks held).
  explicit MemoryClipboard(std::function<void(const std::string&)> onPut = {});

  Error open() override;
  void run(ClipboardEvents& events) override;
  Error put(const std::string& text) override;
  Error wake() override;
  void close() override;

  // Another program copies text: it becomes the clipboard's text and the
  // change is reported.
  void copy(std::string text);
  // The clipboard's text as it stands.
  std::string text() const;

  // For tests: while held, the clipboard's thread handles nothing (a busy
  // clipboard window); releasing lets it catch up.
  void hold(bool on);
  // For tests: the next open() fails with e.
  void failOpen(Error e);
  // For tests: how many texts put() stored, and how many wake() calls came.
  size_t puts() const;
  size_t wakes() const;

 private:
  const std::function<void(const std::string&)> onPut_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::deque<std::string> changes_;  // copies not yet reported
  bool wakeDue_ = false;
  bool held_ = false;
  bool closed_ = false;
  Error openErr_;
  size_t puts_ = 0, wakes_ = 0;
};

}  // namespace zevrin
