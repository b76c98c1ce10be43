// src/app/support.h
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "common/http_client.h"
#include "profiledb/records.h"

namespace app {

struct SupportMessage {
  std::string ID;
  std::string Username;
  std::string DeviceID;
  std::string Sender;
  std::string Kind;
  std::string Text;
  std::string AttachmentName;
  std::string AttachmentMIME;
  std::string AttachmentData;
  std::string ClientVersion;
  std::string CreatedAt;

  bool operator==(const SupportMessage&) const = default;
};

struct NewsItem {
  std::string ID;
  std::string Title;
  std::string BodyHTML;
  std::string DisplayDate;

  bool operator==(const NewsItem&) const = default;
};

struct supportResponse {
  std::string Status;
  std::string Message;
  std::vector<SupportMessage> SupportMessages;
  std::vector<NewsItem> News;
};

struct SupportAttachmentRequest {
  std::string Name;
  std::string MIME;
  std::string Data;  // Base64, optionally behind a data-URL prefix ending in ","
};

struct SupportMessageRequest {
  std::string ProfileID;
  std::string Text;
  std::optional<SupportAttachmentRequest> Attachment;
};

// Message kinds the client reads and writes.
inline constexpr std::string_view kLogRequestKind = "log_request";
inline constexpr std::string_view kLogReportKind = "log_report";

// Largest support answer read; a longer body is cut there.
inline constexpr std::size_t kMaxSupportBody = 8 << 20;

// The endpoint of a support action ("list", "news/list", "send") for a profile.
common::Result<std::string> supportURL(std::string_view action, const profiledb::Profile& profile);

// The answer's common handling: the transport error, a non-2xx status, the decode, "ok".
common::Result<supportResponse> decodeSupportResponse(common::Result<common::HttpResponse> result);

// Base64 with padding, after anything up to the first ",".
common::Result<common::Bytes> decodeAttachmentData(std::string_view text);

// The JSON forms the page and the support desk use (keys in record order, empties left out).
std::string encodeSupportMessages(const std::vector<SupportMessage>& messages);
std::string encodeNewsItems(const std::vector<NewsItem>& items);
common::Result<supportResponse> decodeSupportResponseBody(std::string_view body);
common::Result<SupportMessageRequest> decodeSupportMessageRequest(std::string_view json);

// The support desk as one profile reaches it. The trust check of the profile's server uses
// trustClient; the requests use clients of their own with the desk's time limits.
class SupportDesk {
 public:
  explicit SupportDesk(const common::HttpClient& trustClient) : trust_(trustClient) {}

  common::Result<supportResponse> supportJSONRequest(std::string_view action, const profiledb::Profile& profile) const;
  // text trimmed by the caller; kind empty for the user's own messages.
  common::Result<supportResponse> supportMultipartRequest(std::string_view text,
                                                          const std::optional<SupportAttachmentRequest>& attachment,
                                                          std::string_view kind,
                                                          const profiledb::Profile& profile) const;

 private:
  const common::HttpClient& trust_;
};

}  // namespace app
