// Reading and rewriting a device's description file in place of the
// original, never half-written: the new text goes to a temporary file in the
// same folder, is flushed to the disk and then renamed over the original.
#ifndef KEL_DISCOVERY_DETAIL_DESCRIPTION_FILE_H
#define KEL_DISCOVERY_DETAIL_DESCRIPTION_FILE_H

#include <cstddef>
#include <string>

namespace kel_upnp {
namespace cd_discovery {
namespace detail {

constexpr const char* kDescriptionFileName = "DeviceDescription.xml";

// The description file of a description folder.
std::string DescriptionFilePath(std::string const& description_dir);

// Whether a path taken from the description names a file inside the
// description folder: it has no ".." segment and, unless subfolders are
// allowed, no '/'.
bool StaysInFolder(std::string const& relative_path, bool subfolders);

// The SCPD file name of a service type: "urn:x:service:FileTransport:1"
// gives "FileTransport_1.xml". False without "service:" or a ":" after it.
// The name may still leave the folder (StaysInFolder).
bool ScpdFileName(std::string const& service_type, std::string& name);

// Where an element's text lies in a file: from just after its start tag up
// to its end tag.
struct ElementText {
  size_t begin = 0;
  size_t end = 0;
};

// The root device's own `element` in the bytes of a description, found the
// way the description parser finds it: a child element of a "device" child
// of the document element, so nothing inside a comment, a CDATA section, a
// processing instruction or an embedded device counts. When the root device
// repeats it, the last one, whose text registration takes. False when the
// bytes do not parse, or the element is missing or self-closed.
bool FindRootDeviceElement(std::string const& bytes, std::string const& element,
                           ElementText& out);

enum class RewriteResult {
  kDone,
  kUnreadable,     // the file cannot be read
  kNoElement,      // no such element with its own end tag (FindRootDeviceElement)
  kNotReadBack,    // the file would not read the text back; nothing written
  kNotWritten,     // a step of the rewrite failed; the file is as it was
};

// Replaces the text of the root device's `element` with `text`, leaving
// every other byte of the file as it was, unless the file would then not
// read `text` back as the element's text.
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
