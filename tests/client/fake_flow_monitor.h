// An in-memory flow monitor: records queued by the test, image names from a table.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "client/flow_monitor.h"

namespace testing_flow {

struct MonitorState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<client::FlowReceive> results;  // error codes queued between records
  std::deque<client::FlowAddr> records;
  std::map<std::uint32_t, std::string> images;
  std::map<std::uint32_t, int> imageQueries;
  bool shutdown = false;
  bool waiting = false;  // the receiver is blocked with nothing queued
  int receives = 0;
  int shutdowns = 0;
  int closes = 0;

  void push(const client::FlowAddr& r) {
    std::lock_guard lock(mu);
    records.push_back(r);
    results.push_back({0, r.size()});
    cv.notify_all();
  }
  void pushError(std::uint32_t code) {
    std::lock_guard lock(mu);
    results.push_back({code, 0});
    cv.notify_all();
  }
  // Returns once every queued record was handled and the receiver waits for more.
  bool waitIdle(std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return results.empty() && waiting; });
  }
  int queries(std::uint32_t pid) {
    std::lock_guard lock(mu);
    return imageQueries[pid];
  }
};

class FakeFlowMonitor : public client::FlowMonitor {
 public:
  explicit FakeFlowMonitor(std::shared_ptr<MonitorState> s) : s_(std::move(s)) {}
  client::FlowReceive Receive(std::span<std::uint8_t, client::kFlowAddrSize> record) override {
    std::unique_lock lock(s_->mu);
    ++s_->receives;
    s_->waiting = s_->results.empty();
    s_->cv.notify_all();
    s_->cv.wait(lock, [&] { return !s_->results.empty() || s_->shutdown; });
    s_->waiting = false;
    if (s_->results.empty()) return {client::kFlowShutDown, 0};
    auto r = s_->results.front();
    s_->results.pop_front();
    if (r.error == 0) {
      std::memcpy(record.data(), s_->records.front().data(), record.size());
      s_->records.pop_front();
    }
    return r;
  }
  std::string ImageName(std::uint32_t pid) override {
    std::lock_guard lock(s_->mu);
    ++s_->imageQueries[pid];
    auto it = s_->images.find(pid);
    return it == s_->images.end() ? std::string() : it->second;
  }
  void Shutdown() override {
    std::lock_guard lock(s_->mu);
    ++s_->shutdowns;
    s_->shutdown = true;
    s_->cv.notify_all();
  }
  void Close() override {
    std::lock_guard lock(s_->mu);
    ++s_->closes;
  }

 private:
  std::shared_ptr<MonitorState> s_;
};

// A flow record: TCP from local port lport to 203.0.113.<last>:rport.
inline client::FlowAddr flowRecord(std::uint8_t event, std::uint32_t pid, std::uint16_t lport,
                                   std::uint8_t last = 1, std::uint16_t rport = 443, bool loopback = false) {
  client::Flow f;
  f.layer = client::kFlowLayer;
  f.event = event;
  f.processID = pid;
  f.protocol = 6;
  f.localPort = lport;
  f.remotePort = rport;
  const std::uint8_t local[4] = {192, 0, 2, 2};
  const std::uint8_t remote[4] = {203, 0, 113, last};
  f.localAddr = client::flowAddrBytes(local);
  f.remoteAddr = client::flowAddrBytes(remote);
  f.loopback = loopback;
  return client::encodeFlowAddr(f);
}

}  // namespace testing_flow
