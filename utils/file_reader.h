// Whole-file reading of text documents and standard file streams.
#ifndef KEL_UTILS_FILE_READER_H
#define KEL_UTILS_FILE_READER_H

#include <fstream>
#include <ios>
#include <string>

namespace kel_upnp {
namespace utils {

// Reads the whole file into a new[] buffer, NUL-terminated, without a leading
// UTF-8 byte-order mark; the caller frees it with delete[]. 0, 1 (cannot open
// or read) or 3000 (cannot allocate).
int ReadFileUTF8(const std::string& path, char** out);

// Opens `stream` on the file with `mode`. 0, or 1 when the stream is not good.
int OpenFileStream(const std::string& path, std::ios_base::openmode mode, std::fstream& stream);

}  // namespace utils
}  // namespace kel_upnp

#endif
