// src/profiledb/store.cpp
#include "profiledb/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/atomic_file.h"
#include "profiledb/account_fields.h"
#include "common/text.h"
#include "common/user_dirs.h"
#include "profiledb/normalize.h"
#include "profiledb/records_json.h"

namespace profiledb {
namespace {

// Keeps the profiles in memory and carries each change through to the JSON file. A change takes
// the mutex, calls beginChange to lock the file and reload it if its text differs, edits the
// record, and ends with endChange, which writes the file. Records are looked up only after
// beginChange, because a reload replaces the whole vector. If beginChange fails, its error travels
// in turn: the edit is still made in memory, but endChange returns the error and leaves the file
// alone. Loaded and incoming data are normalised before they are kept.
constexpr std::string_view kFileName = "profiles.db.json";

// Normalises a profile read from the file; ids are kept as they were created.
void normalizeLoaded(Profile& p) {
  // Profiles stored under the older name get their token here, so code that reads PromoCode
  // directly works for them too.
  if (p.PromoCode.empty()) p.PromoCode = p.Secret;
  p.Nodes = normalizeNodes(p.Nodes);
  p.Transport = normalizeTransport(p.Transport);
  p.SupportURL = std::string(common::trimSpace(p.SupportURL));
  p.SubscriptionURL = std::string(common::trimSpace(p.SubscriptionURL));
  p.ServiceName = std::string(common::trimSpace(p.ServiceName));
  if (p.ClientRoutingConfigured) {
    p.ClientRouting = NormalizeClientRoutingSettings(p.ClientRouting);
  } else {
    // Whatever routing the file held is discarded when it was never configured. This happens in
    // memory only; the file shows it after the next change.
    p.ClientRouting = defaultClientRoutingSettings();
    p.ClientRoutingConfigured = true;
  }
  // Comes last because the choice is judged against the whole profile, with its nodes and routing
  // already normalised.
  p.SelectedNodeID = normalizedStoredSelection(p);
}

// Works on a copy and touches no shared state, so SaveProfileResult can run it before taking the
// mutex.
ProfileInfo cleanInfo(const ProfileInfo& in) {
  ProfileInfo info = in;
  auto trim = [](std::string& s) { s = std::string(common::trimSpace(s)); };
  trim(info.Username);
  trim(info.Cipher);
  trim(info.SupportURL);
  trim(info.SubscriptionURL);
  trim(info.ServiceName);
  trim(info.ConnectionBlockedReason);
  trim(info.ConnectionBlockedCode);
  info.Transport = normalizeTransport(info.Transport);
  info.Nodes = normalizeNodes(info.Nodes);
  // Some servers count devices only as open sessions.
  if (info.RegisteredDevices <= 0 && info.ActiveSessions != 0) {
    info.RegisteredDevices = info.ActiveSessions;
  }
  return info;
}

// The node list is replaced whole, so the selected node may no longer be in it; for an existing
// profile the caller has to recheck the selection afterwards.
void applyInfo(Profile& p, const ProfileInfo& info) {
  copyAccountFields(p, info);
  p.Nodes = info.Nodes;
}

// The file's text; empty when it does not exist.
common::Result<std::string> readIfExists(const std::filesystem::path& file) {
  auto text = common::readFile(file);
  // Only a missing file counts as empty. Other read errors are passed on, or a file that is merely
  // unreadable would look like an empty store and be overwritten.
  if (!text && common::Is(text.error(), common::ErrNotExist)) return std::string();
  return text;
}

// The records of the file's text, normalised; a blank text is an empty store.
common::Result<std::vector<Profile>> loadProfiles(std::string_view text) {
  std::vector<Profile> profiles;
  if (!common::trimSpace(text).empty()) {
    auto decoded = decodeFile(text);
    if (!decoded) return std::move(decoded).error();
    profiles = std::move(*decoded);
  }
  for (auto& p : profiles) normalizeLoaded(p);
  return profiles;
}

// += appends to the file name without a separator. The lock needs a file of its own because each
// save replaces the store's file, and a lock on that would stay with the old one.
std::filesystem::path lockFileOf(const std::filesystem::path& file) {
  auto lock = file;
  lock += ".lock";
  return lock;
}

// Temporary files left by writers that died before their rename, including the fixed name
// earlier versions used. Only a holder of the lock writes one, so under the lock every one
// found is a leftover.
void removeLeftoverTemps(const std::filesystem::path& file) {
  const std::string prefix = common::atomicTempPrefix(file);
  const std::string fixedName = file.filename().string() + ".tmp";
  // A bare file name has an empty parent path, which cannot be listed, so the current directory is
  // named outright.
  const auto dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  std::error_code ec;
  std::vector<std::filesystem::path> leftovers;
  // Names are gathered first and removed afterwards, so the directory does not change under the
  // iterator. Errors go to ec and are ignored: a leftover that stays is tried again at the next
  // save.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == fixedName || name.starts_with(prefix)) leftovers.push_back(it->path());
  }
  for (const auto& p : leftovers) std::filesystem::remove(p, ec);
}

}  // namespace

std::filesystem::path storeDir() {
  auto base = common::userConfigDir();
  if (!base || base->empty()) return std::filesystem::path(".") / "ZR VPN";
  return *base / "ZR VPN";
}

// fileText has to be the raw text, not a fresh encoding of profiles: normalising may have changed
// the records, and reloadIfChanged compares with the bytes in the file.
DB::DB(std::filesystem::path file, std::vector<Profile> profiles, std::string fileText)
    : path_(std::move(file)), profiles_(std::move(profiles)), fileText_(std::move(fileText)) {}

std::vector<Profile> DB::Snapshot() const {
  std::lock_guard lock(mu_);
  return profiles_;
}

std::optional<Profile> DB::ByID(std::string_view id) const {
  std::lock_guard lock(mu_);
  for (const auto& p : profiles_) {
    if (p.ID == id) return p;
  }
  return std::nullopt;
}

// The index is the current position, so it shifts after a Delete or a reload: once index 1 is
// erased, the former index 2 answers to 1.
std::optional<Profile> DB::ByIndex(std::int64_t index) const {
  std::lock_guard lock(mu_);
  if (index < 0 || static_cast<std::uint64_t>(index) >= profiles_.size()) return std::nullopt;
  return profiles_[static_cast<std::size_t>(index)];
}

// Call with mu_ held and after beginChange. The pointer dies with the next reload, push_back or
// erase.
Profile* DB::find(std::string_view id) {
  for (auto& p : profiles_) {
    if (p.ID == id) return &p;
  }
  return nullptr;
}

SaveOutcome DB::SaveProfileResult(std::string_view serverIn, std::string_view tokenIn,
                                  const ProfileInfo& rawInfo) {
  const std::string server = normalizeServer(serverIn);
  const std::string token(common::trimSpace(tokenIn));
  if (server.empty() || token.empty()) return {{}, false, ErrServerTokenRequired};
  const ProfileInfo info = cleanInfo(rawInfo);

  std::lock_guard lock(mu_);
  // turn has to live until the return, since it holds the file lock across the write. It is
  // declared after the mutex guard and so released before it.
  const auto turn = beginChange();
  const Timestamp now = Timestamp::now();
  // The id is lower-cased, so tokens "AbC" and "abc" on one server mean the same profile;
  // PromoCode then takes the spelling given last.
  const std::string id = profileID(server, token);
  if (Profile* p = find(id)) {
    p->Server = server;
    p->PromoCode = token;
    applyInfo(*p, info);
    // Has to follow applyInfo, which may have removed the chosen node. CreatedAt and
    // SelectedNodeExplicit are left as they were.
    p->SelectedNodeID = normalizedStoredSelection(*p);
    if (p->ClientRoutingConfigured) {
      p->ClientRouting = NormalizeClientRoutingSettings(p->ClientRouting);
    } else {
      p->ClientRouting = defaultClientRoutingSettings();
      p->ClientRoutingConfigured = true;
    }
    p->LastFetchedAt = now;
    p->UpdatedAt = now;
    Profile copy = *p;
    return {std::move(copy), true, endChange(turn)};
  }
  Profile p;
  p.ID = id;
  p.Server = server;
  p.PromoCode = token;
  applyInfo(p, info);
  p.ClientRouting = defaultClientRoutingSettings();
  p.ClientRoutingConfigured = true;
  p.LastFetchedAt = now;
  p.CreatedAt = now;
  p.UpdatedAt = now;
  // Stored as a copy before endChange runs, because persist writes profiles_; p itself is then
  // free to be moved into the result.
  profiles_.push_back(p);
  return {std::move(p), false, endChange(turn)};
}

std::pair<Profile, common::Status> DB::SaveProfile(std::string_view server, std::string_view token,
                                                   const ProfileInfo& info) {
  auto out = SaveProfileResult(server, token, info);
  return {std::move(out.profile), std::move(out.status)};
}

common::Status DB::Delete(std::string_view id) {
  std::lock_guard lock(mu_);
  const auto turn = beginChange();
  for (auto it = profiles_.begin(); it != profiles_.end(); ++it) {
    if (it->ID == id) {
      // The erase invalidates the iterator, so the function returns at once instead of going on
      // with the loop.
      profiles_.erase(it);
      return endChange(turn);
    }
  }
  // Not known here; when the file could not be read it may still hold the profile.
  if (!turn && !path_.empty()) return turn.error();
  // A store without a file also ends here for an unknown id, without ErrNoStoreFile.
  return {};
}

common::Result<Profile> DB::UpdateRouting(std::string_view id,
                                          const ClientRoutingSettings& settings) {
  ClientRoutingSettings s = NormalizeClientRoutingSettings(settings);
  std::lock_guard lock(mu_);
  const auto turn = beginChange();
  Profile* p = find(id);
  // An unknown id is reported as such even when beginChange failed too.
  if (p == nullptr) return ErrProfileNotFound;
  // HTTPS Split picks its node itself unless the user chose one.
  if (s.TransportPreference == "https" && !p->SelectedNodeExplicit) p->SelectedNodeID.clear();
  // s is emptied by the move, so the transport test above has to come first.
  p->ClientRouting = std::move(s);
  p->ClientRoutingConfigured = true;
  p->UpdatedAt = Timestamp::now();
  Profile copy = *p;
  // Unlike SaveProfileResult, a failed write returns only the error, though the change stays in
  // memory.
  if (auto st = endChange(turn); !st) return std::move(st).error();
  return copy;
}

common::Result<Profile> DB::UpdateSelectedNode(std::string_view id, std::string_view nodeIDIn) {
  const std::string nodeID(common::trimSpace(nodeIDIn));
  std::lock_guard lock(mu_);
  const auto turn = beginChange();
  Profile* p = find(id);
  if (p == nullptr) return ErrProfileNotFound;
  if (!nodeID.empty()) {
    bool listed = false;
    // Checked against the list after a possible reload, so a node another process has just removed
    // is refused.
    for (const auto& n : p->Nodes) listed = listed || n.ID == nodeID;
    if (!listed) return ErrNodeNotFound;
  }
  p->SelectedNodeID = nodeID;
  p->SelectedNodeExplicit = true;
  p->UpdatedAt = Timestamp::now();
  Profile copy = *p;
  if (auto st = endChange(turn); !st) return std::move(st).error();
  return copy;
}

common::Result<common::FileLock> DB::beginChange() {
  if (path_.empty()) return ErrNoStoreFile;
  // The lock comes before the read; the other way round, another process could write in between
  // and its change would be lost.
  auto turn = common::FileLock::acquire(lockFileOf(path_));
  if (!turn) return turn;
  // Returning the error lets go of the lock, and endChange then skips the write, so a file that
  // could not be loaded is not replaced by the records in memory.
  if (auto st = reloadIfChanged(); !st) return std::move(st).error();
  return turn;
}

common::Status DB::endChange(const common::Result<common::FileLock>& turn) {
  if (!turn) return turn.error();
  return persist();
}

common::Status DB::reloadIfChanged() {
  auto text = readIfExists(path_);
  if (!text) return std::move(text).error();
  // Equal text keeps the records in memory, including changes whose write failed earlier, and the
  // next successful save writes those too. Differing text replaces them, unsaved changes included;
  // a file deleted meanwhile reads as empty text and so empties the list.
  if (*text == fileText_) return {};
  // A file another process damaged is left as it is, like one found damaged at start.
  auto profiles = loadProfiles(*text);
  if (!profiles) return std::move(profiles).error();
  profiles_ = std::move(*profiles);
  fileText_ = std::move(*text);
  return {};
}

// Needs both mu_ and the file lock: without the latter, the clean-up could delete a temporary file
// another process is still writing.
common::Status DB::persist() {
  removeLeftoverTemps(path_);
  std::string text = encodeFile(profiles_);
  if (auto st = common::writeFileAtomic(path_, text); !st) return st;
  // Updated only after a successful write, so fileText_ keeps matching the file and the store's
  // own save is not taken for a foreign one.
  fileText_ = std::move(text);
  return {};
}

// Reads without the lock and creates nothing; a missing file first appears with the first change,
// which rereads it under the lock anyway.
common::Result<std::unique_ptr<DB>> openFile(const std::filesystem::path& file) {
  auto text = readIfExists(file);
  if (!text) return std::move(text).error();
  auto profiles = loadProfiles(*text);
  if (!profiles) return std::move(profiles).error();
  return std::make_unique<DB>(file, std::move(*profiles), std::move(*text));
}

common::Result<std::unique_ptr<DB>> Open() {
  const auto dir = storeDir();
  // The folder has to exist before the first change, which puts the lock file in it.
  if (auto st = common::createPrivateDirs(dir); !st) return std::move(st).error();
  return openFile(dir / kFileName);
}

}  // namespace profiledb
