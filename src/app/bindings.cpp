// src/app/bindings.cpp
// The page's view of App: each bound method with its arguments decoded from the call and
// its result encoded as the page expects it. The binder derives both from the method's
// signature, so every method reports bad arguments the same way.
#include <boost/json.hpp>

#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/app.h"
#include "app/dispatcher.h"
#include "common/json.h"
#include "profiledb/records_json.h"

namespace app {
namespace {

namespace json = boost::json;
using common::Result;
using Args = json::array;

// ---- arguments: JSON value → the parameter's type ----

template <typename P>
struct Param {
  using type = std::decay_t<P>;
};
// A string_view owns nothing, so its argument is decoded into a std::string that invoke keeps
// until the method returns. For other parameters decay_t strips const and the reference, giving a
// type that can be stored.
template <>
struct Param<std::string_view> {
  using type = std::string;
};

// Declared without a general body on purpose: a bound method whose parameter type has no
// specialization below fails to build instead of failing at run time.
template <typename T>
Result<T> decodeArg(const json::value& v);

// Nothing is converted: a number or null is refused, not turned into text.
template <>
Result<std::string> decodeArg<std::string>(const json::value& v) {
  if (!v.is_string()) {
    return common::Errorf("json: cannot unmarshal {} into value of type string", common::jsonKindName(v));
  }
  return std::string(v.get_string());
}

// Only a JSON true or false passes; 0, 1 and "true" are errors.
template <>
Result<bool> decodeArg<bool>(const json::value& v) {
  if (!v.is_bool()) {
    return common::Errorf("json: cannot unmarshal {} into value of type bool", common::jsonKindName(v));
  }
  return v.get_bool();
}

// This decoder takes the parsed value, so it is passed on as it is and the decoder's own error
// comes back.
template <>
Result<ConnectRequest> decodeArg<ConnectRequest>(const json::value& v) {
  return decodeConnectRequest(v);
}

// The decoder takes JSON text, so the parsed value is serialized again. Checking for an object
// first gives a wrong kind the same wording as the simple types.
template <>
Result<profiledb::ClientRoutingSettings> decodeArg<profiledb::ClientRoutingSettings>(const json::value& v) {
  if (!v.is_object()) {
    return common::Errorf("json: cannot unmarshal {} into value of type profiledb.ClientRoutingSettings",
                          common::jsonKindName(v));
  }
  return profiledb::decodeClientRoutingSettings(json::serialize(v));
}

template <>
Result<SupportMessageRequest> decodeArg<SupportMessageRequest>(const json::value& v) {
  if (!v.is_object()) {
    return common::Errorf("json: cannot unmarshal {} into value of type main.SupportMessageRequest",
                          common::jsonKindName(v));
  }
  return decodeSupportMessageRequest(json::serialize(v));
}

template <>
Result<UIStallReport> decodeArg<UIStallReport>(const json::value& v) {
  return decodeUIStallReport(v);
}

// ---- results: the method's value → JSON text ----

std::string encodeValue(const AppState& s) { return encodeAppState(s); }
// Overload resolution picks the encoder from the method's result type, so binding a method with a
// new result type needs an overload here.
std::string encodeValue(const SaveProfileResult& r) { return encodeSaveProfileResult(r); }
std::string encodeValue(const PingResult& r) { return encodePingResult(r); }
std::string encodeValue(const std::map<std::string, PingResult>& r) { return encodePingResults(r); }
std::string encodeValue(const profiledb::Profile& p) { return profiledb::encodeProfile(p); }
std::string encodeValue(const ProxyStatus& s) { return encodeProxyStatus(s); }
// Take care with methods returning const char*: a pointer converts to bool ahead of std::string,
// so the page would get true instead of the text.
std::string encodeValue(bool b) { return b ? "true" : "false"; }
std::string encodeValue(const std::string& s) { return common::jsonQuote(s); }
std::string encodeValue(const std::vector<SupportMessage>& m) { return encodeSupportMessages(m); }
std::string encodeValue(const std::vector<NewsItem>& n) { return encodeNewsItems(n); }
std::string encodeValue(const std::vector<InstalledApp>& a) { return encodeInstalledApps(a); }
std::string encodeValue(const InstalledApp& a) { return encodeInstalledApp(a); }
std::string encodeValue(const std::optional<WindowsUpdate>& u) { return encodeWindowsUpdate(u); }

// A Status carries no value, so success becomes null. This plain function wins over the templates
// below for a Status.
Result<std::string> answer(const common::Status& st) {
  if (!st) return st.error();
  return std::string("null");
}
// Being more specialized than the plain template below, this one takes every Result<T>, so a
// failure is passed on as an error and only a value reaches encodeValue.
template <typename T>
Result<std::string> answer(const Result<T>& r) {
  if (!r) return r.error();
  return encodeValue(*r);
}
template <typename T>
Result<std::string> answer(const T& v) {
  return encodeValue(v);
}

template <typename R, typename... P, std::size_t... I>
Result<std::string> invoke(App& app, R (App::*method)(P...), [[maybe_unused]] const char* name, const Args& a,
                           std::index_sequence<I...>) {
  // The braces make decoding run left to right. The tuple owns the decoded values until the method
  // returns, which is what string_view and reference parameters rely on.
  std::tuple<Result<typename Param<P>::type>...> args{decodeArg<typename Param<P>::type>(a[I])...};
  // Every argument is decoded by now; the && fold stops at the first failure, so a later one can't
  // overwrite it. Numbers start at 1: PickSplitApp("Title", 5) reports argument 2.
  std::optional<common::Error> bad;
  // The first argument that did not decode, in order.
  (void)((std::get<I>(args) ? true
                            : (bad = common::Errorf("{}: argument {}: {}", name, I + 1,
                                                    std::get<I>(args).error().message()),
                               false)) &&
         ...);
  if (bad) return *bad;
  // A void call has no value to hand to answer, so it needs its own branch, and the page gets
  // null.
  if constexpr (std::is_void_v<R>) {
    (app.*method)(*std::get<I>(args)...);
    return std::string("null");
  } else {
    return answer((app.*method)(*std::get<I>(args)...));
  }
}

// R and P are deduced from the method pointer, which must be to a non-const member. The stored
// handler keeps app by reference and name as a bare pointer, so both must outlive the dispatcher;
// the string literals in bindApp do.
template <typename R, typename... P>
void bind(Dispatcher& d, App& app, const char* name, R (App::*method)(P...)) {
  d.add(name, [&app, name, method](const Args& a) -> Result<std::string> {
    constexpr std::size_t n = sizeof...(P);
    // Missing arguments get no defaults and extra ones aren't ignored. SetAllowLAN called with
    // nothing answers "SetAllowLAN: expected 1 argument, got 0".
    if (a.size() != n) {
      return common::Errorf("{}: expected {} argument{}, got {}", name, n, n == 1 ? "" : "s", a.size());
    }
    return invoke(app, method, name, a, std::index_sequence_for<P...>{});
  });
}

}  // namespace

// The string is the name the page calls and is separate from the C++ name, so renaming a method
// must leave its string alone unless the page changes too.
void bindApp(Dispatcher& d, App& app) {
  bind(d, app, "InitialState", &App::InitialState);
  bind(d, app, "OnWiFi", &App::OnWiFi);
  bind(d, app, "ExternalIP", &App::ExternalIP);
  bind(d, app, "PingServer", &App::PingServer);
  bind(d, app, "PingNodes", &App::PingNodes);
  bind(d, app, "SaveProfile", &App::SaveProfile);
  bind(d, app, "RefreshProfile", &App::RefreshProfile);
  bind(d, app, "DeleteProfile", &App::DeleteProfile);
  bind(d, app, "SelectNode", &App::SelectNode);
  bind(d, app, "UpdateRouting", &App::UpdateRouting);
  bind(d, app, "Connect", &App::Connect);
  bind(d, app, "Disconnect", &App::Disconnect);
  bind(d, app, "GetConnectionMode", &App::GetConnectionMode);
  bind(d, app, "SetConnectionMode", &App::SetConnectionMode);
  bind(d, app, "GetKillSwitch", &App::GetKillSwitch);
  bind(d, app, "SetKillSwitch", &App::SetKillSwitch);
  bind(d, app, "GetAllowLAN", &App::GetAllowLAN);
  bind(d, app, "SetAllowLAN", &App::SetAllowLAN);
  bind(d, app, "GetCloseBehavior", &App::GetCloseBehavior);
  bind(d, app, "SetCloseBehavior", &App::SetCloseBehavior);
  bind(d, app, "GetProxyStatus", &App::GetProxyStatus);
  bind(d, app, "FetchSupportMessages", &App::FetchSupportMessages);
  bind(d, app, "SendSupportMessage", &App::SendSupportMessage);
  bind(d, app, "FetchNews", &App::FetchNews);
  bind(d, app, "TunnelDiagnostics", &App::TunnelDiagnostics);
  bind(d, app, "ResetTunnelDiagnostics", &App::ResetTunnelDiagnostics);
  bind(d, app, "ReportUIStall", &App::ReportUIStall);
  bind(d, app, "ListInstalledApps", &App::ListInstalledApps);
  bind(d, app, "PickSplitApp", &App::PickSplitApp);
  bind(d, app, "CheckWindowsUpdate", &App::CheckWindowsUpdate);
  bind(d, app, "CheckWindowsUpdateAuto", &App::CheckWindowsUpdateAuto);
  bind(d, app, "StartWindowsUpdate", &App::StartWindowsUpdate);
}

}  // namespace app
