// The share controller over a fake platform: which attachment is loaded,
// what is opened, when the request is completed or cancelled, the hand-over
// to the main queue and the weak hold of the controller. Run under the
// sanitizers as well.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "share/core/share_view_controller.h"
#include "share/core/url.h"

namespace parlune::share {
namespace {

// Everything the fake platform is asked to do, in order.
using Log = std::vector<std::string>;

class FakeProvider final : public ItemProvider {
 public:
  FakeProvider(std::string name, std::vector<std::string> types, Log &log)
      : name_(std::move(name)), types_(std::move(types)), log_(log) {}

  bool hasItemConformingToTypeIdentifier(const std::string &type) const override {
    log_.push_back("asked " + name_ + " " + type);
    for (const auto &t : types_)
      if (t == type) return true;
    return false;
  }
  void loadItemForTypeIdentifier(const std::string &type, Completion completion) override {
    log_.push_back("load " + name_ + " " + type);
    pending_ = std::move(completion);
  }

  // Completes the load on a thread of its own, as providers do.
  void finish(LoadedItem item, std::optional<Error> error = std::nullopt) {
    ASSERT_TRUE(pending_);
    Completion completion = std::move(pending_);
    pending_ = nullptr;
    std::thread([&] { completion(std::move(item), std::move(error)); }).join();
  }

 private:
  std::string name_;
  std::vector<std::string> types_;
  Log &log_;
  Completion pending_;
};

class FakeExtensionItem final : public ExtensionItem {
 public:
  explicit FakeExtensionItem(std::optional<std::vector<ItemProviderRef>> attachments)
      : attachments_(std::move(attachments)) {}
  std::optional<std::vector<ItemProviderRef>> attachments() const override { return attachments_; }

 private:
  std::optional<std::vector<ItemProviderRef>> attachments_;
};

class ForeignItem final : public InputItem {};

class FakeContext final : public ExtensionContext {
 public:
  FakeContext(std::vector<InputItemRef> items, Log &log) : items_(std::move(items)), log_(log) {}
  std::vector<InputItemRef> inputItems() const override { return items_; }
  void completeRequestReturningNoItems() override { log_.push_back("complete"); }
  void cancelRequestWithError(const Error &error) override {
    log_.push_back("cancel " + error.domain + " " + std::to_string(error.code) +
                   (error.description.empty() ? "" : " " + error.description));
  }

 private:
  std::vector<InputItemRef> items_;
  Log &log_;
};

class FakePlatform final : public Platform {
 public:
  explicit FakePlatform(Log &log) : log_(log) {}

  std::string urlTypeIdentifier() const override { return "public.url"; }
  UrlRef urlWithDataRepresentation(std::string_view bytes) const override {
    return StringUrl::fromDataRepresentation(bytes);
  }
  UrlRef urlFromComponents(const UrlComponents &components) const override {
    return componentsFormNoUrl ? nullptr : share::urlFromComponents(components);
  }
  void dispatchAsyncMain(std::function<void()> work) override {
    handOversFromMainThread += std::this_thread::get_id() == mainThread_;
    queue_.push_back(std::move(work));
  }
  void openURL(const Url &url) override { log_.push_back("open " + url.absoluteString()); }

  // Runs what was handed over to the main queue; returns how many tasks ran.
  std::size_t runMainQueue() {
    std::size_t n = 0;
    while (!queue_.empty()) {
      auto work = std::move(queue_.front());
      queue_.erase(queue_.begin());
      work();
      ++n;
    }
    return n;
  }

  bool componentsFormNoUrl = false;
  int handOversFromMainThread = 0;

 private:
  Log &log_;
  std::thread::id mainThread_ = std::this_thread::get_id();
  std::vector<std::function<void()>> queue_;
};

class FakeBase final : public ViewControllerBase {
 public:
  explicit FakeBase(std::shared_ptr<ExtensionContext> context) : context_(std::move(context)) {}
  void setViewWithFrame(double x, double y, double width, double height) override {
    frames.push_back({x, y, width, height});
  }
  std::shared_ptr<ExtensionContext> extensionContext() const override { return context_; }

  std::vector<std::vector<double>> frames;

 private:
  std::shared_ptr<ExtensionContext> context_;
};

LoadedItem urlItem(std::string_view text) {
  LoadedItem item;
  item.kind = LoadedItem::Kind::url;
  item.url = StringUrl::fromDataRepresentation(text);
  return item;
}

LoadedItem dataItem(std::string bytes) {
  LoadedItem item;
  item.kind = LoadedItem::Kind::data;
  item.data = std::move(bytes);
  return item;
}

LoadedItem kindOnly(LoadedItem::Kind kind) {
  LoadedItem item;
  item.kind = kind;
  return item;
}

const std::string kCancel = "cancel NSCocoaErrorDomain 3072";

std::string openOf(std::string_view shared) {
  return "open parluneac://open?url=" + percentEncodeQueryItem(shared) + "&via=share";
}

class ShareTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeProvider> provider(std::string name, std::vector<std::string> types) {
    return std::make_shared<FakeProvider>(std::move(name), std::move(types), log);
  }
  static InputItemRef item(std::optional<std::vector<ItemProviderRef>> attachments) {
    return std::make_shared<FakeExtensionItem>(std::move(attachments));
  }

  // Loads the controller's view, with these input items or without a context.
  void start(std::optional<std::vector<InputItemRef>> items) {
    if (items) context = std::make_shared<FakeContext>(std::move(*items), log);
    base = std::make_unique<FakeBase>(context);
    controller = ShareViewController::create(*base, platform);
    controller->loadView();
    controller->viewDidLoad();
  }

  // Shares one attachment offering a URL whose load gives `loaded`.
  void shareOne(LoadedItem loaded, std::optional<Error> error = std::nullopt) {
    auto link = provider("link", {"public.url"});
    start(std::vector<InputItemRef>{item(std::vector<ItemProviderRef>{link})});
    link->finish(std::move(loaded), std::move(error));
    log.clear();
    platform->runMainQueue();
  }

  Log log;
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>(log);
  std::shared_ptr<FakeContext> context;
  std::unique_ptr<FakeBase> base;
  std::shared_ptr<ShareViewController> controller;
};

TEST_F(ShareTest, WebLinkOpensTheAppAfterTheHandOverAndCompletes) {
  auto link = provider("link", {"public.url"});
  start(std::vector<InputItemRef>{item(std::vector<ItemProviderRef>{link})});
  ASSERT_EQ(base->frames, (std::vector<std::vector<double>>{{0, 0, 1, 1}}));
  EXPECT_EQ(log, (Log{"asked link public.url", "load link public.url"}));

  log.clear();
  link->finish(urlItem("https://example.com/read?id=7"));
  EXPECT_TRUE(log.empty()) << "nothing happens before the main queue runs";
  EXPECT_EQ(platform->handOversFromMainThread, 0);
  EXPECT_EQ(platform->runMainQueue(), 1u);
  EXPECT_EQ(log, (Log{"open parluneac://open?url=https://example.com/read?id%3D7&via=share", "complete"}));
}

TEST_F(ShareTest, WhatTheLoadGivesDecidesBetweenOpeningAndCancelling) {
  struct Case {
    const char *what;
    LoadedItem loaded;
    std::optional<Error> error;
    Log expected;
  };
  const std::string latin1Link = "http://example.com/caf\xe9";
  const std::vector<Case> cases = {
      {"file URL", urlItem("file:///Users/me/notes.txt"), {}, {kCancel}},
      {"file URL in capitals", urlItem("FILE:///tmp/a"), {}, {kCancel}},
      {"URL as data", dataItem("https://example.com/a b"),
       {}, {openOf("https://example.com/a%20b"), "complete"}},
      {"URL as data in Latin 1", dataItem(latin1Link), {}, {openOf("http://example.com/caf%C3%A9"), "complete"}},
      {"file URL as data", dataItem("file:///etc/passwd"), {}, {kCancel}},
      {"empty data", dataItem(""), {}, {kCancel}},
      {"data holding NUL", dataItem(std::string("http://a/\0b", 11)), {}, {kCancel}},
      {"no item", kindOnly(LoadedItem::Kind::none), {}, {kCancel}},
      {"item of another kind", kindOnly(LoadedItem::Kind::other), {}, {kCancel}},
      {"error beside a URL is not looked at", urlItem("https://example.com/"),
       Error{"NSItemProviderErrorDomain", -1, "failed"}, {openOf("https://example.com/"), "complete"}},
      {"no item and an error", kindOnly(LoadedItem::Kind::none),
       Error{"NSItemProviderErrorDomain", -1, "failed"}, {kCancel}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    context.reset();
    shareOne(c.loaded, c.error);
    EXPECT_EQ(log, c.expected);
  }
}

TEST_F(ShareTest, ComponentsThatFormNoUrlCancel) {
  platform->componentsFormNoUrl = true;
  shareOne(urlItem("https://example.com/"));
  EXPECT_EQ(log, (Log{kCancel}));
}

TEST_F(ShareTest, QueryAndFragmentComeBackWholeInTheValueOfUrl) {
  for (const char *shared : {"https://example.com/?a=1&b=2#c", "https://example.com/p?q=a%26b&r=%23#x&y=1",
                             "http://h/?x=1+2&y=a/b?c:d@e!$'()*,;~"}) {
    SCOPED_TRACE(shared);
    shareOne(urlItem(shared));
    ASSERT_EQ(log.size(), 2u);
    const std::string prefix = "open parluneac://open?url=";
    ASSERT_EQ(log[0].rfind(prefix, 0), 0u);
    const std::string query = log[0].substr(prefix.size());
    const std::size_t amp = query.find('&');
    ASSERT_EQ(query.substr(amp), "&via=share") << "no bare '&' inside the value";
    ASSERT_EQ(query.find('#'), std::string::npos);
    std::string decoded;
    for (std::size_t i = 0; i < amp; ++i) {
      if (query[i] == '%') {
        decoded.push_back(static_cast<char>(std::stoi(query.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        decoded.push_back(query[i]);
      }
    }
    EXPECT_EQ(decoded, shared);
  }
}

TEST_F(ShareTest, TheFirstAttachmentOfferingAUrlIsTheOnlyOneLoaded) {
  auto image = provider("image", {"public.png"});
  auto first = provider("first", {"public.url"});
  auto second = provider("second", {"public.url"});
  // Image then URL: the URL is loaded. Two URLs: only the first is loaded and
  // the second is never asked, even when the first load gives nothing.
  start(std::vector<InputItemRef>{item(std::nullopt), item(std::vector<ItemProviderRef>{image}),
                                  item(std::vector<ItemProviderRef>{first, second})});
  EXPECT_EQ(log, (Log{"asked image public.url", "asked first public.url", "load first public.url"}));
  log.clear();
  first->finish(kindOnly(LoadedItem::Kind::none));
  platform->runMainQueue();
  EXPECT_EQ(log, (Log{kCancel}));
}

TEST_F(ShareTest, NothingToLoadCancelsAtOnce) {
  struct Case {
    const char *what;
    std::vector<InputItemRef> items;
    Log expected;
  };
  auto image = provider("image", {"public.jpeg"});
  auto link = provider("link", {"public.url"});
  const std::vector<Case> cases = {
      {"no input item", {}, {kCancel}},
      {"items without attachments", {item(std::nullopt), item(std::vector<ItemProviderRef>{})}, {kCancel}},
      {"no attachment offers a URL", {item(std::vector<ItemProviderRef>{image})}, {"asked image public.url", kCancel}},
      {"an input item of another class among extension items",
       {item(std::vector<ItemProviderRef>{link}), std::make_shared<ForeignItem>()},
       {kCancel}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    start(c.items);
    EXPECT_EQ(log, c.expected);
    EXPECT_EQ(platform->runMainQueue(), 0u);
  }
}

TEST(ShareExtensionItems, AnyForeignItemMeansNone) {
  auto a = std::make_shared<FakeExtensionItem>(std::nullopt);
  auto b = std::make_shared<FakeExtensionItem>(std::nullopt);
  EXPECT_EQ(ShareViewController::extensionItems({a, b})->size(), 2u);
  EXPECT_FALSE(ShareViewController::extensionItems({a, std::make_shared<ForeignItem>(), b}));
  EXPECT_FALSE(ShareViewController::extensionItems({a, nullptr}));
}

TEST_F(ShareTest, WithoutAContextNothingHappens) {
  start(std::nullopt);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(platform->runMainQueue(), 0u);
}

TEST_F(ShareTest, ALinkLoadedWithoutAContextIsOpenedButNothingIsCompletedOrCancelled) {
  start(std::nullopt);
  ShareViewController::itemLoaded(*platform, urlItem("https://example.com/"), std::nullopt, controller);
  ShareViewController::itemLoaded(*platform, urlItem("file:///x"), std::nullopt, controller);
  EXPECT_EQ(platform->runMainQueue(), 2u);
  EXPECT_EQ(log, (Log{openOf("https://example.com/")}));
}

TEST_F(ShareTest, AControllerGoneBeforeTheHandOverNeitherCompletesNorCancels) {
  auto link = provider("link", {"public.url"});
  start(std::vector<InputItemRef>{item(std::vector<ItemProviderRef>{link})});
  std::weak_ptr<ShareViewController> watch = controller;

  // The pending load holds the controller only weakly.
  controller.reset();
  EXPECT_TRUE(watch.expired());
  log.clear();
  link->finish(urlItem("https://example.com/"));
  EXPECT_EQ(platform->runMainQueue(), 1u);
  EXPECT_TRUE(log.empty());
}

TEST_F(ShareTest, AControllerGoneAfterTheLoadButBeforeTheMainQueueRunsDoesNothing) {
  auto link = provider("link", {"public.url"});
  start(std::vector<InputItemRef>{item(std::vector<ItemProviderRef>{link})});
  link->finish(urlItem("https://example.com/"));
  controller.reset();
  log.clear();
  EXPECT_EQ(platform->runMainQueue(), 1u);
  EXPECT_TRUE(log.empty());
}

TEST(ShareOpenUrl, SchemeHostAndTheTwoQueryItemsInOrder) {
  Log log;
  FakePlatform platform(log);
  auto shared = StringUrl::fromDataRepresentation("https://example.com/a?b=c&d#e f");
  auto open = ShareViewController::makeOpenURL(platform, *shared);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->absoluteString(), "parluneac://open?url=https://example.com/a?b%3Dc%26d%23e%2520f&via=share");
  EXPECT_FALSE(open->isFileURL());
  const Error error = ShareViewController::cancellationError();
  EXPECT_EQ(error.domain, "NSCocoaErrorDomain");
  EXPECT_EQ(error.code, 3072);
  EXPECT_TRUE(error.description.empty());
}

}  // namespace
}  // namespace parlune::share
