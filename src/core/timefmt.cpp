/*
 * Turns durations and clock times into text and reads RFC 3339 times back. Both RFC 3339 writers
 * break the time point into whole seconds and a nanosecond rest and pass them to one formatter,
 * which takes the local time and its offset from the C library. The parser checks the fixed
 * columns, then the optional fraction, then the zone, and subtracts the offset to reach UTC. No
 * function keeps state between calls.
 */
#include "core/timefmt.h"

#include <ctime>
#include <utility>

#include "core/strings.h"

namespace zevrin {

// The sign is taken off first, so the divisions work on a positive count. 3605 gives h=1, m=0,
// sec=5 and so 1h0m5s.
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
  // Half a second is added away from zero before the truncating division: 1500 ms gives 2, -1500
  // gives -2, 1499 gives 1.
  long long s = (ms >= 0 ? ms + 500 : ms - 500) / 1000;
  return formatDuration(std::chrono::seconds(s));
}

namespace {

// Whole seconds of t (rounded down, also before 1970) and the nanoseconds past them.
std::pair<std::time_t, long> split(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  long long s = ns / 1000000000, frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 leave a negative rest: -0.25 s arrives as
  // 0 and -250000000 and becomes -1 and 750000000.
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
    // Nine padded digits keep the place value: 250000000 becomes .25. The trimming ends because a
    // positive nanos has a non-zero digit.
    std::string digits = sprintf(".%09ld", nanos);
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // The sign is already off, so -12600 gives -03:30.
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

namespace {

// Reads exactly n digits at s[pos].
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Result<std::chrono::system_clock::time_point> parseRfc3339(std::string_view s) {
  using namespace std::chrono;
  Error bad = Error::make("neispravno vrijeme " + quote(s));
  int y, mo, d, h, mi, sec;
  // The length test precedes every fixed index: 19 fixed characters plus at least a zone letter.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return bad;
  year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // date.ok() rejects days such as 30 February; a leap second (60) is refused too.
  if (!date.ok() || h > 23 || mi > 59 || sec > 59) return bad;
  size_t pos = 19;
  long long nanos = 0;
  if (s[pos] == '.') {
    size_t n = 0;
    for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++n)
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
    // Digits past the ninth are counted but not added, so nanos cannot overflow.
    if (n == 0 || n > 9) return bad;
    // Scales to nanoseconds: "25" becomes 250000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  long offset = 0;
  if (pos + 1 == s.size() && s[pos] == 'Z') {
    // UTC
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) return bad;
    offset = (oh * 60L + om) * 60L * (s[pos] == '-' ? -1 : 1);
  } else {
    return bad;
  }
  auto t = sys_days(date) + hours(h) + minutes(mi) + seconds(sec) - seconds(offset);
  // The clock counts nanoseconds in 64 bits: about the years 1678 to 2262.
  constexpr auto lo = duration_cast<seconds>(system_clock::duration::min()) + seconds(1);
  constexpr auto hi = duration_cast<seconds>(system_clock::duration::max()) - seconds(1);
  // Tested in seconds, before the conversion to the clock's unit could overflow; the second spared
  // at either end leaves room for the fraction.
  if (t.time_since_epoch() < lo || t.time_since_epoch() > hi) return bad;
  return system_clock::time_point(duration_cast<system_clock::duration>(t.time_since_epoch()) +
                                  duration_cast<system_clock::duration>(nanoseconds(nanos)));
}

std::string clockHM(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  ::localtime_r(&tt, &tm);
  return sprintf("%02d:%02d", tm.tm_hour, tm.tm_min);
}

}  // namespace zevrin
