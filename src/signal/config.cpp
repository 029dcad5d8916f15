/*
 * Turns the signalling server's command-line texts into a checked Config. defineFlags registers
 * the flags with their defaults, the flag parser fills a Flags, and makeConfig converts and checks
 * it, stopping at the first bad value with an error that names the flag. Numbers stay 64 bits wide
 * until their range is checked, and only then are they narrowed to int. durationText and
 * parseDuration are a pair: a default written by the first must be readable by the second.
 */
#include "signal/config.h"

#include "core/json.h"
#include "core/strings.h"

namespace zevrin::signal {

void defineFlags(FlagSet& fs, Flags& f, const std::string& defaultWeb) {
  fs.text(&f.listen, "listen", "127.0.0.1:8080", "adresa i port na kojima server sluša");
  // Differs from the default in Config, where the path is empty and the state stays in memory; on
  // the command line that takes an explicitly empty -state.
  fs.text(&f.state, "state", "zevrin-signal-state.json", "datoteka sa stanjem uređaja");
  fs.text(&f.enrollKeys, "enroll-keys", "", "ključevi tvrtki (odvojeni zarezom)");
  fs.text(&f.techTokens, "tech-tokens", "",
          "tokeni tehničara za spajanje iz ERP-a (odvojeni zarezom)");
  fs.text(&f.adminToken, "admin-token", "",
          "token administratorskog sučelja /api/ (prazno: isključeno)");
  fs.text(&f.ice, "ice", "", "ICE serveri kao JSON popis, npr. [{\"urls\":[\"stun:host:3478\"]}]");
  fs.text(&f.web, "web", defaultWeb, "mapa sa stranicom konzole");
  fs.text(&f.agentProgram, "agent-program", "",
          "program agenta za instalacijske pakete s admin stranice (prazno: bez paketa)");
  fs.text(&f.agentManifest, "agent-manifest", "",
          "potpisani manifest tog programa, ugrađuje se u pakete (neobavezno)");
  fs.text(&f.releases, "releases", "",
          "mapa izdanja za automatsko ažuriranje: latest.json (potpisani manifest) i "
          "programske datoteke (prazno: bez izdanja)");
  // A default Config supplies the limits below, so their numbers stand in one place. The zeros and
  // empty texts in Flags are no usable defaults: makeConfig refuses a maxPending of 0 and an empty
  // duration.
  Config d;
  fs.integer(&f.enrolBurst, "enrol-burst", d.enrol.burst,
             "novih uređaja odjednom s jedne adrese (0: bez ograničenja)");
  // Shown in the form the user would type: 3000 ms becomes "3s", and the 60000 ms of
  // -pending-timeout become "1m".
  fs.text(&f.enrolEvery, "enrol-every", durationText(d.enrol.every),
          "još jedan novi uređaj s iste adrese nakon svakog ovog vremena");
  fs.integer(&f.maxPending, "max-pending", d.maxPending,
             "zahtjeva za spajanje jedne konzole koji istodobno čekaju odgovor uređaja");
  fs.text(&f.pendingTimeout, "pending-timeout", durationText(d.pendingTimeout),
          "koliko zahtjev za spajanje čeka odgovor uređaja");
  fs.integer(&f.connectBurst, "connect-burst", d.connectConsole.burst,
             "zahtjeva za spajanje odjednom s jedne konzole (0: bez ograničenja)");
  fs.text(&f.connectEvery, "connect-every", durationText(d.connectConsole.every),
          "još jedan zahtjev s iste konzole nakon svakog ovog vremena");
  fs.integer(&f.connectFailBurst, "connect-fail-burst", d.connectFails.burst,
             "neodobrenih zahtjeva za spajanje odjednom s jedne adrese (0: bez ograničenja)");
  fs.text(&f.connectFailEvery, "connect-fail-every", durationText(d.connectFails.every),
          "još jedan neodobreni zahtjev s iste adrese nakon svakog ovog vremena");
  fs.integer(&f.maxConns, "max-conns", d.maxConns, "najviše istodobnih veza");
  fs.integer(&f.maxConnsPerAddress, "max-conns-per-address", d.maxConnsPerAddress,
             "najviše istodobnih veza s jedne adrese (0: bez ograničenja)");
  fs.text(&f.silentTimeout, "silent-timeout", durationText(d.silentTimeout),
          "nova veza koja toliko dugo ništa ne pošalje se zatvara");
  fs.text(&f.pingInterval, "ping-interval", durationText(d.pingInterval),
          "razmak pingova WebSocket vezama; veza bez odgovora do idućeg se prekida");
}

std::string durationText(std::chrono::milliseconds d) {
  auto ms = d.count();
  // Tries the largest unit first and takes it only when it divides evenly: 7200000 gives "2h",
  // 90000 gives "90s", 1500 gives "1500ms". Zero is kept out of the hour and minute forms and
  // comes out as "0s".
  if (ms % 3600000 == 0 && ms) return cat(ms / 3600000, "h");
  if (ms % 60000 == 0 && ms) return cat(ms / 60000, "m");
  if (ms % 1000 == 0) return cat(ms / 1000, "s");
  return cat(ms, "ms");
}

Result<std::chrono::milliseconds> parseDuration(const std::string& text) {
  std::string t = trimSpace(text);
  // The position of the first non-digit is also the number of digits. It is 0 for "s" or "-3s" and
  // npos for a bare "30"; both are refused, so a unit is required and a sign is not accepted.
  size_t digits = t.find_first_not_of("0123456789");
  static const std::pair<const char*, int64_t> kUnits[] = {
      {"ms", 1}, {"s", 1000}, {"m", 60000}, {"h", 3600000}};
  // Nine digits keep the product in range: 999999999h is about 3.6e15 ms, far below the limit of
  // int64_t.
  if (digits != 0 && digits != std::string::npos && digits <= 9) {
    for (auto& [unit, ms] : kUnits) {
      // The rest must equal the unit exactly, so "3 s" and "1h30m" are refused. "0s" is accepted
      // here; callers that need a positive time check for it themselves.
      if (t.substr(digits) == unit)
        return std::chrono::milliseconds(std::stoll(t.substr(0, digits)) * ms);
    }
  }
  return Error::make(sprintf("neispravno trajanje %s (npr. 500ms, 3s, 2m, 1h)", quote(t).c_str()));
}

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  // Reaches s.size() on purpose: after a trailing comma, as in "a,", one more round sees an empty
  // part and skips it. The last part sets end to s.size(), so start moves past it and the loop
  // ends.
  while (start <= s.size()) {
    size_t end = s.find(',', start);
    if (end == std::string::npos) end = s.size();
    std::string part = trimSpace(std::string_view(s).substr(start, end - start));
    if (!part.empty()) out.push_back(part);
    start = end + 1;
  }
  return out;
}

Result<std::vector<proto::ICEServer>> parseICE(const std::string& text) {
  // A blank flag means no ICE servers and is no error, although it is not valid JSON.
  if (trimSpace(text).empty()) return std::vector<proto::ICEServer>{};
  auto v = json::parse(text);
  if (!v.ok()) return Error::wrap("-ice", v.error());
  // Checked before the text is pasted into the record below, so that a single object or null gets
  // a clear message naming the flag.
  if (!v->is_array()) return Error::make("-ice: očekujem JSON popis ICE servera");
  // The signalling record already knows how to read ICE server entries.
  auto m = proto::decode(cat("{\"type\":\"\",\"iceServers\":", text, "}"));
  if (!m.ok()) return Error::wrap("-ice", m.error());
  for (auto& s : m->ICEServers) {
    // One entry without an address rejects the whole list instead of being skipped, so a mistyped
    // flag shows up at the start.
    if (s.URLs.empty()) return Error::make("-ice: ICE server bez adrese (urls)");
  }
  return m->ICEServers;
}

namespace {

// -NAME-burst and -NAME-every as one rate.
Error rateFlags(const std::string& name, int64_t burst, const std::string& every, Rate& out) {
  if (burst < 0 || burst > 1000000)
    return Error::make(sprintf("-%s-burst: očekujem broj od 0 do 1000000", name.c_str()));
  auto d = parseDuration(every);
  if (!d.ok()) return Error::wrap("-" + name + "-every", d.error());
  // A burst of 0 switches the limit off, so its interval may be zero then, but it must still
  // parse: burst 0 with "0s" passes, burst 20 with "0s" does not.
  if (burst > 0 && d->count() <= 0)
    return Error::make(sprintf("-%s-every: trajanje mora biti veće od nule", name.c_str()));
  out.burst = static_cast<int>(burst);
  out.every = *d;
  return {};
}

}  // namespace

// Nothing is opened or contacted here: the listen address, paths and tokens are copied unchecked,
// and only the lists, ICE servers, numbers and durations are examined. On an error the partly
// filled Config is discarded.
Result<Config> makeConfig(const Flags& f) {
  Config c;
  c.listen = f.listen;
  c.statePath = f.state;
  c.enrollKeys = splitList(f.enrollKeys);
  c.techTokens = splitList(f.techTokens);
  c.adminToken = f.adminToken;
  c.webDir = f.web;
  c.agentProgram = f.agentProgram;
  c.agentManifest = f.agentManifest;
  c.releasesDir = f.releases;
  auto ice = parseICE(f.ice);
  if (!ice.ok()) return ice.error();
  c.ice = *ice;
  // The first argument is the stem of the flag names in error messages: "enrol" yields
  // -enrol-burst and -enrol-every, so it must match the names in defineFlags.
  if (Error e = rateFlags("enrol", f.enrolBurst, f.enrolEvery, c.enrol); !e.ok()) return e;
  if (Error e = rateFlags("connect", f.connectBurst, f.connectEvery, c.connectConsole); !e.ok())
    return e;
  if (Error e = rateFlags("connect-fail", f.connectFailBurst, f.connectFailEvery, c.connectFails);
      !e.ok())
    return e;
  // Zero is refused because it would leave no room for any connect request; unlike the bursts, it
  // does not mean unlimited here.
  if (f.maxPending < 1 || f.maxPending > 10000)
    return Error::make("-max-pending: očekujem broj od 1 do 10000");
  c.maxPending = static_cast<int>(f.maxPending);
  auto pt = parseDuration(f.pendingTimeout);
  if (!pt.ok()) return Error::wrap("-pending-timeout", pt.error());
  if (pt->count() <= 0) return Error::make("-pending-timeout: trajanje mora biti veće od nule");
  c.pendingTimeout = *pt;
  if (f.maxConns < 1 || f.maxConns > 1000000)
    return Error::make("-max-conns: očekujem broj od 1 do 1000000");
  // Zero is allowed here and means no bound per address, whereas -max-conns needs at least 1. The
  // two are not compared, so a bound per address above the total is accepted.
  if (f.maxConnsPerAddress < 0 || f.maxConnsPerAddress > 1000000)
    return Error::make("-max-conns-per-address: očekujem broj od 0 do 1000000");
  c.maxConns = static_cast<int>(f.maxConns);
  c.maxConnsPerAddress = static_cast<int>(f.maxConnsPerAddress);
  auto st = parseDuration(f.silentTimeout);
  if (!st.ok()) return Error::wrap("-silent-timeout", st.error());
  // parseDuration accepts "0s", so a zero timeout has to be caught here.
  if (st->count() <= 0) return Error::make("-silent-timeout: trajanje mora biti veće od nule");
  c.silentTimeout = *st;
  auto pi = parseDuration(f.pingInterval);
  if (!pi.ok()) return Error::wrap("-ping-interval", pi.error());
  if (pi->count() <= 0) return Error::make("-ping-interval: trajanje mora biti veće od nule");
  c.pingInterval = *pi;
  return c;
}

}  // namespace zevrin::signal
