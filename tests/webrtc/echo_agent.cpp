// The agent side of the Chromium interop tests and of the throughput
// benchmark: one peer connection driven over standard input and output, one
// JSON object per line each way.
//
// In:  {"cmd":"offer","sdp":...,"iceServers":[{"urls":[..],"username":..,"credential":..}],
//       "hostAddresses":[..]}          -> {"ev":"answer","sdp":..,"gathered":bool}
//      {"cmd":"status"}                -> {"ev":"status","state":..,"pair":{..},"rssKb":n,
//                                          "channelsAlive":n}
//      {"cmd":"blast","label":..,"count":n,"size":bytes}
//                                      -> sends n binary messages on the channel,
//                                         keeping its buffered amount under 1 MiB
//                                         -> {"ev":"blastDone","ms":..}
//      {"cmd":"close"}                 -> closes the peer connection, {"ev":"closed"}
// Out: {"ev":"state","state":..}, {"ev":"channel","label":..,"state":..},
//      {"ev":"open"|"close","label":..}, {"ev":"msg","label":..,"size":n,"binary":b}
//      (not for the channel named "bulk"). Every message is echoed back as it
//      came, except the text "close-pc", on which the agent closes the peer
//      connection from inside the message callback and reports {"ev":"closedInCallback"}.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "webrtc/peer_connection.h"

using namespace zevrin;
using namespace zevrin::webrtc;
using nlohmann::json;

namespace {

// Lines come from the main loop, the blast workers and the connection's callbacks, so one lock
// covers writing and flushing. Without it two JSON objects could end up on the same line.
std::mutex outMu;
void emit(const json& j) {
  std::lock_guard<std::mutex> lk(outMu);
  std::string s = j.dump();
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  // The reader on the other end of the pipe waits for whole lines, and stdout to a pipe is
  // normally block-buffered, so each line is pushed out at once.
  std::fflush(stdout);
}

// The process's resident memory (VmRSS of /proc/self/status), in kB.
long rssKb() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  // Stays -1 when no VmRSS line is found, the same value as when the file cannot be opened.
  long kb = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
  std::fclose(f);
  return kb;
}

json pairJson(const std::optional<CandidatePair>& p) {
  // An absent pair becomes JSON null, so the "pair" key is still there in the status line.
  if (!p) return nullptr;
  return {{"localType", p->localType},
          {"remoteType", p->remoteType},
          {"local", p->local},
          {"remote", p->remote}};
}

// Lets a blast worker sleep until the channel's low event. The event handler sets low under mu and
// then notifies; the worker clears it under the same lock before it waits.
struct Blast {
  std::mutex mu;
  std::condition_variable cv;
  bool low = false;
};

// Guards channels, blasts and seen, which are touched by channel callbacks, blast workers and the
// main loop.
std::mutex chMu;
std::map<std::string, std::shared_ptr<DataChannel>> channels;
std::map<std::string, std::shared_ptr<Blast>> blasts;
// Every channel the peer opened. This program lets go of a channel once it
// has closed, so the ones still alive are those that the stack holds.
std::vector<std::weak_ptr<DataChannel>> seen;

size_t channelsAlive() {
  std::lock_guard<std::mutex> lk(chMu);
  // Entries whose channel is gone are removed here, so what remains is the count of living ones
  // and the list does not grow with every channel ever opened.
  std::erase_if(seen, [](const auto& w) { return w.expired(); });
  return seen.size();
}

// Registers a channel the peer opened and sets its handlers. The maps are filled first, so a blast
// command can find the channel as soon as its "channel" line is out.
void wireChannel(const std::shared_ptr<PeerConnection>& pc, std::shared_ptr<DataChannel> ch) {
  std::string label = ch->label();
  auto blast = std::make_shared<Blast>();
  {
    std::lock_guard<std::mutex> lk(chMu);
    // A second channel with the same label takes the place of the first in both maps.
    channels[label] = ch;
    blasts[label] = blast;
    seen.push_back(ch);
  }
  emit({{"ev", "channel"}, {"label", label}, {"state", static_cast<int>(ch->readyState())}});
  // The handlers hold the channel and the connection weakly. A strong reference kept in a
  // channel's own handler would keep that channel alive, and channelsAlive would never fall.
  std::weak_ptr<DataChannel> weak = ch;
  std::weak_ptr<PeerConnection> wpc = pc;
  ch->onOpen([label] { emit({{"ev", "open"}, {"label", label}}); });
  ch->onClose([label, weak] {
    emit({{"ev", "close"}, {"label", label}});
    std::lock_guard<std::mutex> lk(chMu);
    auto it = channels.find(label);
    // Erases the entry only if it still belongs to the channel that closed. When a newer channel
    // has taken the label, a late close of the older one must leave the newer one registered.
    if (it != channels.end() && it->second == weak.lock()) {
      channels.erase(it);
      blasts.erase(label);
    }
  });
  ch->onBufferedAmountLow([blast] {
    {
      std::lock_guard<std::mutex> lk(blast->mu);
      blast->low = true;
    }
    blast->cv.notify_all();
  });
  ch->onMessage([label, weak, wpc](std::string_view data, bool binary) {
    auto c = weak.lock();
    if (!c) return;
    if (label != "bulk")
      emit({{"ev", "msg"}, {"label", label}, {"size", data.size()}, {"binary", binary}});
    // Only a text message triggers the close; the same bytes sent as binary are echoed like any
    // others.
    if (!binary && data == "close-pc") {
      if (auto p = wpc.lock()) p->close();  // from inside an event callback
      emit({{"ev", "closedInCallback"}});
      return;
    }
    Error e = binary ? c->sendBinary(data) : c->sendText(data);
    if (!e.ok()) emit({{"ev", "sendError"}, {"label", label}, {"error", e.text()}});
  });
}

// Runs on a worker thread of its own. The local shared pointers keep the channel and its Blast
// alive even if the close handler removes them from the maps meanwhile.
void blastOn(const std::string& label, int count, size_t size) {
  std::shared_ptr<DataChannel> ch;
  std::shared_ptr<Blast> b;
  {
    std::lock_guard<std::mutex> lk(chMu);
    // Looks before indexing, because operator[] on a missing label would insert an empty pointer
    // into the map.
    if (channels.count(label)) {
      ch = channels[label];
      b = blasts[label];
    }
  }
  if (!ch) {
    emit({{"ev", "blastDone"}, {"error", "no channel"}});
    return;
  }
  // Sending pauses above 1,048,576 bytes and the low event is set for 262,144. The amount is
  // checked before a send, so with 61,444-byte messages it can reach 1,110,020.
  const uint64_t high = 1 << 20, lowMark = 256 << 10;
  ch->setBufferedAmountLowThreshold(lowMark);
  std::string msg(size, '\0');
  for (size_t i = 0; i < size; ++i) msg[i] = static_cast<char>(i * 31 + 7);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    while (ch->bufferedAmount() > high) {
      std::unique_lock<std::mutex> lk(b->mu);
      // Cleared under the lock and then the amount is read again. If the amount fell before the
      // flag was cleared, that second look ends the wait, so the event is not missed.
      b->low = false;
      if (ch->bufferedAmount() <= high) break;
      // The time limit makes the loop look at the amount and the channel state again even if no
      // event comes.
      b->cv.wait_for(lk, std::chrono::milliseconds(200), [&] { return b->low; });
      // Leaves only the waiting loop. The send below then returns the error, and that ends the run
      // with a "blastDone" line.
      if (ch->readyState() != ChannelState::Open) break;
    }
    // The first byte carries the message number modulo 256, so message 256 starts with 0 again.
    msg[0] = static_cast<char>(i & 0xff);
    if (Error e = ch->sendBinary(msg); !e.ok()) {
      // Here i is the number of messages accepted before the one that failed.
      emit({{"ev", "blastDone"}, {"error", e.text()}, {"sent", i}});
      return;
    }
  }
  // The time runs until the last message has been handed to the channel, not until it is
  // delivered; up to about 1 MiB may still be buffered at this point.
  auto ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  emit({{"ev", "blastDone"}, {"ms", ms}, {"sent", count}});
}

}  // namespace

// Handles commands one at a time in the order they are read. A blast goes to a worker thread, so
// status and close are still answered while it runs.
int main() {
  std::shared_ptr<PeerConnection> pc;
  std::string line;
  std::vector<std::thread> workers;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    json in;
    try {
      in = json::parse(line);
    } catch (const std::exception& e) {
      emit({{"ev", "error"}, {"error", std::string("bad json: ") + e.what()}});
      continue;
    }
    std::string cmd = in.value("cmd", "");
    if (cmd == "offer") {
      Config cfg;
      for (const auto& s : in.value("iceServers", json::array())) {
        IceServer is;
        for (const auto& u : s.value("urls", json::array()))
          is.urls.push_back(u.get<std::string>());
        is.username = s.value("username", "");
        is.credential = s.value("credential", "");
        cfg.iceServers.push_back(is);
      }
      for (const auto& a : in.value("hostAddresses", json::array()))
        cfg.hostAddresses.push_back(a.get<std::string>());
      auto r = newPeerConnection(cfg);
      if (!r.ok()) {
        emit({{"ev", "error"}, {"error", r.error().text()}});
        continue;
      }
      pc = *r;
      // The connection's handlers get a weak pointer, so that they do not keep alive the very
      // connection that holds them.
      std::weak_ptr<PeerConnection> wpc = pc;
      pc->onStateChange([wpc](PeerState s) {
        json j = {{"ev", "state"}, {"state", stateName(s)}};
        if (s == PeerState::Connected)
          if (auto p = wpc.lock()) j["pair"] = pairJson(p->selectedPair());
        emit(j);
      });
      pc->onDataChannel([wpc](std::shared_ptr<DataChannel> ch) {
        // A channel announced after the last strong reference is gone is simply let go.
        if (auto p = wpc.lock()) wireChannel(p, std::move(ch));
      });
      // The order matters: the answer is made from the remote description, and the local
      // description is set before gathering is waited for.
      if (Error e = pc->setRemoteDescription(in.value("sdp", "")); !e.ok()) {
        emit({{"ev", "error"}, {"error", e.text()}});
        continue;
      }
      auto answer = pc->createAnswer();
      if (!answer.ok()) {
        emit({{"ev", "error"}, {"error", answer.error().text()}});
        continue;
      }
      if (Error e = pc->setLocalDescription(*answer); !e.ok()) {
        emit({{"ev", "error"}, {"error", e.text()}});
        continue;
      }
      // The answer is sent once, with the candidates in it, so it waits for gathering. After ten
      // seconds it goes out anyway with "gathered" false; no other command is read during the
      // wait.
      bool gathered = pc->waitGatheringComplete(std::chrono::seconds(10));
      emit({{"ev", "answer"}, {"sdp", pc->localDescription()}, {"gathered", gathered}});
    } else if (cmd == "status") {
      emit({{"ev", "status"},
            {"state", pc ? stateName(pc->state()) : "none"},
            {"pair", pc ? pairJson(pc->selectedPair()) : json(nullptr)},
            {"rssKb", rssKb()},
            {"channelsAlive", channelsAlive()}});
    } else if (cmd == "blast") {
      std::string label = in.value("label", "bulk");
      int count = in.value("count", 100);
      size_t size = in.value("size", 61444);
      // The arguments are captured by value, since the loop's variables are gone before the worker
      // is done.
      workers.emplace_back([label, count, size] { blastOn(label, count, size); });
    } else if (cmd == "close") {
      if (pc) pc->close();
      emit({{"ev", "closed"}});
    } else if (cmd == "exit") {
      break;
    }
  }
  // Reached on "exit" and at end of input alike. Blasts still running are joined before the
  // connection is closed, so they are not cut short here.
  for (auto& t : workers) t.join();
  if (pc) pc->close();
  {
    // Gives up the program's own strong references to channels before the one to the connection;
    // seen holds only weak ones.
    std::lock_guard<std::mutex> lk(chMu);
    channels.clear();
    blasts.clear();
  }
  pc.reset();
  emit({{"ev", "exit"}});
  return 0;
}
