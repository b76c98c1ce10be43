// src/common/atomic_file.cpp
#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/bytes.h"
#include "common/random.h"

namespace common {

Error fileError(std::string_view op, const std::filesystem::path& path, int err) {
  std::string text = std::strerror(err);
  // System texts read in lower case inside our messages.
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return Errorf("{} {}: {}", op, path.string(), text);
}

namespace {

Error sysError(std::string_view op, const std::filesystem::path& p, int err) { return fileError(op, p, err); }
Error sysError(std::string_view op, const std::filesystem::path& p) { return fileError(op, p, errno); }

}  // namespace

namespace {

Status writeThroughTemp(const std::filesystem::path& path, std::string_view data,
                        const std::filesystem::path& tmp, int createFlags) {
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | createFlags, 0600);
  if (fd < 0) return sysError("open", tmp);
  auto fail = [&](std::string_view op) {
    auto err = sysError(op, tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  // A leftover file keeps its old mode through O_TRUNC.
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    auto err = sysError("close", tmp);
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = sysError("rename", tmp);
    ::unlink(tmp.c_str());
    return err;
  }
  // The rename is durable only once the folder itself is flushed.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

Status writeFileAtomic(const std::filesystem::path& path, std::string_view data) {
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::uint8_t rnd[6];
  if (auto st = randomFill(rnd); !st) return st;
  const auto tmp = dir / (path.filename().string() + ".tmp-" + hexEncode(rnd));
  return writeThroughTemp(path, data, tmp, O_EXCL);
}

Status writeFileAtomic(const std::filesystem::path& path, std::string_view data,
                       const std::filesystem::path& tempPath) {
  return writeThroughTemp(path, data, tempPath, O_TRUNC);
}

Status createPrivateDirs(const std::filesystem::path& path) {
  std::filesystem::path cur;
  for (const auto& part : path) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) == 0) continue;
    if (errno == EEXIST) {
      struct stat st {};
      if (::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      errno = ENOTDIR;
    }
    return sysError("mkdir", cur);
  }
  return {};
}

Result<std::string> readFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return Error::marking(ErrNotExist, fileError("open", path, err));
    return fileError("open", path, err);
  }
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fileError("read", path, err);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Status writeFilePrivate(const std::filesystem::path& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("open", path);
  // An existing file keeps its old mode through O_TRUNC.
  (void)::fchmod(fd, 0600);
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return sysError("write", path, err);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return sysError("close", path);
  return {};
}

}  // namespace common
