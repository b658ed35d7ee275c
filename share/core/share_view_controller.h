// The share extension's controller. When the user shares something with the
// Parlune application, it loads the first attachment that offers the URL
// type and, unless that URL is a local file, opens the application's scheme
// URL parluneac://open?url=<the URL's absolute string>&via=share and
// completes the request; in every other case it cancels the request with the
// Cocoa error 3072. It shows nothing and logs nothing.
//
// The platform's view controller class owns one ShareViewController (through
// a shared_ptr) and forwards its loadView and viewDidLoad to it. A pending
// load holds the controller only weakly: when the platform's controller is
// gone by the time the loaded item reaches the main queue, the request is
// neither completed nor cancelled here.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "share/core/platform.h"

namespace parlune::share {

inline constexpr const char *kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr long kUserCancelledError = 3072;  // NSUserCancelledError
inline constexpr const char *kAppScheme = "parluneac";
inline constexpr const char *kAppHost = "open";

class ShareViewController : public std::enable_shared_from_this<ShareViewController> {
 public:
  // `base` is the platform's controller that owns the new one.
  static std::shared_ptr<ShareViewController> create(ViewControllerBase &base,
                                                     std::shared_ptr<Platform> platform);

  // Sets a 1 x 1 point view at the origin.
  void loadView();
  // Picks the shared URL and starts its load (main thread). The platform's
  // viewDidLoad calls its base class's viewDidLoad before this.
  void viewDidLoad();

  // The input items as extension items, or none when any of them is of
  // another class.
  static std::optional<std::vector<ExtensionItemRef>> extensionItems(
      const std::vector<InputItemRef> &inputItems);
  // All attachments of the items, in order; an item without attachments adds none.
  static std::vector<ItemProviderRef> attachmentProviders(const std::vector<ExtensionItemRef> &items);
  // The load's completion (any thread): turns the item into a URL (or none)
  // and hands it over to the main queue. The error is not looked at.
  static void itemLoaded(Platform &platform, const LoadedItem &item, const std::optional<Error> &error,
                         std::weak_ptr<ShareViewController> controller);
  // On the main queue: opens the share URL and completes the request, or
  // cancels it.
  static void forwardToApp(const std::weak_ptr<ShareViewController> &controller, const UrlRef &url);
  // parluneac://open with the query items "url" (the shared URL's absolute
  // string) and "via" ("share"), or null when the components form no URL.
  static UrlRef makeOpenURL(const Platform &platform, const Url &sharedUrl);
  // NSCocoaErrorDomain, code 3072, no user information.
  static Error cancellationError();

 private:
  ShareViewController(ViewControllerBase &base, std::shared_ptr<Platform> platform)
      : base_(base), platform_(std::move(platform)) {}

  ViewControllerBase &base_;
  std::shared_ptr<Platform> platform_;
};

}  // namespace parlune::share
