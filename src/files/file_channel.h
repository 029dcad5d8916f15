// One "file" data channel of a support session: the technician lists the
// computer's folders, downloads files and uploads files, several transfers
// at once, each with its own number. JSON text messages carry requests and
// answers (file_msg.h); file contents travel as binary pieces tagged with
// their transfer's number.
//
// Every file-system call (listing, opening, creating, renaming, deleting)
// runs as the user at the console, on the channel's UserThread; reads and
// writes use the files opened there. Downloads are paced by the channel's
// buffered amount: up to about 1 MiB waits in the channel, then the
// download sleeps until the low-water event (256 KiB), a cancel, the close
// or 500 ms, so a download never holds more than that in memory. Uploads go
// to a hidden temporary file in the target folder, created exclusively and
// never through a symbolic link, and are renamed to a free name only when
// all announced bytes arrived; a cancelled, failed or cut-off upload leaves
// nothing behind.
//
// Threads: the channel's message and close events arrive one at a time on
// the WebRTC stack's event queue ("put", "end", "cancel" and the pieces run
// there); "ls" and "get" run on tasks of their own (deps.spawn), which keep
// the channel alive while they run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "files/file_msg.h"
#include "files/user_context.h"
#include "webrtc/datachannel.h"

namespace zevrin::files {

// The buffered-amount-low threshold of the channel, the buffered amount
// above which a download waits, and how often a waiting download looks again.
inline constexpr uint64_t kLowWater = 262144;
inline constexpr uint64_t kHighWater = 1048576;
inline constexpr std::chrono::milliseconds kRecheck{500};
// The largest upload: 64 GiB.
inline constexpr int64_t kMaxUpload = int64_t{1} << 36;

// What the technician is told ("err").
const Error& errBadRequest();                  // "neispravan zahtjev"
const Error& errDuplicateTransfer();           // "prijenos s tim brojem već postoji"
const Error& errTooMuchData();                 // "primljeno više podataka nego što je najavljeno"
const Error& errIsFolder();                    // "to je mapa, ne datoteka"
const Error& errNotRegularFile();              // "to nije obična datoteka"
const Error& errChangedWhileSending();         // "datoteka se promijenila tijekom slanja"
Error errNoFolder(const std::string& folder);  // "mapa %s ne postoji"
Error errShortUpload(int64_t got, int64_t size);  // "primljeno %d od %d bajtova"

struct FileChannelDeps {
  // Who is at the console; asked before each piece of file-system work.
  UserLookup user;
  // Runs a function on a task of its own.
  std::function<void(std::function<void()>)> spawn;
  // Where the drives of the start page come from.
  std::string mountInfo = "/proc/self/mountinfo";
  std::string sysfsRoot = "/sys";
};

class fileChannel : public std::enable_shared_from_this<fileChannel> {
 public:
  fileChannel(const fileChannel&) = delete;
  fileChannel& operator=(const fileChannel&) = delete;
  // Like a close of the channel: uploads in progress are deleted.
  ~fileChannel();

  // The channel's message event.
  void onMessage(std::string_view data, bool binary);
  // The channel's close event: uploads are deleted, downloads stop, and
  // nothing new starts.
  void closeAll();

 private:
  struct upload;
  struct StopSignal {
    bool fired = false;  // guarded by mu_
  };
  friend std::shared_ptr<fileChannel> newFileChannel(std::shared_ptr<webrtc::DataChannel> dc,
                                                     FileChannelDeps deps);
  fileChannel(std::shared_ptr<webrtc::DataChannel> dc, FileChannelDeps deps);

  void send(const std::string& text);
  void fail(uint32_t number, const std::string& path, const Error& err);
  Error startUpload(const fileMsg& m);
  void onChunk(std::string_view bytes);
  void finishUpload(uint32_t number);
  void cancel(uint32_t number);
  void list(const std::string& path);
  void download(uint32_t number, const std::string& path);
  bool waitBuffer(const std::shared_ptr<StopSignal>& stop);
  std::vector<filePlace> filePlaces();

  // The thread of the console user as the lookup names them now; a new one
  // when the user changed.
  Result<std::shared_ptr<UserThread>> userThread();
  Error fileAsUser(const std::function<Error()>& fn);

  const std::shared_ptr<webrtc::DataChannel> dc_;
  const FileChannelDeps deps_;

  std::mutex mu_;  // guards ups_, gets_, closed_; the lock of lowCond_
  std::map<uint32_t, std::shared_ptr<upload>> ups_;
  std::map<uint32_t, std::shared_ptr<StopSignal>> gets_;
  bool closed_ = false;
  std::condition_variable lowCond_;

  std::mutex userMu_;  // guards user_
  std::shared_ptr<UserThread> user_;
};

// Takes over the channel: sets its low-water threshold and routes its
// message, close and buffered-amount-low events to the new fileChannel,
// which the caller keeps for as long as the session lives.
std::shared_ptr<fileChannel> newFileChannel(std::shared_ptr<webrtc::DataChannel> dc,
                                            FileChannelDeps deps);

}  // namespace zevrin::files
