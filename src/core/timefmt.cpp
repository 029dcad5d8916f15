#include "core/timefmt.h"

#include <ctime>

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

std::string rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  ::localtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return sprintf("%s%c%02ld:%02ld", buf, sign, off / 3600, (off / 60) % 60);
}

std::string clockHM(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  ::localtime_r(&tt, &tm);
  return sprintf("%02d:%02d", tm.tm_hour, tm.tm_min);
}

}  // namespace zevrin
