/*
 * Runs each HTTP request as a blocking libcurl transfer off the caller's thread. get hands the
 * request to the waiting worker through a one-place slot, or starts a detached thread when that
 * worker is taken. Either way perform calls the completion once, on the thread that made the
 * transfer.
 */
#include "curl_http_client.h"

#include "module_http_client.h"

#include <curl/curl.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace quillmere::linux_backend {

namespace {

// Returning less than was offered would make libcurl abort the transfer.
std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct Request {
  std::string url;
  HttpOptions options;
  std::function<void(HttpResult)> completion;
};

void perform(Request request) {
  HttpResult result;
  CURL* curl = curl_easy_init();
  if (!curl) {
    result.failed = true;
    request.completion(std::move(result));
    return;
  }
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.options.followRedirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(request.options.timeout.count()));
  // Keeps libcurl from using signals for timeouts, which is unsuitable with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, request.options.noProxy.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  const CURLcode code = curl_easy_perform(curl);
  // Only the transfer counts here: a 404 reply leaves `failed` false and `status` 404.
  result.failed = code != CURLE_OK;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_easy_cleanup(curl);
  request.completion(std::move(result));
}

}  // namespace

struct CurlHttpClient::Waiting {
  std::mutex lock;
  std::condition_variable handed;
  bool idle = true;
  std::optional<Request> next;
};

CurlHttpClient::CurlHttpClient() : waiting_(new Waiting) {
  // Done before the worker starts, so no transfer can run ahead of the global set-up.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::thread([waiting = waiting_] {
    for (;;) {
      std::unique_lock<std::mutex> held(waiting->lock);
      waiting->handed.wait(held, [waiting] { return waiting->next.has_value(); });
      Request request = std::move(*waiting->next);
      waiting->next.reset();
      held.unlock();
      perform(std::move(request));
      held.lock();
      // Set only after the completion has returned, so a get made from inside it takes a thread of
      // its own.
      waiting->idle = true;
    }
  }).detach();
}

void CurlHttpClient::get(const std::string& url, const HttpOptions& options,
                         std::function<void(HttpResult)> completion) {
  Request request{url, options, std::move(completion)};
  {
    std::lock_guard<std::mutex> held(waiting_->lock);
    if (waiting_->idle) {
      // Claimed under the lock together with filling `next`, so a second request can't overwrite
      // one not yet picked up.
      waiting_->idle = false;
      waiting_->next = std::move(request);
      waiting_->handed.notify_one();
      return;
    }
  }
  std::thread(perform, std::move(request)).detach();
}

}  // namespace quillmere::linux_backend

extern "C" quillmere::HttpClient* quillmere_open_http() {
  static quillmere::linux_backend::CurlHttpClient client;
  return &client;
}
