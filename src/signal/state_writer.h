// Writes the device state file on a thread of its own, so that the server's
// thread never waits for the disk. Changes that come while a write runs are
// gathered into the next one: however many devices register at once, the
// file is written at most once after the write in progress.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/error.h"
#include "signal/store.h"

namespace zevrin::signal {

class StateWriter {
 public:
  using Done = std::function<void(const Error&)>;

  // Writes the state of store, which must outlive the writer; completions
  // run on ex, the server's thread, which is also the only thread that
  // changes the store and calls save().
  StateWriter(const DeviceStore& store, boost::asio::any_io_executor ex);
  // Writes the changes not yet written; completions still waiting are dropped.
  ~StateWriter();
  StateWriter(const StateWriter&) = delete;
  StateWriter& operator=(const StateWriter&) = delete;

  // The store has changed: done (may be empty) runs once a write that holds
  // the change has finished, with that write's result.
  void save(Done done);
  // The same, waiting for that write: for the rare change whose caller must
  // answer with the result.
  Error saveAndWait();

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::pair<uint64_t, DeviceStore>> next;  // waits for the thread
    uint64_t finished = 0;
    Error result;  // of write number finished
    bool stop = false;
  };

  // Hands a copy of the store to the thread; returns its number.
  uint64_t handOver();
  void written(uint64_t seq, const Error& result);
  static void run(Shared& sh, const std::function<void(uint64_t, Error)>& report);

  const DeviceStore& store_;
  boost::asio::any_io_executor ex_;
  // The server thread's side.
  bool dirty_ = false;
  uint64_t handed_ = 0;                            // number of the last copy handed over
  uint64_t confirmed_ = 0;                         // number of the last write whose completion ran
  std::deque<Done> unassigned_;                    // for the next copy
  std::deque<std::pair<uint64_t, Done>> waiting_;  // for a copy handed over
  std::shared_ptr<Shared> sh_;
  std::shared_ptr<bool> alive_;
  std::thread thread_;
};

}  // namespace zevrin::signal
