/*
 * Carries one share request through the controller: the request's input items become objects the
 * controller can query, and an attachment's item is delivered on a thread of its own. Work comes
 * back through a queue served by the thread that called runRequest, and outcomes go out as JSON
 * lines. The queue counts announced loads as well as queued tasks, so serving ends when the
 * context is finished, or when no task is queued and no load can add one. Item providers keep
 * references to the platform and the request, so both must outlive them.
 */
#include "share/platform/linux/host.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <utility>

#include <nlohmann/json.hpp>

#include "share/core/share_view_controller.h"
#include "share/core/url.h"

// POSIX leaves this declaration to the program; passing it to posix_spawnp gives the opener the
// same environment.
extern char **environ;

namespace parlune::share::host {
namespace {

constexpr const char *kUrlType = "public.url";
constexpr const char *kFileUrlType = "public.file-url";  // conforms to the URL type

// Folds only A to Z, whatever the locale; other bytes must match exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Writes `text` as a JSON string. URL strings need no escapes, so long ones
// are written as they are, without a copy.
void writeJsonString(std::ostream &out, const std::string &text) {
  // One byte that is a control, a quote, a backslash or not ASCII sends the whole text through the
  // JSON library, which throws when the text is not UTF-8.
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      out << nlohmann::json(text).dump();
      return;
    }
  }
  out << '"' << text << '"';
}

// Type identifiers compare without regard to letter case; a file URL is a URL.
bool conformsTo(const std::string &type, const std::string &target) {
  // One-way: an offered file URL satisfies a request for a URL, but an offered URL does not
  // satisfy a request for a file URL.
  return equalsIgnoringCase(type, target) ||
         (equalsIgnoringCase(target, kUrlType) && equalsIgnoringCase(type, kFileUrlType));
}

class HostItemProvider final : public ItemProvider {
 public:
  HostItemProvider(HostPlatform &platform, const RequestedAttachment &requested)
      : platform_(platform), requested_(requested) {}

  bool hasItemConformingToTypeIdentifier(const std::string &type) const override {
    for (const std::string &offered : requested_.types)
      if (conformsTo(offered, type)) return true;
    return false;
  }

  void loadItemForTypeIdentifier(const std::string & /*type*/, Completion completion) override {
    std::optional<Error> error;
    // Item and error are independent: a request may give both, and the completion then gets both.
    if (requested_.error) error = Error{"NSItemProviderErrorDomain", -1, *requested_.error};
    // The load owns copies of the item and error, so it needs neither the provider nor the request
    // while it runs, and a second call finds the item intact. The lambda is mutable so that its
    // captures can be moved into the completion, which runs on the load's thread.
    platform_.startLoad(
        [item = requested_.item, error = std::move(error), completion = std::move(completion)]() mutable {
          completion(std::move(item), std::move(error));
        });
  }

 private:
  HostPlatform &platform_;
  const RequestedAttachment &requested_;
};

class HostExtensionItem final : public ExtensionItem {
 public:
  explicit HostExtensionItem(std::optional<std::vector<ItemProviderRef>> attachments)
      : attachments_(std::move(attachments)) {}
  std::optional<std::vector<ItemProviderRef>> attachments() const override { return attachments_; }

 private:
  std::optional<std::vector<ItemProviderRef>> attachments_;
};

// An input item of another class.
class OtherInputItem final : public InputItem {};

class HostContext final : public ExtensionContext {
 public:
  HostContext(HostPlatform &platform, std::vector<InputItemRef> items)
      : platform_(platform), items_(std::move(items)) {}

  std::vector<InputItemRef> inputItems() const override { return items_; }
  void completeRequestReturningNoItems() override {
    platform_.writeOutcome(R"({"complete": null})");
    finished_ = true;
  }
  void cancelRequestWithError(const Error &error) override {
    // The domain is passed separately so that it is quoted and escaped as a JSON string; the code
    // is a plain number in the tail.
    platform_.writeOutcome(R"({"cancel": {"domain": )", &error.domain,
                           R"(, "code": )" + std::to_string(error.code) + "}}");
    finished_ = true;
  }
  bool finished() const { return finished_; }

 private:
  HostPlatform &platform_;
  std::vector<InputItemRef> items_;
  bool finished_ = false;  // main queue only
};

class HostController final : public ViewControllerBase {
 public:
  explicit HostController(std::shared_ptr<ExtensionContext> context) : context_(std::move(context)) {}
  void setViewWithFrame(double, double, double, double) override {}  // nothing is shown
  std::shared_ptr<ExtensionContext> extensionContext() const override { return context_; }

 private:
  std::shared_ptr<ExtensionContext> context_;
};

std::vector<InputItemRef> makeInputItems(HostPlatform &platform, const Request &request) {
  std::vector<InputItemRef> items;
  items.reserve(request.inputItems.size());
  for (const RequestedInputItem &requested : request.inputItems) {
    if (requested.className != kExtensionItemClass) {
      items.push_back(std::make_shared<OtherInputItem>());
      continue;
    }
    // Missing attachments stay nullopt, distinct from an empty list, and the controller is given
    // that difference.
    std::optional<std::vector<ItemProviderRef>> attachments;
    if (requested.attachments) {
      attachments.emplace();
      attachments->reserve(requested.attachments->size());
      for (const RequestedAttachment &attachment : *requested.attachments)
        attachments->push_back(std::make_shared<HostItemProvider>(platform, attachment));
    }
    items.push_back(std::make_shared<HostExtensionItem>(std::move(attachments)));
  }
  return items;
}

}  // namespace

void MainQueue::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(work));
  }
  ready_.notify_one();
}

// Needs no notification: a higher count cannot end the wait in run().
void MainQueue::beginWork() {
  std::lock_guard lock(mutex_);
  ++outstanding_;
}

// Must follow the work's last post: if the count reached zero first, run() could find the queue
// empty and return with that task never run. The notification lets a waiting run() see the zero.
void MainQueue::endWork() {
  {
    std::lock_guard lock(mutex_);
    --outstanding_;
  }
  ready_.notify_one();
}

void MainQueue::fail(std::exception_ptr error) {
  {
    std::lock_guard lock(mutex_);
    // The first failure is kept until run() takes it; later ones are dropped meanwhile.
    if (!failure_) failure_ = std::move(error);
  }
  ready_.notify_one();
}

void MainQueue::run(const std::function<bool()> &done) {
  // The test comes before each task, so tasks still queued when it turns true are left unrun.
  while (!done()) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return !tasks_.empty() || outstanding_ == 0 || failure_; });
      // A failure goes ahead of queued tasks, and is cleared as it is thrown so that a later run()
      // does not throw it again.
      if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
      if (tasks_.empty()) return;  // nothing queued, and nothing can queue more
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs without the lock, so that a task may itself post without deadlocking.
    task();
  }
}

void openWithXdgOpen(const std::string &url) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return;
  }
  // With its streams on /dev/null the opener cannot write among the outcome lines on standard
  // output.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The program ignores SIGPIPE; the opener starts with the default.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // An ignored signal stays ignored across exec, so it is reset here; the set takes effect only
  // with the flag set below.
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  // posix_spawnp copies the arguments and changes none of them.
  char program[] = "xdg-open";
  char *argv[] = {program, const_cast<char *>(url.c_str()), nullptr};
  pid_t pid;
  posix_spawnp(&pid, program, &actions, &attributes, argv, environ);  // result not looked at
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
}

std::string HostPlatform::urlTypeIdentifier() const { return kUrlType; }

UrlRef HostPlatform::urlWithDataRepresentation(std::string_view bytes) const {
  return StringUrl::fromDataRepresentation(bytes);
}

UrlRef HostPlatform::urlFromComponents(const UrlComponents &components) const {
  // The qualifier is needed: the unqualified name would find this member first and not the free
  // function.
  return share::urlFromComponents(components);
}

void HostPlatform::openURL(const Url &url) {
  // The URLs opened are those urlFromComponents makes: no copy of them.
  std::string copy;
  const auto *own = dynamic_cast<const StringUrl *>(&url);
  // Both branches yield an lvalue, so the reference binds to an existing string; `copy` is
  // declared outside to live as long as it.
  const std::string &absolute = own ? own->absolute() : (copy = url.absoluteString());
  // The line is written and flushed before the opener starts, so it does not depend on the
  // opener's success.
  writeOutcome(R"({"open": )", &absolute, "}");
  if (opener_) opener_(absolute);
}

void HostPlatform::writeOutcome(std::string_view head, const std::string *text, std::string_view tail) {
  out_ << head;
  if (text) writeJsonString(out_, *text);
  out_ << tail << '\n';
  out_.flush();
}

void HostPlatform::startLoad(std::function<void()> load) {
  // Counted before the thread exists; otherwise run() could see nothing outstanding and return
  // before the load has posted.
  queue_.beginWork();
  std::lock_guard lock(loadsMutex_);
  try {
    loads_.emplace_back([this, load = std::move(load)] {
      try {
        load();
      } catch (...) {
        // Recorded before endWork(), or run() could see a count of zero and return without the
        // exception. Letting it leave the thread would end the program.
        queue_.fail(std::current_exception());
      }
      queue_.endWork();
    });
  } catch (...) {
    // No thread was started, so the count is taken back here; otherwise run() would wait for it
    // forever.
    queue_.endWork();
    throw;
  }
}

void HostPlatform::joinLoads() {
  std::vector<std::thread> loads;
  {
    std::lock_guard lock(loadsMutex_);
    // Joining happens outside the lock, since a load that called startLoad() would need the mutex.
    // The swap leaves the list empty, so the destructor's repeated call does not join a thread
    // twice.
    loads.swap(loads_);
  }
  for (std::thread &t : loads) t.join();
}

void runRequest(const Request &request, std::ostream &out, const Opener &opener) {
  auto platform = std::make_shared<HostPlatform>(out, opener);
  // The extension ends here, also when something failed; a load still under
  // way is waited for first, so that its thread never ends the platform.
  struct LoadsJoined {
    HostPlatform &platform;
    // If a load's thread dropped the last reference to the platform, the destructor would have
    // that thread join itself.
    ~LoadsJoined() { platform.joinLoads(); }
  } loadsJoined{*platform};
  std::shared_ptr<HostContext> context;
  if (request.context) context = std::make_shared<HostContext>(*platform, makeInputItems(*platform, request));
  {
    HostController base(context);
    auto controller = ShareViewController::create(base, platform);
    controller->loadView();
    controller->viewDidLoad();
    // Without a context the test stays false, and the queue runs until nothing is left or a
    // failure is thrown.
    platform->mainQueue().run([&context] { return context && context->finished(); });
  }
}

}  // namespace parlune::share::host
