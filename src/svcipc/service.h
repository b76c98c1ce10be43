// src/svcipc/service.h
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "client/firewall.h"
#include "client/options.h"
#include "common/error.h"
#include "svcipc/conn.h"
#include "svcipc/protocol.h"
#include "zr/records.h"

namespace client {
class AdapterHold;
}

namespace svcipc {

// Who is at the other end of a service connection, as the platform tells it.
struct Peer {
  std::string user;     // stable identity that owns runs and holds ("uid 1000", a SID)
  bool allowed = false;  // may drive the tunnel
  std::string refusal;  // the answer when not allowed
  // The census counts only the processes this says belong to the user; empty: all of them.
  std::function<bool(std::uint32_t processID)> ownsProcess;
};
using PeerIdentity = std::function<common::Result<Peer>(Conn&)>;

// What one local account can make the service spend. The largest legal request is about
// 0.5 MiB (512 application paths of 1 KiB).
struct ServiceLimits {
  std::size_t maxConnections = 128;
  std::size_t maxConnectionsPerUser = 16;
  std::size_t requestBudget = std::size_t{16} << 20;  // unfinished request bytes, all clients
  std::size_t requestBudgetPerUser = std::size_t{2} << 20;
  std::size_t streamQueueLimit = std::size_t{4} << 20;  // unsent bytes of one run's stream
  std::chrono::milliseconds firstLineDeadline{10000};
  std::chrono::milliseconds writeDeadline{10000};
  std::chrono::milliseconds holdGrace{60000};  // a hold outlives its user's last client so long
  std::chrono::milliseconds preemptWait{20000};
};

// The reply text for refusals and errors never carries more than this of the request.
inline constexpr std::size_t kMaxReplyText = 512;

// Answer of a run refused because another user has the tunnel or its hold.
inline constexpr std::string_view kBusyOtherUser = "туннель ostrell занят подключением другого пользователя";

// A short digest of a run or hold ID for the logs: the IDs authorise cancel and release.
std::string idDigest(std::string_view id);

// The trust check of the service: the connection key's control host must be trusted.
common::Status requireTrustedServer(const zr::Config& config);

// The service's end of the link: one full-tunnel run at a time, preempted only by its own
// user; kill-switch holds kept by hold ID for the user that made them, and released once that
// user's clients have been gone for a while. Every connection is identified, capped and
// bounded in time and memory.
class TunnelService {
 public:
  using Runner = std::function<common::Status(std::stop_token, client::Options)>;
  using Log = std::function<void(std::string_view line)>;
  using TrustCheck = std::function<common::Status(const zr::Config&)>;

  struct Config {
    Runner run;
    Log log;
    PeerIdentity identify;
    TrustCheck trust = requireTrustedServer;
    ServiceLimits limits;
    // The kill switch's firewall: rules a dead service left are kept for the hold grace (a
    // series may resume and take them over), then removed if no hold has come.
    std::shared_ptr<client::Firewall> firewall;
  };

  explicit TunnelService(Config config);
  ~TunnelService();
  TunnelService(const TunnelService&) = delete;
  TunnelService& operator=(const TunnelService&) = delete;

  // Serves one client connection on a thread of its own, or closes it at once when its user
  // or the service is over the connection limits.
  void Accept(std::shared_ptr<Conn> conn);
  // Ends every run, waits for the connections' threads and releases every hold.
  void Shutdown();

 private:
  struct Client;
  struct Run;
  struct Hold {
    std::string owner;
    std::shared_ptr<client::AdapterHold> hold;
    std::string trustedHost;  // checked when the hold was made; its runs need no new check
  };
  struct User {
    std::size_t connections = 0;
    std::size_t buffered = 0;  // bytes of its unfinished request lines
    std::chrono::steady_clock::time_point lastGone{};
  };
  class Stream;

  void serve(Client& c);
  void run(Client& c, const Request& req);
  bool reply(Client& c, const Message& m);
  bool write(Client& c, std::string_view data);
  void log(std::string_view line);
  void logLimited(std::string_view line);
  void housekeeping();
  void finishClient(Client& c);
  void reapClients();
  common::Result<std::string> readRequest(Client& c);

  Config cfg_;

  std::mutex slotMu_;  // one run start at a time: preempt, then take the tunnel
  std::mutex mu_;
  std::condition_variable cv_;  // runs finishing; housekeeping's wake-up
  std::map<std::string, std::shared_ptr<Run>> runs_;
  std::shared_ptr<Run> current_;
  std::map<std::string, Hold> holds_;
  std::map<std::string, User> users_;
  std::list<std::shared_ptr<Client>> clients_;
  std::size_t bufferedRequests_ = 0;  // bytes of unfinished request lines
  std::mutex limitMu_;  // the flood log's state
  std::chrono::steady_clock::time_point lastLimitLog_{};
  std::size_t limitRefusals_ = 0;
  bool shutdown_ = false;
  std::optional<std::chrono::steady_clock::time_point> leftoverRulesUntil_;
  std::thread housekeeper_;
};

// Hands every accepted connection to svc until the listener is closed (success) or fails (its
// error). Accepts that fail for want of resources are backed off and logged once a second.
using AcceptFunc = std::function<common::Result<std::shared_ptr<Conn>>()>;
common::Status ServeConnections(TunnelService& svc, const AcceptFunc& accept, const TunnelService::Log& log);

}  // namespace svcipc
