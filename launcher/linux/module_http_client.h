// The self-test's HTTP client. libcurl, and the TLS libraries it pulls in with their
// constructors, live in a module of the bundle (Contents/Frameworks) that only a self-test
// loads, on a worker, while the server starts.
#pragma once

#include <future>
#include <string>

#include "launcher/platform.h"

namespace quillmere::linux_backend {

// Loads the module from prepare() on (at the latest from the first get()) and hands every
// request to the client it holds; while the module cannot be loaded, every request fails.
class ModuleHttpClient : public HttpClient {
 public:
  // `moduleDirectory` holds the module.
  explicit ModuleHttpClient(std::string moduleDirectory)
      : moduleDirectory_(std::move(moduleDirectory)) {}

  void prepare() override;
  void get(const std::string& url, const HttpOptions& options,
           std::function<void(HttpResult)> completion) override;

 private:
  std::string moduleDirectory_;
  std::shared_future<HttpClient*> client_;  // none when the module cannot be loaded
};

// The module's entry: the libcurl client, kept for the life of the process.
extern "C" HttpClient* quillmere_open_http();
inline constexpr char kHttpModule[] = "libquillmere_http.so";
inline constexpr char kHttpEntry[] = "quillmere_open_http";

}  // namespace quillmere::linux_backend
