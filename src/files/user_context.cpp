#include "files/user_context.h"

#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>

#include "core/files.h"
#include "core/strings.h"
#include "local/linux/logind_sessions.h"

namespace zevrin::files {

namespace {

// Switches the calling thread, and only it, to who's file-system identity.
// The kernel keeps credentials per thread; the raw calls change the caller's
// alone, where glibc's wrappers of setgroups would change every thread.
Error switchThreadTo(const UserIdentity& who) {
  if (who.uid == ::geteuid() && who.gid == ::getegid()) return {};
#ifdef SYS_setgroups32
  long nr = SYS_setgroups32;
#else
  long nr = SYS_setgroups;
#endif
  if (::syscall(nr, who.groups.size(), who.groups.data()) != 0)
    return Error::make("setgroups: " + sysErrorText(errno));
  // setfsuid and setfsgid report no errors: each returns the previous value,
  // and a call with -1, which always fails, tells the current one.
  ::syscall(SYS_setfsgid, who.gid);
  if (static_cast<gid_t>(::syscall(SYS_setfsgid, -1)) != who.gid)
    return Error::make("setfsgid: " + sysErrorText(EPERM));
  ::syscall(SYS_setfsuid, who.uid);
  if (static_cast<uid_t>(::syscall(SYS_setfsuid, -1)) != who.uid)
    return Error::make("setfsuid: " + sysErrorText(EPERM));
  return {};
}

// Only after its owner let it go, when nobody can call it any more.
Error errStopped() {
  static const Error e = Error::make("nit korisnika je zaustavljena");
  return e;
}

}  // namespace

const Error& errNobodyLoggedOn() {
  static const Error e = Error::make("nitko nije prijavljen na računalo");
  return e;
}

Error lookupFailed(const Error& cause) {
  return Error::wrap("korisnik sesije", cause);
}

Result<UserIdentity> processUser() {
  UserIdentity who;
  who.uid = ::geteuid();
  who.gid = ::getegid();
  int n = ::getgroups(0, nullptr);
  if (n < 0) return lookupFailed(Error::make("getgroups: " + sysErrorText(errno)));
  who.groups.resize(static_cast<size_t>(n));
  n = ::getgroups(n, who.groups.data());
  if (n < 0) return lookupFailed(Error::make("getgroups: " + sysErrorText(errno)));
  who.groups.resize(static_cast<size_t>(n));
  if (const char* h = std::getenv("HOME"); h && *h) {
    who.home = h;
  } else {
    auto db = userByUid(who.uid);
    if (!db.ok()) return db.error();
    who.home = db->home;
  }
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c == '/') who.configHome = c;
  return who;
}

Result<UserIdentity> userByUid(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE)
    buf.resize(buf.size() * 2);
  if (rc != 0) return lookupFailed(Error::make("getpwuid: " + sysErrorText(rc)));
  if (!found) return lookupFailed(Error::make(sprintf("nema korisnika %u", uid)));
  UserIdentity who;
  who.uid = uid;
  who.gid = pw.pw_gid;
  who.home = pw.pw_dir ? pw.pw_dir : "";
  int n = 32;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0)
    groups.resize(static_cast<size_t>(n));
  groups.resize(static_cast<size_t>(n));
  who.groups = std::move(groups);
  return who;
}

UserLookup consoleUserLookup(std::shared_ptr<local::LoginSessions> sessions) {
  return [sessions]() -> Result<UserIdentity> {
    auto uid = sessions->consoleUser();
    if (!uid) return errNobodyLoggedOn();
    return userByUid(*uid);
  };
}

UserLookup agentUserLookup(bool demo) {
  if (demo || ::geteuid() != 0) return processUser;
  return consoleUserLookup(std::make_shared<local::LogindSessions>());
}

UserThread::UserThread(UserIdentity who) : who_(std::move(who)), thread_([this] { loop(); }) {}

UserThread::~UserThread() {
  jobs_.close();
  thread_.join();
}

void UserThread::loop() {
  switchErr_ = switchThreadTo(who_);
  while (auto job = jobs_.pop()) (*job)();
}

Error UserThread::run(std::function<Error()> fn) {
  // The job owns the promise: the waiter may be gone the moment it is set.
  auto result = std::make_shared<std::promise<Error>>();
  std::future<Error> done = result->get_future();
  if (!jobs_.push([this, result, &fn] { result->set_value(switchErr_.ok() ? fn() : switchErr_); }))
    return errStopped();
  return done.get();
}

}  // namespace zevrin::files
