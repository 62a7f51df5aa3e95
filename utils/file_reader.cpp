#include "utils/file_reader.h"

#include "log/kel_log.h"
#include "utils/result_codes.h"

#include <cstring>
#include <limits>
#include <new>

namespace kel_upnp {
namespace utils {

namespace {

using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::LEVEL_DEBUG;
using kel_utils::log::UTILS;

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
constexpr std::streamoff kByteOrderMarkSize = 3;

}  // namespace

int ReadFileUTF8(const std::string& path, char** out) {
  if (out == nullptr) return 1;
  std::ifstream file(path, std::ios::in | std::ios::binary);
  if (!file.is_open()) {
    KEL_LOG(UTILS, LEVEL_ERROR, "Unable to open file stream!!");
    return 1;
  }
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  file.seekg(0, std::ios::beg);
  if (size < 0 || !file) {
    KEL_LOG(UTILS, LEVEL_ERROR, "Unable to read from file stream!!");
    return 1;
  }
  // The terminator must fit in the address space, and one read must be able
  // to ask for the whole file: on a 32-bit target std::streamsize is 32 bits,
  // and a file of 2 GiB or more would give a negative length.
  if (static_cast<unsigned long long>(size) >= std::numeric_limits<size_t>::max() ||
      size > std::numeric_limits<std::streamsize>::max()) {
    KEL_LOG(UTILS, LEVEL_ERROR, "Memory allocation Failed");
    return UTILS_ALLOCATION_FAILED;
  }
  const size_t length = static_cast<size_t>(size);
  const std::streamsize wanted = static_cast<std::streamsize>(size);
  char* buffer = new (std::nothrow) char[length + 1]();
  if (buffer == nullptr) {
    KEL_LOG(UTILS, LEVEL_ERROR, "Memory allocation Failed");
    return UTILS_ALLOCATION_FAILED;
  }
  file.read(buffer, wanted);
  if (file.gcount() != wanted) {
    KEL_LOG(UTILS, LEVEL_ERROR, "Unable to read from file stream!!");
    delete[] buffer;
    return 1;
  }
  file.close();

  if (size >= kByteOrderMarkSize && std::memcmp(buffer, kByteOrderMark, kByteOrderMarkSize) == 0) {
    // Moved down in place: the buffer is only ever read up to its NUL.
    std::memmove(buffer, buffer + kByteOrderMarkSize, length - kByteOrderMarkSize);
    std::memset(buffer + length - kByteOrderMarkSize, 0, kByteOrderMarkSize);
  }
  *out = buffer;
  return 0;
}

int OpenFileStream(const std::string& path, std::ios_base::openmode mode, std::fstream& stream) {
  stream.open(path, mode);
  if (!stream.good()) {
    KEL_LOG(UTILS, LEVEL_DEBUG, "Can not open physical file %s", path.c_str());
    return 1;
  }
  return 0;
}

}  // namespace utils
}  // namespace kel_upnp
