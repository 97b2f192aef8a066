#include "module_http_client.h"

#include <dlfcn.h>

#include <chrono>
#include <thread>

namespace quillmere::linux_backend {

namespace {

HttpClient* load(const std::string& moduleDirectory) {
  // Bound at once (RTLD_NOW), so the whole cost of loading falls on this worker.
  void* module = dlopen((moduleDirectory + "/" + kHttpModule).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) return nullptr;
  auto* entry = reinterpret_cast<HttpClient* (*)()>(dlsym(module, kHttpEntry));
  return entry ? entry() : nullptr;
}

}  // namespace

void ModuleHttpClient::prepare() {
  if (client_.valid()) return;
  std::promise<HttpClient*> loaded;
  client_ = loaded.get_future().share();
  std::thread([directory = moduleDirectory_, loaded = std::move(loaded)]() mutable {
    loaded.set_value(load(directory));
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
