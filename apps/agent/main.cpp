// zevrin-agent: every role of the agent in one program.
#include <string>
#include <vector>

#include "core/memory.h"
#include "program_hooks.h"

int main(int argc, char** argv) {
  using namespace zevrin;
  // Pictures of ended sessions go back to the system, not into the heaps.
  setMemoryPolicy();
  std::vector<std::string> args(argv + 1, argv + argc);
  // The build's release key and version, the update cycle's own times.
  return programMain(args, agentProgramHooks(update::Settings{}));
}
