// Numbers the file transfer device reads from senders: decimal text only, no
// blanks, range-checked before anything overflows.
#ifndef KEL_FILETRANSFER_DETAIL_DECIMAL_TEXT_H
#define KEL_FILETRANSFER_DETAIL_DECIMAL_TEXT_H

#include <cstdint>
#include <string>

namespace filesharedevice {
namespace ftd {
namespace detail {

// An optional '+' or '-', then digits, within 32 bits signed.
bool ParseInt32(const std::string& text, int& out);
// Digits only, within 0 to INT64_MAX: a size or a count from the wire.
bool ParseSize(const std::string& text, std::int64_t& out);

}  // namespace detail
}  // namespace ftd
}  // namespace filesharedevice

#endif
