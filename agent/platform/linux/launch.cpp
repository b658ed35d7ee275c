#include "agent/platform/linux/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "agent/core/agent.h"
#include "agent/platform/linux/bundles.h"

extern char **environ;

namespace parlune::agent::sys {

namespace {

void reportLater(MainQueue &queue, LaunchCompletion done, std::string error) {
  queue.async([done = std::move(done), error = std::move(error)] { done(error); });
}

// In a forked child: reports errno on `pipe` and ends.
[[noreturn]] void childFailed(int pipe) {
  const int error = errno;
  ssize_t ignored = write(pipe, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

// In the forked application process, before exec: default signal state,
// standard streams on /dev/null, the root folder as working folder.
void prepareChild() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &standard, nullptr);
  const int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    if (null > STDERR_FILENO) close(null);
  }
  if (chdir("/") < 0) {
    // Starting in the agent's folder is no reason to fail.
  }
}

}  // namespace

void spawnDetached(MainQueue &queue, const std::string &executable,
                   const std::vector<std::string> &arguments, LaunchCompletion done) {
  // Everything the children use is made before the fork.
  std::vector<std::string> words{executable};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char *> argv;
  for (auto &word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int status[2];
  if (pipe2(status, O_CLOEXEC) < 0) return reportLater(queue, std::move(done), std::strerror(errno));
  const pid_t child = fork();
  if (child == 0) {
    close(status[0]);
    if (setsid() < 0) childFailed(status[1]);
    const pid_t grandchild = fork();
    if (grandchild < 0) childFailed(status[1]);
    if (grandchild > 0) _exit(0);
    prepareChild();
    execve(argv[0], argv.data(), environ);
    childFailed(status[1]);
  }
  close(status[1]);
  if (child < 0) {
    const int error = errno;
    close(status[0]);
    return reportLater(queue, std::move(done), std::strerror(error));
  }
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }

  // The status pipe closes without a word when exec succeeds (close on
  // exec) and carries errno when anything before it failed.
  auto watch = std::make_shared<MainQueue::WatchId>(0);
  const int readEnd = status[0];
  *watch = queue.watch(readEnd, [&queue, watch, readEnd, executable, done = std::move(done)] {
    int error = 0;
    ssize_t got;
    do {
      got = read(readEnd, &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    queue.unwatch(*watch);
    close(readEnd);
    if (got == static_cast<ssize_t>(sizeof error))
      done(executable + ": " + std::strerror(error));
    else
      done(std::nullopt);
  });
}

void openApplicationBundle(MainQueue &queue, const std::string &bundlePath,
                           const std::vector<std::string> &arguments, LaunchCompletion done) {
  const auto info = readBundleInfo(bundlePath);
  // The executable's name comes from the bundle: it must name a file in
  // Contents/MacOS, not a path leading elsewhere.
  if (!info || info->executable.empty() || info->executable.find('/') != std::string::npos ||
      info->executable == "." || info->executable == "..")
    return reportLater(queue, std::move(done), "The application at " + bundlePath + " has no executable");
  spawnDetached(queue, appendPath(bundlePath, "Contents/MacOS/" + info->executable), arguments,
                std::move(done));
}

}  // namespace parlune::agent::sys
