// parluneShareMac on Linux: reads one share request as JSON on standard
// input (see request.h), runs the share controller on it and writes each
// outcome as one JSON line on standard output (see host.h). The share URL is
// opened with xdg-open where it is on PATH.
//
// Exit status: 0 once the request is completed or cancelled, or once nothing
// is left to run; 2 for a request that is not valid JSON or not of the
// request's shape (a message on standard error, nothing opened); 1 when the
// outcome cannot be written.
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "host.h"
#include "request.h"

namespace {

constexpr const char *kProgram = "parluneShareMac";

bool readAll(std::FILE *in, std::string &out) {
  char buffer[1 << 16];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) out.append(buffer, n);
  return !std::ferror(in);
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);  // a closed standard output is reported, not fatal
  using namespace parlune::share::host;

  std::string input;
  if (!readAll(stdin, input)) {
    std::cerr << kProgram << ": cannot read the request from standard input\n";
    return 2;
  }
  Request request;
  try {
    request = parseRequest(input);
  } catch (const RequestError &e) {
    std::cerr << kProgram << ": invalid share request: " << e.what() << '\n';
    return 2;
  }
  input = std::string();

  try {
    runRequest(request, std::cout, openWithXdgOpen);
  } catch (const std::exception &e) {
    std::cerr << kProgram << ": " << e.what() << '\n';
    return 1;
  }
  if (!std::cout.flush()) {
    std::cerr << kProgram << ": cannot write the outcome to standard output\n";
    return 1;
  }
  return 0;
}
