// Matching the names and values senders write, whose case varies between
// control points.
#ifndef KEL_FILETRANSFER_DETAIL_TEXT_MATCH_H
#define KEL_FILETRANSFER_DETAIL_TEXT_MATCH_H

#include <string>

namespace filesharedevice {
namespace ftd {
namespace detail {

// True when `needle` (not empty) occurs in `text`, letters compared
// without their case.
bool ContainsIgnoringCase(const std::string& text, const char* needle);

}  // namespace detail
}  // namespace ftd
}  // namespace filesharedevice

#endif
