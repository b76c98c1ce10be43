// src/platform/fake/fake_settings_store.h
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sysproxy/store.h"

namespace platform::fake {

// In-memory proxy settings shared by every store opened from it, with a journal of the
// changes and failures switched on per value name and operation.
class FakeSettings : public std::enable_shared_from_this<FakeSettings> {
 public:
  struct Faults {
    std::set<std::string> get, set, del;
    bool notify = false;
    bool open = false;
  };

  sysproxy::StoreOpener opener();

  std::map<std::string, sysproxy::Value> values();
  void put(const std::string& name, sysproxy::Value v);
  void erase(const std::string& name);
  Faults& faults() { return faults_; }  // set before use; not guarded
  // "set NAME", "del NAME", "notify" in order.
  std::vector<std::string> journal();
  void clearJournal();
  int opens();

 private:
  friend class FakeStore;
  std::mutex mu_;
  std::map<std::string, sysproxy::Value> values_;
  std::vector<std::string> journal_;
  Faults faults_;
  int opens_ = 0;
};

}  // namespace platform::fake
