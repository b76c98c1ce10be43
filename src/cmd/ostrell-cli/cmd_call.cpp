// ostrell-cli call <Method> [args…]: one bound method in a fresh application object.
#include <boost/json.hpp>

#include <cstdio>

#include "app/app.h"
#include "app/dispatcher.h"
#include "command.h"
#include "common/json.h"
#include "platform.h"
#include "profiledb/store.h"

namespace cli {
namespace {

// An argument is JSON when it parses as JSON; any other text is passed as a string.
std::string argumentJSON(const std::string& text) {
  // Only the error code is used, so text that parses goes into the call exactly as typed. The
  // argument 5 stays the number 5 and abc becomes the string "abc"; to send the string 5, the
  // argument itself must hold the JSON quotes.
  boost::system::error_code ec;
  (void)boost::json::parse(text, ec);
  return ec ? common::jsonQuote(text) : text;
}

int run(const GlobalOptions&, const std::vector<std::string>& args) {
  if (args.empty()) return fail("usage: ostrell-cli call <Method> [json args…]");
  std::vector<std::string> json;
  for (std::size_t i = 1; i < args.size(); ++i) json.push_back(argumentJSON(args[i]));
  return callApp(args[0], json, [](const std::string& message) {
    std::printf("%s\n", message.c_str());
    std::fflush(stdout);
  });
}

}  // namespace

int callApp(const std::string& method, const std::vector<std::string>& jsonArgs,
            const std::function<void(const std::string& message)>& out) {
  auto opened = profiledb::Open();
  std::unique_ptr<profiledb::DB> db;
  if (opened) {
    db = std::move(*opened);
  } else {
    std::fprintf(stderr, "profile store: %s (changes will not be saved)\n", opened.error().message().c_str());
  }

  app::App::Options options;
  options.ports = desktopPorts();
  app::App application(std::move(db), std::move(options));

  bool ok = false;
  app::Dispatcher dispatcher([&](const std::string& message) {
    out(message);
    if (message.starts_with("{\"t\":\"ret\"")) ok = message.find("\"ok\":true") != std::string::npos;
  });
  app::bindApp(dispatcher, application);
  application.startup(dispatcher.shellContext());

  std::string call = "{\"t\":\"call\",\"id\":1,\"m\":" + common::jsonQuote(method) + ",\"a\":[";
  for (std::size_t i = 0; i < jsonArgs.size(); ++i) {
    if (i > 0) call += ',';
    call += jsonArgs[i];
  }
  call += "]}";
  dispatcher.handle(call);
  dispatcher.drain();
  application.shutdown();
  return ok ? 0 : 1;
}

namespace {

const Command reg("call",
                  "call <Method> [args…]                 one bound method of the application; prints events and "
                  "the answer (JSON args; other text is a string)",
                  run);

}  // namespace
}  // namespace cli
