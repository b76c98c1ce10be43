/*
 * Runs the outside programs that the proxy tests lean on: a shell command whose output is
 * collected, a dnsmasq that answers for given names, and a small Python HTTP server. The two
 * servers live in a ChildProcess that the caller ends up owning, and each start call looks for a
 * line or port from the child before handing it over. A caller can therefore use the server as
 * soon as the call succeeds.
 */
#include <sys/wait.h>

#include <array>
#include <cstdio>

#include "proxy_fixture.h"

namespace proxytest {

std::string runCommand(const std::vector<std::string>& argv, int* status) {
  std::string cmd;
  // popen takes one shell string, so each argument is quoted: {"echo", "a b"} becomes 'echo' 'a
  // b', and "a b" stays one argument.
  for (const auto& a : argv) cmd += "'" + a + "' ";
  FILE* f = ::popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf{};
  while (f) {
    const std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n == 0) break;
    out.append(buf.data(), n);
  }
  const int st = f ? ::pclose(f) : -1;
  // Exit code 3 is reported as 3. A shell ended by a signal, or a failed popen or pclose (st is
  // -1), gives -1.
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::unique_ptr<testsupport::ChildProcess> startDnsmasq(const std::string& address,
                                                        const std::vector<std::string>& records) {
  std::vector<std::string> argv = {"dnsmasq", "--keep-in-foreground", "--log-facility=-", "--no-resolv",
                                   "--no-hosts", "--user=root", "--pid-file", "--listen-address=" + address,
                                   "--bind-interfaces", "--port=53", "--log-queries", "--local=/test/"};
  for (const auto& r : records) argv.push_back("--host-record=" + r);
  auto child = std::make_unique<testsupport::ChildProcess>(argv, true);
  // Port 53 on the address may be taken, so the start has to be confirmed from the log. Without
  // "started" in the line found within 10 seconds the child is dropped and the caller gets null.
  if (child->waitForLine("dnsmasq[", std::chrono::seconds(10)).find("started") == std::string::npos) return nullptr;
  return child;
}

// Each GET or POST first prints its headers as one JSON line with lower-case names, so a test can
// see what arrived. Output is flushed because a pipe would otherwise buffer it. Port 0 lets the
// system choose, and the PORT line reports the choice.
constexpr const char* kHttpServer = R"(
import http.server, json, sys
class H(http.server.BaseHTTPRequestHandler):
    def record(self):
        print("HEADERS " + json.dumps({k.lower(): v for k, v in self.headers.items()}), flush=True)
    def do_GET(self):
        self.record()
        body = ("hello " + self.path).encode()
        if self.path == "/gzip-chunked":
            # Codings before "chunked" describe the body, which the proxy passes on as it is.
            self.protocol_version = "HTTP/1.1"
            self.send_response(200)
            self.send_header("Transfer-Encoding", "gzip, chunked")
            self.end_headers()
            self.wfile.write(b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body))
            return
        self.send_response(200)
        if self.path == "/named-length":
            self.send_header("Connection", "Content-Length")
        if self.path != "/nolength":
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_POST(self):
        self.record()
        body = self.rfile.read(int(self.headers["Content-Length"]))
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
s = http.server.ThreadingHTTPServer((sys.argv[1], 0), H)
print("PORT %d" % s.server_address[1], flush=True)
s.serve_forever()
)";

std::uint16_t startHttpServer(std::unique_ptr<testsupport::ChildProcess>& child, const std::string& address) {
  // With -c, Python puts the argument after the script in sys.argv[1], which the script binds to.
  return testsupport::startPortServer(child, {OSTRELL_PYTHON, "-c", kHttpServer, address});
}

}  // namespace proxytest
