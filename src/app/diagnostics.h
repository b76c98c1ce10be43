// src/app/diagnostics.h
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

namespace app {

// The local diagnostics: the last 240 lines of the process, "<UTC time> #<n> <message>".
// Every line passes the service's key redaction first: no connection key token is kept.
void appendLocalDiagnosticLine(std::string_view message);

template <typename... Args>
void appendLocalDiagnostic(fmt::format_string<Args...> f, Args&&... args) {
  appendLocalDiagnosticLine(fmt::format(f, std::forward<Args>(args)...));
}

// The lines held now, oldest first.
std::vector<std::string> localDiagnostics();

// The report ("diagnostics"); the command "resetDiagnostics" empties the ring first and
// leaves the one line "diagnostics reset".
std::string localTunnelDiagnostics(std::string_view command);

}  // namespace app
