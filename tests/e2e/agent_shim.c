/* Preloaded (LD_PRELOAD) into ParluneAgent by its end-to-end tests and its
 * benchmark, which cannot wait for two-minute polls or see the agent's
 * checks from outside. The agent itself reads no such setting.
 *
 *   PARLUNE_SHIM_TICK=<seconds>   a timer interval of 120 s becomes this one;
 *   PARLUNE_SHIM_LISTINGS=<file>  one byte is appended to <file> whenever a
 *                                 folder named "requests" is opened for
 *                                 listing, i.e. once per check;
 *   PARLUNE_SHIM_TWICE=<name>     every listing gives the entry <name> twice
 *                                 in a row, as a listing may when the entry
 *                                 is renamed away and back while it is read.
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

/* The entry last given by readdir(folder) when it is to come once more. */
static DIR *repeat_folder;
static void *repeat_entry;

static void *listed(DIR *folder, void *entry, const char *name) {
  const char *twice = getenv("PARLUNE_SHIM_TWICE");
  if (entry && twice && strcmp(name, twice) == 0) {
    repeat_folder = folder;
    repeat_entry = entry;
  }
  return entry;
}

static void *repeated(DIR *folder) {
  if (repeat_folder != folder || !repeat_entry) return NULL;
  void *entry = repeat_entry;
  repeat_entry = NULL;
  return entry;
}

struct dirent *readdir(DIR *folder) {
  static struct dirent *(*real)(DIR *);
  if (!real) real = (struct dirent * (*)(DIR *)) dlsym(RTLD_NEXT, "readdir");
  void *again = repeated(folder);
  if (again) return again;
  struct dirent *entry = real(folder);
  return listed(folder, entry, entry ? entry->d_name : "");
}

struct dirent64 *readdir64(DIR *folder) {
  static struct dirent64 *(*real)(DIR *);
  if (!real) real = (struct dirent64 * (*)(DIR *)) dlsym(RTLD_NEXT, "readdir64");
  void *again = repeated(folder);
  if (again) return again;
  struct dirent64 *entry = real(folder);
  return listed(folder, entry, entry ? entry->d_name : "");
}

int closedir(DIR *folder) {
  static int (*real)(DIR *);
  if (!real) real = (int (*)(DIR *))dlsym(RTLD_NEXT, "closedir");
  if (repeat_folder == folder) repeat_folder = NULL;
  return real(folder);
}
