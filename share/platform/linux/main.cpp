// parluneShareMac on Linux: reads one share request as JSON on standard
// input (see request.h), runs the share controller on it and writes each
// outcome as one JSON line on standard output (see host.h). The share URL is
// opened with xdg-open where it is on PATH.
//
// Exit status: 0 once the request is completed or cancelled, or once nothing
// is left to run; 2 when the request cannot be taken: standard input cannot
// be read, the request does not fit in memory, or it is not valid JSON (bytes
// after the JSON value included) or not of the request's shape; 1 when a taken
// request cannot be carried through (memory or a thread runs short) or the
// outcome cannot be written. A status other than 0 comes with one line on
// standard error; with 2 nothing is opened.
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <new>
#include <string>

#include "share/platform/linux/host.h"
#include "share/platform/linux/request.h"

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

  Request request;
  try {
    std::string input;
    if (!readAll(stdin, input)) {
      std::cerr << kProgram << ": cannot read the request from standard input\n";
      return 2;
    }
    request = parseRequest(input);
  } catch (const RequestError &e) {
    std::cerr << kProgram << ": invalid share request: " << e.what() << '\n';
    return 2;
  } catch (const std::bad_alloc &) {
    std::cerr << kProgram << ": the share request does not fit in memory\n";
    return 2;
  }

  try {
    runRequest(request, std::cout, openWithXdgOpen);
  } catch (const std::bad_alloc &) {
    std::cerr << kProgram << ": out of memory while handling the share request\n";
    return 1;
  } catch (const std::exception &e) {
    std::cerr << kProgram << ": cannot handle the share request: " << e.what() << '\n';
    return 1;
  }
  if (!std::cout.flush()) {
    std::cerr << kProgram << ": cannot write the outcome to standard output\n";
    return 1;
  }
  return 0;
}
