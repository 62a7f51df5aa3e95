#include "discovery/detail/description_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include "log/kel_log.h"

namespace kel_upnp {
namespace cd_discovery {
namespace detail {

namespace {

using kel_utils::log::CD_DISCOVERY;
using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::UTILS;

std::atomic<RenameCall> g_rename_call(&::rename);

// Read, change and write of one rewrite happen under it.
boost::mutex g_rewrite_mutex;

// The whole file, byte for byte (a byte-order mark included, so that it
// survives the rewrite).
bool ReadBytes(const std::string& path, std::string& bytes) {
  std::ifstream file(path, std::ios::in | std::ios::binary);
  if (!file.is_open()) return false;
  bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad();
}

bool WriteAll(int fd, const std::string& bytes) {
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  return true;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Writes `bytes` to a new file in path's folder and renames it over path.
// On failure the temporary file is removed and path is untouched.
bool ReplaceFile(const std::string& path, const std::string& bytes) {
  std::vector<char> temp(path.begin(), path.end());
  const std::string suffix = ".XXXXXX";
  temp.insert(temp.end(), suffix.begin(), suffix.end());
  temp.push_back('\0');
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "cannot create a file beside %s (errno %d)", path.c_str(),
            errno);
    return false;
  }
  const char* step = nullptr;
  int error = 0;
  auto failed = [&](const char* what) {
    step = what;
    error = errno;
  };
  struct stat original;
  // The new file takes over the original's permissions (mkostemp gives 0600).
  if (::stat(path.c_str(), &original) == 0 && ::fchmod(fd, original.st_mode & 07777) != 0) {
    failed("fchmod");
  } else if (!WriteAll(fd, bytes)) {
    failed("write");
  } else if (::fsync(fd) != 0) {
    failed("fsync");
  }
  if (::close(fd) != 0 && step == nullptr) failed("close");
  if (step == nullptr && g_rename_call.load()(temp.data(), path.c_str()) != 0) failed("rename");
  if (step != nullptr) {
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "rewrite of %s failed at %s (errno %d)", path.c_str(), step,
            error);
    ::unlink(temp.data());
    return false;
  }
  // The rename itself reaches the disk with the folder's entry.
  const int folder = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0 || ::fsync(folder) != 0) {
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "folder of %s not synced (errno %d)", path.c_str(), errno);
  }
  if (folder >= 0) ::close(folder);
  return true;
}

size_t CountOf(const std::string& text, const std::string& what, size_t before) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos && at < before;
       at = text.find(what, at + what.size())) {
    ++count;
  }
  return count;
}

// The first start tag that lies outside every deviceList: one inside belongs
// to an embedded device.
size_t FindRootDeviceTag(const std::string& text, const std::string& start_tag) {
  static const std::string kListStart = "<deviceList>";
  static const std::string kListEnd = "</deviceList>";
  for (size_t at = text.find(start_tag); at != std::string::npos;
       at = text.find(start_tag, at + start_tag.size())) {
    if (CountOf(text, kListStart, at) <= CountOf(text, kListEnd, at)) return at;
  }
  return std::string::npos;
}

}  // namespace

std::string DescriptionFilePath(std::string const& description_dir) {
  return description_dir + "/" + kDescriptionFileName;
}

RewriteResult RewriteElementText(std::string const& path, std::string const& element,
                                 std::string const& text) {
  boost::lock_guard<boost::mutex> lock(g_rewrite_mutex);
  std::string bytes;
  if (!ReadBytes(path, bytes)) {
    KEL_LOG(UTILS, LEVEL_ERROR, "Failed to Open Description File!");
    return RewriteResult::kUnreadable;
  }
  const std::string start_tag = "<" + element + ">";
  const std::string end_tag = "</" + element + ">";
  const size_t start = FindRootDeviceTag(bytes, start_tag);
  if (start == std::string::npos) return RewriteResult::kNoElement;
  const size_t value = start + start_tag.size();
  const size_t end = bytes.find(end_tag, value);
  if (end == std::string::npos) return RewriteResult::kNoElement;
  bytes.replace(value, end - value, text);
  return ReplaceFile(path, bytes) ? RewriteResult::kDone : RewriteResult::kNotWritten;
}

void SetRenameCall(RenameCall call) { g_rename_call.store(call != nullptr ? call : &::rename); }

}  // namespace detail
}  // namespace cd_discovery
}  // namespace kel_upnp
