// A service end scripted by the test, on a real Unix socket in a private directory.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/unix_pipe.h"
#include "svcipc/conn.h"
#include "svcipc/protocol.h"

namespace svctest {

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so it needs a writable string and not a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "svcipc-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // Taking an error code keeps remove_all from throwing inside the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The result is dropped because a client may already have closed its end, as in the tests of
// oversized lines.
inline void writeLine(svcipc::Conn& c, std::string_view line) { (void)c.Write(std::string(line) + "\n"); }

// One thread accepts, and each connection gets a worker that reads a single request, records it,
// runs the handler and closes. The object has to outlive nothing but its own threads, which the
// destructor joins.
class ScriptedService {
 public:
  // handler runs on its own thread per connection with the first request line decoded.
  using Handler = std::function<void(svcipc::Conn&, const svcipc::Request&)>;

  ScriptedService(std::string path, Handler h) : path_(std::move(path)), handler_(std::move(h)) {
    auto l = platform::linuxos::UnixPipeListener::Listen(path_);
    if (!l) throw std::runtime_error(l.error().message());
    listener_ = std::move(*l);
    // Started last, because acceptLoop uses listener_ as soon as it runs.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~ScriptedService() {
    // Closing the listener ends Accept, and after the join workers_ can no longer grow, so it is
    // walked without the lock. Closing the connections then wakes workers blocked on a socket. A
    // handler that waits on something else must be released by the test first.
    listener_->Close();
    acceptor_.join();
    std::vector<std::shared_ptr<svcipc::Conn>> open;
    {
      std::lock_guard lock(mu_);
      open = conns_;
    }
    for (auto& c : open) (void)c->Close();
    for (auto& t : workers_) t.join();
  }

  // Returns a copy, since workers may still be adding requests.
  std::vector<svcipc::Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits until n requests arrived (or 30 s passed).
  bool waitRequests(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return requests_.size() >= n; });
  }

 private:
  void acceptLoop() {
    for (;;) {
      auto c = listener_->Accept();
      if (!c) return;
      // Shared between conns_ and the worker, so the destructor can close a connection its worker
      // is still using.
      std::shared_ptr<svcipc::Conn> conn = std::move(*c);
      std::lock_guard lock(mu_);
      conns_.push_back(conn);
      workers_.emplace_back([this, conn] {
        svcipc::LineReader r(*conn, 4096);
        auto line = r.readLine();
        if (!line) return;
        auto req = svcipc::decodeRequest(*line);
        if (!req) return;
        {
          std::lock_guard l2(mu_);
          // Recorded before the handler answers, so a client that has its reply can rely on
          // finding the request here.
          requests_.push_back(*req);
        }
        cv_.notify_all();
        handler_(*conn, *req);
        (void)conn->Close();
      });
    }
  }

  std::string path_;
  Handler handler_;
  std::unique_ptr<platform::linuxos::UnixPipeListener> listener_;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<svcipc::Conn>> conns_;
  std::vector<std::thread> workers_;
  std::vector<svcipc::Request> requests_;
};

}  // namespace svctest
