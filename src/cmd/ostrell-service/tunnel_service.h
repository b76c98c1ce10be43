// src/cmd/ostrell-service/tunnel_service.h
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "client/options.h"
#include "common/error.h"
#include "svcipc/conn.h"
#include "svcipc/protocol.h"

namespace client {
class AdapterHold;
}

namespace service {

// The service's end of the link: one full-tunnel run at a time for whichever client asked
// last, kill-switch holds kept by the clients' hold IDs between runs.
class TunnelService {
 public:
  using Runner = std::function<common::Status(std::stop_token, client::Options)>;
  using Log = std::function<void(std::string_view line)>;

  TunnelService(Runner run, Log log);
  ~TunnelService();

  // Serves one client connection on a thread of its own.
  void Accept(std::shared_ptr<svcipc::Conn> conn);
  // Ends every run, waits for the connections' threads and releases every hold.
  void Shutdown();

 private:
  struct Run;
  struct Worker {
    std::thread thread;
    std::shared_ptr<svcipc::Conn> conn;
    bool done = false;
  };

  void serve(svcipc::Conn& conn);
  void run(svcipc::Conn& conn, const svcipc::Request& req);
  void answer(svcipc::Conn& conn, const svcipc::Message& m);
  void log(std::string_view line);
  void reapWorkers();

  Runner runner_;
  Log log_;

  std::mutex slotMu_;  // one run start at a time: preempt, then take the tunnel
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Run>> runs_;
  std::shared_ptr<Run> current_;
  std::map<std::string, std::shared_ptr<client::AdapterHold>> holds_;
  std::list<Worker> workers_;
  bool shutdown_ = false;
};

}  // namespace service
