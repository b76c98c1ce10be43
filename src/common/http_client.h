// src/common/http_client.h
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace common {

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // First header of that name (case-insensitive), or "".
  std::string header(std::string_view name) const;
};

// A blocking HTTP HEAD with an overall timeout and default settings otherwise. The
// certificate is checked against the system roots (SSL_CERT_FILE overrides them).
Result<HttpResponse> httpHead(const std::string& url, std::chrono::milliseconds timeout);

}  // namespace common
