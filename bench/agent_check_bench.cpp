// Times the agent's check over the requests folder under $HOME, on the real
// file system. The first check marks every pending request as seen; then
// every line read from standard input runs one more check, as a poll does
// (list, test every entry, compare with the seen names, finding nothing
// new), and answers with a line "<seconds> <pending requests>". The
// benchmark drives it so as to alternate with its Python baseline.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "agent/core/agent.h"
#include "agent/platform/linux/linux_platform.h"

int main() {
  using Clock = std::chrono::steady_clock;
  parlune::agent::sys::LinuxPlatform platform;
  parlune::agent::Agent agent(platform);
  agent.checkRequests("agent start");
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto start = Clock::now();
    agent.checkRequests("poll");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%.9f %zu\n", seconds, agent.seenCount());
    std::fflush(stdout);
  }
}
