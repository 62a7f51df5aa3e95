#include "discovery/detail/description_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <boost/algorithm/string/trim.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include "log/kel_log.h"
#include "utils/xml_parser.h"

namespace kel_upnp {
namespace cd_discovery {
namespace detail {

namespace {

using kel_utils::log::CD_DISCOVERY;
using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::UTILS;

std::atomic<RenameCall> g_rename_call(&::rename);

// Read, change and write of one rewrite happen under it.
boost::mutex g_rewrite_mutex;

// The whole file, byte for byte (a byte-order mark included, so that it
// survives the rewrite).
bool ReadBytes(const std::string& path, std::string& bytes) {
  std::ifstream file(path, std::ios::in | std::ios::binary);
  if (!file.is_open()) return false;
  bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad();
}

bool WriteAll(int fd, const std::string& bytes) {
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  return true;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Writes `bytes` to a new file in path's folder and renames it over path.
// On failure the temporary file is removed and path is untouched.
bool ReplaceFile(const std::string& path, const std::string& bytes) {
  std::vector<char> temp(path.begin(), path.end());
  const std::string suffix = ".XXXXXX";
  temp.insert(temp.end(), suffix.begin(), suffix.end());
  temp.push_back('\0');
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "cannot create a file beside %s (errno %d)", path.c_str(),
            errno);
    return false;
  }
  const char* step = nullptr;
  int error = 0;
  auto failed = [&](const char* what) {
    step = what;
    error = errno;
  };
  struct stat original;
  // The new file takes over the original's permissions (mkostemp gives 0600).
  if (::stat(path.c_str(), &original) == 0 && ::fchmod(fd, original.st_mode & 07777) != 0) {
    failed("fchmod");
  } else if (!WriteAll(fd, bytes)) {
    failed("write");
  } else if (::fsync(fd) != 0) {
    failed("fsync");
  }
  if (::close(fd) != 0 && step == nullptr) failed("close");
  if (step == nullptr && g_rename_call.load()(temp.data(), path.c_str()) != 0) failed("rename");
  if (step != nullptr) {
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "rewrite of %s failed at %s (errno %d)", path.c_str(), step,
            error);
    ::unlink(temp.data());
    return false;
  }
  // The rename itself reaches the disk with the folder's entry.
  const int folder = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0 || ::fsync(folder) != 0) {
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "folder of %s not synced (errno %d)", path.c_str(), errno);
  }
  if (folder >= 0) ::close(folder);
  return true;
}

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Offsets into a text of what the parser's DOM points at. The DOM points into
// the parser's own copy of the text, where the parser wrote a NUL to end each
// name, value and text, and over the '<' of every tag, comment, CDATA section
// and processing instruction it read; the text itself is as it was.
class DomOffsets {
 public:
  DomOffsets(const std::string& bytes, const utils::XmlParser& parser)
      : bytes_(bytes), copy_(parser.text) {}

  // Just past the start tag of element, and whether it was self-closed.
  bool StartTagEnd(const utils::DomNode& element, size_t& end, bool& empty) const {
    const size_t name = Of(element.name);
    if (name == 0 || bytes_[name - 1] != '<') return false;
    // Past the name and past the closing quote of every attribute value.
    size_t at = name + std::strlen(element.name);
    for (const utils::DomNode* a = element.attribute; a != nullptr; a = a->attribute) {
      at = std::max(at, Of(a->value) + std::strlen(a->value) + 1);
    }
    while (at < bytes_.size() && IsXmlSpace(bytes_[at])) ++at;
    if (bytes_.compare(at, 1, ">") == 0) {
      end = at + 1;
      empty = false;
      return true;
    }
    if (bytes_.compare(at, 2, "/>") == 0) {
      end = at + 2;
      empty = true;
      return true;
    }
    return false;
  }

  // The first end tag of element at or after from. Only a tag the parser
  // read has its '<' overwritten in the copy; markup inside comments, CDATA
  // and processing instructions is skipped untouched.
  size_t EndTagOf(const utils::DomNode& element, size_t from) const {
    for (size_t at = from; at < copy_.size(); ++at) {
      if (copy_[at] != '\0' || bytes_.compare(at, 2, "</") != 0) continue;
      return bytes_.compare(at + 2, std::strlen(element.name), element.name) == 0
                 ? at
                 : std::string::npos;
    }
    return std::string::npos;
  }

  size_t EndOfText(const utils::DomNode& text) const {
    return Of(text.value) + std::strlen(text.value);
  }

 private:
  size_t Of(const char* in_copy) const { return static_cast<size_t>(in_copy - copy_.data()); }

  const std::string& bytes_;  // the text the parser read
  const std::string& copy_;
};

// The children of an element that the parser's cursor walks: those before
// its first text child (the cursor stops at text).
template <typename Visit>
void EachChildElement(const utils::DomNode& parent, Visit visit) {
  for (const utils::DomNode* child = parent.first_child;
       child != nullptr && child->type == utils::kDomElementNode; child = child->next_sibling) {
    visit(*child);
  }
}

// Names are compared as the cursor hands them out: trimmed.
bool IsNamed(const utils::DomNode& element, const std::string& name) {
  return boost::algorithm::trim_copy(std::string(element.name)) == name;
}

// The text of element: found innermost first along the chain of last child
// elements, since an element ends with the first end tag after its last
// child.
bool TextOf(const DomOffsets& offsets, const utils::DomNode& element, ElementText& out) {
  std::vector<const utils::DomNode*> chain = {&element};
  while (chain.back()->last_child != nullptr &&
         chain.back()->last_child->type == utils::kDomElementNode) {
    chain.push_back(chain.back()->last_child);
  }
  size_t inner_end = 0;  // just past the element after chain[i] in the chain
  for (size_t i = chain.size(); i-- > 0;) {
    const utils::DomNode& node = *chain[i];
    size_t content = 0;
    bool empty = false;
    if (!offsets.StartTagEnd(node, content, empty)) return false;
    if (empty) {
      if (i == 0) return false;
      inner_end = content;
      continue;
    }
    size_t from = content;
    if (i + 1 < chain.size()) {
      from = inner_end;
    } else if (node.last_child != nullptr && node.last_child->type == utils::kDomTextNode) {
      from = offsets.EndOfText(*node.last_child);
    }
    const size_t end_tag = offsets.EndTagOf(node, from);
    if (end_tag == std::string::npos) return false;
    if (i == 0) {
      out.begin = content;
      out.end = end_tag;
      return true;
    }
    // Past the '<' of its end tag: its parent's end tag is the next one.
    inner_end = end_tag + 1;
  }
  return false;
}

}  // namespace

std::string DescriptionFilePath(std::string const& description_dir) {
  return description_dir + "/" + kDescriptionFileName;
}

bool StaysInFolder(std::string const& relative_path, bool subfolders) {
  if (!subfolders && relative_path.find('/') != std::string::npos) return false;
  size_t begin = 0;
  while (begin <= relative_path.size()) {
    size_t end = relative_path.find('/', begin);
    if (end == std::string::npos) end = relative_path.size();
    if (relative_path.compare(begin, end - begin, "..") == 0) return false;
    begin = end + 1;
  }
  return true;
}

bool ScpdFileName(std::string const& service_type, std::string& name) {
  static const std::string kServiceMark = "service:";
  const size_t mark = service_type.find(kServiceMark);
  if (mark == std::string::npos) return false;
  name = service_type.substr(mark + kServiceMark.size());
  const size_t colon = name.find(':');
  if (colon == std::string::npos) return false;
  name[colon] = '_';
  name += ".xml";
  return true;
}

bool FindRootDeviceElement(std::string const& bytes, std::string const& element,
                           ElementText& out) {
  // The parser is never given a leading byte-order mark (the file reader
  // drops it) nor anything after a NUL.
  const size_t mark = bytes.compare(0, 3, kByteOrderMark) == 0 ? 3 : 0;
  std::string text = bytes.substr(mark);
  text.resize(std::strlen(text.c_str()));
  utils::XmlParser parser;
  if (utils::XmlParserGetDomMA(text, parser) != 1) return false;
  const utils::DomNode* found = nullptr;
  const utils::DomNode* document = parser.dom_parser.document;
  if (document != nullptr && document->first_child != nullptr) {
    EachChildElement(*document->first_child, [&](const utils::DomNode& device) {
      if (!IsNamed(device, "device")) return;
      EachChildElement(device, [&](const utils::DomNode& child) {
        if (IsNamed(child, element)) found = &child;
      });
    });
  }
  ElementText in_text;
  const bool located = found != nullptr && TextOf(DomOffsets(text, parser), *found, in_text);
  utils::XmlParserDestroy(parser);
  if (!located) return false;
  out.begin = mark + in_text.begin;
  out.end = mark + in_text.end;
  return true;
}

RewriteResult RewriteElementText(std::string const& path, std::string const& element,
                                 std::string const& text) {
  boost::lock_guard<boost::mutex> lock(g_rewrite_mutex);
  std::string bytes;
  if (!ReadBytes(path, bytes)) {
    KEL_LOG(UTILS, LEVEL_ERROR, "Failed to Open Description File!");
    return RewriteResult::kUnreadable;
  }
  ElementText found;
  if (!FindRootDeviceElement(bytes, element, found)) return RewriteResult::kNoElement;
  bytes.replace(found.begin, found.end - found.begin, text);
  // Markup, or a backslash before the end tag (the reader's text then runs
  // on past it), would leave a file that reads another text or none.
  ElementText again;
  if (text.find('<') != std::string::npos || !FindRootDeviceElement(bytes, element, again) ||
      again.begin != found.begin || again.end != found.begin + text.size()) {
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "%s not rewritten: the file would not read it back",
            element.c_str());
    return RewriteResult::kNotReadBack;
  }
  return ReplaceFile(path, bytes) ? RewriteResult::kDone : RewriteResult::kNotWritten;
}

void SetRenameCall(RenameCall call) { g_rename_call.store(call != nullptr ? call : &::rename); }

}  // namespace detail
}  // namespace cd_discovery
}  // namespace kel_upnp
