/*
 * Runs each GET on a detached thread and calls the completion there, so a caller must post the
 * result to its own thread. A transport error sets failed; an HTTP error status arrives as an
 * ordinary result.
 */
#include "curl_http_client.h"

#include "module_http_client.h"

#include <curl/curl.h>

#include <thread>

namespace quillmere::linux_backend {

namespace {
std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}
}  // namespace

CurlHttpClient::CurlHttpClient() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

void CurlHttpClient::get(const std::string& url, const HttpOptions& options,
                         std::function<void(HttpResult)> completion) {
  // The thread can outlive this call, so it captures copies of the URL and options.
  std::thread([url, options, completion = std::move(completion)] {
    HttpResult result;
    CURL* curl = curl_easy_init();
    if (!curl) {
      result.failed = true;
      completion(std::move(result));
      return;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, options.followRedirects ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(options.timeout.count()));
    // Keeps libcurl from using signals for timeouts, since they act on the whole process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, options.noProxy.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    const CURLcode code = curl_easy_perform(curl);
    result.failed = code != CURLE_OK;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    curl_easy_cleanup(curl);
    completion(std::move(result));
  }).detach();
}

}  // namespace quillmere::linux_backend

extern "C" quillmere::HttpClient* quillmere_open_http() {
  // Built on the first call and owned here, so the caller must not delete it.
  static quillmere::linux_backend::CurlHttpClient client;
  return &client;
}
