// zevrin-signal: the reference signalling server for Zevrin agents and
// technicians' consoles.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "core/flags.h"
#include "core/log.h"
#include "signal/config.h"
#include "signal/server.h"

#ifndef ZEVRIN_SIGNAL_WEB_DIR
// Used when the build names no folder; being relative, it depends on the working directory.
#define ZEVRIN_SIGNAL_WEB_DIR "web/console"
#endif

int main(int argc, char** argv) {
  using namespace zevrin;
  std::vector<std::string> args(argv + 1, argv + argc);
  FlagSet fs("zevrin-signal");
  signal::Flags flags;
  signal::defineFlags(fs, flags, ZEVRIN_SIGNAL_WEB_DIR);
  fs.parseOrExit(args);
  auto cfg = signal::makeConfig(flags);
  if (!cfg.ok()) {
    std::fprintf(stderr, "zevrin-signal: %s\n", cfg.error().text().c_str());
    // Code 2 marks a bad configuration, 1 a server that could not start.
    return 2;
  }
  auto srv = signal::Server::start(*cfg);
  if (!srv.ok()) {
    std::fprintf(stderr, "zevrin-signal: %s\n", srv.error().text().c_str());
    return 1;
  }
  // By default, writing to a connection closed by the peer could end the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  (*srv)->stopOnSignals();
  std::printf("zevrin-signal: slušam na %s\n", (*srv)->address().c_str());
  // Output to a pipe or file is buffered, so without the flush the line could stay unseen while
  // the server runs.
  std::fflush(stdout);
  (*srv)->run();
  logf("zevrin-signal: završavam");
  return 0;
}
