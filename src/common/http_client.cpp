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

namespace {

// The client's limits and the settings every request shares.
void applyLimits(CURL* c, const HttpClient& client) {
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (client.connectTimeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client.connectTimeout.count()));
  }
  if (client.idleTimeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<std::int64_t>(1, client.idleTimeout.count() / 1000)));
  }
  if (client.timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(client.timeout.count()));
  }
  useCABundleFromEnvironment(c);
}

// The URL, the limits, the head into resp and the body into sink through write.
void prepare(CURL* c, const HttpClient& client, const std::string& url, HttpResponse& resp, char* errbuf,
             curl_write_callback write, void* sink) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  applyLimits(c, client);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
}

// Runs a prepared handle whose body goes to the capped sink; the method names the request
// in errors ("Get", "Post").
Result<HttpResponse> performCapped(CURL* c, const HttpClient& client, const char* method, const std::string& url,
                                   const std::vector<std::string>& headers, std::size_t maxBody) {
  HttpResponse resp;
  CappedBody sink{&resp, maxBody};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  prepare(c, client, url, resp, errbuf, onCappedBody, &sink);
  const CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(list);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && resp.truncated)) {
    curl_easy_cleanup(c);
    return Errorf("{} {}: {}", method, quote(url), errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  curl_easy_cleanup(c);
  return resp;
}

struct StreamSink {
  CURL* curl;
  const HttpClient::StreamHandler* handler;
  bool started = false;
  bool stopped = false;
  Status failure;

  // The status and announced length are known once the first body byte (or the end) comes.
  bool start() {
    if (started) return !stopped;
    started = true;
    long status = 0;
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (handler->onStart && !handler->onStart(status, static_cast<std::int64_t>(length))) stopped = true;
    return !stopped;
  }
};

std::size_t onStreamBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<StreamSink*>(user);
  if (!s->start()) return 0;
  if (auto st = s->handler->onData(std::string_view(data, size * n)); !st) {
    s->failure = std::move(st);
    s->stopped = true;
    return 0;
  }
  return size * n;
}

}  // namespace

Result<HttpResponse> HttpClient::get(const std::string& url,
                                     const std::vector<std::string>& headers,
                                     std::size_t maxBody) const {
  globalInit();
  CURL* c = curl_easy_init();
  if (!c) return Error("http: curl_easy_init failed");
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  return performCapped(c, *this, "Get", url, headers, maxBody);
}

Result<HttpResponse> HttpClient::post(const std::string& url, const std::vector<std::string>& headers,
                                      std::string_view body, std::size_t maxBody) const {
  globalInit();
  CURL* c = curl_easy_init();
  if (!c) return Error("http: curl_easy_init failed");
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, std::string(body).c_str());
  // No "Expect: 100-continue" round trip before the body.
  auto all = headers;
  all.emplace_back("Expect:");
  return performCapped(c, *this, "Post", url, all, maxBody);
}

Result<HttpResponse> HttpClient::postForm(const std::string& url, const std::vector<FormPart>& parts,
                                          std::size_t maxBody) const {
  globalInit();
  CURL* c = curl_easy_init();
  if (!c) return Error("http: curl_easy_init failed");
  curl_mime* mime = curl_mime_init(c);
  for (const auto& p : parts) {
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, p.name.c_str());
    curl_mime_data(part, p.value.data(), p.value.size());
    if (p.file) {
      curl_mime_filename(part, p.fileName.c_str());
      curl_mime_type(part, p.contentType.empty() ? "application/octet-stream" : p.contentType.c_str());
    }
  }
  curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
  auto resp = performCapped(c, *this, "Post", url, {"Expect:"}, maxBody);
  curl_mime_free(mime);
  return resp;
}

Result<HttpResponse> HttpClient::stream(const std::string& url, const StreamHandler& handler) const {
  globalInit();
  CURL* c = curl_easy_init();
  if (!c) return Error("http: curl_easy_init failed");
  HttpResponse resp;
  StreamSink sink{c, &handler};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 65536L);
  prepare(c, *this, url, resp, errbuf, onStreamBody, &sink);
  const CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  if (rc == CURLE_OK) sink.start();  // an empty body still has a status
  curl_easy_cleanup(c);
  if (!sink.failure) return std::move(sink.failure).error();
  if (sink.stopped) return resp;  // the handler's own choice: it has seen the status
  if (rc != CURLE_OK) return Errorf("Get {}: {}", quote(url), errbuf[0] ? errbuf : curl_easy_strerror(rc));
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
