// The file one download writes: created exclusively inside the download
// folder, never through a symbolic link, and written to the last byte.
#ifndef KEL_FILETRANSFER_DETAIL_ITEM_FILE_H
#define KEL_FILETRANSFER_DETAIL_ITEM_FILE_H

#include <cstddef>
#include <string>

namespace filesharedevice {
namespace ftd {
namespace detail {

// Longest path a candidate may have.
constexpr std::size_t kMaxItemPathLength = 255;
// Names tried per item: the name itself, then _1 to _9999.
constexpr unsigned kMaxNameTries = 10000;

// The item's file name as it may be stored: what follows its last '/' or
// '\', with every control byte (below 0x20, and 0x7F) made '_'. Empty when
// nothing usable is left ("", "." and "..").
std::string StorableItemName(const std::string& target);

// The path tried on the n-th attempt for `name` in `dir` (which ends in a
// separator): n 0 is dir + name, n >= 1 is dir + base + "_n." + ext, split at
// the name's last '.'. A suffixed path longer than kMaxItemPathLength has its
// base shortened (never the folder, never inside a UTF-8 sequence); false
// when even an empty base does not fit.
bool CandidateItemPath(const std::string& dir, const std::string& name, unsigned n,
                       std::string& out);

// Used by one thread at a time.
class ItemFile {
 public:
  enum CreateResult { kCreated, kExists, kFailed };

  ItemFile() = default;
  ~ItemFile();
  ItemFile(const ItemFile&) = delete;
  ItemFile& operator=(const ItemFile&) = delete;

  // O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, mode 0666 less the umask.
  // kExists when anything (a symbolic link included) already has the name.
  CreateResult Create(const std::string& path);
  bool IsOpen() const { return fd_ >= 0; }
  // Every byte, across short writes and interruptions; false on an error.
  bool Write(const void* data, std::size_t length);
  void Close();

 private:
  int fd_ = -1;
};

}  // namespace detail
}  // namespace ftd
}  // namespace filesharedevice

#endif
