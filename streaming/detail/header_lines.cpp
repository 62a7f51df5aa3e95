/*
 * Writes the lines of an HTTP head into a string and sorts received headers into records. When
 * writing, text with control bytes is refused, so a value cannot end its line early and start
 * another. When reading, GetHeaderValues comes first and removes the headers the record has fields
 * for; FormAdditionalHeaders then copies what is left into a linked list. Both copy the text, and
 * neither frees the NameValue entries the vector points to.
 */
#include "streaming/detail/header_lines.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "log/kel_log.h"
#include "streaming/detail/http_texts.h"
#include "streaming/header_codec.h"
#include "utils/string_utils.h"

namespace kel_upnp {
namespace streaming {
namespace detail {

namespace {

using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::STREAMING;
using utils::NameValue;
using utils::StringUtils;

// Takes an unsigned char because bytes from 0x80 up would be negative in a signed char and count
// as controls.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool HoldsControl(const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    if (IsControl(static_cast<unsigned char>(*p))) return true;
  }
  return false;
}

// Also true for an empty text.
bool BlankOnly(const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p != ' ' && *p != '\t') return false;
  }
  return true;
}

// Ties a header name to the record field that receives it, so one loop serves requests and
// responses alike. Content-Length is in neither table, because its field is a number and is filled
// separately.
template <typename Record>
struct KnownHeader {
  const char* name;
  char* Record::*field;
};

const KnownHeader<ReqHeaderInfo> kRequestHeaders[] = {
    {kAccept, &ReqHeaderInfo::accept},
    {kConnection, &ReqHeaderInfo::connection},
    {kContentType, &ReqHeaderInfo::content_type},
    {kDate, &ReqHeaderInfo::date},
    {kHost, &ReqHeaderInfo::host},
    {kTransferEncoding, &ReqHeaderInfo::transfer_encoding},
    {kExpect, &ReqHeaderInfo::expect},
    {kLastModified, &ReqHeaderInfo::last_modified},
    {kFrom, &ReqHeaderInfo::from},
    {kUserAgent, &ReqHeaderInfo::user_agent},
};

const KnownHeader<ResHeaderInfo> kResponseHeaders[] = {
    {kConnection, &ResHeaderInfo::connection},
    {kContentLanguage, &ResHeaderInfo::content_language},
    {kContentType, &ResHeaderInfo::content_type},
    {kDate, &ResHeaderInfo::date},
    {kTransferEncoding, &ResHeaderInfo::transfer_encoding},
    {kAcceptRanges, &ResHeaderInfo::accept_ranges},
    {kLastModified, &ResHeaderInfo::last_modified},
    {kServer, &ResHeaderInfo::server},
};

// Content-Length as the HTTP parser reads it; a value it would refuse, a
// negative one among them, counts as absent.
std::uint64_t ReadContentLength(const std::string& value) {
  std::uint64_t length = 0;
  if (!StringUtils::ParseDecimal(value.data(), value.data() + value.size(), length)) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "bad conversion.. making length 0!");
    return 0;
  }
  return length;
}

// Whole names, ignoring case, as the HTTP parser compares them: a NUL inside
// a received name does not make it a shorter known one.
bool NameIs(const std::string& name, const char* wanted) {
  return name.size() == std::strlen(wanted) && strcasecmp(name.c_str(), wanted) == 0;
}

template <typename Record, std::size_t N>
void TakeKnownHeaders(std::vector<NameValue*>& headers, Record* record,
                      const KnownHeader<Record> (&known)[N]) {
  // Compacts the vector in place: `kept` never passes the entry being read, so nothing unread is
  // overwritten. Host, X-A, Date, X-B in a request leaves X-A, X-B and a size of 2.
  std::size_t kept = 0;
  for (NameValue* entry : headers) {
    bool taken = false;
    if (NameIs(entry->name, kContentLength)) {
      record->content_length = ReadContentLength(entry->value);
      taken = true;
    }
    for (std::size_t i = 0; !taken && i < N; ++i) {
      if (NameIs(entry->name, known[i].name)) {
        char*& field = record->*known[i].field;
        // Releases the copy made for an earlier header of the same name. The field must therefore
        // hold NULL or a malloc'ed pointer when the record is passed in.
        std::free(field);
        field = StringUtils::GetValue(entry->value);
        taken = true;
      }
    }
    if (!taken) headers[kept++] = entry;
  }
  headers.resize(kept);
}

}  // namespace

bool AppendRequestTarget(const char* uri, std::string& out) {
  if (uri == nullptr || uri[0] == '\0') return false;
  // Remembered so that a refused byte can undo the part already appended.
  const std::size_t start = out.size();
  // Runs between blanks go out whole.
  const char* run = uri;
  const char* p = uri;
  for (; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    // Tested before the range check, which would otherwise refuse the blank as well. For "/a b"
    // this appends "/a" and "%20", and the run restarts at "b", which the append after the loop
    // writes.
    if (c == ' ') {
      out.append(run, static_cast<std::size_t>(p - run));
      out += kEscapedSpace;
      run = p + 1;
    } else if (c < 0x21 || c == 0x7F) {
      out.resize(start);
      return false;
    }
  }
  out.append(run, static_cast<std::size_t>(p - run));
  return true;
}

bool AppendHeader(const char* name, const char* value, std::string& out) {
  // A missing name or value means there is no header to write, which is not an error.
  if (name == nullptr || value == nullptr) return true;
  if (name[0] == '\0' || HoldsControl(name) || HoldsControl(value)) return false;
  out += name;
  out += kHeaderSeparator;
  out += value;
  out += kCrLf;
  return true;
}

bool AppendHeader(const stArgument* list, std::string& out) {
  for (const stArgument* node = list; node != nullptr; node = node->next) {
    // Lines of earlier nodes stay in `out` when a later node is refused, so the caller must
    // discard the text on false.
    if (node->value != nullptr && !AppendHeader(node->name, node->value, out)) return false;
  }
  return true;
}

void GetContentLengthHeader(std::uint64_t length, const char* transfer_encoding,
                            std::string& out) {
  if (length == 0 || IsChunked(transfer_encoding)) return;
  out += kContentLength;
  out += kHeaderSeparator;
  out += std::to_string(length);
  out += kCrLf;
}

bool GetTransferEncodingHeader(const char* transfer_encoding, HTTPVersion version,
                               std::string& out) {
  // Returns before the value is looked at, so for older versions even one with control bytes is
  // not refused.
  if (version < HTTP_VERSION_1_1) return true;
  return AppendHeader(kTransferEncoding, transfer_encoding, out);
}

void GetHeaderValues(std::vector<NameValue*>& headers, ReqHeaderInfo* header) {
  TakeKnownHeaders(headers, header, kRequestHeaders);
}

void GetHeaderValues(std::vector<NameValue*>& headers, ResHeaderInfo* header) {
  TakeKnownHeaders(headers, header, kResponseHeaders);
}

void FormAdditionalHeaders(const std::vector<NameValue*>& headers, stArgument** list) {
  // Points at the link to fill rather than at a node, so an empty list needs no special case.
  // `*list` must be NULL or a valid list on entry.
  stArgument** tail = list;
  while (*tail != nullptr) tail = &(*tail)->next;
  for (const NameValue* entry : headers) {
    stArgument* node = static_cast<stArgument*>(std::malloc(sizeof(stArgument)));
    // Short memory costs this header alone; the loop goes on with the next.
    if (node == nullptr) continue;
    node->name = StringUtils::GetValue(entry->name);
    node->value = StringUtils::GetValue(entry->value);
    node->next = nullptr;
    // An empty value is NULL by design; a NULL copy of a non-empty value, or
    // of the name, is memory that was short. A name that holds nothing but
    // blanks before a NUL could never be written as a header line.
    if (node->name == nullptr || BlankOnly(node->name) ||
        (node->value == nullptr && !entry->value.empty())) {
      // The node is not linked yet and its next is NULL, so the list built so far is untouched.
      FreeAdditionalHeaders(node);
      continue;
    }
    *tail = node;
    tail = &node->next;
  }
}

}  // namespace detail
}  // namespace streaming
}  // namespace kel_upnp
