// The HTTP client on libcurl.
#pragma once

#include "launcher/platform.h"

namespace quillmere::linux_backend {

// One worker thread per request, with the options the launcher hands over.
class CurlHttpClient : public HttpClient {
 public:
  CurlHttpClient();
  void get(const std::string& url, const HttpOptions& options,
           std::function<void(HttpResult)> completion) override;
};

}  // namespace quillmere::linux_backend
