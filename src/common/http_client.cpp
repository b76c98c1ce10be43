// src/common/http_client.cpp
#include "common/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "common/text.h"

namespace common {
namespace {

// Performs blocking HTTP requests with libcurl and collects status, headers and body in an
// HttpResponse. Each request creates its own handle, points curl's callbacks at a local response,
// runs the transfer and frees the handle on every path after that. An HTTP status such as 404 is
// still a success here; errors mean that no usable response arrived. This function must run before
// any handle is made, and call_once keeps concurrent first requests from initialising curl twice.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl calls this once per header line, status lines included. "HTTP/1.1 404 Not Found" leaves
// "404 Not Found" as the status text.
std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* resp = static_cast<HttpResponse*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    resp->headers.clear();  // a new response after a redirect
    const auto sp = line.find(' ');
    resp->statusText = sp == std::string_view::npos ? std::string() : std::string(trimSpace(line.substr(sp + 1)));
    return size * n;
  }
  // Splits at the first colon, so values may contain more of them. The blank line ending the
  // headers has none and is skipped.
  if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    resp->headers.emplace_back(std::string(trimSpace(line.substr(0, colon))),
                               std::string(trimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<HttpResponse*>(user)->body.append(data, size * n);
  // Any other count would make curl abort the transfer.
  return size * n;
}

struct CappedBody {
  HttpResponse* resp;
  std::size_t cap;
};

std::size_t onCappedBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* b = static_cast<CappedBody*>(user);
  // Cannot wrap, as the body never grows past cap. With cap 10, 8 bytes stored and 5 arriving,
  // room is 2: two are kept and truncated is set. A body of exactly cap bytes is not marked
  // truncated.
  const std::size_t room = b->cap - b->resp->body.size();
  if (size * n > room) {
    b->resp->body.append(data, room);
    b->resp->truncated = true;
    return 0;  // stops the transfer; the caller has all it wants
  }
  b->resp->body.append(data, size * n);
  return size * n;
}

// A non-empty SSL_CERT_FILE wins on every platform. Without it, Windows uses its own store and
// other systems keep curl's default.
void useCABundleFromEnvironment(CURL* c) {
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) {
    curl_easy_setopt(c, CURLOPT_CAINFO, ca);
    return;
  }
#ifdef _WIN32
  // The system's roots are in the certificate store there.
  curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
}

}  // namespace

// Returns the first match; a missing header and an empty one both give an empty string.
std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

Result<HttpResponse> httpHead(const std::string& url, std::chrono::milliseconds timeout) {
  globalInit();
  CURL* c = curl_easy_init();
  if (!c) return Error("http: curl_easy_init failed");
  HttpResponse resp;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Turns the request into a HEAD.
  curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Keeps curl from using signals for timeouts, which would affect the whole process in a threaded
  // program.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  useCABundleFromEnvironment(c);
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    curl_easy_cleanup(c);
    // curl does not fill the buffer for every failure, so the generic text of the code stands in.
    return Errorf("HEAD {}: {}", quote(url), errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  curl_easy_cleanup(c);
  return resp;
}

// Keeps at most maxBody bytes; a longer body is a success with truncated set, not an error.
Result<HttpResponse> HttpClient::get(const std::string& url,
                                     const std::vector<std::string>& headers,
                                     std::size_t maxBody) const {
  globalInit();
  CURL* c = curl_easy_init();
  if (!c) return Error("http: curl_easy_init failed");
  HttpResponse resp;
  CappedBody sink{&resp, maxBody};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* list = nullptr;
  // curl does not copy this list, so it must live until the transfer is over. With no headers it
  // stays null, which curl accepts.
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Set separately for redirects, so a server cannot send the client on to another scheme such as
  // file.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (connectTimeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout.count()));
  }
  if (idleTimeout.count() > 0) {
    // Gives up when the rate stays below one byte per second for the idle time. curl counts whole
    // seconds here and takes 0 as off, so 500 ms is raised to 1 while 60000 ms becomes 60.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<std::int64_t>(1, idleTimeout.count() / 1000)));
  }
  // Zero sets no limit on the whole transfer, leaving long downloads to the idle check.
  if (timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onCappedBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  useCABundleFromEnvironment(c);
  const CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(list);
  // onCappedBody stops a transfer by returning 0, which curl reports as a write error. Together
  // with truncated, that is the wanted early end.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && resp.truncated)) {
    curl_easy_cleanup(c);
    return Errorf("Get {}: {}", quote(url), errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  curl_easy_cleanup(c);
  return resp;
}

const HttpClient& defaultHttpClient() {
  // Built once on the first call. Threads can share it because get is const and makes its own curl
  // handle.
  static const HttpClient client{std::chrono::seconds(15), std::chrono::seconds(60),
                                 std::chrono::milliseconds(0)};
  return client;
}

}  // namespace common
