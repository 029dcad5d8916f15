// Stands in for the agent program under the supervisor: it prints who and
// where it is, then does what the file beside its log file says
// ("<log>.mode": "exit N", "child" to start a grandchild and stay, or
// nothing to stay until it is ended).
#include <grp.h>
#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  std::string args;
  for (int i = 1; i < argc; ++i) args += std::string(i > 1 ? " " : "") + argv[i];
  char cwd[PATH_MAX] = "";
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
  const char* display = std::getenv("DISPLAY");
  const char* home = std::getenv("HOME");
  const char* notify = std::getenv("NOTIFY_SOCKET");
  int pdeath = 0;
  prctl(PR_GET_PDEATHSIG, &pdeath);
  std::printf(
      "probe args=[%s] pid=%d pgid=%d uid=%d gid=%d groups=%d cwd=%s display=%s home=%s "
      "notify=%s pdeath=%d\n",
      args.c_str(), getpid(), getpgid(0), getuid(), getgid(), getgroups(0, nullptr), cwd,
      display ? display : "-", home ? home : "-", notify ? notify : "-", pdeath);
  std::fflush(stdout);
  char log[PATH_MAX] = "";
  ssize_t n = readlink("/proc/self/fd/1", log, sizeof log - 1);
  if (n > 0) log[n] = 0;
  std::ifstream f(std::string(log) + ".mode");
  std::string mode;
  int code = 0;
  f >> mode >> code;
  if (mode == "exit") return code;
  if (mode == "child" && fork() == 0) {
    execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
    _exit(127);
  }
  for (;;) pause();
}
