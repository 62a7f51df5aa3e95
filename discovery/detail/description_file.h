// Reading and rewriting a device's description file in place of the
// original, never half-written: the new text goes to a temporary file in the
// same folder, is flushed to the disk and then renamed over the original.
#ifndef KEL_DISCOVERY_DETAIL_DESCRIPTION_FILE_H
#define KEL_DISCOVERY_DETAIL_DESCRIPTION_FILE_H

#include <string>

namespace kel_upnp {
namespace cd_discovery {
namespace detail {

constexpr const char* kDescriptionFileName = "DeviceDescription.xml";

// The description file of a description folder.
std::string DescriptionFilePath(std::string const& description_dir);

enum class RewriteResult {
  kDone,
  kUnreadable,     // the file cannot be read
  kNoElement,      // no start tag, or no end tag after it
  kNotWritten,     // a step of the rewrite failed; the file is as it was
};

// Replaces the text between the root device's first <element> (the first
// outside every deviceList) and the first </element> after it with `text`,
// leaving every other byte of the file as it was.
// Rewrites of all description files are serialised, so two of them never
// lose each other's change.
RewriteResult RewriteElementText(std::string const& path, std::string const& element,
                                 std::string const& text);

// The call that moves the temporary file over the original (rename(2));
// tests put one in its place that fails. Set it while no rewrite runs; null
// restores rename(2).
typedef int (*RenameCall)(const char* from, const char* to);
void SetRenameCall(RenameCall call);

}  // namespace detail
}  // namespace cd_discovery
}  // namespace kel_upnp

#endif
