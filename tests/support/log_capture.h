// Captures what the standard log writes while it lives, and puts the previous
// output back afterwards.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace zevrin::testsupport {

class LogCapture {
 public:
  LogCapture() : saved_(logging::output()), sink_(std::make_shared<Sink>()) {
    logging::setOutput(sink_);
  }
  ~LogCapture() { logging::setOutput(saved_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far.
  std::string text() const { return sink_->text(); }
  bool has(const std::string& part) const { return text().find(part) != std::string::npos; }
  // How often part stands in the text.
  size_t count(const std::string& part) const {
    std::string t = text();
    size_t n = 0;
    for (size_t p = t.find(part); p != std::string::npos; p = t.find(part, p + 1)) ++n;
    return n;
  }
  // The messages without their time stamps, one per line.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    std::string all = text();
    size_t start = 0;
    while (start < all.size()) {
      size_t nl = all.find('\n', start);
      if (nl == std::string::npos) nl = all.size();
      std::string line = all.substr(start, nl - start);
      size_t blank = line.find(' ');
      out.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
      start = nl + 1;
    }
    return out;
  }

 private:
  class Sink : public LogSink {
   public:
    void write(std::string_view b) override {
      std::lock_guard<std::mutex> l(mu_);
      text_.append(b);
    }
    std::string text() {
      std::lock_guard<std::mutex> l(mu_);
      return text_;
    }

   private:
    std::mutex mu_;
    std::string text_;
  };
  std::shared_ptr<LogSink> saved_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace zevrin::testsupport
