// Times the making of the share URL for one shared link, as the Linux host
// makes it (the controller's makeOpenURL on the host platform). Reads the
// link from standard input; prints one JSON line with the share URL and the
// best time per call in nanoseconds over several rounds.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "share/platform/linux/host.h"
#include "share/core/share_view_controller.h"
#include "share/core/url.h"

int main() {
  using namespace parlune::share;
  using Clock = std::chrono::steady_clock;
  const std::string link{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  const auto shared = StringUrl::fromDataRepresentation(link);
  if (!shared) return 2;
  std::ostringstream sink;
  host::HostPlatform platform(sink, nullptr);

  std::string share;
  double best = 1e300;
  std::size_t calls = 1000;
  for (int round = 0; round < 7; ++round) {
    const auto start = Clock::now();
    for (std::size_t k = 0; k < calls; ++k) {
      const UrlRef url = ShareViewController::makeOpenURL(platform, *shared);
      if (k == 0) share = url->absoluteString();
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / double(calls);
    best = std::min(best, ns);
  }
  std::cout << nlohmann::json{{"share", share}, {"ns_per_call", best}}.dump() << '\n';
  return 0;
}
