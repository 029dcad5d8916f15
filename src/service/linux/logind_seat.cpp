/*
 * Finds which login session has the console, whose it is, and which variables lead a program to
 * its desktop. The first two answers come through sessions_ and the system's account database. For
 * the third, displayEnv() collects candidates from the environments of the session's processes in
 * /proc, passing each through acceptDisplayValue(). It then lets logind's own display win and
 * fills the gaps from the user's runtime folder.
 */
#include "service/linux/logind_seat.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <regex>

#include "core/files.h"
#include "core/strings.h"

namespace zevrin::service {

namespace {

// displayEnv() returns its entries in this order, and the scan of /proc stops early once it has a
// value for each name.
const char* const kNames[] = {"DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR",
                              "DBUS_SESSION_BUS_ADDRESS"};

// The text that an sd-login call returned through its last argument, which
// it allocated; none on failure or when empty.
template <class Call>
std::optional<std::string> text(Call call) {
  char* s = nullptr;
  int rc = call(&s);
  std::optional<std::string> out;
  if (rc >= 0 && s && *s) out = s;
  std::free(s);
  return out;
}

std::string runtimeDir(uid_t uid) {
  return "/run/user/" + std::to_string(uid);
}

bool ownedRegular(const std::string& path, uid_t uid, bool socket) {
  struct stat st {};
  // stat follows links, so the owner and type are those of the target; a path that does not exist
  // gives false.
  if (::stat(path.c_str(), &st) != 0 || st.st_uid != uid) return false;
  return socket ? S_ISSOCK(st.st_mode) : S_ISREG(st.st_mode);
}

// The variables of kNames in the environment of a process of session.
std::map<std::string, std::string> sessionProcessEnv(const std::string& session, uid_t uid) {
  std::map<std::string, std::string> found;
  DIR* d = ::opendir("/proc");
  if (!d) return found;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Keeps entries that are one whole positive number: "1234" passes, "self" converts to 0, and
    // "12ab" leaves end at the 'a'.
    if (pid <= 0 || *end != '\0') continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    struct stat st {};
    // A process may end at any point of the scan; whichever of the lookups then fails, the process
    // is passed over and the scan goes on.
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != uid) continue;
    auto own = text([pid](char** s) { return sd_pid_get_session(static_cast<pid_t>(pid), s); });
    if (!own || *own != session) continue;
    auto env = readFile(dir + "/environ");
    if (!env.ok()) continue;
    std::map<std::string, std::string> vars;
    size_t start = 0;
    while (start < env->size()) {
      size_t z = env->find('\0', start);
      // Entries end in a NUL: with A=1, NUL, B=2, NUL the first z is 3 and the next start 4. A
      // last entry without its NUL runs to the end of the data.
      if (z == std::string::npos) z = env->size();
      std::string kv = env->substr(start, z - start);
      size_t eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
      start = z + 1;
    }
    // A process of the desktop: one that knows the display.
    if (vars.count("DISPLAY") == 0) continue;
    for (const char* n : kNames) {
      auto it = vars.find(n);
      // The first acceptable value wins. A refused one leaves the name open, so a later process
      // can still supply it.
      if (it != vars.end() && found.count(n) == 0 && acceptDisplayValue(n, it->second, uid))
        found[n] = it->second;
    }
    if (found.size() == std::size(kNames)) break;
  }
  ::closedir(d);
  return found;
}

}  // namespace

bool acceptDisplayValue(const std::string& name, const std::string& value, uid_t uid) {
  if (name == "DISPLAY") {
    // The whole value must match: ":0" and ":10.0" do, while "host:0" fails for the text before
    // the colon and ":12345" for its fifth digit.
    static const std::regex local(R"(:[0-9]{1,4}(\.[0-9]{1,3})?)");
    return std::regex_match(value, local);
  }
  if (name == "XAUTHORITY")
    return !value.empty() && value[0] == '/' && ownedRegular(value, uid, false);
  if (name == "XDG_RUNTIME_DIR") return value == runtimeDir(uid);
  // For uid 1000 this is exactly unix:path=/run/user/1000/bus. An address with anything after the
  // path is refused, and displayEnv() then builds the plain form if the socket exists.
  if (name == "DBUS_SESSION_BUS_ADDRESS") return value == "unix:path=" + runtimeDir(uid) + "/bus";
  return false;
}

std::optional<std::string> LogindSeat::activeSession() {
  return sessions_.consoleSession();
}

Result<SessionUser> LogindSeat::userOf(const std::string& session) {
  // A greeter or a lock screen is nobody's session.
  auto who = sessions_.sessionUser(session);
  if (!who) return errNoUser();
  const uid_t uid = *who;
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  // An unknown uid also returns 0 but leaves found null, so both are tested. The strings of pw
  // point into buf, which is why they are copied into u.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found)
    return Error::make(sprintf("korisnik %u nije poznat", static_cast<unsigned>(uid)));
  SessionUser u;
  u.uid = uid;
  u.gid = pw.pw_gid;
  u.name = pw.pw_name;
  u.home = pw.pw_dir ? pw.pw_dir : "/";
  u.shell = pw.pw_shell && *pw.pw_shell ? pw.pw_shell : "/bin/sh";
  return u;
}

std::vector<std::string> LogindSeat::displayEnv(const std::string& session) {
  uid_t uid = 0;
  if (sd_session_get_uid(session.c_str(), &uid) < 0) return {};
  std::map<std::string, std::string> vars = sessionProcessEnv(session, uid);
  // Replaces a DISPLAY found in /proc; when logind names none, or one that is not local, the found
  // value stays.
  if (auto disp = text([&](char** s) { return sd_session_get_display(session.c_str(), s); });
      disp && acceptDisplayValue("DISPLAY", *disp, uid))
    vars["DISPLAY"] = *disp;
  // logind makes the runtime folder, and the user's bus lives in it.
  if (vars.count("XDG_RUNTIME_DIR") == 0 && ::access(runtimeDir(uid).c_str(), F_OK) == 0)
    vars["XDG_RUNTIME_DIR"] = runtimeDir(uid);
  if (vars.count("DBUS_SESSION_BUS_ADDRESS") == 0 &&
      ownedRegular(runtimeDir(uid) + "/bus", uid, true))
    vars["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + runtimeDir(uid) + "/bus";
  std::vector<std::string> out;
  for (const char* n : kNames) {
    auto it = vars.find(n);
    if (it != vars.end()) out.push_back(std::string(n) + "=" + it->second);
  }
  return out;
}

}  // namespace zevrin::service
