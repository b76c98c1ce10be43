// src/platform/linux/resolv_conf.cpp
#include "platform/linux/resolv_conf.h"

#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace platform::linuxos {

namespace {

// carriedOriginal knows our file by this exact beginning. If the text changes, a file written with
// the old text counts as an original and gets wrapped again.
constexpr std::string_view kHeader = "# Written by Ostrell for the tunnel interface ";
// The leading "#" makes these lines comments to the resolver. The trailing space keeps this marker
// from matching kNoFinalNewline, which has a "-" there.
constexpr std::string_view kPrevious = "#ostrell-previous ";
constexpr std::string_view kNoFinalNewline = "#ostrell-previous-no-final-newline";

common::Result<std::string> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A missing file counts as empty, so restoring later leaves an empty file and does not remove
    // it.
    if (errno == ENOENT) return std::string();
    return common::Errorf("open {}: {}", path, std::strerror(errno));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// In place, following a link: the resolver's file may be a link its manager owns.
common::Status writeInPlace(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return common::Errorf("open {}: {}", path, std::strerror(errno));
  std::size_t off = 0;
  // write may take only part of the text, so the loop goes on from off.
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return common::Errorf("write {}: {}", path, std::strerror(e));
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return common::Errorf("write {}: {}", path, std::strerror(errno));
  return {};
}

// The original content carried by a file we wrote; nullopt for any other file.
std::optional<std::string> carriedOriginal(const std::string& text) {
  if (text.rfind(kHeader, 0) != 0) return std::nullopt;
  std::string out;
  bool finalNewline = true;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Lines with neither marker, such as the nameservers, are dropped. The original "a\nb" comes
    // back as "a\nb\n", and the no-final-newline marker then takes the last character off.
    if (line == kNoFinalNewline) finalNewline = false;
    else if (line.rfind(kPrevious, 0) == 0) out += line.substr(kPrevious.size()) + "\n";
  }
  if (!finalNewline && !out.empty()) out.pop_back();
  return out;
}

}  // namespace

common::Status setResolvConfDNS(const std::string& path, const std::string& ifname,
                                const std::vector<wintunnel::IpAddress>& servers) {
  auto current = readAll(path);
  if (!current) return std::move(current).error();
  const auto carried = carriedOriginal(*current);
  if (servers.empty()) {
    // A file that is not ours has nothing to restore and stays untouched.
    if (!carried) return {};
    return writeInPlace(path, *carried);
  }
  // If the file is already ours, its carried original is used again. A second call thus replaces
  // the nameservers without wrapping our own text.
  const std::string original = carried ? *carried : *current;
  std::string text = std::string(kHeader) + ifname + ";\n# the lines below marked \"" + std::string(kPrevious) +
                     "\" are the previous file, which comes back on disconnect.\n";
  for (const auto& s : servers) text += "nameserver " + s.toString() + "\n";
  std::istringstream in(original);
  std::string line;
  while (std::getline(in, line)) text += std::string(kPrevious) + line + "\n";
  // getline gives the same lines with or without a final newline, so the difference needs its own
  // marker.
  if (!original.empty() && original.back() != '\n') text += std::string(kNoFinalNewline) + "\n";
  return writeInPlace(path, text);
}

common::Result<std::string> restoreStaleResolvConf(const std::string& path) {
  auto current = readAll(path);
  if (!current) return std::move(current).error();
  const auto carried = carriedOriginal(*current);
  if (!carried) return std::string();
  const std::size_t from = kHeader.size();
  const std::size_t end = current->find(';', from);
  const std::string ifname = end == std::string::npos ? std::string() : current->substr(from, end - from);
  // A tunnel of ours that still runs keeps its DNS.
  if (!ifname.empty() && ifname.size() < IF_NAMESIZE && ::if_nametoindex(ifname.c_str()) != 0) return std::string();
  if (auto st = writeInPlace(path, *carried); !st) return std::move(st).error();
  return ifname.empty() ? std::string("?") : ifname;
}

}  // namespace platform::linuxos
