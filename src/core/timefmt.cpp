#include "core/timefmt.h"

#include <ctime>
#include <utility>

#include "core/strings.h"

namespace zevrin {

std::string formatDuration(std::chrono::seconds d) {
  long long s = d.count();
  const char* sign = s < 0 ? "-" : "";
  if (s < 0) s = -s;
  long long h = s / 3600, m = (s / 60) % 60, sec = s % 60;
  if (h > 0) return sprintf("%s%lldh%lldm%llds", sign, h, m, sec);
  if (m > 0) return sprintf("%s%lldm%llds", sign, m, sec);
  return sprintf("%s%llds", sign, sec);
}

std::string formatDurationRounded(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  long long s = (ms >= 0 ? ms + 500 : ms - 500) / 1000;
  return formatDuration(std::chrono::seconds(s));
}

namespace {

// Whole seconds of t (rounded down, also before 1970) and the nanoseconds past them.
std::pair<std::time_t, long> split(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  long long s = ns / 1000000000, frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --s;
  }
  return {static_cast<std::time_t>(s), static_cast<long>(frac)};
}

std::string format(std::time_t tt, long nanos) {
  struct tm tm {};
  ::localtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos > 0) {
    std::string digits = sprintf(".%09ld", nanos);
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + sprintf("%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
}

}  // namespace

std::string rfc3339(std::chrono::system_clock::time_point t) {
  return format(split(t).first, 0);
}

std::string rfc3339Nano(std::chrono::system_clock::time_point t) {
  auto [s, ns] = split(t);
  return format(s, ns);
}

std::string clockHM(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  ::localtime_r(&tt, &tm);
  return sprintf("%02d:%02d", tm.tm_hour, tm.tm_min);
}

}  // namespace zevrin
