// src/platform/fake/fake_settings_store.cpp
#include "platform/fake/fake_settings_store.h"

namespace platform::fake {

class FakeStore : public sysproxy::SettingsStore {
 public:
  explicit FakeStore(std::shared_ptr<FakeSettings> s) : s_(std::move(s)) {}

  common::Result<std::optional<sysproxy::Value>> get(std::string_view name) override {
    std::lock_guard lock(s_->mu_);
    if (s_->faults_.get.contains(std::string(name))) return common::Error("Access is denied.");
    auto it = s_->values_.find(std::string(name));
    if (it == s_->values_.end()) return std::optional<sysproxy::Value>();
    return std::optional<sysproxy::Value>(it->second);
  }
  common::Status set(std::string_view name, const sysproxy::Value& v) override {
    std::lock_guard lock(s_->mu_);
    if (s_->faults_.set.contains(std::string(name))) return common::Error("Access is denied.");
    s_->values_[std::string(name)] = v;
    s_->journal_.push_back("set " + std::string(name));
    return {};
  }
  common::Status del(std::string_view name) override {
    std::lock_guard lock(s_->mu_);
    if (s_->faults_.del.contains(std::string(name))) return common::Error("Access is denied.");
    s_->values_.erase(std::string(name));
    s_->journal_.push_back("del " + std::string(name));
    return {};
  }
  common::Status notify() override {
    std::lock_guard lock(s_->mu_);
    s_->journal_.push_back("notify");
    if (s_->faults_.notify) return common::Error("sysproxy: InternetSetOption(39): The operation failed.");
    return {};
  }

 private:
  std::shared_ptr<FakeSettings> s_;
};

sysproxy::StoreOpener FakeSettings::opener() {
  return [self = shared_from_this()]() -> common::Result<std::unique_ptr<sysproxy::SettingsStore>> {
    std::lock_guard lock(self->mu_);
    ++self->opens_;
    if (self->faults_.open) return common::Error("sysproxy: open HKCU\\fake: Access is denied.");
    return std::unique_ptr<sysproxy::SettingsStore>(std::make_unique<FakeStore>(self));
  };
}

std::map<std::string, sysproxy::Value> FakeSettings::values() {
  std::lock_guard lock(mu_);
  return values_;
}

void FakeSettings::put(const std::string& name, sysproxy::Value v) {
  std::lock_guard lock(mu_);
  values_[name] = std::move(v);
}

void FakeSettings::erase(const std::string& name) {
  std::lock_guard lock(mu_);
  values_.erase(name);
}

std::vector<std::string> FakeSettings::journal() {
  std::lock_guard lock(mu_);
  return journal_;
}

void FakeSettings::clearJournal() {
  std::lock_guard lock(mu_);
  journal_.clear();
}

int FakeSettings::opens() {
  std::lock_guard lock(mu_);
  return opens_;
}

}  // namespace platform::fake
