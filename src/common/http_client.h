// src/common/http_client.h
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace common {

struct HttpResponse {
  long status = 0;
  std::string statusText;  // "404 Not Found": the code and the server's reason phrase
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  bool truncated = false;  // the body was cut at the caller's limit

  // First header of that name (case-insensitive), or "".
  std::string header(std::string_view name) const;
};

// A blocking HTTP HEAD with an overall timeout and default settings otherwise. The
// certificate is checked against the system roots (SSL_CERT_FILE overrides them).
Result<HttpResponse> httpHead(const std::string& url, std::chrono::milliseconds timeout);

// Limits of a blocking HTTP client; a zero duration means no limit of that kind.
struct HttpClient {
  std::chrono::milliseconds connectTimeout{0};  // TCP connect and TLS handshake
  std::chrono::milliseconds idleTimeout{0};     // no body bytes for this long ends the transfer
  std::chrono::milliseconds timeout{0};         // the whole exchange

  // GET with exactly the given extra headers ("Name: value"). At most maxBody bytes of the
  // body are read; a longer body is cut there (truncated is set) and the transfer stops.
  // Redirects are followed. Any status is a response; only transport failures are errors.
  Result<HttpResponse> get(const std::string& url, const std::vector<std::string>& headers,
                           std::size_t maxBody) const;
  // POST of body with exactly the given extra headers; the answer as get reads it.
  Result<HttpResponse> post(const std::string& url, const std::vector<std::string>& headers,
                            std::string_view body, std::size_t maxBody) const;

  // One part of a multipart/form-data body; parts go out in the order given.
  struct FormPart {
    std::string name;
    std::string value;
    bool file = false;         // a file part: fileName and contentType are sent
    std::string fileName;
    std::string contentType;   // "application/octet-stream" when empty
  };
  Result<HttpResponse> postForm(const std::string& url, const std::vector<FormPart>& parts,
                                std::size_t maxBody) const;

  // A GET whose body is handed over as it arrives rather than kept. onStart learns the
  // status and the announced length (-1 when none) before the first byte; returning false
  // stops the transfer without error. An error from onData stops it and is returned.
  struct StreamHandler {
    std::function<bool(long status, std::int64_t length)> onStart;
    std::function<Status(std::string_view chunk)> onData;
  };
  Result<HttpResponse> stream(const std::string& url, const StreamHandler& handler) const;
};

// The process's shared client: connect and handshake within 15 s, 60 s without data ends a
// transfer, no overall deadline.
const HttpClient& defaultHttpClient();

}  // namespace common
