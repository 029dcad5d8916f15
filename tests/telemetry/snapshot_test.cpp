// The snapshot's JSON form, the program list's order, cap and hash, and the
// schedule of the telemetry loop on a fake clock.
#include "telemetry/snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <random>

#include "telemetry/schedule.h"

namespace zevrin::telemetry {
namespace {

using namespace std::chrono_literals;

// Local time in Zagreb (+01:00 in December) for the time stamps.
class ZagrebTime : public ::testing::Test {
 protected:
  ZagrebTime() {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) saved_ = tz;
    had_ = tz != nullptr;
    setenv("TZ", "Europe/Zagreb", 1);
    tzset();
  }
  ~ZagrebTime() override {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

// 2026-12-18T21:31:15+01:00 plus the given nanoseconds.
TimePoint at(int64_t nanos = 0) {
  return TimePoint(std::chrono::seconds(1797625875)) +
         std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(nanos));
}

using SnapshotJson = ZagrebTime;

TEST_F(SnapshotJson, EveryFieldInOrder) {
  Snapshot s;
  s.Time = at(250000000);
  s.Hostname = "ured-3";
  s.OS = "Debian GNU/Linux 12 (bookworm) (6.1.0-18-amd64)";
  s.Arch = "amd64";
  s.BootTime = TimePoint(std::chrono::seconds(1797625875 - 3 * 3600 - 15));
  s.User = "ana";
  s.Manufacturer = "Lenovo";
  s.Model = "ThinkPad T14 <Gen 3>";
  s.BIOS = "R1MET58W (1.28 ) 05/10/2024";
  s.CPU = "AMD Ryzen 7 PRO 6850U with Radeon Graphics";
  s.Cores = 16;
  s.CPUUsage = 12.3;
  s.MemTotal = 33458536448ULL;
  s.MemFree = 18446744073709551615ULL;  // the whole unsigned range
  s.Disks = {{"/", "root", "ext4", 510770802688ULL, 201326592000ULL}, {"/srv", "", "", 0, 0}};
  s.Net = {{"enp1s0", "8c:16:45:0a:bb:01", {"192.168.1.20", "2001:db8::20"}},
           {"wg0", "", {"10.8.0.2"}}};
  s.RebootPending = true;
  s.AgentVersion = "0.6.6";
  s.ProgramsHash = "0123456789abcdef";
  s.Programs = {{"bash", "5.2.15-2+b2", "Matthias Klose", "20240105"}, {"zevrin", "", "", ""}};
  EXPECT_EQ(encodeSnapshot(s),
            R"j({"time":"2026-12-18T21:31:15.25+01:00","hostname":"ured-3",)j"
            R"j("os":"Debian GNU/Linux 12 (bookworm) (6.1.0-18-amd64)","arch":"amd64",)j"
            R"j("bootTime":"2026-12-18T18:31:00+01:00","user":"ana","manufacturer":"Lenovo",)j"
            R"j("model":"ThinkPad T14 \u003cGen 3\u003e","bios":"R1MET58W (1.28 ) 05/10/2024",)j"
            R"j("cpu":"AMD Ryzen 7 PRO 6850U with Radeon Graphics","cores":16,"cpuUsage":12.3,)j"
            R"j("memTotal":33458536448,"memFree":18446744073709551615,)j"
            R"j("disks":[{"mount":"/","label":"root","fs":"ext4","total":510770802688,)j"
            R"j("free":201326592000},{"mount":"/srv","total":0,"free":0}],)j"
            R"j("net":[{"name":"enp1s0","mac":"8c:16:45:0a:bb:01",)j"
            R"j("ips":["192.168.1.20","2001:db8::20"]},{"name":"wg0","ips":["10.8.0.2"]}],)j"
            R"j("rebootPending":true,"agentVersion":"0.6.6","programsHash":"0123456789abcdef",)j"
            R"j("programs":[{"name":"bash","version":"5.2.15-2+b2","publisher":"Matthias Klose",)j"
            R"j("installDate":"20240105"},{"name":"zevrin"}]})j");
}

TEST_F(SnapshotJson, EmptyFieldsAreLeftOutOrNull) {
  Snapshot s;
  s.Time = at();
  s.Arch = "amd64";
  s.AgentVersion = "0.6.6";
  // Name and OS stay even when empty; disks and net are null; the rest goes.
  EXPECT_EQ(encodeSnapshot(s),
            R"j({"time":"2026-12-18T21:31:15+01:00","hostname":"","os":"","arch":"amd64",)j"
            R"j("cores":0,"cpuUsage":0,"memTotal":0,"memFree":0,"disks":null,"net":null,)j"
            R"j("agentVersion":"0.6.6"})j");

  struct Case {
    double usage;
    const char* text;
  };
  for (const Case& c : {Case{100, "100"}, Case{0.1, "0.1"}, Case{99.9, "99.9"}, Case{50, "50"}}) {
    s.CPUUsage = c.usage;
    std::string j = encodeSnapshot(s);
    EXPECT_NE(j.find(std::string("\"cpuUsage\":") + c.text + ","), std::string::npos) << j;
  }
  // Fractions of a second down to nanoseconds, trailing zeros dropped.
  s.Time = at(123456789);
  EXPECT_EQ(encodeSnapshot(s).substr(0, 45), R"j({"time":"2026-12-18T21:31:15.123456789+01:00")j");
  s.Time = at(1000);
  EXPECT_EQ(encodeSnapshot(s).substr(0, 39), R"j({"time":"2026-12-18T21:31:15.000001+01:)j");
}

// ---- SortPrograms ----

Program prog(const char* name, const char* version = "", const char* publisher = "",
             const char* date = "") {
  return Program{name, version, publisher, date};
}

std::vector<std::string> names(const std::vector<Program>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.Name + " " + p.Version);
  return out;
}

TEST(SortPrograms, OrderDuplicatesAndHash) {
  // Names without regard to case, versions in byte order ("10" before "9"),
  // identical entries (both registry views, both architectures) once.
  std::vector<Program> in = {prog("beta", "9"),    prog("alpha", "2.0", "Acme"), prog("beta", "10"),
                             prog("Alpha", "1.0"), prog("alpha", "2.0", "Acme"), prog("beta", "9")};
  SortedPrograms s = SortPrograms(in);
  EXPECT_EQ(names(s.programs),
            (std::vector<std::string>{"Alpha 1.0", "alpha 2.0", "beta 10", "beta 9"}));
  // SHA-256 over name, 0, version, 0, publisher, 0, date, line feed of each
  // kept entry: the first 8 bytes (computed with Python's hashlib).
  EXPECT_EQ(s.hash, "6f54eff83f292362");
  EXPECT_EQ(SortPrograms({prog("a", "1", "p", "d")}).hash, "ae9f4cefcb6337ae");
  EXPECT_EQ(SortPrograms({}).hash, "e3b0c44298fc1c14");
  EXPECT_TRUE(SortPrograms({}).programs.empty());

  // The same set in any order gives the same list and hash, also when two
  // entries differ only in fields the order does not look at.
  std::vector<Program> mixed = {prog("x", "1", "B"), prog("x", "1", "A"), prog("X", "1", "A"),
                                prog("x", "1", "A", "2024"), prog("x", "1", "B")};
  SortedPrograms first = SortPrograms(mixed);
  EXPECT_EQ(first.programs.size(), 4u);
  std::mt19937 rng(7);
  for (int i = 0; i < 20; i++) {
    std::shuffle(mixed.begin(), mixed.end(), rng);
    SortedPrograms again = SortPrograms(mixed);
    EXPECT_EQ(again.hash, first.hash);
    EXPECT_EQ(names(again.programs), names(first.programs));
  }
}

TEST(SortPrograms, KeepsTheFirst3000AndHashesExactlyThose) {
  std::vector<Program> many;
  for (int i = 3499; i >= 0; i--) many.push_back(prog(("p" + std::to_string(10000 + i)).c_str()));
  SortedPrograms s = SortPrograms(many);
  ASSERT_EQ(s.programs.size(), 3000u);
  EXPECT_EQ(s.programs.front().Name, "p10000");
  EXPECT_EQ(s.programs.back().Name, "p12999");
  std::vector<Program> kept(s.programs);
  EXPECT_EQ(SortPrograms(kept).hash, s.hash);
  kept.pop_back();
  EXPECT_NE(SortPrograms(kept).hash, s.hash);
}

// ---- schedule ----

using Kind = TelemetrySchedule::Step::Kind;

class Schedule : public ::testing::Test {
 protected:
  Schedule()
      : start(clock.now()), schedule(clock, [this](Clock::duration limit) {
          limits.push_back(limit);
          return jitter;
        }) {}

  // Advances to the step's time and asks again.
  TelemetrySchedule::Step after(const TelemetrySchedule::Step& s) {
    clock.advance(s.until - clock.now());
    return schedule.next();
  }
  Clock::duration since() { return clock.now() - start; }

  FakeClock clock;
  Clock::time_point start;
  Clock::duration jitter = 123s;
  std::vector<Clock::duration> limits;
  TelemetrySchedule schedule;
};

TEST_F(Schedule, EveryFifteenMinutesWithoutRegistration) {
  auto s = schedule.next();
  EXPECT_EQ(s.kind, Kind::Wait);
  EXPECT_EQ(s.until - start, 15min);
  clock.advance(14min);
  EXPECT_EQ(schedule.next().until - start, 15min);
  s = after(s);
  EXPECT_EQ(s.kind, Kind::Collect);
  EXPECT_FALSE(s.afterKick);
  // Collecting takes a second; the next one is 15 minutes after it began.
  clock.advance(1s);
  s = schedule.next();
  EXPECT_EQ(s.kind, Kind::Wait);
  EXPECT_EQ(s.until - start, 30min);
  EXPECT_TRUE(limits.empty());
}

TEST_F(Schedule, KicksAreDelayedAndAtMostOneWaits) {
  clock.advance(1min);
  EXPECT_TRUE(schedule.kick());
  EXPECT_FALSE(schedule.kick());  // one already waits
  EXPECT_TRUE(schedule.kickPending());

  // The first kick of the process: 20 s, no random part.
  auto s = schedule.next();
  EXPECT_EQ(s.kind, Kind::Sleep);
  EXPECT_EQ(s.until - start, 1min + 20s);
  EXPECT_FALSE(schedule.kickPending());
  // Kicks during the delay: one stays pending, the rest are dropped, and
  // asking again keeps the same delay.
  clock.advance(5s);
  EXPECT_TRUE(schedule.kick());
  EXPECT_FALSE(schedule.kick());
  EXPECT_EQ(schedule.next().until - start, 1min + 20s);
  s = after(s);
  EXPECT_EQ(s.kind, Kind::Collect);
  EXPECT_TRUE(s.afterKick);

  // The pending kick is served next, with the random part (below 300 s).
  clock.advance(1s);
  s = schedule.next();
  EXPECT_EQ(s.kind, Kind::Sleep);
  EXPECT_EQ(s.until - start, 1min + 21s + 20s + 123s);
  ASSERT_EQ(limits.size(), 1u);
  EXPECT_EQ(limits[0], 300s);
  s = after(s);
  EXPECT_EQ(s.kind, Kind::Collect);
  EXPECT_TRUE(s.afterKick);
  auto collected = since();

  // The 15-minute timer restarts at each snapshot.
  clock.advance(1s);
  s = schedule.next();
  EXPECT_EQ(s.kind, Kind::Wait);
  EXPECT_EQ(s.until - start, collected + 15min);
  // A kick while waiting is served at once (with its delay).
  clock.advance(10min);
  schedule.kick();
  s = schedule.next();
  EXPECT_EQ(s.kind, Kind::Sleep);
  EXPECT_EQ(s.until - clock.now(), 20s + 123s);
}

TEST_F(Schedule, ProgramsTravelAfterAKickAndWhenTheyChange) {
  TelemetrySchedule::Step timer, kicked;
  kicked.afterKick = true;
  struct Case {
    const char* what;
    const TelemetrySchedule::Step& step;
    const char* hash;
    bool sent;  // the send succeeded
    bool include;
  };
  const Case cases[] = {
      {"first after registration", kicked, "aaaa", true, true},
      {"same programs again", timer, "aaaa", true, false},
      {"changed programs", timer, "bbbb", true, true},
      {"re-registration, unchanged", kicked, "bbbb", true, true},
      // A failed send records nothing: the next one still compares with bbbb.
      {"changed, send fails", timer, "cccc", false, true},
      {"back to the delivered list", timer, "bbbb", true, false},
      {"changed, send fails again", timer, "dddd", false, true},
      {"same as the failed one", timer, "dddd", true, true},
      {"and then unchanged", timer, "dddd", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(schedule.includePrograms(c.step, c.hash), c.include);
    if (c.sent) schedule.delivered(c.hash);
  }
}

}  // namespace
}  // namespace zevrin::telemetry
