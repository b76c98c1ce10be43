// src/profiledb/store.h
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/file_lock.h"
#include "profiledb/records.h"

namespace profiledb {

inline const common::ErrorKind ErrProfileNotFound{"profile not found"};
inline const common::ErrorKind ErrNodeNotFound{"node not found"};
inline const common::ErrorKind ErrServerTokenRequired{"server and profile token are required"};
inline const common::ErrorKind ErrNoStoreFile{"profile store has no file"};

// The folder of the store: "ZR VPN" in the user's roaming configuration directory, or in
// the current directory when that is unknown.
std::filesystem::path storeDir();

struct SaveOutcome {
  Profile profile;
  bool wasDuplicate = false;
  // A write failure comes with the profile; the change stays in memory.
  common::Status status;
};

// The saved profiles, mirrored to one JSON file that is replaced whole after every change.
// One lock serialises every operation, the file write included; records go out as copies.
// Other processes (the service, the command line) keep the same file: every change holds
// the lock file beside it (profiles.db.json.lock) from reading to writing, and first takes
// up whatever another process wrote since this store last read or wrote the file, so that
// the change lands on top of it. Reads answer from memory.
class DB {
 public:
  // A store without a file: changes stay in memory and each reports ErrNoStoreFile. The
  // application runs on one when the file could not be read, so that file is never
  // overwritten.
  DB() = default;
  // Profiles read from fileText, the file's content ("" when it did not exist).
  DB(std::filesystem::path file, std::vector<Profile> profiles, std::string fileText = {});
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  const std::filesystem::path& path() const { return path_; }

  std::vector<Profile> Snapshot() const;
  std::optional<Profile> ByID(std::string_view id) const;
  std::optional<Profile> ByIndex(std::int64_t index) const;

  // Adds a profile, or refreshes the one with the same id (wasDuplicate).
  SaveOutcome SaveProfileResult(std::string_view server, std::string_view token,
                                const ProfileInfo& info);
  std::pair<Profile, common::Status> SaveProfile(std::string_view server, std::string_view token,
                                                 const ProfileInfo& info);
  // An unknown id is no error and writes nothing.
  common::Status Delete(std::string_view id);
  common::Result<Profile> UpdateRouting(std::string_view id, const ClientRoutingSettings& settings);
  // An empty nodeID records an explicit automatic choice.
  common::Result<Profile> UpdateSelectedNode(std::string_view id, std::string_view nodeID);

 private:
  Profile* find(std::string_view id);
  // The lock between processes for one change, the records brought up to the file. A
  // failure still lets the change run on the records in memory; endChange reports it.
  common::Result<common::FileLock> beginChange();
  common::Status endChange(const common::Result<common::FileLock>& turn);
  common::Status reloadIfChanged();
  common::Status persist();

  mutable std::mutex mu_;
  std::filesystem::path path_;
  std::vector<Profile> profiles_;
  std::string fileText_;  // the file as last read or written here: what profiles_ mirror
};

// Opens the store in storeDir(), creating the folder. A missing or blank file is an empty
// store; an unreadable or malformed one is an error. Temporary files of writers that died
// are removed by the next change.
common::Result<std::unique_ptr<DB>> Open();
// The same for a given file, whose folder must exist.
common::Result<std::unique_ptr<DB>> openFile(const std::filesystem::path& file);

}  // namespace profiledb
