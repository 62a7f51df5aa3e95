/*
 * Chooses a storable name for a received item and writes its bytes to a newly created file.
 * StorableItemName reduces the sender's target to a bare name, CandidateItemPath turns it into the
 * path for attempt n, and Create answering kExists is the cue to go on to n + 1. Once Create has
 * succeeded, Write may be called repeatedly until Close or the destructor releases the descriptor.
 */
#include "filetransfer/detail/item_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace filesharedevice {
namespace ftd {
namespace detail {

std::string StorableItemName(const std::string& target) {
  const std::size_t separator = target.find_last_of("/\\");
  std::string name = separator == std::string::npos ? target : target.substr(separator + 1);
  for (char& c : name) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '_';
  }
  if (name == "." || name == "..") name.clear();
  return name;
}

bool CandidateItemPath(const std::string& dir, const std::string& name, unsigned n,
                       std::string& out) {
  if (n == 0) {
    out = dir + name;
    return true;
  }
  const std::size_t dot = name.rfind('.');
  std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  const std::string suffix = "_" + std::to_string(n) + "." + ext;
  if (dir.size() + suffix.size() > kMaxItemPathLength) return false;
  // A 200-byte folder and the suffix "_2.jpg" leave 255 - 200 - 6 = 49 bytes for the base.
  const std::size_t room = kMaxItemPathLength - dir.size() - suffix.size();
  if (base.size() > room) {
    std::size_t cut = room;
    // A cut inside a multi-byte character would leave half of it.
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    base.resize(cut);
  }
  out = dir + base + suffix;
  return true;
}

ItemFile::~ItemFile() { Close(); }

ItemFile::CreateResult ItemFile::Create(const std::string& path) {
  Close();
  int fd;
  // A signal can interrupt open before it has done its work, so EINTR is tried again.
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == EEXIST ? kExists : kFailed;
  fd_ = fd;
  return kCreated;
}

bool ItemFile::Write(const void* data, std::size_t length) {
  if (fd_ < 0) return false;
  const char* at = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t written = ::write(fd_, at, length);
    if (written < 0 && errno == EINTR) continue;
    // Zero counts as a failure, because repeating such a write might loop forever.
    if (written <= 0) return false;
    at += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

void ItemFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace detail
}  // namespace ftd
}  // namespace filesharedevice
