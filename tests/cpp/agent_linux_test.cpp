// The agent's Linux platform on the real system: the main queue, the
// inotify watch, file reading that never blocks, bundles, the /proc running
// test, the detached launch and the log line. Run under the sanitizers as
// well.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>

#include "agent/core/agent.h"
#include "agent/core/log_entry.h"
#include "agent/platform/linux/bundles.h"
#include "agent/platform/posix/files.h"
#include "agent/platform/linux/folder_source.h"
#include "agent/platform/linux/launch.h"
#include "agent/platform/linux/linux_platform.h"
#include "agent/platform/linux/stderr_log.h"
#include "agent/platform/linux/timer_source.h"

namespace parlune::agent::sys {
namespace {

namespace fs = std::filesystem;

// A fresh folder, removed with everything in it at the end.
class TempFolder {
 public:
  // mkdtemp replaces the six X characters in the buffer it is given, so the pattern has to be a
  // mutable string of its own; the name it settles on is then copied into path.
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "agent-test-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ignored;
    // Owner rights are added back on the top folder first, because entries cannot be removed from
    // a folder its owner may not write. Errors go into the error code, so the destructor does not
    // throw.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path, ignored);
  }
  // Joins with a plain slash and gives a std::string, so name may itself hold subfolders, as in
  // folder / "Broken.app/Contents".
  std::string operator/(const std::string &name) const { return path + "/" + name; }
  std::string path;
};

// The stream is a temporary that closes at the end of the statement, so the text is in the file
// before the function returns. The parent folder must exist: a failed open is not reported here.
void writeFile(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

std::string readText(const std::string &path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Walking /proc/self/fd needs a descriptor of its own, which is counted too. The number is
// therefore one too high each time, and only the difference between two calls means something.
int openDescriptorCount() {
  int count = 0;
  for ([[maybe_unused]] const auto &entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Runs the queue until `done()` holds or `seconds` have passed.
template <typename Done>
bool runUntil(MainQueue &queue, Done done, double seconds = 5.0) {
  // The condition is tested before the first round, so one that already holds runs nothing. The
  // deadline is looked at between rounds, which is why each round gets a short wait of its own.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    queue.runOnce(20);
  }
  return true;
}

// Waits up to `seconds` for `done()` to hold.
template <typename Done>
bool waitFor(Done done, double seconds = 5.0) {
  // Nothing runs a main queue here, so this suits conditions that another thread or process brings
  // about. A condition that depends on a block of a queue needs runUntil instead.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Writes a property list of the given form with the two bundle keys.
void writeInfoPlist(const std::string &bundle, const std::string &identifier,
                    const std::string &executable, bool binary) {
  // Creating the MacOS folder also creates Contents, where the property list goes.
  fs::create_directories(bundle + "/Contents/MacOS");
  plist_t root = plist_new_dict();
  // An empty identifier or executable leaves its key out altogether, which is how tests make a
  // bundle without one. The dictionary takes ownership of the new string nodes, so freeing root at
  // the end frees them too.
  if (!identifier.empty()) plist_dict_set_item(root, "CFBundleIdentifier", plist_new_string(identifier.c_str()));
  if (!executable.empty()) plist_dict_set_item(root, "CFBundleExecutable", plist_new_string(executable.c_str()));
  char *data = nullptr;
  uint32_t size = 0;
  if (binary)
    plist_to_bin(root, &data, &size);
  else
    plist_to_xml(root, &data, &size);
  // The size is passed on because the binary form may contain zero bytes. The buffer belongs to
  // the caller and is freed separately from the tree.
  std::ofstream(bundle + "/Contents/Info.plist", std::ios::binary).write(data, size);
  std::free(data);
  plist_free(root);
}

// Each row pairs an inotify mask with the bits expected from it. Changes of entries become a write
// and the end of the watch a delete; flags such as IN_ISDIR add nothing, and several events in one
// mask give the union of their bits. An overflow counts as a write, since the lost events may have
// been changes of entries.
TEST(AgentLinux, InotifyEventsMapToVnodeEvents) {
  const std::vector<std::pair<std::uint32_t, unsigned long>> rows = {
      {IN_CREATE, vnodeWrite},
      {IN_DELETE | IN_ISDIR, vnodeWrite},
      {IN_MOVED_FROM, vnodeWrite},
      {IN_MOVED_TO, vnodeWrite},
      {IN_Q_OVERFLOW, vnodeWrite},
      {IN_DELETE_SELF, vnodeDelete},
      {IN_IGNORED, vnodeDelete},
      {IN_UNMOUNT, vnodeDelete},
      {IN_MOVE_SELF, vnodeRename},
      {IN_CREATE | IN_MOVE_SELF, vnodeWrite | vnodeRename},
      {IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_OPEN, 0},
  };
  // The mask is printed in hexadecimal on a failure, so that its single bits can be told apart.
  for (const auto &[mask, events] : rows) EXPECT_EQ(vnodeEvents(mask), events) << std::hex << mask;
}

TEST(AgentLinux, OnlyRegularFilesWithinTheLimitAreRead) {
  TempFolder folder;
  writeFile(folder / "small", "{\"status\": \"done\"}");
  writeFile(folder / "empty", "");
  writeFile(folder / "limit", std::string(1000, 'x'));
  ASSERT_EQ(truncate((folder / "limit").c_str(), 1000), 0);
  writeFile(folder / "huge", "");
  ASSERT_EQ(truncate((folder / "huge").c_str(), std::int64_t{1} << 40), 0);  // sparse, 1 TiB
  // Opening a fifo for reading normally waits for a writer, and none ever comes here, so a reader
  // that opens it in the plain way would hang the test.
  ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
  fs::create_directory(folder / "folder");
  fs::create_symlink(folder / "loop", folder / "loop");
  // The link leads to a character device that never reaches an end, so the kind of file has to be
  // judged on the target of a link, not on the link itself. The link to "small" shows that links
  // as such are followed.
  fs::create_symlink("/dev/zero", folder / "zero");
  fs::create_symlink(folder / "small", folder / "link");
  writeFile(folder / "closed", "{}");
  fs::permissions(folder / "closed", fs::perms::none);

  EXPECT_EQ(readRegularFile(folder / "small", 1000), "{\"status\": \"done\"}");
  EXPECT_EQ(readRegularFile(folder / "link", 1000), "{\"status\": \"done\"}");
  EXPECT_EQ(readRegularFile(folder / "empty", 1000), "");
  EXPECT_EQ(readRegularFile(folder / "limit", 1000), std::string(1000, 'x'));
  // The limit is inclusive: 1000 bytes pass with a limit of 1000 and give nothing with 999. The
  // content is not cut short to fit.
  EXPECT_EQ(readRegularFile(folder / "limit", 999), std::nullopt);
  // None of these is a readable regular file within the limit: "huge" has 2^40 bytes against 2^20
  // allowed, "loop" never resolves, and the others are of another kind or absent.
  for (const char *name : {"huge", "fifo", "folder", "loop", "zero", "missing"}) {
    EXPECT_EQ(readRegularFile(folder / name, 1 << 20), std::nullopt) << name;
  }
  // Root may read a file whatever its mode bits say, so this expectation holds only for other
  // users.
  if (geteuid() != 0) EXPECT_EQ(readRegularFile(folder / "closed", 1000), std::nullopt);
}

TEST(AgentLinux, FolderListingHasEveryNameButDotAndDotDot) {
  TempFolder folder;
  // The last name is not valid UTF-8. File names on Linux are plain bytes, and the listing has to
  // hand them on unchanged.
  for (const char *name : {".hidden", "a", "b c", "\xff\xfe"}) writeFile(folder / name, "");
  auto names = listFolder(folder.path);
  ASSERT_TRUE(names);
  // A folder is read in no particular order, so the names are sorted before the comparison.
  // Strings compare by unsigned bytes, which puts "\xff\xfe" last.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "a", "b c", "\xff\xfe"}));
  // The fifo checks that listing something that is not a folder fails rather than waits for a
  // writer.
  ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
  for (const char *name : {"missing", "a", "fifo"}) EXPECT_EQ(listFolder(folder / name), std::nullopt) << name;
}

TEST(AgentLinux, DelayedBlocksRunInDeadlineOrder) {
  MainQueue queue;
  std::vector<int> order;
  const auto start = std::chrono::steady_clock::now();
  // Queued first but due last, so the order of the calls alone would give the wrong result. The
  // two blocks at 0.02 must keep the order in which they were added, and the async block comes
  // before all the delayed ones.
  queue.after(0.04, [&] { order.push_back(3); });
  queue.after(0.02, [&] { order.push_back(1); });
  queue.after(0.02, [&] { order.push_back(2); });
  queue.async([&] { order.push_back(0); });
  ASSERT_TRUE(runUntil(queue, [&] { return order.size() == 4; }));
  // Only the lower bound is checked: no block may run early, but a busy machine may run one late.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(AgentLinux, RepeatingTimerFiresAtOnceThenEveryInterval) {
  MainQueue queue;
  // The timer is declared after the queue it refers to, so it is destroyed before it.
  TimerfdSource timer(queue);
  std::vector<std::chrono::steady_clock::time_point> ticks;
  const auto start = std::chrono::steady_clock::now();
  timer.schedule(0.0, 0.05, 0.0);
  timer.setEventHandler([&] { ticks.push_back(std::chrono::steady_clock::now()); });
  timer.resume();
  ASSERT_TRUE(runUntil(queue, [&] { return ticks.size() == 3; }));
  // The bound of 30 ms lies below the interval of 50 ms, so a timer that waited one interval
  // before its first tick would fail here.
  EXPECT_LT(ticks[0] - start, std::chrono::milliseconds(30));
  // With ticks due at 0, 50 and 100 ms, the third cannot come earlier than 100 ms after the start.
  EXPECT_GE(ticks[2] - start, std::chrono::milliseconds(100));
}

TEST(AgentLinux, AgentLockIsHeldByOneProcessAtATime) {
  TempFolder home;
  const std::string path = home / "Library/Application Support/agent/agent.lock";
  // Starts as true so that the check below shows a successful lock clearing it.
  bool busy = true;
  const int first = lockFile(path, false, busy);
  ASSERT_GE(first, 0);
  EXPECT_FALSE(busy);
  EXPECT_TRUE(fcntl(first, F_GETFD) & FD_CLOEXEC);  // launched programs do not hold it
  // The folders did not exist before: lockFile creates them, and both the folder and the lock file
  // are open to their owner alone.
  EXPECT_EQ(fs::status(home / "Library/Application Support/agent").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // Another open file of the same lock (as another process would have).
  EXPECT_EQ(lockFile(path, false, busy), -1);
  EXPECT_TRUE(busy);
  // The value -2 means that the thread has no result yet; it differs from the -1 of a failure and
  // from any descriptor.
  std::atomic<int> waited{-2};
  std::thread waiter([&] {
    bool ignored;
    waited = lockFile(path, true, ignored);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(waited, -2);
  // Closing the holder's descriptor releases the lock, which lets the waiting call return with a
  // descriptor of its own.
  close(first);
  waiter.join();
  EXPECT_GE(waited, 0);
  close(waited);

  // A regular file stands where a folder is needed, so the lock file cannot be created. The result
  // is -1 again, but busy turns false: the flag tells a lock held elsewhere from any other
  // failure.
  writeFile(home / "file", "");
  EXPECT_EQ(lockFile(home / "file/agent.lock", false, busy), -1);
  EXPECT_FALSE(busy);
}

// A watch on a fresh folder, with its deliveries recorded.
struct Watch {
  // The queue is declared before the source that uses it, so it is built first and destroyed last.
  // The handlers capture this, so a Watch has to stay where it was built.
  explicit Watch(const std::string &path) : descriptor(openFolderEvents(path)) {
    source = std::make_shared<InotifySource>(queue, descriptor);
    source->setEventHandler([this] { deliveries.push_back(source->data()); });
    // The descriptor is closed in the cancel handler, when the source has finished with it. The
    // handler runs from the queue, so a test has to run the queue after cancel().
    source->setCancelHandler([this] {
      close(descriptor);
      cancelled = true;
    });
    source->resume();
  }
  MainQueue queue;
  int descriptor;
  std::shared_ptr<InotifySource> source;
  std::vector<unsigned long> deliveries;
  bool cancelled = false;
};

TEST(AgentLinux, BurstOfEntriesMakesFewDeliveries) {
  TempFolder folder;
  Watch watch(folder.path);
  ASSERT_GE(watch.descriptor, 0);
  for (int i = 0; i < 1000; ++i) fs::create_directory(folder / std::to_string(i));
  ASSERT_TRUE(runUntil(watch.queue, [&] { return !watch.deliveries.empty(); }));
  // Runs on for three settling times after the first delivery, so that a second one for the same
  // burst would show up. The thousand creations must have been merged into one write.
  watch.queue.runOnce(3 * static_cast<int>(writeSettleSeconds * 1000));
  EXPECT_EQ(watch.deliveries, std::vector<unsigned long>{vnodeWrite});
  // A write inside an entry is no event of the watched folder.
  writeFile(folder / "1/request.json", "{}");
  watch.queue.runOnce(3 * static_cast<int>(writeSettleSeconds * 1000));
  EXPECT_EQ(watch.deliveries.size(), 1u);
}

TEST(AgentLinux, DeleteAndMoveOfTheFolderAreDeliveredAtOnce) {
  for (const bool move : {false, true}) {
    TempFolder parent;
    fs::create_directory(parent / "watched");
    Watch watch(parent / "watched");
    writeFile(parent / "watched/entry", "");
    if (move)
      fs::rename(parent / "watched", parent / "moved");
    else
      fs::remove_all(parent / "watched");
    // One round of the queue reads the events and delivers them, without
    // waiting for more; the entry's write is merged into that delivery.
    watch.queue.runOnce(1000);
    // The new entry gives vnodeWrite; the move adds vnodeRename and the removal adds vnodeDelete.
    // Both bits arrive in one delivery, so the list has a single element.
    EXPECT_EQ(watch.deliveries, std::vector<unsigned long>{vnodeWrite | (move ? vnodeRename : vnodeDelete)});
    // Cancelling finishes on a later round of the queue. That round has to run while watch still
    // exists, because the handler closes its descriptor and sets its flag.
    watch.source->cancel();
    ASSERT_TRUE(runUntil(watch.queue, [&] { return watch.cancelled; }));
  }
}

TEST(AgentLinux, OverflowOfTheEventQueueIsAWrite) {
  TempFolder folder;
  Watch watch(folder.path);
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  limitFile >> limit;
  // The limit stays 0 when the file cannot be read, and a very high limit would take too long to
  // fill; in both cases the test is skipped.
  if (limit <= 0 || limit > 200000) GTEST_SKIP() << "event queue limit " << limit;
  // Nothing is read while the events pile up.
  for (long i = 0; i <= limit / 2; ++i) {
    // Each round leaves at least a creation and a removal. With a limit of 16384 the loop runs
    // 8193 times and makes at least 16386 events, which is more than the queue holds.
    writeFile(folder / "f", "");
    fs::remove(folder / "f");
  }
  // Aligned as the kernel's event records require. The read below has to fail at once on the
  // emptied queue; a positive result would mean that events were left behind.
  alignas(inotify_event) char buffer[4096];
  ASSERT_TRUE(runUntil(watch.queue, [&] { return !watch.deliveries.empty(); }));
  EXPECT_EQ(watch.deliveries[0], vnodeWrite);
  // Everything was read: the queue holds nothing more.
  EXPECT_LT(read(watch.descriptor, buffer, sizeof buffer), 0);
  watch.source->cancel();
  ASSERT_TRUE(runUntil(watch.queue, [&] { return watch.cancelled; }));
}

// The agent on this platform, with $HOME in a temporary folder and the log
// on /dev/null.
class AgentOnLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *old = std::getenv("HOME");
    oldHome_ = old ? old : "";
    // HOME is changed before the platform and the agent are built, so that the agent's paths lie
    // in the temporary folder and not in the real home.
    setenv("HOME", home.path.c_str(), 1);
    // The real standard error is kept under another number while descriptor 2 points to /dev/null.
    savedError_ = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    close(null);
    platform = std::make_unique<LinuxPlatform>();
    agent = std::make_unique<Agent>(*platform);
  }
  void TearDown() override {
    // The agent holds a reference to the platform and so goes first. Standard error comes back
    // only after both are gone, which keeps anything they log on the way out in /dev/null.
    agent.reset();
    platform.reset();
    dup2(savedError_, STDERR_FILENO);
    close(savedError_);
    setenv("HOME", oldHome_.c_str(), 1);
  }

  TempFolder home;
  std::unique_ptr<LinuxPlatform> platform;
  std::unique_ptr<Agent> agent;

 private:
  std::string oldHome_;
  int savedError_ = -1;
};

TEST_F(AgentOnLinux, DeletingAndRecreatingTheFolderAThousandTimesLeavesNoDescriptor) {
  const std::string requests = agent->requestsPath();
  ASSERT_EQ(requests, home.path + "/" + requestsRelativePath);
  fs::create_directories(requests);
  agent->tick();
  ASSERT_TRUE(agent->isWatching());
  // The baseline is taken while the watch is open, so it already includes the watch's descriptor.
  const int watching = openDescriptorCount();
  for (int cycle = 0; cycle < 1000; ++cycle) {
    fs::remove(requests);
    // The agent learns of the removal through an event on its queue, so the queue has to run
    // before isWatching() can change. The tick after the folder is created again is what starts
    // the new watch.
    ASSERT_TRUE(runUntil(platform->queue(), [&] { return !agent->isWatching(); })) << cycle;
    fs::create_directory(requests);
    agent->tick();
    ASSERT_TRUE(agent->isWatching()) << cycle;
  }
  // One descriptor lost per cycle would make this count a thousand too high.
  EXPECT_EQ(openDescriptorCount(), watching);
  fs::remove(requests);
  ASSERT_TRUE(runUntil(platform->queue(), [&] { return !agent->isWatching(); }));
  // With the folder gone for good, exactly the one descriptor of the watch is given back.
  EXPECT_EQ(openDescriptorCount(), watching - 1);
}

TEST_F(AgentOnLinux, BadRequestFilesArePendingAndNeverBlock) {
  const std::string requests = agent->requestsPath();
  const std::vector<std::string> names = {
      "00000000-0000-0000-0000-000000000001", "00000000-0000-0000-0000-000000000002",
      "00000000-0000-0000-0000-000000000003", "00000000-0000-0000-0000-000000000004",
      "00000000-0000-0000-0000-000000000005", "00000000-0000-0000-0000-000000000006",
      "00000000-0000-0000-0000-000000000007"};
  for (const auto &name : names) fs::create_directories(requests + "/" + name);
  const auto file = [&](int i) { return requests + "/" + names[static_cast<std::size_t>(i)] + "/request.json"; };
  // Each of the first six requests has a file that is bad in its own way: a fifo, a link to
  // itself, a sparse file of 4 GiB, very deep nesting, bytes that are not JSON, and an endless
  // device.
  ASSERT_EQ(mkfifo(file(0).c_str(), 0600), 0);
  fs::create_symlink(file(1), file(1));
  writeFile(file(2), "");
  ASSERT_EQ(truncate(file(2).c_str(), std::int64_t{1} << 32), 0);
  // A million opening brackets would exhaust the stack of a parser that recurses without a limit
  // on depth.
  writeFile(file(3), std::string(1000000, '['));
  // The length is given because the text begins with a zero byte, where a plain C string would
  // end. It covers 3 raw bytes, 17 characters of JSON and the closing zero of the literal.
  writeFile(file(4), std::string("\x00\x01\xff{\"status\":\"done\"}", 21));
  fs::create_symlink("/dev/zero", file(5));
  writeFile(file(6), "{\"status\": \"done\"}");
  const auto start = std::chrono::steady_clock::now();
  auto pending = agent->pendingRequestNames();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  std::sort(pending.begin(), pending.end());
  // Only the seventh request can be read as done, so it alone is left out. A request whose file
  // cannot be read or parsed counts as pending.
  EXPECT_EQ(pending, std::vector<std::string>(names.begin(), names.end() - 1));
}

TEST(AgentLinux, BundleInfoFromXmlAndBinaryPropertyLists) {
  TempFolder folder;
  writeInfoPlist(folder / "X.app", "com.qmx.parlune", "Parlune", false);
  // Has no executable key: the information is still returned, with an empty executable, and it is
  // up to the caller to deal with that.
  writeInfoPlist(folder / "B.app", "com.example.b", "", true);
  fs::create_directories(folder / "Broken.app/Contents");
  writeFile(folder / "Broken.app/Contents/Info.plist", "<plist><dict><key>");
  fs::create_directories(folder / "Array.app/Contents");
  // Well-formed, but its root is an array and not a dictionary, so there are no keys to look up
  // and no information results.
  writeFile(folder / "Array.app/Contents/Info.plist",
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string></array></plist>");

  auto info = readBundleInfo(folder / "X.app");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->identifier, "com.qmx.parlune");
  EXPECT_EQ(info->executable, "Parlune");
  info = readBundleInfo(folder / "B.app");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->identifier, "com.example.b");
  EXPECT_EQ(info->executable, "");
  for (const char *name : {"Broken.app", "Array.app", "Missing.app"}) EXPECT_FALSE(readBundleInfo(folder / name)) << name;
}

TEST(AgentLinux, ApplicationsAreFoundFolderByFolderByName) {
  TempFolder home, system;
  writeInfoPlist(system / "A.app", "com.qmx.parlune", "Parlune", false);
  writeInfoPlist(home / "Z.app", "com.qmx.parlune", "Parlune", true);
  writeInfoPlist(home / "Y.app", "com.qmx.parlune", "Parlune", false);
  writeInfoPlist(home / "X.app", "com.qmx.other", "Parlune", false);
  writeInfoPlist(home / "W.bundle", "com.qmx.parlune", "Parlune", false);
  // The missing folder is passed over. In home, both Y.app and Z.app match, and the first by name
  // wins although Z.app was written first; X.app has another identifier and W.bundle another
  // suffix. A.app sorts earlier still but lies in a later folder.
  EXPECT_EQ(findApplication({home / "missing", home.path, system.path}, "com.qmx.parlune"), home / "Y.app");
  EXPECT_EQ(findApplication({system.path, home.path}, "com.qmx.parlune"), system / "A.app");
  EXPECT_EQ(findApplication({home.path, system.path}, "com.qmx.none"), std::nullopt);
}

TEST(AgentLinux, BundlePaths) {
  // The main bundle is an application only when the program sits under its
  // Contents/ folder.
  const std::vector<std::pair<std::string, std::string>> mainBundles = {
      {"/Applications/Parlune.app/Contents/MacOS/ParluneAgent", "/Applications/Parlune.app"},
      {"/x/Parlune.app/Contents/Resources/ParluneAgent", "/x/Parlune.app"},
      {"/x/Parlune.app/Contents/Library/LoginItems/ParluneAgent", "/x/Parlune.app"},
      {"/x/P.app/Contents/Helpers/H.app/Contents/MacOS/h", "/x/P.app/Contents/Helpers/H.app"},
      {"/x/P.app/Contents/Helpers/H.app/h", "/x/P.app"},
      {"/P.app/Contents/MacOS/p", "/P.app"},
      {"/home/ann/tools.app/bin/ParluneAgent", "/home/ann/tools.app/bin"},
      {"/home/ann/tools.app/ParluneAgent", "/home/ann/tools.app"},
      {"/home/ann/.app/Contents/MacOS/a", "/home/ann/.app/Contents/MacOS"},
      {"/opt/Tools.bundle/Contents/MacOS/agent", "/opt/Tools.bundle/Contents/MacOS"},
      {"/usr/local/bin/ParluneAgent", "/usr/local/bin"},
  };
  // The innermost application that has the program under its Contents folder wins. "H.app/h" sits
  // beside Contents, so the outer P.app is taken; with no such application, the result is the
  // program's own folder. A folder named just ".app" does not count.
  for (const auto &[program, bundle] : mainBundles) EXPECT_EQ(mainBundleOf(program), bundle) << program;
  const std::vector<std::pair<std::string, std::string>> executables = {
      {"/x/P.app/Contents/MacOS/p", "/x/P.app"},
      {"/x/P.app/Contents/Helpers/H.app/Contents/MacOS/h", "/x/P.app/Contents/Helpers/H.app"},
      {"/x/P.app/Contents/MacOS/sub/p", ""},
      {"/x/P.app/Contents/Library/LoginItems/ParluneAgent", ""},
      {"/x/P.bundle/Contents/MacOS/p", ""},
      {"/usr/bin/sleep", ""},
      {"", ""},
  };
  // Stricter than mainBundleOf: the program must lie directly in the Contents/MacOS folder of an
  // application. A subfolder of it, LoginItems or another suffix gives an empty string.
  for (const auto &[program, bundle] : executables) EXPECT_EQ(applicationOfExecutable(program), bundle) << program;
}

// Starts `argv` in `folder` as a plain child (not detached, output on
// /dev/null, HOME=`home` when given) and waits until it runs its own image.
pid_t startChild(const std::vector<std::string> &argv, const std::string &folder = "/",
                 const std::string &home = "") {
  // Until execv succeeds, the child's exe link names the same image as the test's own. Reading
  // that name before the fork gives the value to wait against.
  const std::string self = readLink("/proc/self/exe");
  std::vector<char *> words;
  // execv wants pointers to non-const characters but does not change them. They point into argv,
  // which outlives the call.
  for (const auto &word : argv) words.push_back(const_cast<char *>(word.c_str()));
  words.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    if (!home.empty()) setenv("HOME", home.c_str(), 1);
    if (chdir(folder.c_str()) == 0) execv(words[0], words.data());
    // Reached only when chdir or execv failed. _exit skips the exit handlers and stream buffers
    // that the child inherited from the test program.
    _exit(127);
  }
  const std::string exe = "/proc/" + std::to_string(child) + "/exe";
  EXPECT_TRUE(waitFor([&] { return readLink(exe) != self; }));
  return child;
}

// Which processes count as the application running: its executable as the
// image, or as the script an interpreter runs; no other program of the
// bundle, and no agent.
TEST(AgentLinux, RunningApplicationIsFoundByItsExecutable) {
  TempFolder folder;
  const std::string bundle = folder / "Parlune.app";
  writeInfoPlist(bundle, "com.qmx.parlune", "Parlune", false);
  const std::string macos = bundle + "/Contents/MacOS";
  const std::string script = macos + "/Parlune";
  writeFile(script, "#!/bin/sh\nsleep 30\n");  // runs its program without exec
  fs::permissions(script, fs::perms::owner_all);
  // A copy, not a link: the process's exe link names the file that was really run, so the image
  // has to lie inside the bundle.
  fs::copy_file("/bin/sleep", macos + "/idle");
  // tail accepts a file argument and keeps running with -f, so it can play an agent that names the
  // script on its command line.
  fs::copy_file("/usr/bin/tail", folder / "ParluneAgent");
  fs::create_directories(bundle + "/Contents/Library/LoginItems");
  fs::copy_file("/bin/sleep", bundle + "/Contents/Library/LoginItems/ParluneAgent");
  fs::create_symlink(script, folder / "parlune");
  const std::string native = folder / "Native.app";  // the executable is the image
  writeInfoPlist(native, "com.qmx.parlune", "Native", true);
  fs::copy_file("/bin/sleep", native + "/Contents/MacOS/Native");
  const std::string agentApp = folder / "Agent.app";  // an agent as the executable
  writeInfoPlist(agentApp, "com.qmx.parlune", "ParluneAgent", false);
  fs::copy_file("/bin/sleep", agentApp + "/Contents/MacOS/ParluneAgent");

  // folder is the child's working directory, which the relative script path depends on. An empty
  // home means the test's common home.
  struct Row {
    const char *what;
    std::vector<std::string> argv;
    std::string folder;
    bool running;
    std::string home = "";
  };
  // The first rows vary how the executable is run, the middle ones are programs that must not
  // count, and the last two change only HOME. A trailing slash still means the same home, while
  // another folder makes the process someone else's.
  const std::vector<Row> rows = {
      {"executable as image", {native + "/Contents/MacOS/Native", "30"}, "/", true},
      {"script run by sh", {"/bin/sh", script, "-launchedInBackground"}, "/", true},
      {"script with an option", {"/bin/sh", "-e", script}, "/", true},
      {"script by relative path", {"/bin/sh", "./Parlune"}, macos, true},
      {"script through a symbolic link", {"/bin/sh", folder / "parlune"}, "/", true},
      {"other program of the bundle", {macos + "/idle", "30"}, "/", false},
      {"script after the first file", {"/usr/bin/tail", "-f", "/dev/null", script}, "/", false},
      {"agent inside the bundle", {bundle + "/Contents/Library/LoginItems/ParluneAgent", "30"}, "/", false},
      {"agent as the executable", {agentApp + "/Contents/MacOS/ParluneAgent", "30"}, "/", false},
      {"agent naming the script", {folder / "ParluneAgent", "-f", script}, "/", false},
      {"same home, another spelling", {native + "/Contents/MacOS/Native", "30"}, "/", true, folder.path + "/"},
      {"another home", {native + "/Contents/MacOS/Native", "30"}, "/", false, folder / "other"},
  };
  const std::string home = folder.path;
  EXPECT_FALSE(isApplicationRunning("com.qmx.parlune", getpid(), home));
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    const pid_t child = startChild(row.argv, row.folder, row.home.empty() ? home : row.home);
    ASSERT_GT(child, 0);
    EXPECT_EQ(isApplicationRunning("com.qmx.parlune", getpid(), home), row.running);
    // With WNOHANG the result is 0 only while the child is still alive. Without this check, a
    // child that had already ended would pass for one rightly not counted.
    ASSERT_EQ(waitpid(child, nullptr, WNOHANG), 0) << "ended early";
    EXPECT_FALSE(isApplicationRunning("com.qmx.other", getpid(), home));
    if (row.running) EXPECT_FALSE(isApplicationRunning("com.qmx.parlune", child, home));  // the excepted process
    // The child is killed and reaped within its row, so it cannot be taken for a running
    // application in the next one.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  // Killing the shell does not reach the sleep that the script started, which may still be
  // running; such a leftover must not count as the application.
  EXPECT_FALSE(isApplicationRunning("com.qmx.parlune", getpid(), home));
}

// The outcome of one launch through the main queue.
std::optional<std::optional<std::string>> launch(const std::string &bundle) {
  MainQueue queue;
  // The outer optional is empty until the callback has run. The inner one is empty when the launch
  // succeeded and holds the reason when it failed.
  std::optional<std::optional<std::string>> outcome;
  openApplicationBundle(queue, bundle, {"-launchedInBackground"},
                        [&](std::optional<std::string> error) { outcome = std::move(error); });
  EXPECT_FALSE(outcome);  // never reported before the caller returns
  EXPECT_TRUE(runUntil(queue, [&] { return outcome.has_value(); }));
  return outcome;
}

TEST(AgentLinux, LaunchStartsTheBundleExecutableDetached) {
  TempFolder folder;
  const std::string bundle = folder / "Parlune.app";
  writeInfoPlist(bundle, "com.qmx.parlune", "Parlune", false);
  const std::string record = folder / "record";
  // The script records its process id, its parent, its session (field 6 of its stat file), its
  // standard input, its folder and its arguments. It writes to a temporary name and renames it, so
  // a record that exists is complete.
  writeFile(bundle + "/Contents/MacOS/Parlune",
            "#!/bin/sh\n"
            "echo \"$$ $PPID $(cut -d' ' -f6 /proc/$$/stat) $(readlink /proc/$$/fd/0) $(pwd) $*\" > " +
                record + ".tmp\nmv " + record + ".tmp " + record + "\n");
  fs::permissions(bundle + "/Contents/MacOS/Parlune", fs::perms::owner_all);
  const auto outcome = launch(bundle);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, std::nullopt);
  // The outcome only says that the program was started; the script may still be running, so its
  // record has to be waited for.
  ASSERT_TRUE(waitFor([&] { return fs::exists(record); }));
  std::istringstream fields(readText(record));
  long pid = 0, parent = 0, session = 0;
  std::string input, folderNow, argument, more;
  // Reads one word more than expected: more stays empty only if the script was given a single
  // argument.
  fields >> pid >> parent >> session >> input >> folderNow >> argument >> more;
  EXPECT_NE(parent, getpid());            // not the agent's child
  EXPECT_NE(session, getsid(0));          // a session of its own
  EXPECT_EQ(input, "/dev/null");
  EXPECT_EQ(folderNow, "/");
  EXPECT_EQ(argument, "-launchedInBackground");
  EXPECT_EQ(more, "");
}

TEST(AgentLinux, LaunchFailuresAreReportedWithTheirReason) {
  TempFolder folder;
  const std::string plain = folder / "Plain.app";
  writeInfoPlist(plain, "com.qmx.parlune", "Parlune", false);
  writeFile(plain + "/Contents/MacOS/Parlune", "#!/bin/sh\n");  // not executable
  const std::string missing = folder / "Missing.app";
  writeInfoPlist(missing, "com.qmx.parlune", "Parlune", true);
  // The name climbs out of the bundle. With the temporary folder directly under /tmp, the six
  // steps up from Contents/MacOS end at the root and so at /bin/true, yet the launch must treat
  // the bundle as having no executable.
  const std::string escaping = folder / "Escaping.app";
  writeInfoPlist(escaping, "com.qmx.parlune", "../../../../../../bin/true", false);
  const std::string nameless = folder / "Nameless.app";
  writeInfoPlist(nameless, "com.qmx.parlune", "", false);

  const std::vector<std::pair<std::string, std::string>> rows = {
      {plain, plain + "/Contents/MacOS/Parlune: Permission denied"},
      {missing, missing + "/Contents/MacOS/Parlune: No such file or directory"},
      {escaping, "The application at " + escaping + " has no executable"},
      {nameless, "The application at " + nameless + " has no executable"},
      {folder / "None.app", "The application at " + (folder / "None.app") + " has no executable"},
  };
  // Taken before the failing launches, so that a descriptor left open on any of these paths shows
  // in the comparison at the end.
  const int before = openDescriptorCount();
  for (const auto &[bundle, error] : rows) {
    const auto outcome = launch(bundle);
    // Both levels must hold a value before the double dereference below: the callback has run, and
    // it reported an error.
    ASSERT_TRUE(outcome && *outcome) << bundle;
    EXPECT_EQ(**outcome, error);
  }
  EXPECT_EQ(openDescriptorCount(), before);
}

// While standard error takes nothing, logging returns at once: lines wait
// up to a bound, the rest are dropped, and their count follows the lines
// once standard error takes them again.
TEST(AgentLinux, BlockedStandardErrorNeverHoldsUpTheLogger) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // A small pipe fills up quickly. It is filled without blocking, so that the loop ends when there
  // is no room, and is then set back to blocking so that writes to it stall.
  fcntl(ends[1], F_SETPIPE_SZ, 4096);
  fcntl(ends[1], F_SETFL, O_NONBLOCK);
  std::size_t filled = 0;
  while (write(ends[1], "x", 1) == 1) ++filled;
  fcntl(ends[1], F_SETFL, 0);
  const int savedError = dup(STDERR_FILENO);
  dup2(ends[1], STDERR_FILENO);
  // Leaves standard error as the only write end of the pipe, so that putting the old one back
  // later also ends the stream for the reader.
  close(ends[1]);

  auto logger = std::make_unique<StderrLogger>("s", "c");
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 150; ++i) logger->write(watchingEntry("/p" + std::to_string(i)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));

  std::string text;
  // The reader thread appends to text while the main thread searches it, so both take this lock
  // until the reader has been joined.
  std::mutex textMutex;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t got;
    while ((got = read(ends[0], buffer, sizeof buffer)) > 0) {
      const std::lock_guard<std::mutex> lock(textMutex);
      text.append(buffer, static_cast<std::size_t>(got));
    }
  });
  // The count of dropped lines comes after the waiting lines, so once it has been read the backlog
  // is gone and the next entry is sure to be written after it.
  ASSERT_TRUE(waitFor([&] {
    const std::lock_guard<std::mutex> lock(textMutex);
    return text.find("dropped") != std::string::npos;
  }));
  logger->write(watchingEntry("/after"));
  logger.reset();  // waits for the writer
  // Closes the last write end, without which the reader would never see the end of the pipe and
  // join would hang. The logger is already gone by now, so none of its lines can reach the real
  // standard error.
  dup2(savedError, STDERR_FILENO);
  close(savedError);
  reader.join();
  close(ends[0]);

  ASSERT_GE(text.size(), filled);
  EXPECT_EQ(text.substr(0, filled), std::string(filled, 'x'));
  std::istringstream lines(text.substr(filled));
  std::vector<std::string> messages;
  // Cuts each line after the "] " that ends its subsystem and category, leaving the message alone.
  for (std::string line; std::getline(lines, line);) messages.push_back(line.substr(line.find("] ") + 2));
  // The first line was taken before the queue filled up, or just after.
  ASSERT_GE(messages.size(), 102u);
  // The last two messages are the count of dropped lines and "/after"; the rest are the lines that
  // got through.
  const std::size_t written = messages.size() - 2;
  EXPECT_TRUE(written == maxWaitingLines || written == maxWaitingLines + 1) << written;
  for (std::size_t i = 0; i < written; ++i) EXPECT_EQ(messages[i], "Watching /p" + std::to_string(i));
  // Written and dropped lines must add up to the 150 logged: 100 written means 50 dropped, and 101
  // means 49.
  EXPECT_EQ(messages[written], std::to_string(150 - written) + " log entries dropped while standard error was blocked");
  EXPECT_EQ(messages.back(), "Watching /after");
  EXPECT_NE(text.find("Error [s:c] " + messages[written]), std::string::npos);
}

TEST(AgentLinux, LogLineHoldsTimeTypeSubsystemCategoryAndMessage) {
  // The kind of the entry chooses the wording and also the type, Info or Error. The count, the
  // reason and the running flag fill in the message.
  EXPECT_EQ(logLine("T", "com.qmx.parlune", "agent", LogEntry{LogEntry::Kind::newRequests, "poll", 3, true}),
            "T Info [com.qmx.parlune:agent] 3 new request(s) (poll); app running: true\n");
  // Control characters are written out as \x and two hexadecimal digits, so the newline becomes
  // \x0a and an entry cannot spread over two lines.
  EXPECT_EQ(logLine("T", "s", "c", LogEntry{LogEntry::Kind::launchFailed, "no\nway\x7f"}),
            "T Error [s:c] Starting Parlune failed: no\\x0away\\x7f\n");
  // The two bytes of a UTF-8 letter pass through unchanged; bytes above 0x7f are not treated as
  // control characters here.
  EXPECT_EQ(logLine("T", "s", "c", LogEntry{LogEntry::Kind::watching, "/h/\xc3\xa9"}),
            "T Info [s:c] Watching /h/\xc3\xa9\n");
  EXPECT_EQ(droppedLine("T", "s", "c", 7), "T Error [s:c] 7 log entries dropped while standard error was blocked\n");
}

}  // namespace
}  // namespace parlune::agent::sys
