// The process's one clipboard thread. It runs the computer's clipboard
// (platform/clipboard.h): every read and write of the agent happens there.
// Sessions subscribe to the texts that other programs copy and write the
// technicians' texts through it; only the newest of several waiting writes
// is carried out.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/tasks.h"
#include "core/thread.h"
#include "platform/clipboard.h"

namespace zevrin {

// Larger clipboard contents (counted as UTF-16 with its terminating zero, as
// the block that holds them) are not read.
inline constexpr size_t kMaxClipBlock = 4194304;
// How long a write waits for the clipboard thread.
inline constexpr std::chrono::seconds kClipWriteWait{3};

// "zamijenjeno novijim tekstom": a newer write came before this one was done.
const Error& errClipReplaced();
// "međuspremnik ne odgovara": the thread did not carry out the write in time.
const Error& errClipNoAnswer();
// "nema međuspremnika": the process has no clipboard to work with.
const Error& errNoClipboard();

class clipboardThread : private ClipboardEvents {
 public:
  using Subscriber = std::function<void(const std::string& text)>;
  using StopFn = std::function<void()>;

  // clip: the clipboard to run; the process's own thread gets it through use().
  explicit clipboardThread(std::shared_ptr<Clipboard> clip = nullptr);
  // Ends the clipboard's loop and joins the thread and the subscriber calls.
  ~clipboardThread() override;
  clipboardThread(const clipboardThread&) = delete;
  clipboardThread& operator=(const clipboardThread&) = delete;

  // Before the first start: the clipboard to run.
  void use(std::shared_ptr<Clipboard> clip);
  // Starts the thread at the first call; every call returns the result of
  // that start, which is never tried again.
  Error start();
  // Registers fn for every text that another program copies; fn runs on a
  // task of its own, one text after the other. The stop function ends the
  // subscription (more calls do nothing).
  Result<StopFn> watch(Subscriber fn);
  // Puts text on the clipboard through the thread and waits for the result
  // at most kClipWriteWait; a text still waiting then is written later.
  Error write(const std::string& text);

 private:
  // A one-slot queue that takes at most one value, so that no sender waits.
  class ResultSlot;
  // A subscriber with the texts still to be handed to it. One task at a time
  // hands them over in order, so that a slow session holds up neither the
  // clipboard nor the others, and never sees an older text after a newer.
  struct Sub {
    Subscriber fn;
    std::mutex mu;  // guards the fields below
    std::deque<std::shared_ptr<const std::string>> queue;
    bool busy = false;  // a task is handing texts over
    bool stopped = false;
  };
  struct Shared {
    std::mutex mu;  // guards the fields below
    std::map<int64_t, std::shared_ptr<Sub>> subs;
    int64_t next = 0;
    std::shared_ptr<const std::string> pending;  // none: nullptr
    std::shared_ptr<ResultSlot> done;
  };

  void loop(const std::shared_ptr<ResultSlot>& started);
  void clipChanged(std::string text) override;
  void clipWake() override;
  Error clipPut(const std::string& text);
  static void handOver(const std::shared_ptr<Sub>& sub);

  std::mutex useMu_;
  std::shared_ptr<Clipboard> configured_;  // under useMu_ until the start
  std::once_flag once_;
  Error err_;                        // written once by the start
  std::shared_ptr<Clipboard> clip_;  // set by the start when it succeeded
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  TaskGroup calls_;  // subscriber calls
  Thread thread_;
};

// The process-wide clipboard thread (exists from the start of the process,
// started on first use).
clipboardThread& processClipboard();
// Sets the clipboard of the process-wide thread; at start-up, before any use.
void useClipboard(std::shared_ptr<Clipboard> clip);
Result<clipboardThread::StopFn> clipWatch(clipboardThread::Subscriber fn);
Error clipWrite(const std::string& text);

// Whether text is well-formed UTF-8.
bool validUtf8(std::string_view text);

}  // namespace zevrin
