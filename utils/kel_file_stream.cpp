/*
 * Opens, sizes, reads, writes and seeks one file through the single descriptor in fd_, where -1
 * means closed. Open drops the old descriptor first and stores a new one only on success, so a
 * failed Open leaves the stream closed. Later calls share the kernel's file position, so their
 * order matters.
 */
#include "utils/kel_file_stream.h"

#include "log/kel_log.h"

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace kel_upnp {
namespace utils {

namespace {

using kel_utils::log::LEVEL_VERBOSE;
using kel_utils::log::LEVEL_DEBUG;
using kel_utils::log::UTILS;

// Received items are data, not programs: read and write for all, less the umask.
constexpr mode_t kCreateMode = 0666;

int OpenFlags(KELFileStream::KELFileOpenMode mode) {
  switch (mode) {
    case KELFileStream::FILE_WRITE_TRUNCATE: return O_WRONLY | O_TRUNC;
    case KELFileStream::FILE_READ_WRITE_TRUNCATE: return O_RDWR | O_TRUNC;
    // The kernel moves to the end before each write in this mode, so an earlier seek does not
    // change where the bytes land.
    case KELFileStream::FILE_APPEND: return O_WRONLY | O_CREAT | O_APPEND;
    default: return O_RDONLY;
  }
}

int SeekOrigin(KELFileStream::KELFileSeekMode mode) {
  switch (mode) {
    case KELFileStream::SEEK_FROM_CURRENT: return SEEK_CUR;
    case KELFileStream::SEEK_FROM_END: return SEEK_END;
    default: return SEEK_SET;
  }
}

}  // namespace

KELFileStream::KELFileStream() : fd_(-1) {}

KELFileStream::~KELFileStream() { Close(); }

int KELFileStream::Open(const std::string& path, KELFileOpenMode mode) {
  Close();
  int fd;
  do {
    fd = ::open64(path.c_str(), OpenFlags(mode) | O_CLOEXEC, kCreateMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    KEL_LOG(UTILS, LEVEL_DEBUG, "open failed for media file! [%s]", path.c_str());
    return 1;
  }
  fd_ = fd;
  KEL_LOG(UTILS, LEVEL_DEBUG, "File Opened [%s]", path.c_str());
  return 0;
}

int KELFileStream::Close() {
  if (fd_ != -1) {
    // Not retried on EINTR: the descriptor is released either way on Linux.
    ::close(fd_);
    // Without this a second Close, or the destructor, would close a number the system may have
    // given to another file by then.
    fd_ = -1;
  }
  return 0;
}

bool KELFileStream::IsOpen() const { return fd_ != -1; }

int KELFileStream::GetSize(long long& size) {
  // The offset of the end is the size. A caller in the middle of the file loses its place and must
  // seek again.
  const off64_t end = ::lseek64(fd_, 0, SEEK_END);
  if (end < 0) {
    size = -1;
    KEL_LOG(UTILS, LEVEL_VERBOSE,
            "Error:: lseek64 failed to set position 0, SEEK_END, Can't determinte file size!!");
    return 1;
  }
  size = end;
  ::lseek64(fd_, 0, SEEK_SET);
  return 0;
}

int KELFileStream::ReadBuffer(const int& length, void* buffer) {
  if (length < 0 || (length > 0 && buffer == nullptr)) return -1;
  ssize_t n;
  do {
    // A count below the length need not mean the end of the file; a caller that wants more reads
    // again.
    n = ::read(fd_, buffer, static_cast<size_t>(length));
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

int KELFileStream::WriteBuffer(const int& length, const void* buffer) {
  if (length < 0 || (length > 0 && buffer == nullptr)) return 1;
  const char* next = static_cast<const char*>(buffer);
  size_t left = static_cast<size_t>(length);
  while (left > 0) {
    // If 10 bytes are asked for and 6 are taken, the next round starts 6 further on with 4 left.
    const ssize_t n = ::write(fd_, next, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (n == 0) return 1;  // no progress and no error: never report it as written
    next += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

int KELFileStream::SeekToPosition(long long& offset, KELFileSeekMode mode) {
  if (::lseek64(fd_, static_cast<off64_t>(offset), SeekOrigin(mode)) < 0) {
    KEL_LOG(UTILS, LEVEL_VERBOSE, "Error:: lseek64 failed to set position");
    return 1;
  }
  return 0;
}

}  // namespace utils
}  // namespace kel_upnp
