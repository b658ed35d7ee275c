// ShareViewController on macOS: the extension's principal class. It maps the
// controller's platform interface onto NSExtensionContext, NSItemProvider,
// UTTypeURL, NSURL, NSURLComponents, the main dispatch queue and NSWorkspace,
// and forwards loadView and viewDidLoad to the portable controller.
#import <Cocoa/Cocoa.h>
#import <UniformTypeIdentifiers/UniformTypeIdentifiers.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "share/core/share_view_controller.h"

namespace ps = parlune::share;

namespace {

std::string toString(NSString *s) {
  if (!s) return {};
  return std::string(s.UTF8String, [s lengthOfBytesUsingEncoding:NSUTF8StringEncoding]);
}

NSString *toNSString(const std::string &s) {
  return [[NSString alloc] initWithBytes:s.data() length:s.size() encoding:NSUTF8StringEncoding];
}

class MacUrl final : public ps::Url {
 public:
  explicit MacUrl(NSURL *url) : url_(url) {}
  std::string absoluteString() const override { return toString(url_.absoluteString); }
  bool isFileURL() const override { return url_.isFileURL; }
  NSURL *url() const { return url_; }

 private:
  NSURL *url_;
};

class MacItemProvider final : public ps::ItemProvider {
 public:
  explicit MacItemProvider(NSItemProvider *provider) : provider_(provider) {}

  bool hasItemConformingToTypeIdentifier(const std::string &type) const override {
    return [provider_ hasItemConformingToTypeIdentifier:toNSString(type)];
  }

  void loadItemForTypeIdentifier(const std::string &type, Completion completion) override {
    auto done = std::make_shared<Completion>(std::move(completion));
    [provider_ loadItemForTypeIdentifier:toNSString(type)
                                 options:nil
                       completionHandler:^(id<NSSecureCoding> item, NSError *error) {
                         ps::LoadedItem loaded;
                         id object = item;
                         if ([object isKindOfClass:[NSURL class]]) {
                           loaded.kind = ps::LoadedItem::Kind::url;
                           loaded.url = std::make_shared<MacUrl>((NSURL *)object);
                         } else if ([object isKindOfClass:[NSData class]]) {
                           NSData *data = (NSData *)object;
                           loaded.kind = ps::LoadedItem::Kind::data;
                           if (data.length) loaded.data.assign(static_cast<const char *>(data.bytes), data.length);
                         } else if (object) {
                           loaded.kind = ps::LoadedItem::Kind::other;
                         }
                         std::optional<ps::Error> failure;
                         if (error)
                           failure = ps::Error{toString(error.domain), static_cast<long>(error.code),
                                               toString(error.localizedDescription)};
                         (*done)(std::move(loaded), std::move(failure));
                       }];
  }

 private:
  NSItemProvider *provider_;
};

class MacExtensionItem final : public ps::ExtensionItem {
 public:
  explicit MacExtensionItem(NSExtensionItem *item) : item_(item) {}

  std::optional<std::vector<ps::ItemProviderRef>> attachments() const override {
    NSArray<NSItemProvider *> *attachments = item_.attachments;
    if (!attachments) return std::nullopt;
    std::vector<ps::ItemProviderRef> providers;
    providers.reserve(attachments.count);
    for (NSItemProvider *provider in attachments) providers.push_back(std::make_shared<MacItemProvider>(provider));
    return providers;
  }

 private:
  NSExtensionItem *item_;
};

// An input item of another class than NSExtensionItem.
class OtherInputItem final : public ps::InputItem {};

class MacExtensionContext final : public ps::ExtensionContext {
 public:
  explicit MacExtensionContext(NSExtensionContext *context) : context_(context) {}

  std::vector<ps::InputItemRef> inputItems() const override {
    std::vector<ps::InputItemRef> items;
    for (id object in context_.inputItems) {
      if ([object isKindOfClass:[NSExtensionItem class]])
        items.push_back(std::make_shared<MacExtensionItem>((NSExtensionItem *)object));
      else
        items.push_back(std::make_shared<OtherInputItem>());
    }
    return items;
  }

  void completeRequestReturningNoItems() override {
    [context_ completeRequestReturningItems:nil completionHandler:nil];
  }

  void cancelRequestWithError(const ps::Error &error) override {
    [context_ cancelRequestWithError:[NSError errorWithDomain:toNSString(error.domain)
                                                         code:error.code
                                                     userInfo:nil]];
  }

 private:
  NSExtensionContext *context_;
};

class MacPlatform final : public ps::Platform {
 public:
  std::string urlTypeIdentifier() const override { return toString(UTTypeURL.identifier); }

  ps::UrlRef urlWithDataRepresentation(std::string_view bytes) const override {
    if (bytes.empty()) return nullptr;  // empty data forms no URL
    NSData *data = [NSData dataWithBytes:bytes.data() length:bytes.size()];
    NSURL *url = [NSURL URLWithDataRepresentation:data relativeToURL:nil];
    return url ? std::make_shared<MacUrl>(url) : nullptr;
  }

  ps::UrlRef urlFromComponents(const ps::UrlComponents &parts) const override {
    NSURLComponents *components = [[NSURLComponents alloc] init];
    components.scheme = toNSString(parts.scheme);
    components.host = toNSString(parts.host);
    NSMutableArray<NSURLQueryItem *> *items = [NSMutableArray array];
    for (const ps::QueryItem &item : parts.queryItems)
      [items addObject:[NSURLQueryItem queryItemWithName:toNSString(item.name) value:toNSString(item.value)]];
    components.queryItems = items;
    NSURL *url = components.URL;
    return url ? std::make_shared<MacUrl>(url) : nullptr;
  }

  void dispatchAsyncMain(std::function<void()> work) override {
    auto task = std::make_shared<std::function<void()>>(std::move(work));
    dispatch_async(dispatch_get_main_queue(), ^{
      (*task)();
    });
  }

  void openURL(const ps::Url &url) override {
    // The URLs the controller opens are the ones urlFromComponents made.
    if (const auto *mac = dynamic_cast<const MacUrl *>(&url)) [[NSWorkspace sharedWorkspace] openURL:mac->url()];
  }
};

class MacControllerBase final : public ps::ViewControllerBase {
 public:
  explicit MacControllerBase(NSViewController *owner) : owner_(owner) {}

  void setViewWithFrame(double x, double y, double width, double height) override {
    owner_.view = [[NSView alloc] initWithFrame:NSMakeRect(x, y, width, height)];
  }

  std::shared_ptr<ps::ExtensionContext> extensionContext() const override {
    NSExtensionContext *context = owner_.extensionContext;
    if (!context) return nullptr;
    return std::make_shared<MacExtensionContext>(context);
  }

 private:
  __weak NSViewController *owner_;
};

}  // namespace

@interface ShareViewController : NSViewController
@end

@implementation ShareViewController {
  std::unique_ptr<MacControllerBase> _base;
  std::shared_ptr<ps::ShareViewController> _controller;  // the only strong hold
}

// The portable controller, made at first use.
static ps::ShareViewController &controllerOf(ShareViewController *self) {
  if (!self->_controller) {
    self->_base = std::make_unique<MacControllerBase>(self);
    self->_controller = ps::ShareViewController::create(*self->_base, std::make_shared<MacPlatform>());
  }
  return *self->_controller;
}

- (void)loadView {
  controllerOf(self).loadView();  // no nib: the base class's loadView is not called
}

- (void)viewDidLoad {
  [super viewDidLoad];
  controllerOf(self).viewDidLoad();
}

- (instancetype)initWithNibName:(NSNibName)nibNameOrNil bundle:(NSBundle *)nibBundleOrNil {
  return [super initWithNibName:nibNameOrNil bundle:nibBundleOrNil];
}

- (instancetype)initWithCoder:(NSCoder *)coder {
  return [super initWithCoder:coder];
}

@end
