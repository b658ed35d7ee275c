// What the share controller needs from the platform it runs on: the URLs it
// handles, the extension context with its input items, the attachments'
// item providers, the main queue and the workspace. The controller calls
// nothing else; each platform folder implements these classes on its own
// system (Foundation and AppKit on macOS, the share-request host on Linux).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlune::share {

// An error as the platform reports it (domain and code); the description is
// what a failed load says of itself and stays empty for errors we make.
struct Error {
  std::string domain;
  long code = 0;
  std::string description;
};

// A URL object of the platform.
class Url {
 public:
  virtual ~Url() = default;
  virtual std::string absoluteString() const = 0;
  virtual bool isFileURL() const = 0;
};
using UrlRef = std::shared_ptr<const Url>;

// A query item of URL components: a name and a value, not yet encoded.
struct QueryItem {
  std::string name;
  std::string value;
};

// URL components: a scheme, a host, no path, and query items in order.
struct UrlComponents {
  std::string scheme;
  std::string host;
  std::vector<QueryItem> queryItems;
};

// What an item provider's load hands back: no item, a URL object, data, or
// an object of another kind.
struct LoadedItem {
  enum class Kind { none, url, data, other };
  Kind kind = Kind::none;
  UrlRef url;        // kind url
  std::string data;  // kind data: the bytes
};

class ItemProvider {
 public:
  // Called with the item and the load's error (or none), on a queue of the
  // provider's choosing.
  using Completion = std::function<void(LoadedItem item, std::optional<Error> error)>;

  virtual ~ItemProvider() = default;
  virtual bool hasItemConformingToTypeIdentifier(const std::string &type) const = 0;
  // Starts loading the item for `type` with no options.
  virtual void loadItemForTypeIdentifier(const std::string &type, Completion completion) = 0;
};
using ItemProviderRef = std::shared_ptr<ItemProvider>;

// An input item of the extension context: an extension item or an object
// of any other class.
class InputItem {
 public:
  virtual ~InputItem() = default;
};
using InputItemRef = std::shared_ptr<const InputItem>;

class ExtensionItem : public InputItem {
 public:
  // The item's attachments, or none.
  virtual std::optional<std::vector<ItemProviderRef>> attachments() const = 0;
};
using ExtensionItemRef = std::shared_ptr<const ExtensionItem>;

class ExtensionContext {
 public:
  virtual ~ExtensionContext() = default;
  virtual std::vector<InputItemRef> inputItems() const = 0;
  // Completes the request returning no items (none, not an empty list) and
  // with no completion handler.
  virtual void completeRequestReturningNoItems() = 0;
  virtual void cancelRequestWithError(const Error &error) = 0;
};

// What the view controller's base class offers the controller.
class ViewControllerBase {
 public:
  virtual ~ViewControllerBase() = default;
  // Makes a new view with the given frame (in points) the controller's view.
  virtual void setViewWithFrame(double x, double y, double width, double height) = 0;
  // The extension context the platform gives the controller, or null.
  virtual std::shared_ptr<ExtensionContext> extensionContext() const = 0;
};

// The platform's services besides the controller's own base class.
class Platform {
 public:
  virtual ~Platform() = default;
  // The identifier of the URL type.
  virtual std::string urlTypeIdentifier() const = 0;
  // The URL formed from a URL's data representation relative to no base
  // URL, or null when no URL can be formed from the bytes.
  virtual UrlRef urlWithDataRepresentation(std::string_view bytes) const = 0;
  // The URL the components form, or null.
  virtual UrlRef urlFromComponents(const UrlComponents &components) const = 0;
  // Runs `work` later on the main queue; callable from any thread.
  virtual void dispatchAsyncMain(std::function<void()> work) = 0;
  // Asks the shared workspace to open the URL; its result is not looked at.
  virtual void openURL(const Url &url) = 0;
};

}  // namespace parlune::share
