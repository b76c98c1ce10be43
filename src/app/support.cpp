// src/app/support.cpp
// The provider's support desk: endpoints, the JSON and form requests, the common answer.
#include "app/support.h"

#include <boost/json.hpp>
#include <boost/url.hpp>

#include <array>

#include "app/build_settings.h"
#include "app/device_id.h"
#include "app/links.h"
#include "authority/authority.h"
#include "common/json.h"
#include "app/record_fields.h"
#include "common/net.h"
#include "common/text.h"
#include "zr/settings.h"

namespace app {
namespace {

namespace json = boost::json;
using common::Status;

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

using common::decodeInto;
Status decodeInto(const json::value& v, SupportMessage& out, std::string_view k);
Status decodeInto(const json::value& v, NewsItem& out, std::string_view k);
Status decodeInto(const json::value& v, SupportAttachmentRequest& out, std::string_view k);

template <typename T>
Status decodeInto(const json::value& v, std::vector<T>& out, std::string_view k) {
  return common::jsonGetList(v, out, k, [](const json::value& e, T& o, std::string_view f) {
    return decodeInto(e, o, f);
  });
}

Status decodeInto(const json::value& v, std::optional<SupportAttachmentRequest>& out, std::string_view k) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  SupportAttachmentRequest a;
  if (auto st = decodeInto(v, a, k); !st) return st;
  out = std::move(a);
  return {};
}

const std::array<common::JsonField<SupportMessage>, 11> kMessageFields{
    APP_FIELD(SupportMessage, "id", ID),
    APP_FIELD(SupportMessage, "username", Username),
    APP_FIELD(SupportMessage, "device_id", DeviceID),
    APP_FIELD(SupportMessage, "sender", Sender),
    APP_FIELD(SupportMessage, "kind", Kind),
    APP_FIELD(SupportMessage, "text", Text),
    APP_FIELD(SupportMessage, "attachment_name", AttachmentName),
    APP_FIELD(SupportMessage, "attachment_mime", AttachmentMIME),
    APP_FIELD(SupportMessage, "attachment_data", AttachmentData),
    APP_FIELD(SupportMessage, "client_version", ClientVersion),
    APP_FIELD(SupportMessage, "created_at", CreatedAt),
};

const std::array<common::JsonField<NewsItem>, 4> kNewsFields{
    APP_FIELD(NewsItem, "id", ID),
    APP_FIELD(NewsItem, "title", Title),
    APP_FIELD(NewsItem, "body_html", BodyHTML),
    APP_FIELD(NewsItem, "display_date", DisplayDate),
};

const std::array<common::JsonField<supportResponse>, 4> kResponseFields{
    APP_FIELD(supportResponse, "status", Status),
    APP_FIELD(supportResponse, "message", Message),
    APP_FIELD(supportResponse, "support_messages", SupportMessages),
    APP_FIELD(supportResponse, "news", News),
};

const std::array<common::JsonField<SupportAttachmentRequest>, 3> kAttachmentFields{
    APP_FIELD(SupportAttachmentRequest, "name", Name),
    APP_FIELD(SupportAttachmentRequest, "mime", MIME),
    APP_FIELD(SupportAttachmentRequest, "data", Data),
};

const std::array<common::JsonField<SupportMessageRequest>, 3> kRequestFields{
    APP_FIELD(SupportMessageRequest, "profileId", ProfileID),
    APP_FIELD(SupportMessageRequest, "text", Text),
    APP_FIELD(SupportMessageRequest, "attachment", Attachment),
};

// Keys are matched as the desk's own decoder does: regardless of letter case.
Status decodeInto(const json::value& v, SupportMessage& out, std::string_view) {
  return common::jsonDecodeObject(v, out, kMessageFields, "main.SupportMessage", common::JsonKeys::IgnoreCase);
}
Status decodeInto(const json::value& v, NewsItem& out, std::string_view) {
  return common::jsonDecodeObject(v, out, kNewsFields, "main.NewsItem", common::JsonKeys::IgnoreCase);
}
Status decodeInto(const json::value& v, SupportAttachmentRequest& out, std::string_view) {
  return common::jsonDecodeObject(v, out, kAttachmentFields, "main.SupportAttachmentRequest",
                                  common::JsonKeys::IgnoreCase);
}

void writeMessage(common::JsonWriter& w, const SupportMessage& m) {
  w.beginObject();
  w.field("id", m.ID);
  w.fieldOmitEmpty("username", m.Username);
  w.fieldOmitEmpty("device_id", m.DeviceID);
  w.field("sender", m.Sender);
  w.fieldOmitEmpty("kind", m.Kind);
  w.fieldOmitEmpty("text", m.Text);
  w.fieldOmitEmpty("attachment_name", m.AttachmentName);
  w.fieldOmitEmpty("attachment_mime", m.AttachmentMIME);
  w.fieldOmitEmpty("attachment_data", m.AttachmentData);
  w.fieldOmitEmpty("client_version", m.ClientVersion);
  w.fieldOmitEmpty("created_at", m.CreatedAt);
  w.endObject();
}

// The desk's time limits: the whole exchange, connection included.
common::HttpClient deskClient(std::chrono::seconds overall) {
  common::HttpClient c;
  c.timeout = overall;
  return c;
}

}  // namespace

common::Result<std::string> supportURL(std::string_view action, const profiledb::Profile& profile) {
  std::string base(common::trimSpace(profile.SupportURL));
  if (base.empty()) base = std::string(kDefaultSupportURL);
  boost::urls::url u;
  auto parsed = boost::urls::parse_uri(base);
  if (parsed && !parsed->scheme().empty() && parsed->has_authority() && !parsed->host().empty()) {
    u = *parsed;
  } else {
    const std::string server = normalizeServer(profile.Server);
    std::string host;
    if (auto hp = common::splitHostPort(server)) host = std::string(hp->host);
    else host = server;
    host = std::string(common::trimSpace(host));
    if (host.empty()) return common::Error("invalid support endpoint");
    u.set_scheme("https");
    if (auto v6 = boost::urls::parse_ipv6_address(host)) u.set_host_ipv6(*v6);
    else u.set_encoded_host(host);
    u.set_encoded_path("/support");
  }
  std::string path = "/";
  const std::string_view parts[] = {trimSlashes(std::string_view(u.encoded_path().data(), u.encoded_path().size())),
                                    trimSlashes(action)};
  bool first = true;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!first) path += '/';
    path += p;
    first = false;
  }
  u.set_encoded_path(path);
  u.remove_query();
  return std::string(u.buffer());
}

common::Result<common::Bytes> decodeAttachmentData(std::string_view text) {
  if (const auto comma = text.find(','); comma != std::string_view::npos) text.remove_prefix(comma + 1);
  return common::base64Decode(text);
}

common::Result<supportResponse> decodeSupportResponseBody(std::string_view body) {
  auto v = common::parseJSON(body);
  if (!v) return std::move(v).error();
  supportResponse r;
  if (auto st = common::jsonDecodeObject(*v, r, kResponseFields, "main.supportResponse", common::JsonKeys::IgnoreCase);
      !st) {
    return std::move(st).error();
  }
  return r;
}

common::Result<supportResponse> decodeSupportResponse(common::Result<common::HttpResponse> result) {
  if (!result) return std::move(result).error();
  const common::HttpResponse& resp = *result;
  if (resp.status < 200 || resp.status > 299) {
    const auto text = common::trimSpace(resp.body);
    if (text.empty()) return common::Errorf("support returned HTTP {}", resp.status);
    return common::Error(std::string(text));
  }
  auto r = decodeSupportResponseBody(resp.body);
  if (!r) return r;
  if (r->Status != "ok") {
    if (r->Message.empty()) return common::Error("support request rejected");
    return common::Error(r->Message);
  }
  return r;
}

common::Result<SupportMessageRequest> decodeSupportMessageRequest(std::string_view text) {
  auto v = common::parseJSON(text);
  if (!v) return std::move(v).error();
  SupportMessageRequest r;
  if (!v->is_object()) {
    return common::Errorf("json: cannot unmarshal {} into value of type main.SupportMessageRequest",
                          common::jsonKindName(*v));
  }
  if (auto st = common::jsonDecodeObject(*v, r, kRequestFields, "main.SupportMessageRequest",
                                         common::JsonKeys::IgnoreCase);
      !st) {
    return std::move(st).error();
  }
  return r;
}

std::string encodeSupportMessages(const std::vector<SupportMessage>& messages) {
  common::JsonWriter w;
  w.beginArray();
  for (const auto& m : messages) writeMessage(w, m);
  w.endArray();
  return w.take();
}

std::string encodeNewsItems(const std::vector<NewsItem>& items) {
  common::JsonWriter w;
  w.beginArray();
  for (const auto& n : items) {
    w.beginObject();
    w.field("id", n.ID).field("title", n.Title).field("body_html", n.BodyHTML);
    w.fieldOmitEmpty("display_date", n.DisplayDate);
    w.endObject();
  }
  w.endArray();
  return w.take();
}

common::Result<supportResponse> SupportDesk::supportJSONRequest(std::string_view action,
                                                                const profiledb::Profile& profile) const {
  if (auto st = authority::RequireAuthorizedServerWithClient(profile.Server, trust_); !st) {
    return std::move(st).error();
  }
  auto endpoint = supportURL(action, profile);
  if (!endpoint) return std::move(endpoint).error();
  common::JsonWriter w;
  w.beginObject()
      .field("client_version", zr::kClientVersion)
      .field("device_id", currentDeviceID())
      .field("secret_key", profile.Code())
      .endObject();
  const auto client = deskClient(std::chrono::seconds(8));
  return decodeSupportResponse(client.post(*endpoint, {"Content-Type: application/json"}, w.str(), kMaxSupportBody));
}

common::Result<supportResponse> SupportDesk::supportMultipartRequest(
    std::string_view text, const std::optional<SupportAttachmentRequest>& attachment, std::string_view kind,
    const profiledb::Profile& profile) const {
  if (text.empty() && !attachment) return common::Error("enter a message or attach a file");
  if (auto st = authority::RequireAuthorizedServerWithClient(profile.Server, trust_); !st) {
    return std::move(st).error();
  }
  auto endpoint = supportURL("send", profile);
  if (!endpoint) return std::move(endpoint).error();
  std::vector<common::HttpClient::FormPart> parts;
  parts.push_back({"secret_key", profile.Code()});
  parts.push_back({"device_id", currentDeviceID()});
  parts.push_back({"client_version", std::string(zr::kClientVersion)});
  parts.push_back({"text", std::string(text)});
  if (!kind.empty()) parts.push_back({"message_kind", std::string(kind)});
  if (attachment && !attachment->Data.empty()) {
    auto data = decodeAttachmentData(attachment->Data);
    if (!data) return std::move(data).error();
    std::string name(common::trimSpace(attachment->Name));
    if (name.empty()) name = "support.bin";
    parts.push_back({"attachment", std::string(data->begin(), data->end()), true, name, "application/octet-stream"});
  }
  const auto client = deskClient(std::chrono::seconds(18));
  return decodeSupportResponse(client.postForm(*endpoint, parts, kMaxSupportBody));
}

}  // namespace app
