/*
 * Turns one shared attachment into an open request for the application, in two asynchronous steps.
 * viewDidLoad picks a provider and starts its load; the completion, itemLoaded, reduces the result
 * to a URL or null and queues forwardToApp on the main queue, where the request is completed or
 * cancelled. Failures travel as a null URL, so they all end in the same cancel. The static steps
 * share no state beyond their arguments; only a weak reference to the controller crosses between
 * threads.
 */
#include "share/core/share_view_controller.h"

#include <string>
#include <utility>

namespace parlune::share {

std::shared_ptr<ShareViewController> ShareViewController::create(ViewControllerBase &base,
                                                                 std::shared_ptr<Platform> platform) {
  // The constructor is private, so std::make_shared cannot reach it. Shared ownership matters:
  // without it weak_from_this() would be empty and forwardToApp would return without answering the
  // request.
  return std::shared_ptr<ShareViewController>(new ShareViewController(base, std::move(platform)));
}

void ShareViewController::loadView() { base_.setViewWithFrame(0, 0, 1, 1); }

void ShareViewController::viewDidLoad() {
  const std::shared_ptr<ExtensionContext> context = base_.extensionContext();
  std::vector<ExtensionItemRef> items;
  // A null context and a rejected input list both become an empty list, so the loop below finds no
  // provider.
  if (context) items = extensionItems(context->inputItems()).value_or(std::vector<ExtensionItemRef>{});

  const std::string urlType = platform_->urlTypeIdentifier();
  for (const ItemProviderRef &provider : attachmentProviders(items)) {
    if (!provider->hasItemConformingToTypeIdentifier(urlType)) continue;
    // Later providers are never asked, even when this load fails.
    provider->loadItemForTypeIdentifier(
        urlType, [platform = platform_, controller = weak_from_this()](LoadedItem item,
                                                                       std::optional<Error> error) {
          // The platform is captured strongly because this may run after the controller is gone.
          itemLoaded(*platform, item, error, controller);
        });
    return;
  }
  if (context) context->cancelRequestWithError(cancellationError());
}

std::optional<std::vector<ExtensionItemRef>> ShareViewController::extensionItems(
    const std::vector<InputItemRef> &inputItems) {
  std::vector<ExtensionItemRef> items;
  items.reserve(inputItems.size());
  for (const InputItemRef &input : inputItems) {
    auto item = std::dynamic_pointer_cast<const ExtensionItem>(input);
    // One foreign object discards the whole list: of three inputs with one of another class, none
    // is used and viewDidLoad cancels.
    if (!item) return std::nullopt;
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<ItemProviderRef> ShareViewController::attachmentProviders(
    const std::vector<ExtensionItemRef> &items) {
  std::vector<ItemProviderRef> providers;
  for (const ExtensionItemRef &item : items) {
    if (auto attachments = item->attachments())
      providers.insert(providers.end(), attachments->begin(), attachments->end());
  }
  return providers;
}

void ShareViewController::itemLoaded(Platform &platform, const LoadedItem &item,
                                     const std::optional<Error> & /*error*/,
                                     std::weak_ptr<ShareViewController> controller) {
  UrlRef url;
  // Kinds none and other leave the URL null, which forwardToApp answers with a cancel.
  if (item.kind == LoadedItem::Kind::url)
    url = item.url;
  else if (item.kind == LoadedItem::Kind::data)
    url = platform.urlWithDataRepresentation(item.data);
  // Handed over in every case, also without a URL.
  platform.dispatchAsyncMain([controller = std::move(controller), url = std::move(url)] {
    forwardToApp(controller, url);
  });
}

void ShareViewController::forwardToApp(const std::weak_ptr<ShareViewController> &controller,
                                       const UrlRef &url) {
  const std::shared_ptr<ShareViewController> self = controller.lock();
  // The lock also keeps the controller alive until this function returns.
  if (!self) return;
  if (url && !url->isFileURL()) {
    if (const UrlRef openUrl = makeOpenURL(*self->platform_, *url)) {
      self->platform_->openURL(*openUrl);
      if (const auto context = self->base_.extensionContext()) context->completeRequestReturningNoItems();
      // Returning here keeps a completed request from also being cancelled below.
      return;
    }
  }
  if (const auto context = self->base_.extensionContext()) context->cancelRequestWithError(cancellationError());
}

UrlRef ShareViewController::makeOpenURL(const Platform &platform, const Url &sharedUrl) {
  UrlComponents components;
  components.scheme = kAppScheme;
  components.host = kAppHost;
  components.queryItems.reserve(2);
  components.queryItems.push_back({"url", sharedUrl.absoluteString()});  // moved, not copied
  components.queryItems.push_back({"via", "share"});
  return platform.urlFromComponents(components);
}

Error ShareViewController::cancellationError() { return Error{kCocoaErrorDomain, kUserCancelledError, {}}; }

}  // namespace parlune::share
