#include "module_http_client.h"

#include <chrono>
#include <thread>

#include "common/linux/bundle_module.h"

namespace quillmere::linux_backend {

void ModuleHttpClient::prepare() {
  if (client_.valid()) return;
  std::promise<HttpClient*> loaded;
  client_ = loaded.get_future().share();
  std::thread([directory = moduleDirectory_, loaded = std::move(loaded)]() mutable {
    // Bound at once, so the whole cost of loading falls on this worker.
    loaded.set_value(common::loadBundleModule<HttpClient>(directory, kHttpModule, kHttpEntry,
                                                          common::ModuleBinding::Now));
  }).detach();
}

void ModuleHttpClient::get(const std::string& url, const HttpOptions& options,
                           std::function<void(HttpResult)> completion) {
  prepare();
  if (client_.wait_for(std::chrono::seconds(0)) == std::future_status::ready && client_.get()) {
    client_.get()->get(url, options, std::move(completion));
    return;
  }
  // The module is still loading (or cannot be loaded): the wait is a worker's, never the
  // main thread's.
  std::thread([client = client_, url, options, completion = std::move(completion)]() mutable {
    if (HttpClient* http = client.get()) {
      http->get(url, options, std::move(completion));
    } else {
      completion(HttpResult{true, 0, {}});
    }
  }).detach();
}

}  // namespace quillmere::linux_backend
