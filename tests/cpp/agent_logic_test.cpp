// The agent's logic over a fake platform with a manual clock: ticks, the
// folder watch and its events, the pending test of every request, the check
// and the launch. Run under the sanitizers as well.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "agent/core/agent.h"
#include "agent/core/log_entry.h"
#include "agent/core/requests.h"

namespace parlune::agent {
namespace {

// Drives the agent against an in-memory platform, so that each tick, folder event and launch
// result happens at a moment the test picks. The agent asks for a timer, a folder source, a lock
// or a launch; FakePlatform keeps what it is handed, and tests run the stored handlers through
// advance, deliver and drain, or call a launch's completion themselves. Assertions then read the
// shared records of log entries, listings, launches and descriptors. A first tick has to open the
// folder before deliver can be used. The request parser, the UUID check and the path helpers are
// also called directly, with no clock.
class FakePlatform;

// Holds the schedule but never fires by itself: FakePlatform::advance reads `next`, moves it on by
// `interval` and calls the handler.
class FakeTimer final : public TimerSource {
 public:
  void schedule(double start, double interval, double leeway) override {
    scheduled = true;
    next = start;
    this->interval = interval;
    this->leeway = leeway;
  }
  void setEventHandler(Block handler) override { this->handler = std::move(handler); }
  void resume() override { resumed = true; }

  bool scheduled = false, resumed = false;
  // The leeway starts at -1 so that a later 0 proves schedule() passed it.
  double next = 0, interval = 0, leeway = -1;
  Block handler;
};

// Must be owned by a shared_ptr, since cancel() calls shared_from_this to stay alive until its
// queued block has run.
class FakeSource final : public FolderSource, public std::enable_shared_from_this<FakeSource> {
 public:
  FakeSource(FakePlatform &platform, int descriptor) : platform(platform), descriptor(descriptor) {}
  unsigned long data() const override { return current; }
  void setEventHandler(Block handler) override { eventHandler = std::move(handler); }
  void setCancelHandler(Block handler) override { cancelHandler = std::move(handler); }
  void resume() override { resumed = true; }
  void cancel() override;

  FakePlatform &platform;
  int descriptor;
  // The event mask the handler reads through data(); deliver sets it for the length of one call
  // and puts it back to 0.
  unsigned long current = 0;
  bool resumed = false, cancelled = false;
  Block eventHandler, cancelHandler;
};

// The completion is stored, not called, so a test can look at the agent's state between asking for
// a launch and learning how it ended.
struct Launch {
  std::string path;
  OpenConfiguration configuration;
  LaunchCompletion completion;
};

// write() is const yet can append, because the vector is held by reference. The vector therefore
// has to outlive every holder of the logger.
class RecordingLogger final : public Logger {
 public:
  explicit RecordingLogger(std::vector<LogEntry> &entries) : entries_(entries) {}
  void write(const LogEntry &entry) const override { entries_.push_back(entry); }

 private:
  std::vector<LogEntry> &entries_;
};

// The main queue with a clock that moves only when told, an in-memory file
// system, and records of everything the agent asked for.
class FakePlatform final : public Platform {
 public:
  std::shared_ptr<const Logger> makeLogger(const std::string &subsystem,
                                           const std::string &category) override {
    loggerName = subsystem + ":" + category;
    return std::make_shared<RecordingLogger>(log);
  }

  std::shared_ptr<TimerSource> makeTimerSource() override {
    // A second call would replace the first timer, and advance drives only the one stored here.
    timer = std::make_shared<FakeTimer>();
    return timer;
  }
  void dispatchAfter(double seconds, Block block) override {
    // The running number makes each key unique, so emplace drops no block, and blocks with the
    // same deadline run in the order they were handed over.
    delayed.emplace(std::make_pair(now + seconds, order++), std::move(block));
  }
  int openEventOnly(const std::string &path) override {
    // Failed attempts count too; the test of retries relies on that.
    ++opens;
    if (!folders.count(path) || !watchable) return -1;
    openDescriptors.insert(nextDescriptor);
    // Numbers go up and are not reused, so a second close of an old descriptor cannot hit a newer
    // one: the erase in closeDescriptor finds nothing and the expectation fails.
    return nextDescriptor++;
  }
  void closeDescriptor(int descriptor) override {
    EXPECT_EQ(openDescriptors.erase(descriptor), 1u) << "closed twice or never opened";
  }
  std::shared_ptr<FolderSource> makeFolderSource(int descriptor) override {
    source = std::make_shared<FakeSource>(*this, descriptor);
    return source;
  }
  // Tests move time with advance and must not enter a main loop, so reaching this ends the run at
  // once.
  [[noreturn]] void dispatchMain() override { std::abort(); }
  AgentLock lockAgentFile(const std::string &path, bool wait) override {
    lockCalls.push_back({path, wait});
    // A waiting call reports the lock as held whatever `lockState` says, as if the other agent had
    // ended; otherwise a test could not get past the wait.
    return wait ? AgentLock::held : lockState;
  }

  std::string homeDirectory() override { return home; }
  std::unique_ptr<Folder> openFolder(const std::string &path) override;

  bool isApplicationRunning(const std::string &bundleIdentifier) override {
    EXPECT_EQ(bundleIdentifier, "com.qmx.parlune");
    return appRunning;
  }
  std::string mainBundlePath() override { return mainBundle; }
  std::optional<std::string> applicationPath(const std::string &bundleIdentifier) override {
    ++lookups;
    EXPECT_EQ(bundleIdentifier, "com.qmx.parlune");
    return installedApp;
  }
  void openApplication(const std::string &bundlePath, const OpenConfiguration &configuration,
                       LaunchCompletion completion) override {
    launches.push_back({bundlePath, configuration, std::move(completion)});
  }

  // Runs the blocks handed to the main queue (cancel handlers).
  void drain() {
    // Looks at the queue afresh each round, so blocks queued by a running block are run as well.
    // Each block is taken out before its call, because that call may grow the vector and move its
    // elements.
    while (!queue.empty()) {
      Block block = std::move(queue.front());
      queue.erase(queue.begin());
      block();
    }
  }

  // Moves the clock forward by `seconds`, running the timer's ticks and the
  // delayed blocks as their deadlines pass, in time order.
  void advance(double seconds) {
    // Deadlines equal to `end` are included: advance(0) runs a tick due right now, and
    // advance(120) from 0, with the next tick at 120, runs that tick.
    const double end = now + seconds;
    drain();
    for (;;) {
      // A value past `end` stands for "nothing due"; if neither branch below lowers it, the loop
      // stops.
      double next = end + 1;
      bool isTimer = false;
      if (timer && timer->resumed && timer->next <= end) {
        next = timer->next;
        isTimer = true;
      }
      // The strict comparison lets the timer go first when a tick and a delayed block share a
      // deadline.
      if (!delayed.empty() && delayed.begin()->first.first <= end && delayed.begin()->first.first < next) {
        next = delayed.begin()->first.first;
        isTimer = false;
      }
      if (next > end) break;
      // The clock is set to the deadline before the call, so listings are stamped with the due
      // time and a dispatchAfter made inside counts from it, not from `end`.
      now = next;
      if (isTimer) {
        // Moved on before the handler runs, so a handler that schedules the timer afresh would
        // keep its new start. The interval has to be above zero, or the loop would stay at one
        // instant.
        timer->next += timer->interval;
        timer->handler();
      } else {
        // Taken out and erased before the call: the block may add an earlier entry to the map, and
        // erasing begin() afterwards could then remove the wrong one.
        Block block = std::move(delayed.begin()->second);
        delayed.erase(delayed.begin());
        block();
      }
      drain();
    }
    now = end;
  }

  // One delivery of folder events to the current source.
  void deliver(unsigned long events) {
    // A failed ASSERT returns from this function only; the calling test goes on.
    ASSERT_TRUE(source && source->resumed && !source->cancelled);
    // The extra reference keeps the source alive through its own handler, even if that handler led
    // to `source` being replaced.
    auto held = source;
    held->current = events;
    held->eventHandler();
    held->current = 0;
  }

  std::string requests() const { return appendPath(home, requestsRelativePath); }
  // Indexing the map creates an empty listing if there is none and leaves an existing one as it
  // is.
  void makeFolder() { folders[requests()]; }
  // Creates the folder as well when it is missing.
  void addEntry(const std::string &name) { folders[requests()].push_back(name); }
  // Stores only the file. The name is not listed until addEntry adds it, so tests can have an
  // entry without a file and a file without an entry.
  void writeRequest(const std::string &name, const std::string &json) {
    files[requests() + "/" + name + "/request.json"] = json;
  }
  void addRequest(const std::string &name, const std::string &json = R"({"status": "pending"})") {
    addEntry(name);
    writeRequest(name, json);
  }
  void removeEntry(const std::string &name) {
    auto &names = folders[requests()];
    // The name has to be listed, as erasing at end() is undefined. Its request.json stays in
    // `files`, so addEntry alone brings the same request back.
    names.erase(std::find(names.begin(), names.end(), name));
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> texts;
    for (const auto &entry : log) texts.push_back(message(entry));
    return texts;
  }

  double now = 0;
  std::shared_ptr<FakeTimer> timer;
  std::map<std::pair<double, int>, Block> delayed;
  int order = 0;
  std::vector<Block> queue;
  std::shared_ptr<FakeSource> source;
  int nextDescriptor = 3, opens = 0;
  std::set<int> openDescriptors;
  bool watchable = true, listable = true, appRunning = false;

  std::string home = "/Users/ann";
  std::map<std::string, std::vector<std::string>> folders;
  std::map<std::string, std::string> files;
  // The clock time of each attempt to list a folder, including attempts that fail; tests read the
  // number and timing of checks from it.
  std::vector<double> listings;
  std::vector<std::string> listedTwice;  // names the listing gives twice

  // Has no "app" extension, so by default hostAppURL has to ask applicationPath for the installed
  // application.
  std::string mainBundle = "/usr/local/bin";
  std::optional<std::string> installedApp = "/Applications/Parlune.app";
  int lookups = 0;
  std::vector<Launch> launches;

  AgentLock lockState = AgentLock::held;
  std::vector<std::pair<std::string, bool>> lockCalls;  // path, wait

  std::string loggerName;
  std::vector<LogEntry> log;
};

// Reads the platform's maps at each call and keeps no copy, so a change a test makes shows at
// once, even through a folder opened earlier.
class FakeFolder final : public Folder {
 public:
  FakeFolder(FakePlatform &platform, std::string path) : platform_(platform), path_(std::move(path)) {}
  std::optional<std::vector<std::string>> contents() override {
    platform_.listings.push_back(platform_.now);
    auto found = platform_.folders.find(path_);
    // A missing or unlistable folder gives nullopt, which differs from the empty vector of a
    // folder with no entries.
    if (found == platform_.folders.end() || !platform_.listable) return std::nullopt;
    auto names = found->second;
    // Works on the copy in `names`, so the stored folder is unchanged: entries A, B with A listed
    // twice come out as A, A, B.
    for (const auto &name : platform_.listedTwice)
      if (auto at = std::find(names.begin(), names.end(), name); at != names.end()) names.insert(at, name);
    return names;
  }
  bool readFile(const std::string &relativePath, std::size_t maxBytes, std::string &bytes) override {
    auto found = platform_.files.find(path_ + "/" + relativePath);
    // A file of exactly `maxBytes` is still read; one byte more fails like a missing file and
    // leaves `bytes` untouched.
    if (found == platform_.files.end() || found->second.size() > maxBytes) return false;
    bytes = found->second;
    return true;
  }

 private:
  FakePlatform &platform_;
  std::string path_;
};

// Defined here because it needs the complete FakeFolder. It succeeds for a path that does not
// exist; the absence shows only when contents() is called.
std::unique_ptr<Folder> FakePlatform::openFolder(const std::string &path) {
  return std::make_unique<FakeFolder>(*this, path);
}

// Queues the cancel handler instead of calling it, which leaves a gap, until the next drain, where
// the source is cancelled but its descriptor is still open. The captured shared_ptr keeps the
// source alive over that gap.
void FakeSource::cancel() {
  ASSERT_FALSE(cancelled) << "cancelled twice";
  cancelled = true;
  platform.queue.push_back([self = shared_from_this()] {
    // Moved to a local first, so the handler survives the clearing of the field it came from.
    // Clearing both fields releases whatever they captured, including any reference back to this
    // source.
    Block handler = std::move(self->cancelHandler);
    self->eventHandler = nullptr;
    self->cancelHandler = nullptr;
    handler();
  });
}

// A and B are in lower case and C in upper case. B sorts after A, so a result listing B first
// shows listing order rather than sorted order.
const std::string A = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string B = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string C = "C56A4180-65AA-42EC-A945-5FD21DEC0538";

class AgentTest : public ::testing::Test {
 protected:
  // Starts the agent and runs its first tick.
  void start() {
    // Starting only arms the timer, due at time 0; advancing by 0 is what runs that tick.
    agent.start();
    platform.advance(0);
  }
  std::string watching() const { return "Watching " + platform.requests(); }

  // Declared before `agent`, which is built from it and so is also destroyed first.
  FakePlatform platform;
  Agent agent{platform};
};

TEST_F(AgentTest, StateAndTimerAtStart) {
  EXPECT_EQ(platform.loggerName, "com.qmx.parlune:agent");
  EXPECT_EQ(agent.requestsPath(),
            "/Users/ann/Library/Mobile Documents/iCloud~com~qmx~parlune/Documents/Leafvane/requests");
  EXPECT_TRUE(agent.isFirstCheck());
  EXPECT_FALSE(agent.isWatching());
  agent.start();
  ASSERT_TRUE(platform.timer);
  EXPECT_TRUE(platform.timer->scheduled && platform.timer->resumed);
  EXPECT_EQ(platform.timer->next, 0.0);
  EXPECT_EQ(platform.timer->interval, 120.0);
  EXPECT_EQ(platform.timer->leeway, 0.0);
  EXPECT_TRUE(platform.listings.empty());  // nothing runs before the main loop
}

TEST_F(AgentTest, FirstTickWatchesAndChecksAsAgentStartThenPollsEvery120Seconds) {
  platform.addRequest(A);
  start();
  EXPECT_EQ(platform.messages(),
            (std::vector<std::string>{watching(), "1 new request(s) (agent start); app running: false"}));
  EXPECT_FALSE(agent.isFirstCheck());
  EXPECT_EQ(platform.listings, std::vector<double>{0.0});

  // Added without a folder event, so only the tick at 120 can find it. The one at 240 lists the
  // folder again but finds both names already seen and logs nothing.
  platform.addRequest(B);
  platform.advance(119.9);
  EXPECT_EQ(platform.listings.size(), 1u);
  platform.advance(0.1);
  platform.advance(120);
  EXPECT_EQ(platform.listings, (std::vector<double>{0.0, 120.0, 240.0}));
  // A tick while watching opens nothing and logs no second "Watching".
  EXPECT_EQ(platform.opens, 1);
  EXPECT_EQ(platform.openDescriptors.size(), 1u);
  EXPECT_EQ(platform.messages(), (std::vector<std::string>{
                                     watching(), "1 new request(s) (agent start); app running: false",
                                     "1 new request(s) (poll); app running: false"}));
}

TEST_F(AgentTest, MissingFolderIsWatchedFromTheTickAfterItAppears) {
  start();
  EXPECT_FALSE(agent.isWatching());
  EXPECT_TRUE(platform.log.empty());
  // The first check is used up even though there was no folder, which is why the request found
  // later is logged as "poll" and not "agent start".
  EXPECT_FALSE(agent.isFirstCheck());
  platform.advance(240);
  EXPECT_EQ(platform.listings, (std::vector<double>{0.0, 120.0, 240.0}));
  EXPECT_TRUE(platform.log.empty());

  platform.addRequest(A);  // the folder appears with a request in it
  platform.advance(120);
  EXPECT_TRUE(agent.isWatching());
  EXPECT_EQ(platform.messages(),
            (std::vector<std::string>{watching(), "1 new request(s) (poll); app running: false"}));
}

// The folder can be listed but not opened for events, so the tick at 0 and the one at 120 each
// make one attempt. "Watching" appears only once an attempt succeeds.
TEST_F(AgentTest, FolderThatCannotBeOpenedIsTriedAgainAtEveryTick) {
  platform.makeFolder();
  platform.watchable = false;
  start();
  platform.advance(120);
  EXPECT_EQ(platform.opens, 2);
  EXPECT_TRUE(platform.log.empty());
  platform.watchable = true;
  platform.advance(120);
  EXPECT_EQ(platform.messages(), std::vector<std::string>{watching()});
}

TEST(AgentWatch, DeleteOrRenameDropsTheWatchWithoutACheck) {
  // The masks that also carry the write bit show that a delete or rename wins over it: no delayed
  // check may be left behind.
  const std::vector<unsigned long> masks = {vnodeDelete, vnodeRename, vnodeWrite | vnodeRename,
                                            vnodeWrite | vnodeDelete, vnodeDelete | vnodeRename};
  for (const unsigned long mask : masks) {
    SCOPED_TRACE(mask);
    // A new platform and agent for each mask, so counts of opens and listings start from zero.
    FakePlatform platform;
    Agent agent(platform);
    platform.makeFolder();
    agent.start();
    platform.advance(0);
    const int descriptor = platform.source->descriptor;
    platform.deliver(mask);
    EXPECT_TRUE(platform.source->cancelled);
    // Cancelling: the descriptor stays open until the cancel handler runs,
    // and a tick meanwhile opens nothing.
    EXPECT_TRUE(agent.isWatching());
    // Called directly, with no clock movement: it still lists the folder, which accounts for the
    // second listing expected below.
    agent.tick();
    EXPECT_EQ(platform.opens, 1);
    EXPECT_TRUE(platform.openDescriptors.count(descriptor));
    platform.drain();
    EXPECT_FALSE(agent.isWatching());
    EXPECT_TRUE(platform.openDescriptors.empty());
    EXPECT_TRUE(platform.delayed.empty());
    // Stops at 119, one second short of the tick due at 120, to show that nothing opens the path
    // again between ticks.
    platform.advance(119);
    EXPECT_EQ(platform.listings.size(), 2u);  // the first tick's and the direct one's
    // The next tick opens the path afresh.
    platform.advance(1);
    EXPECT_EQ(platform.opens, 2);
    EXPECT_TRUE(agent.isWatching());
    EXPECT_EQ(platform.messages(), (std::vector<std::string>{"Watching " + platform.requests(),
                                                             "Watching " + platform.requests()}));
  }
}

// Deliveries at 0, 0.5 and 1 give checks at 2, 2.5 and 3; they are neither merged nor pushed back
// by later ones. The request added at 0.5 is found by the check at 2, so the other two have
// nothing new to log.
TEST_F(AgentTest, EveryWriteDeliverySchedulesItsOwnCheckTwoSecondsLater) {
  platform.makeFolder();
  start();
  platform.deliver(vnodeWrite);
  platform.advance(0.5);
  platform.deliver(vnodeWrite);
  platform.addRequest(A);
  platform.advance(0.5);
  platform.deliver(vnodeWrite);
  // Brings the clock to 2.5, and a check due exactly then is run; the third, at 3, is still
  // waiting.
  platform.advance(1.5);
  EXPECT_EQ(platform.listings, (std::vector<double>{0.0, 2.0, 2.5}));
  platform.advance(10);
  EXPECT_EQ(platform.listings, (std::vector<double>{0.0, 2.0, 2.5, 3.0}));
  EXPECT_EQ(platform.messages(),
            (std::vector<std::string>{watching(), "1 new request(s) (folder changed); app running: false"}));
  EXPECT_TRUE(agent.isWatching());
}

// Each row: the "request.json" of an entry with a UUID name (none: no such
// file), and whether the request is pending.
struct PendingRow {
  const char *what;
  std::optional<std::string> json;
  bool pending;
};

// A request counts as pending unless its file parses in full as an object whose last top-level
// "status" is a string other than "pending", compared with its case. Whatever cannot be read or
// understood is pending.
TEST_F(AgentTest, PendingTable) {
  // Rows with a NUL give their length, as the literal would otherwise end at it: 18 bytes of
  // object, the NUL and "junk" make 23. The padded row is valid JSON with status "done", so it is
  // pending for its size alone.
  const std::vector<PendingRow> rows = {
      {"no request.json", std::nullopt, true},
      {"empty file", "", true},
      {"not JSON", "status: done", true},
      {"binary", std::string("\x00\xff\xfe{\"status\":\"done\"}", 20), true},
      {"bare string", R"("done")", true},
      {"bare number", "1", true},
      {"top-level array", R"([{"status": "done"}])", true},
      {"no status", R"({"state": "done"})", true},
      {"status null", R"({"status": null})", true},
      {"status number", R"({"status": 1})", true},
      {"status boolean", R"({"status": false})", true},
      {"status array", R"({"status": ["done"]})", true},
      {"status object", R"({"status": {"done": true}})", true},
      {"status pending", R"({"status": "pending", "id": 4})", true},
      {"status elsewhere only", R"({"job": {"status": "done"}, "list": [{"status": "done"}]})", true},
      {"garbage after the object", R"({"status": "done"} x)", true},
      {"second object after it", R"({"status": "done"}{})", true},
      {"unterminated", R"({"status": "done")", true},
      {"invalid UTF-8 in a string", "{\"status\": \"d\xffne\"}", true},
      {"comment", "{\"status\": \"done\" /* c */}", true},
      {"a million [", std::string(1000000, '['), true},
      {"deep but closed", std::string(100000, '[') + std::string(100000, ']'), true},
      {"NUL after the object", std::string("{\"status\": \"done\"}\0junk", 23), true},
      {"NUL at the end", std::string("{\"status\": \"done\"}\0", 19), true},
      {"NUL inside a string", std::string("{\"status\": \"do\0ne\"}", 19), true},
      {"later member wins (not string)", R"({"status": "done", "status": 3})", true},
      {"later member wins (pending)", R"({"status": "done", "status": "pending"})", true},
      {"over the size limit", "{\"status\": \"done\", \"pad\": \"" + std::string(16 << 20, 'x') + "\"}",
       true},
      {"status done", R"({"status": "done"})", false},
      {"other case", R"({"status": "Pending"})", false},
      {"empty status", R"({"status": ""})", false},
      {"later member wins (done)", R"({"status": "pending", "status": "done"})", false},
      {"whitespace and nesting", " \n{\"a\": [[{}]], \"status\" : \"failed\" }\n", false},
      {"escaped", R"({"st\u0061tus": "d\u006fne"})", false},
      {"byte order mark", "\xef\xbb\xbf{\"status\": \"done\"}", false},
  };
  platform.makeFolder();
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    // Removes the previous row's file, so a row without JSON really has none.
    platform.files.clear();
    if (row.json) platform.writeRequest(A, *row.json);
    // Asked by name alone: A is never added to the folder's listing here, so the answer rests on
    // the name and the file.
    EXPECT_EQ(agent.isPendingRequest(A), row.pending);
  }
}

TEST_F(AgentTest, OnlyUuidNamesAreRequests) {
  // Several rows are 36 bytes long, as a UUID is, so a test of length alone would let them
  // through: the final "g", the misplaced hyphen, the leading space and the two that are not
  // ASCII.
  const std::vector<std::string> others = {
      ".DS_Store", "request.json", "notes.txt", "", A.substr(1), A + "0", "{" + A + "}",
      "0f8fad5bd9cb469fa16570867728950e", "0f8fad5b-d9cb-469f-a165-70867728950g",
      "0f8fad5b-d9cb-469f-a16570867728950e-", " 0f8fad5b-d9cb-469f-a165-7086772895e",
      // 36 bytes that are not UTF-8 text
      "\xff" + A.substr(1), std::string("0f8fad5b-d9cb-469f-a165-7086772895\xc3\xa9")};
  for (const auto &name : others) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(isUuid(name));
    // An object without a status would be pending under a UUID name, so the false below comes from
    // the name and not from the file.
    platform.writeRequest(name, "{}");
    EXPECT_FALSE(agent.isPendingRequest(name));
  }
  for (const auto &name : {A, C, std::string("0F8FAD5B-d9cb-469F-A165-70867728950e")}) EXPECT_TRUE(isUuid(name));
}

// `text` (code points) in UTF-16 or UTF-32 of the given byte order, with or
// without a byte-order mark.
std::string encode(const std::u32string &text, int width, bool big, bool mark) {
  // One element for each code unit; in UTF-16 a code point above U+FFFF takes two.
  std::u32string units;
  for (const char32_t c : (mark ? U"\uFEFF" : U"") + text) {
    // U+1F600 less 0x10000 is 0xF600; its upper ten bits, 0x3D, give 0xD83D and its lower ten,
    // 0x200, give 0xDE00.
    if (width == 2 && c >= 0x10000) {
      units += static_cast<char32_t>(0xd800 + ((c - 0x10000) >> 10));
      units += static_cast<char32_t>(0xdc00 + ((c - 0x10000) & 0x3ff));
    } else {
      units += c;
    }
  }
  std::string bytes;
  // Byte k is taken from the top when big-endian and from the bottom otherwise: the unit 0xFEFF in
  // UTF-16 becomes FE FF or FF FE.
  for (const char32_t unit : units)
    for (int k = 0; k < width; ++k)
      bytes += static_cast<char>(unit >> (8 * (big ? width - 1 - k : k)));
  return bytes;
}

// UTF-16 and UTF-32 files, with or without a byte-order mark, read as their
// UTF-8 form does.
TEST(RequestFile, EveryEncodingReadsAlike) {
  // Each text is paired with whether it is pending, and that answer has to hold in all eight
  // forms: two widths, two byte orders, with and without a mark. The last NUL is added separately
  // because a string built from a literal stops at the first one.
  const std::vector<std::pair<std::u32string, bool>> texts = {
      {U"{\"status\": \"done\"}", false},
      {U" {\"status\":\"pending\"}\n", true},
      {U"{\"note\": \"caf\u00e9 \U0001F600\", \"status\": \"d\u00f6ne\"}", false},
      {U"{\"status\": \"\u00e9t\u00e9\", \"x\": [1, {}]}", false},
      {U"[{\"status\": \"done\"}]", true},
      {U"{\"status\": \"done\"} x", true},
      {std::u32string(U"{\"status\": \"done\"}") + U'\0', true},
  };
  for (const auto &[text, pending] : texts) {
    for (const int width : {2, 4}) {
      for (const bool big : {false, true}) {
        for (const bool mark : {false, true}) {
          const std::string bytes = encode(text, width, big, mark);
          SCOPED_TRACE(testing::Message() << "UTF-" << width * 8 << (big ? "BE" : "LE") << (mark ? " with mark " : " ")
                                          << testing::PrintToString(bytes));
          EXPECT_EQ(statusIsPending(bytes), pending);
        }
      }
    }
  }
  // Apart from its fault, each text below has a status other than "pending", so a reader that
  // skipped or replaced the bad part would answer false. Only refusing the whole text gives true.
  const std::string done = encode(U"{\"status\": \"done\"}", 2, false, false);
  const std::vector<std::pair<const char *, std::string>> broken = {
      {"odd length", done + "x"},
      {"a second mark", encode(U"\uFEFF{\"status\": \"done\"}", 2, true, true)},
      {"UTF-32 cut short", encode(U"{\"status\": \"done\"}", 4, true, false).substr(1)},
      {"lone high surrogate", encode(U"{\"status\": \"done", 2, false, false) + std::string("\x00\xd8", 2) +
                                  encode(U"\"}", 2, false, false)},
      {"lone low surrogate", encode(U"{\"status\": \"", 2, true, false) + std::string("\xdc\x00", 2) +
                                 encode(U"\"}", 2, true, false)},
      {"beyond U+10FFFF", encode(U"{\"status\": \"", 4, false, false) + std::string("\x00\x00\x11\x00", 4) +
                              encode(U"\"}", 4, false, false)},
  };
  for (const auto &[what, bytes] : broken) EXPECT_TRUE(statusIsPending(bytes)) << what;
}

// The quick reading of common request files must answer as the full parse
// does, on files of the common shape and on everything near it.
TEST(RequestFile, QuickReadingAgreesWithTheFullParse) {
  const std::vector<std::string> keys = {"\"status\"", "\"id\"", "\"Status\"", "\"st\\u0061tus\"", "status", "\"\""};
  const std::vector<std::string> values = {
      "\"pending\"", "\"done\"", "\"\"", "\"Pending\"", "\"pend\\u0069ng\"", "\"caf\xc3\xa9\"", "\"\xff\"",
      "\"a\tb\"", "0", "-0", "12", "-7.25", "1.5e3", "1e999", "01", "1.", ".5", "-", "123456789012345",
      "1234567890123456", "123456789012345678901234567890", "true", "false", "null", "tru", "nul",
      "[]", "{}", "[\"pending\"]", "{\"status\": \"done\"}"};
  const std::vector<std::string> spaces = {"", " ", "\n", "\t", "\r\n", "\f", "\xc2\xa0"};
  // The fixed seed repeats the same numbers in each run. The order in which the operands of + are
  // evaluated is not specified, though, so another compiler may build other texts from them.
  std::mt19937 rng(7);
  auto pick = [&](const std::vector<std::string> &from) { return from[rng() % from.size()]; };
  for (int i = 0; i < 100000; ++i) {
    // About one text in 50 starts with a UTF-8 byte-order mark. Below, a separator or the closing
    // brace is left out about once in 30, so most structure stays intact and near misses still
    // turn up.
    std::string text = pick(spaces) + (rng() % 50 ? "{" : "\xef\xbb\xbf{");
    const int members = static_cast<int>(rng() % 4);
    for (int k = 0; k < members; ++k) {
      if (k) text += pick(spaces) + (rng() % 30 ? "," : "");
      text += pick(spaces) + pick(keys) + pick(spaces) + (rng() % 30 ? ":" : "") + pick(spaces) + pick(values);
    }
    text += pick(spaces) + (rng() % 30 ? "}" : "") + pick(spaces) + (rng() % 30 ? "" : pick(values));
    // Now and then a byte cut off or changed.
    if (!text.empty() && rng() % 10 == 0) text.resize(rng() % text.size());
    // Tested for empty again because the cut above can leave nothing, and a remainder by zero is
    // undefined.
    if (!text.empty() && rng() % 10 == 0) text[rng() % text.size()] = static_cast<char>(rng());
    // Compares the two readings with each other only, so a mistake they share would pass here; the
    // tables of fixed rows pin the answers themselves.
    ASSERT_EQ(statusIsPending(text), parsedStatusIsPending(text)) << text;
  }
}

TEST_F(AgentTest, PendingNamesKeepListingOrderAndSkipTheRest) {
  platform.addRequest(C);
  platform.addEntry(".DS_Store");
  platform.addRequest(B, R"({"status": "done"})");
  platform.addEntry(A);  // a plain file or a folder without request.json
  platform.addEntry("request.json");
  // C comes first because it was added first. B is left out for its status, and A is kept because
  // a missing request.json counts as pending.
  EXPECT_EQ(agent.pendingRequestNames(), (std::vector<std::string>{C, A}));
  // A failed listing gives an empty result, the same as a folder without requests.
  platform.listable = false;
  EXPECT_TRUE(agent.pendingRequestNames().empty());
}

TEST_F(AgentTest, NewRequestsLaunchOnceInTheBackgroundAndReportTheNames) {
  platform.addRequest(B);
  platform.addRequest(A);
  start();
  ASSERT_EQ(platform.launches.size(), 1u);
  // A reference into the vector: it holds only while no further launch is added.
  const Launch &launch = platform.launches[0];
  EXPECT_EQ(launch.path, "/Applications/Parlune.app");
  EXPECT_FALSE(launch.configuration.activates);
  EXPECT_TRUE(launch.configuration.hides);
  EXPECT_FALSE(launch.configuration.addsToRecentItems);
  EXPECT_EQ(launch.configuration.arguments, std::vector<std::string>{"-launchedInBackground"});
  // The names are marked seen when the launch is asked for, not when it succeeds, so a check that
  // runs before the completion does not launch again.
  EXPECT_EQ(agent.seenRequests(), (std::unordered_set<std::string>{A, B}));  // before the launch ends
  launch.completion(std::nullopt);
  EXPECT_EQ(platform.messages(),
            (std::vector<std::string>{watching(), "2 new request(s) (agent start); app running: false",
                                      "Started Parlune in the background for " + B + "," + A}));
  EXPECT_FALSE(isError(platform.log.back()));
  // Entry 0 is "Watching"; entry 1 is the count of new requests.
  EXPECT_EQ(platform.log[1].count, 2);
  EXPECT_FALSE(platform.log[1].running);

  // Still pending, already seen: nothing at the next poll.
  platform.advance(120);
  EXPECT_EQ(platform.log.size(), 3u);
  EXPECT_EQ(platform.launches.size(), 1u);
}

TEST_F(AgentTest, FailedLaunchIsLoggedAndNotRepeatedForTheSameRequests) {
  platform.addRequest(A);
  start();
  ASSERT_EQ(platform.launches.size(), 1u);
  platform.launches[0].completion(std::string("The file couldn't be opened."));
  EXPECT_TRUE(isError(platform.log.back()));
  EXPECT_EQ(message(platform.log.back()), "Starting Parlune failed: The file couldn't be opened.");
  // Two more polls with A still pending: a failed launch leaves its names seen, so they alone do
  // not cause another attempt.
  platform.advance(240);
  EXPECT_EQ(platform.launches.size(), 1u);
  // Other new names try again, for themselves only.
  platform.addRequest(B);
  platform.advance(120);
  ASSERT_EQ(platform.launches.size(), 2u);
  platform.launches[1].completion(std::nullopt);
  EXPECT_EQ(message(platform.log.back()), "Started Parlune in the background for " + B);
}

TEST_F(AgentTest, RunningApplicationMeansNoLaunchButTheNamesAreSeen) {
  platform.addRequest(A);
  platform.appRunning = true;
  start();
  EXPECT_TRUE(platform.launches.empty());
  // With the application running, its path is not even looked up.
  EXPECT_EQ(platform.lookups, 0);
  EXPECT_EQ(platform.messages().back(), "1 new request(s) (agent start); app running: true");
  EXPECT_TRUE(platform.log.back().running);
  // The application ending does not make A new again: it was marked seen while the application
  // ran, so the next poll neither logs nor launches.
  platform.appRunning = false;
  platform.advance(120);
  EXPECT_TRUE(platform.launches.empty());
  EXPECT_EQ(platform.log.size(), 2u);
}

TEST_F(AgentTest, ApplicationNotFoundLaunchesNothingAndMarksTheNamesSeen) {
  platform.installedApp.reset();
  platform.addRequest(A);
  start();
  EXPECT_TRUE(platform.launches.empty());
  EXPECT_EQ(platform.lookups, 1);
  // Just "Watching" and the count: a failed lookup adds no entry of its own.
  EXPECT_EQ(platform.log.size(), 2u);
  EXPECT_EQ(agent.seenRequests(), std::unordered_set<std::string>{A});
}

TEST_F(AgentTest, MainBundleThatIsAnApplicationIsStartedItself) {
  // An empty second value means the bundle path itself is expected, trailing slash included. The
  // extension has to be exactly "app" in lower case, and a nested bundle such as Agent.app gives
  // its own path, not that of the application around it.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"/Applications/Parlune.app/Contents/Library/LoginItems/Agent.app", ""},
      {"/Applications/Parlune.app", ""},
      {"/Users/ann/Parlune.app/", ""},
      {"/usr/local/bin", "/Applications/Parlune.app"},
      {"/Applications/Parlune.APP", "/Applications/Parlune.app"},
      {"/opt/Parlune.bundle", "/Applications/Parlune.app"},
      {"/opt/app", "/Applications/Parlune.app"},
  };
  for (const auto &[bundle, found] : rows) {
    SCOPED_TRACE(bundle);
    platform.mainBundle = bundle;
    EXPECT_EQ(agent.hostAppURL(), found.empty() ? bundle : found);
  }
}

TEST_F(AgentTest, NamesLeavingThePendingStateAreNewWhenTheyComeBack) {
  platform.addRequest(A);
  platform.addRequest(B);
  start();
  // Two ways of leaving the pending state: A gets another status, while B vanishes from the
  // listing with its file still stored. Both have to drop out of the seen names.
  platform.writeRequest(A, R"({"status": "done"})");
  platform.removeEntry(B);
  platform.advance(120);
  EXPECT_EQ(agent.seenRequests(), std::unordered_set<std::string>{});
  EXPECT_EQ(platform.log.size(), 2u);
  platform.writeRequest(A, R"({"status": "pending"})");
  // B needs no new file, since removeEntry left the pending one in place.
  platform.addEntry(B);
  platform.advance(120);
  EXPECT_EQ(platform.messages().back(), "2 new request(s) (poll); app running: false");
  // Names that return cause a launch again, not just a log entry.
  EXPECT_EQ(platform.launches.size(), 2u);
}

// A listing that fails is treated like one with no requests, so a single failed poll empties the
// seen names and A is reported as new at the next good one.
TEST_F(AgentTest, UnlistableFolderForgetsTheSeenNames) {
  platform.addRequest(A);
  start();
  platform.listable = false;
  platform.advance(120);
  EXPECT_TRUE(agent.seenRequests().empty());
  EXPECT_EQ(platform.log.size(), 2u);
  platform.listable = true;
  platform.advance(120);
  EXPECT_EQ(platform.messages().back(), "1 new request(s) (poll); app running: false");
}

// Both spellings are the same UUID, but the seen names are compared byte by byte, so the
// upper-case entry is new and the lower-case one is forgotten.
TEST_F(AgentTest, NamesAreComparedAsListed) {
  std::string upper = A;
  for (auto &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  platform.addRequest(A);
  start();
  platform.removeEntry(A);
  platform.addRequest(upper);
  platform.advance(120);
  EXPECT_EQ(platform.messages().back(), "1 new request(s) (poll); app running: false");
  EXPECT_EQ(agent.seenRequests(), std::unordered_set<std::string>{upper});
}

// A listing that gives a name twice (an entry renamed away and back while
// it is read) counts it once, and the seen names are still exactly the
// pending ones: a name no longer pending leaves them.
TEST_F(AgentTest, NameListedTwiceCountsOnceAndLeavesNoStaleName) {
  platform.addRequest(A);
  platform.addRequest(B);
  platform.listedTwice = {A};
  start();
  EXPECT_EQ(platform.messages().back(), "2 new request(s) (agent start); app running: false");
  ASSERT_EQ(platform.launches.size(), 1u);
  platform.launches[0].completion(std::nullopt);
  EXPECT_EQ(platform.messages().back(), "Started Parlune in the background for " + A + "," + B);

  platform.writeRequest(B, R"({"status": "done"})");  // A, A: as many names as were seen
  platform.advance(120);
  // Comparing only the number of names, two before and two now, would miss that B has left. B
  // would then stay seen and the next poll would not report its return.
  EXPECT_EQ(agent.seenRequests(), std::unordered_set<std::string>{A});
  platform.writeRequest(B, R"({"status": "pending"})");
  platform.advance(120);
  EXPECT_EQ(platform.messages().back(), "1 new request(s) (poll); app running: false");
}

TEST_F(AgentTest, OnlyOneAgentPerUser) {
  const std::string lock = "/Users/ann/Library/Application Support/com.qmx.parlune.agent/agent.lock";
  EXPECT_EQ(agent.lockPath(), lock);
  // Holding the lock and being unable to use one have the same outcome: a single attempt without
  // waiting, no log entry, and the agent goes on.
  for (const AgentLock state : {AgentLock::held, AgentLock::unavailable}) {
    platform.lockState = state;
    platform.lockCalls.clear();
    agent.becomeOnlyAgent();
    EXPECT_EQ(platform.lockCalls, (std::vector<std::pair<std::string, bool>>{{lock, false}}));
    EXPECT_TRUE(platform.log.empty());
  }
  // Another agent holds the lock: one entry, then a wait for the lock,
  // before anything is watched or checked.
  platform.lockState = AgentLock::heldElsewhere;
  platform.lockCalls.clear();
  platform.addRequest(A);
  agent.becomeOnlyAgent();
  // The first call only tries; the second waits, and the log entry tells the user's log why
  // nothing happens meanwhile.
  EXPECT_EQ(platform.lockCalls, (std::vector<std::pair<std::string, bool>>{{lock, false}, {lock, true}}));
  EXPECT_EQ(platform.messages(),
            std::vector<std::string>{"Another agent runs for this user (it holds " + lock + "); waiting until it ends"});
  EXPECT_FALSE(isError(platform.log[0]));
  // A request is already there, so zero opens and listings show that settling the lock does not
  // touch the folder.
  EXPECT_EQ(platform.opens, 0);
  EXPECT_TRUE(platform.listings.empty());
}

TEST_F(AgentTest, EmptyFolderLogsNothing) {
  platform.makeFolder();
  start();
  platform.advance(120);
  EXPECT_EQ(platform.messages(), std::vector<std::string>{watching()});
  EXPECT_TRUE(platform.launches.empty());
  // The first check counts as done even when it finds nothing and logs nothing.
  EXPECT_FALSE(agent.isFirstCheck());
}

// Joining adds a slash only if the base does not end in one. The extension comes from the last
// component, without trailing slashes: a dot in a parent folder does not count, nor does a leading
// dot as in ".app", and a final dot gives an empty extension.
TEST(AgentPaths, AppendAndExtension) {
  EXPECT_EQ(appendPath("/Users/ann", "Library/x"), "/Users/ann/Library/x");
  EXPECT_EQ(appendPath("/Users/ann/", "Library/x"), "/Users/ann/Library/x");
  EXPECT_EQ(appendPath("/", "Library"), "/Library");
  const std::vector<std::pair<std::string, std::string>> extensions = {
      {"/a/Parlune.app", "app"}, {"/a/Parlune.app/", "app"}, {"/a.app/bin", ""}, {"/a/.app", ""},
      {"/a/x.tar.gz", "gz"},     {"x.", ""},                 {"/", ""},          {"", ""}};
  for (const auto &[path, extension] : extensions) EXPECT_EQ(pathExtension(path), extension) << path;
}

}  // namespace
}  // namespace parlune::agent
