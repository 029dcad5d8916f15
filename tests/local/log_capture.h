// The standard log, captured for the lifetime of the object.
#pragma once

#include <memory>
#include <string>

#include "core/log.h"

namespace zevrin::local::testing {

class LogCapture {
 public:
  LogCapture() : ring_(std::make_shared<logRing>()), old_(logging::output()) {
    logging::setOutput(ring_);
  }
  ~LogCapture() { logging::setOutput(old_); }
  std::string text() const { return ring_->bytes(); }
  bool has(const std::string& part) const { return text().find(part) != std::string::npos; }

 private:
  std::shared_ptr<logRing> ring_;
  std::shared_ptr<LogSink> old_;
};

}  // namespace zevrin::local::testing
