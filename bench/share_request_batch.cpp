// Helper of the end-to-end tests: runs many share requests through the
// Linux host in one process, exactly as parluneShareMac runs one, with
// nothing opened. Reads one request per line of standard input; for each,
// writes its outcome lines (or {"error": "..."} for an invalid request)
// followed by an empty line.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "share/platform/linux/host.h"
#include "share/platform/linux/request.h"

int main() {
  using namespace parlune::share::host;
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    try {
      runRequest(parseRequest(line), std::cout, nullptr);
    } catch (const RequestError &e) {
      std::cout << R"({"error": )" << nlohmann::json(e.what()).dump() << "}\n";
    }
    std::cout << '\n';
  }
  std::cout.flush();
  return std::cout ? 0 : 1;
}
