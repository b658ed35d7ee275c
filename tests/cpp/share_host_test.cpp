// The Linux host's failure paths, run under the sanitizers as well: what a
// load throws on its thread reaches the thread that runs the main queue, and
// a request that fails on the way still ends with its load joined.
#include <gtest/gtest.h>

#include <new>
#include <sstream>
#include <stdexcept>
#include <string>

#include "share/platform/linux/host.h"
#include "share/platform/linux/request.h"

namespace parlune::share::host {
namespace {

TEST(ShareHost, WhatALoadThrowsIsThrownOnTheMainQueue) {
  std::ostringstream out;
  HostPlatform platform(out, nullptr);
  bool ran = false;
  platform.startLoad([&platform, &ran] { platform.dispatchAsyncMain([&ran] { ran = true; }); });
  platform.mainQueue().run([] { return false; });  // returns once the load can post no more
  EXPECT_TRUE(ran);

  platform.startLoad([] { throw std::bad_alloc(); });
  EXPECT_THROW(platform.mainQueue().run([] { return false; }), std::bad_alloc);
  platform.startLoad([] { throw std::runtime_error("no thread"); });
  EXPECT_THROW(platform.mainQueue().run([] { return false; }), std::runtime_error);
  platform.joinLoads();
}

TEST(ShareHost, ARequestThatFailsOnTheWayThrowsWithItsLoadJoined) {
  const Request request = parseRequest(
      R"({"context": true, "inputItems": [{"class": "NSExtensionItem", "attachments": [)"
      R"({"types": ["public.url"], "item": {"url": "https://example.com/"}}]}]})");
  std::ostringstream out;
  const Opener failing = [](const std::string &) { throw std::bad_alloc(); };
  EXPECT_THROW(runRequest(request, out, failing), std::bad_alloc);
  EXPECT_EQ(out.str(), "{\"open\": \"parluneac://open?url=https://example.com/&via=share\"}\n");

  out.str("");
  runRequest(request, out, nullptr);  // and the next one runs as ever
  EXPECT_EQ(out.str(), "{\"open\": \"parluneac://open?url=https://example.com/&via=share\"}\n"
                       "{\"complete\": null}\n");
}

}  // namespace
}  // namespace parlune::share::host
