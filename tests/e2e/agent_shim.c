/* Preloaded (LD_PRELOAD) into ParluneAgent by its end-to-end tests and its
 * benchmark, which cannot wait for two-minute polls or see the agent's
 * checks from outside. The agent itself reads no such setting.
 *
 *   PARLUNE_SHIM_TICK=<seconds>   a timer interval of 120 s becomes this one;
 *   PARLUNE_SHIM_LISTINGS=<file>  one byte is appended to <file> whenever a
 *                                 folder named "requests" is opened for
 *                                 listing, i.e. once per check.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <unistd.h>

int timerfd_settime(int fd, int flags, const struct itimerspec *value, struct itimerspec *old) {
  static int (*real)(int, int, const struct itimerspec *, struct itimerspec *);
  if (!real) real = (int (*)(int, int, const struct itimerspec *, struct itimerspec *))dlsym(RTLD_NEXT, "timerfd_settime");
  const char *tick = getenv("PARLUNE_SHIM_TICK");
  if (tick && value && value->it_interval.tv_sec == 120 && value->it_interval.tv_nsec == 0) {
    struct itimerspec faster = *value;
    const double seconds = atof(tick);
    faster.it_interval.tv_sec = (time_t)seconds;
    faster.it_interval.tv_nsec = (long)((seconds - (double)(time_t)seconds) * 1e9);
    return real(fd, flags, &faster, old);
  }
  return real(fd, flags, value, old);
}

DIR *fdopendir(int fd) {
  static DIR *(*real)(int);
  if (!real) real = (DIR * (*)(int)) dlsym(RTLD_NEXT, "fdopendir");
  const char *counter = getenv("PARLUNE_SHIM_LISTINGS");
  if (counter) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t size = readlink(link, target, sizeof target - 1);
    if (size > 0) {
      target[size] = '\0';
      const char *name = strrchr(target, '/');
      if (name && strcmp(name, "/requests") == 0) {
        const int out = open(counter, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (out >= 0) {
          if (write(out, "x", 1) < 0) {
          }
          close(out);
        }
      }
    }
  }
  return real(fd);
}
