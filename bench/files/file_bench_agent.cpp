// The agent side of the file-channel benchmark: one peer connection driven
// over standard input and output, one JSON object per line each way, with a
// "file" channel served by fileChannel (as the user running it, files in
// the folders the page names) and a "raw" channel for the baseline.
//
// In:  {"cmd":"offer","sdp":..,"hostAddresses":[..]}  -> {"ev":"answer","sdp":..}
//      {"cmd":"blast","count":n,"size":bytes}          -> n binary messages on "raw",
//                                                         paced like a download
//                                                      -> {"ev":"blastDone","ms":..}
//      {"cmd":"memory"}                                -> {"ev":"memory","rss":..,"peak":..}
//      (bytes)
//      {"cmd":"resetPeak"}                             -> the peak starts again from now
//      {"cmd":"exit"}
// On "raw", the text "sink N" starts counting received bytes; after N of
// them the agent answers "got" on the channel.
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/tasks.h"
#include "files/file_channel.h"
#include "webrtc/peer_connection.h"

using namespace zevrin;
using nlohmann::json;

namespace {

std::mutex outMu;
void emit(const json& j) {
  std::lock_guard<std::mutex> lk(outMu);
  std::cout << j.dump() << std::endl;
}

json memory() {
  std::ifstream in("/proc/self/status");
  json out = {{"ev", "memory"}};
  for (std::string line; std::getline(in, line);) {
    auto kb = [&](const char* key, const char* name) {
      if (line.rfind(key, 0) == 0)
        out[name] = std::stoll(line.substr(std::string(key).size())) * 1024;
    };
    kb("VmRSS:", "rss");
    kb("VmHWM:", "peak");
  }
  return out;
}

struct Raw {
  std::mutex mu;
  std::condition_variable cv;
  bool low = false;
  uint64_t want = 0, got = 0;
};

void blast(const std::shared_ptr<webrtc::DataChannel>& ch, const std::shared_ptr<Raw>& raw,
           int count, size_t size) {
  std::string msg(size, '\x5a');
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    // The same pacing as a download: at most 1 MiB queued, then wait for
    // the low-water event or 500 ms.
    std::unique_lock<std::mutex> lk(raw->mu);
    while (ch->bufferedAmount() >= files::kHighWater &&
           ch->readyState() == webrtc::ChannelState::Open) {
      raw->low = false;
      raw->cv.wait_for(lk, files::kRecheck, [&] { return raw->low; });
    }
    lk.unlock();
    msg[0] = static_cast<char>(i & 0xff);
    if (Error e = ch->sendBinary(msg); !e.ok()) {
      emit({{"ev", "blastDone"}, {"error", e.text()}});
      return;
    }
  }
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  emit({{"ev", "blastDone"}, {"ms", ms}});
}

}  // namespace

int main() {
  TaskGroup tasks;
  std::shared_ptr<webrtc::PeerConnection> pc;
  std::mutex chMu;
  std::shared_ptr<webrtc::DataChannel> rawCh;
  auto raw = std::make_shared<Raw>();
  std::shared_ptr<files::fileChannel> fileCh;
  std::vector<std::thread> workers;

  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    json in = json::parse(line, nullptr, false);
    std::string cmd = in.is_object() ? in.value("cmd", "") : "";
    if (cmd == "offer") {
      webrtc::Config cfg;
      for (const auto& a : in.value("hostAddresses", json::array()))
        cfg.hostAddresses.push_back(a.get<std::string>());
      auto r = webrtc::newPeerConnection(cfg);
      if (!r.ok()) {
        emit({{"ev", "error"}, {"error", r.error().text()}});
        continue;
      }
      pc = *r;
      pc->onDataChannel([&](std::shared_ptr<webrtc::DataChannel> ch) {
        std::string label = ch->label();
        if (label == "file") {
          files::FileChannelDeps deps;
          deps.user = files::processUser;
          deps.spawn = [&tasks](std::function<void()> fn) { tasks.spawn(std::move(fn)); };
          std::lock_guard<std::mutex> lk(chMu);
          fileCh = files::newFileChannel(ch, deps);
        } else if (label == "raw") {
          ch->setBufferedAmountLowThreshold(files::kLowWater);
          ch->onBufferedAmountLow([raw] {
            std::lock_guard<std::mutex> lk(raw->mu);
            raw->low = true;
            raw->cv.notify_all();
          });
          std::weak_ptr<webrtc::DataChannel> weak = ch;
          ch->onMessage([raw, weak](std::string_view data, bool binary) {
            auto c = weak.lock();
            if (!c) return;
            if (!binary && data.rfind("sink ", 0) == 0) {
              raw->want = std::stoull(std::string(data.substr(5)));
              raw->got = 0;
            } else if (binary) {
              raw->got += data.size();
              if (raw->got == raw->want) c->sendText("got").ignore();
            }
          });
          std::lock_guard<std::mutex> lk(chMu);
          rawCh = ch;
        }
        emit({{"ev", "channel"}, {"label", label}});
      });
      if (Error e = pc->setRemoteDescription(in.value("sdp", "")); !e.ok()) {
        emit({{"ev", "error"}, {"error", e.text()}});
        continue;
      }
      auto answer = pc->createAnswer();
      if (!answer.ok() || !pc->setLocalDescription(*answer).ok()) {
        emit({{"ev", "error"}, {"error", "answer"}});
        continue;
      }
      pc->waitGatheringComplete(std::chrono::seconds(10));
      emit({{"ev", "answer"}, {"sdp", pc->localDescription()}});
    } else if (cmd == "blast") {
      std::shared_ptr<webrtc::DataChannel> ch;
      {
        std::lock_guard<std::mutex> lk(chMu);
        ch = rawCh;
      }
      if (!ch) {
        emit({{"ev", "blastDone"}, {"error", "no raw channel"}});
        continue;
      }
      workers.emplace_back(blast, ch, raw, in.value("count", 100), in.value("size", size_t{61444}));
    } else if (cmd == "memory") {
      emit(memory());
    } else if (cmd == "resetPeak") {
      std::ofstream("/proc/self/clear_refs") << "5";
      emit({{"ev", "peakReset"}});
    } else if (cmd == "exit") {
      break;
    }
  }
  for (auto& t : workers) t.join();
  {
    std::lock_guard<std::mutex> lk(chMu);
    if (fileCh) fileCh->closeAll();
  }
  tasks.joinAll();
  if (pc) pc->close();
  fileCh.reset();
  rawCh.reset();
  pc.reset();
  emit({{"ev", "exit"}});
  return 0;
}
