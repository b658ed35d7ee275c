// Times the agent's check over the requests folder under $HOME, on the real
// file system. The first check marks every pending request as seen; the
// timed rounds then repeat the check as a poll does (list, test every
// entry, compare with the seen names), finding nothing new.
//
// Usage: agent_check_bench [rounds]. Prints one line of JSON:
//   {"pending": <count>, "best": <seconds>, "median": <seconds>}
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "agent.h"
#include "linux/linux_platform.h"

int main(int argc, char **argv) {
  using Clock = std::chrono::steady_clock;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  parlune::agent::sys::LinuxPlatform platform;
  parlune::agent::Agent agent(platform);
  agent.checkRequests("agent start");
  std::vector<double> times;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    agent.checkRequests("poll");
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  std::printf("{\"pending\": %zu, \"best\": %.9f, \"median\": %.9f}\n", agent.seenRequests().size(),
              times.front(), times[times.size() / 2]);
}
