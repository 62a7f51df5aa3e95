// Unbuffered file handle over the POSIX calls; received items are written
// through it.
#ifndef KEL_UTILS_KEL_FILE_STREAM_H
#define KEL_UTILS_KEL_FILE_STREAM_H

#include <string>

namespace kel_upnp {
namespace utils {

// One object is used by one thread at a time; it has no lock.
class KELFileStream {
 public:
  enum KELFileOpenMode {
    FILE_READ_ONLY = 0,            // also every value not listed
    FILE_WRITE_TRUNCATE = 1,       // an absent file is not created
    FILE_READ_WRITE_TRUNCATE = 2,  // an absent file is not created
    FILE_APPEND = 3,               // write only, created when absent
  };
  enum KELFileSeekMode {
    SEEK_FROM_START = 0,  // also every value not listed
    SEEK_FROM_CURRENT = 1,
    SEEK_FROM_END = 2,
  };

  KELFileStream();
  // Closes a descriptor still open.
  ~KELFileStream();
  KELFileStream(const KELFileStream&) = delete;
  KELFileStream& operator=(const KELFileStream&) = delete;

  // Files are created with mode 0666 less the umask; the descriptor is
  // close-on-exec. A descriptor already open is closed first. 0, or 1.
  int Open(const std::string& path, KELFileOpenMode mode);
  int Close();
  bool IsOpen() const;
  // Size of the file; the position goes back to the start. 0, or 1 with -1.
  int GetSize(long long& size);
  // Bytes read, 0 at the end, -1 on error.
  int ReadBuffer(const int& length, void* buffer);
  // Writes every byte, across short writes and interruptions. 0, or 1 on an
  // error (some bytes may have been written).
  int WriteBuffer(const int& length, const void* buffer);
  int SeekToPosition(long long& offset, KELFileSeekMode mode);

 private:
  int fd_;
};

}  // namespace utils
}  // namespace kel_upnp

#endif
