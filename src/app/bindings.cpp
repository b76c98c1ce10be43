// src/app/bindings.cpp
// The page's view of App: each bound method with its arguments decoded from the call and
// its result encoded as the page expects it.
#include <boost/json.hpp>

#include "app/app.h"
#include "app/dispatcher.h"
#include "common/json.h"
#include "profiledb/records_json.h"

namespace app {
namespace {

namespace json = boost::json;
using common::Result;
using Args = json::array;

Result<std::string> jsonText(std::string_view s) {
  common::JsonWriter w;
  w.value(s);
  return w.take();
}
Result<std::string> jsonBool(bool b) { return std::string(b ? "true" : "false"); }
Result<std::string> noValue(const common::Status& st) {
  if (!st) return st.error();
  return std::string("null");
}

common::Status arity(const char* method, const Args& a, std::size_t n) {
  if (a.size() == n) return {};
  return common::Errorf("{}: expected {} argument{}, got {}", method, n, n == 1 ? "" : "s", a.size());
}

Result<std::string> stringArg(const char* method, const Args& a, std::size_t i) {
  if (!a[i].is_string()) {
    return common::Errorf("{}: argument {}: json: cannot unmarshal {} into value of type string", method, i + 1,
                          common::jsonKindName(a[i]));
  }
  return std::string(a[i].get_string());
}

Result<bool> boolArg(const char* method, const Args& a, std::size_t i) {
  if (!a[i].is_bool()) {
    return common::Errorf("{}: argument {}: json: cannot unmarshal {} into value of type bool", method, i + 1,
                          common::jsonKindName(a[i]));
  }
  return a[i].get_bool();
}

#define BIND(name, ...) d.add(name, [&app](const Args& a) -> Result<std::string> __VA_ARGS__)
#define ARITY(n)                                               \
  if (auto st = arity(kName, a, n); !st) return st.error();
#define ARG(var, kind, i)                             \
  auto var = kind##Arg(kName, a, i);                  \
  if (!var) return std::move(var).error();

}  // namespace

void bindApp(Dispatcher& d, App& app) {
  BIND("InitialState", {
    static constexpr const char* kName = "InitialState";
    ARITY(0);
    return encodeAppState(app.InitialState());
  });
  BIND("OnWiFi", {
    static constexpr const char* kName = "OnWiFi";
    ARITY(0);
    return jsonBool(app.OnWiFi());
  });
  BIND("ExternalIP", {
    static constexpr const char* kName = "ExternalIP";
    ARITY(0);
    return jsonText(app.ExternalIP());
  });
  BIND("PingServer", {
    static constexpr const char* kName = "PingServer";
    ARITY(1);
    ARG(server, string, 0);
    return encodePingResult(app.PingServer(*server));
  });
  BIND("PingNodes", {
    static constexpr const char* kName = "PingNodes";
    ARITY(1);
    ARG(id, string, 0);
    return encodePingResults(app.PingNodes(*id));
  });
  BIND("SaveProfile", {
    static constexpr const char* kName = "SaveProfile";
    ARITY(1);
    auto req = decodeConnectRequest(a[0]);
    if (!req) return common::Wrap(std::move(req).error(), "SaveProfile: argument 1: {}");
    auto saved = app.SaveProfile(*req);
    if (!saved) return std::move(saved).error();
    return encodeSaveProfileResult(*saved);
  });
  BIND("RefreshProfile", {
    static constexpr const char* kName = "RefreshProfile";
    ARITY(1);
    ARG(id, string, 0);
    auto p = app.RefreshProfile(*id);
    if (!p) return std::move(p).error();
    return profiledb::encodeProfile(*p);
  });
  BIND("DeleteProfile", {
    static constexpr const char* kName = "DeleteProfile";
    ARITY(1);
    ARG(id, string, 0);
    return noValue(app.DeleteProfile(*id));
  });
  BIND("SelectNode", {
    static constexpr const char* kName = "SelectNode";
    ARITY(2);
    ARG(id, string, 0);
    ARG(node, string, 1);
    auto p = app.SelectNode(*id, *node);
    if (!p) return std::move(p).error();
    return profiledb::encodeProfile(*p);
  });
  BIND("UpdateRouting", {
    static constexpr const char* kName = "UpdateRouting";
    ARITY(2);
    ARG(id, string, 0);
    if (!a[1].is_object()) {
      return common::Errorf("UpdateRouting: argument 2: json: cannot unmarshal {} into value of type "
                            "profiledb.ClientRoutingSettings",
                            common::jsonKindName(a[1]));
    }
    auto settings = profiledb::decodeClientRoutingSettings(json::serialize(a[1]));
    if (!settings) return common::Wrap(std::move(settings).error(), "UpdateRouting: argument 2: {}");
    auto p = app.UpdateRouting(*id, *settings);
    if (!p) return std::move(p).error();
    return profiledb::encodeProfile(*p);
  });
  BIND("Disconnect", {
    static constexpr const char* kName = "Disconnect";
    ARITY(0);
    app.Disconnect();
    return std::string("null");
  });
  BIND("GetConnectionMode", {
    static constexpr const char* kName = "GetConnectionMode";
    ARITY(0);
    return jsonText(app.GetConnectionMode());
  });
  BIND("SetConnectionMode", {
    static constexpr const char* kName = "SetConnectionMode";
    ARITY(1);
    ARG(mode, string, 0);
    return noValue(app.SetConnectionMode(*mode));
  });
  BIND("GetKillSwitch", {
    static constexpr const char* kName = "GetKillSwitch";
    ARITY(0);
    return jsonBool(app.GetKillSwitch());
  });
  BIND("SetKillSwitch", {
    static constexpr const char* kName = "SetKillSwitch";
    ARITY(1);
    ARG(on, bool, 0);
    return noValue(app.SetKillSwitch(*on));
  });
  BIND("GetCloseBehavior", {
    static constexpr const char* kName = "GetCloseBehavior";
    ARITY(0);
    return jsonText(app.GetCloseBehavior());
  });
  BIND("SetCloseBehavior", {
    static constexpr const char* kName = "SetCloseBehavior";
    ARITY(1);
    ARG(value, string, 0);
    app.SetCloseBehavior(*value);
    return std::string("null");
  });
}

}  // namespace app
