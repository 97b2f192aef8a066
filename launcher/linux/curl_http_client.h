// The HTTP client on libcurl.
#pragma once

#include "launcher/platform.h"

namespace quillmere::linux_backend {

// Each request on a worker thread, with the options the launcher hands over. One worker is
// started with the client and waits for a request, so that the first one (the self-test's
// only one) starts on a thread that is already running; a request that comes while it is
// busy gets a thread of its own.
class CurlHttpClient : public HttpClient {
 public:
  CurlHttpClient();
  void get(const std::string& url, const HttpOptions& options,
           std::function<void(HttpResult)> completion) override;

 private:
  struct Waiting;
  Waiting* waiting_;  // shared with the worker, which outlives any owner: never freed
};

}  // namespace quillmere::linux_backend
