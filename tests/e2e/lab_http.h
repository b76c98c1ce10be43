// tests/e2e/lab_http.h
#pragma once

namespace e2etest {

// An HTTP server that prints its port and then the client address of every request.
inline constexpr const char* kHttpServer = R"(
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"hello from the internet namespace\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        print("FROM " + self.client_address[0], flush=True)
    def log_message(self, *a): pass
s = http.server.HTTPServer(("198.51.100.2", 0), H)
print("PORT %d" % s.server_address[1], flush=True)
s.serve_forever()
)";

}  // namespace e2etest
