// Throughput of 61444-byte binary messages (the file channel's pieces)
// between two SCTP associations wired back to back in memory, against a
// memcpy of the same bytes. Prints the ratio of the two times.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "webrtc/internal/datachannel_impl.h"
#include "webrtc/internal/event_queue.h"
#include "webrtc/internal/sctp_association.h"

namespace zevrin::webrtc {
namespace {

constexpr size_t kPiece = 61444;
constexpr int kBatch = 64;  // messages per iteration (about 3.9 MB)

class Pair {
 public:
  Pair() {
    SctpAssociation::Callbacks ca;
    ca.sendDown = [this](std::string_view p) { deliver(1, p); };
    SctpAssociation::Callbacks cb;
    cb.sendDown = [this](std::string_view p) { deliver(0, p); };
    cb.onChannel = [this](std::shared_ptr<DataChannel> ch) {
      std::lock_guard<std::mutex> lk(mu_);
      agentSide_ = std::move(ch);
      cv_.notify_all();
    };
    a_ = std::move(*newSctpAssociation(5000, 5000, 262144, ca, qa_));
    b_ = std::move(*newSctpAssociation(5000, 5000, 262144, cb, qb_));
    ready_ = true;
    // A failed start shows as a channel that never opens.
    a_->start().ignore();
    b_->start().ignore();
    dcep::OpenParams p;
    p.label = "file";
    for (;;) {
      auto r = openSctpChannel(*a_, p);
      if (r.ok()) {
        browserSide_ = *r;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    browserSide_->onMessage([this](std::string_view d, bool) {
      received_ += d.size();
      std::lock_guard<std::mutex> lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return agentSide_ != nullptr; });
  }
  ~Pair() {
    a_->close();
    b_->close();
    ready_ = false;
  }

  // Sends n messages from the agent's side and waits until all arrived.
  void transfer(const std::string& msg, int n) {
    uint64_t want = received_ + uint64_t(n) * msg.size();
    // A failed send shows as a transfer that never ends.
    for (int i = 0; i < n; i++) agentSide_->sendBinary(msg).ignore();
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return received_ >= want; });
  }

 private:
  void deliver(int to, std::string_view p) {
    if (!ready_) return;
    (to == 0 ? a_ : b_)->receiveFromBelow(p);
  }

  EventQueue qa_, qb_;
  std::atomic<bool> ready_{false};
  std::unique_ptr<SctpAssociation> a_, b_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<DataChannel> agentSide_;
  std::shared_ptr<DataChannelImpl> browserSide_;
  std::atomic<uint64_t> received_{0};
};

void BM_SctpMessages(benchmark::State& state) {
  Pair pair;
  std::string msg(kPiece, 'z');
  for (auto _ : state) pair.transfer(msg, kBatch);
  state.SetBytesProcessed(int64_t(state.iterations()) * kBatch * kPiece);
}
BENCHMARK(BM_SctpMessages)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_Memcpy(benchmark::State& state) {
  std::string src(kPiece, 'z');
  std::string dst(kPiece, '\0');
  for (auto _ : state) {
    for (int i = 0; i < kBatch; i++) {
      std::memcpy(dst.data(), src.data(), kPiece);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBatch * kPiece);
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps the real time per iteration of each benchmark for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration)
        times[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace
}  // namespace zevrin::webrtc

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zevrin::webrtc::RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  double sctp = rep.times["BM_SctpMessages"], copy = rep.times["BM_Memcpy"];
  if (sctp > 0 && copy > 0) {
    double bytes = double(zevrin::webrtc::kBatch) * zevrin::webrtc::kPiece;
    // GetAdjustedRealTime is in the benchmark's unit (ms).
    std::printf("SCTP %.1f MB/s, memcpy %.1f MB/s, time ratio SCTP/memcpy %.1f\n",
                bytes / (sctp / 1e3) / 1e6, bytes / (copy / 1e3) / 1e6, sctp / copy);
  }
  benchmark::Shutdown();
  return 0;
}
