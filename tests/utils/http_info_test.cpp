/*
 * Checks the message object that the HTTP parser fills: its lookup tables, header list, start
 * line, stored body and copying. A message is filled either by running whole text through the
 * parser or by calling the header and body setters directly, then read back through its accessors.
 * Body reads hand the bytes over and leave the message empty, so the order of reads matters within
 * a test. Cleaning a message prepares it for another parse. One test also depends on the program
 * being linked with malloc wrapped, and shares two globals with that wrapper.
 */
#include "utils/http_info.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "utils/http_parser.h"

using namespace kel_upnp::utils;

// The link wraps malloc: remember the last block of the watched size.
extern "C" void* __real_malloc(std::size_t size);
namespace {
std::size_t g_watchedSize = 0;
void* g_lastWatched = nullptr;
}  // namespace
// Calls to malloc arrive here and go on to the real allocator, so behaviour stays the same apart
// from the recorded pointer. A watched size of 0 switches recording off, which also keeps a
// malloc(0) from being noted. A later block of the same size replaces the earlier one.
extern "C" void* __wrap_malloc(std::size_t size) {
  void* block = __real_malloc(size);
  if (size == g_watchedSize && g_watchedSize != 0) g_lastWatched = block;
  return block;
}

namespace {

// The text is copied into a writable buffer that dies on return, so a message that kept pointers
// into its input would break here. A refused parse marks the test as failed but still returns the
// message, so callers carry on with whatever was filled in.
boost::shared_ptr<HTTPInfo> Parsed(const std::string& text) {
  auto message = boost::make_shared<HTTPInfo>();
  std::vector<char> bytes(text.begin(), text.end());
  EXPECT_EQ(0, HTTPParser::Parse(bytes.data(), static_cast<unsigned>(bytes.size()), message));
  return message;
}

TEST(HttpInfoTest, StatusReasons) {
  struct Case {
    unsigned code;
    const char* reason;
  };
  // Codes without a row of their own fall back to the first reason of their hundred: 299 gives the
  // text of 200, 450 that of 400, 599 that of 500. Codes outside 100 to 599 give UNKNOWN,
  // including the largest unsigned value, which must not turn into a valid index through wrapping
  // or a signed conversion.
  const Case cases[] = {
      {404, "Not Found"},  {299, "OK"},        {450, "Bad Request"},
      {600, "UNKNOWN"},    {0, "UNKNOWN"},     {154, "Continue"},
      {122, "Request-URI too long"},           {199, "Continue"},
      {399, "Multiple Choices"},               {599, "Internal Server Error"},
      {505, "HTTP Version not supported"},     {284, "OK"},
      {4294967295u, "UNKNOWN"},
  };
  for (const Case& c : cases) EXPECT_STREQ(c.reason, GetStatusString(c.code)) << c.code;
  for (const StatusRow& row : status) {
    EXPECT_STREQ(row.reason, GetStatusString(static_cast<unsigned>(row.code)));
  }
}

TEST(HttpInfoTest, RequestMethods) {
  const char* methods[] = {"GET", "HEAD", "POST", "NOTIFY", "SUBSCRIBE", "UNSUBSCRIBE",
                           "M-SEARCH"};
  // Ties the enum values to the order of the array: GET must be 0 and M-SEARCH 6, so reordering
  // the enum breaks both directions of the mapping. The lookups below show that names match in
  // full and in exact case.
  for (int code = 0; code < 7; ++code) {
    EXPECT_STREQ(methods[code], GetRequestString(static_cast<HTTPRequest>(code)));
    EXPECT_EQ(code, GetRequestType(methods[code]));
  }
  EXPECT_EQ(HTTP_NO_REQUEST, GetRequestType("get"));
  EXPECT_EQ(HTTP_NO_REQUEST, GetRequestType("GETS"));
  EXPECT_EQ(HTTP_NO_REQUEST, GetRequestType(""));
  EXPECT_EQ(HTTP_MSEARCH, GetRequestType("M-SEARCH"));
  EXPECT_STREQ("UNKNOWN", GetRequestString(HTTP_NO_REQUEST));
  EXPECT_STREQ("UNKNOWN", GetRequestString(static_cast<HTTPRequest>(-1)));
}

TEST(HttpInfoTest, HeaderLookupIgnoresCaseAndAnswersWithTheFirst) {
  HTTPInfo info;
  EXPECT_EQ(0, info.SetHeader("Content-Length", "12"));
  EXPECT_EQ(0, info.SetHeader("ST", "first"));
  EXPECT_EQ(0, info.SetHeader("ST", "second"));
  std::string value;
  EXPECT_EQ(0, info.GetHeaderValue("content-length", value));
  EXPECT_EQ("12", value);
  EXPECT_EQ(0, info.GetHeaderValue("st", value));
  EXPECT_EQ("first", value);
  value = "untouched";
  // A miss returns 1 and leaves the output string alone, so a caller may preset a default.
  EXPECT_EQ(1, info.GetHeaderValue("MX", value));
  EXPECT_EQ("untouched", value);

  kel_test::LogCapture capture;
  EXPECT_EQ(1, info.GetHeaderValue(nullptr, value));
  EXPECT_EQ(1, info.GetHeaderValue("", value));
  EXPECT_EQ(1, info.SetHeader("", "x"));
  // One log entry for each of the three refused calls. The earlier miss on MX is not among them,
  // since a valid name that is absent is an ordinary answer.
  EXPECT_EQ(3u, capture.Entries().size());
  EXPECT_TRUE(capture.Contains("Invalid input"));

  std::vector<NameValue*> headers;
  info.GetHeader(headers);
  ASSERT_EQ(3u, headers.size());
  // Both ST headers are kept in arrival order and the refused empty name added nothing, so index 2
  // is the second ST even though lookup by name answers with the first.
  EXPECT_EQ("ST", headers[2]->name);
  EXPECT_EQ("second", headers[2]->value);
}

TEST(HttpInfoTest, ManyHeadersKeepTheirOrderThroughCopyAndReuse) {
  std::string head = "NOTIFY * HTTP/1.1\r\n";
  for (int i = 0; i < 20; ++i) head += "H" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
  auto message = Parsed(head + "\r\n");
  HTTPInfo copy(*message);
  // Round 0 reads the first parse, then cleans and parses again; round 1 reads that second parse.
  // Headers left over from the first would show up as 40 instead of 20. The copy is taken before
  // the loop, so neither cleaning may affect it.
  for (int round = 0; round < 2; ++round) {
    std::vector<NameValue*> headers;
    message->GetHeader(headers);
    ASSERT_EQ(20u, headers.size());
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ("H" + std::to_string(i), headers[i]->name);
      EXPECT_EQ("v" + std::to_string(i), headers[i]->value);
    }
    message->CleanInfo();
    std::string again = head + "\r\n";
    ASSERT_EQ(0, HTTPParser::Parse(&again[0], static_cast<unsigned>(again.size()), message));
  }
  std::string serialised;
  copy.GetHeader(serialised);
  EXPECT_EQ(head + "\r\n", serialised);
}

TEST(HttpInfoTest, SerialisesTheHeadFromTheFields) {
  struct Case {
    const char* received;
    const char* serialised;
  };
  // The head is rebuilt from parsed fields, not echoed. The reason comes from the status table, so
  // "200 Okay" becomes "200 OK" and 299 takes the text of its class; blanks around a header value
  // are dropped; an unknown method is accepted but written as UNKNOWN.
  const Case cases[] = {
      {"GET /a HTTP/1.1\r\nHOST: x\r\nMAN:  \"ssdp:discover\" \r\n\r\n",
       "GET /a HTTP/1.1\r\nHOST: x\r\nMAN: \"ssdp:discover\"\r\n\r\n"},
      {"HTTP/1.1 200 Okay\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n"},
      {"HTTP/1.0 299 Fine\r\nA: b\r\n\r\n", "HTTP/1.0 299 OK\r\nA: b\r\n\r\n"},
      {"FOO / HTTP/1.1\r\n\r\n", "UNKNOWN / HTTP/1.1\r\n\r\n"},
      {"M-SEARCH * HTTP/1.1\r\n\r\n", "M-SEARCH * HTTP/1.1\r\n\r\n"},
  };
  for (const Case& c : cases) {
    auto message = Parsed(c.received);
    std::string head;
    EXPECT_EQ(0, message->GetHeader(head));
    EXPECT_EQ(c.serialised, head);
    std::string line;
    EXPECT_EQ(0, message->GetStartLine(line));
    // The start line includes its own CR LF, hence the 2 added to the position found.
    EXPECT_EQ(head.substr(0, head.find("\r\n") + 2), line);
  }
}

TEST(HttpInfoTest, AccessorsOfAParsedRequest) {
  auto message = Parsed("NOTIFY /evt HTTP/1.0\r\nSID: uuid:1\r\n\r\n");
  std::string uri;
  EXPECT_EQ(0, message->GetURI(uri));
  EXPECT_EQ("/evt", uri);
  EXPECT_EQ(HTTP_NOTIFY, message->GetRequestType());
  EXPECT_TRUE(message->IsRequest());
  int major = -1, minor = -1;
  message->GetHTTPVersion(major, minor);
  EXPECT_EQ(1, major);
  EXPECT_EQ(0, minor);
  EXPECT_EQ(HEAD_COMPLETE, message->GetStatus());
  EXPECT_EQ(MESSAGE_COMPLETE, message->GetState());

  message->SetClientIpAddress("10.1.0.2");
  message->SetMyIpAddress("10.1.0.1");
  message->SetClientPort(4242);
  // Cleaning resets the parsed fields, the headers and the client port, but both addresses
  // survive, as the checks below show.
  message->CleanInfo();
  std::string text;
  int port = -1;
  message->GetClientIpAddress(text);
  EXPECT_EQ("10.1.0.2", text);
  message->GetMyIpAddress(text);
  EXPECT_EQ("10.1.0.1", text);
  message->GetClientPort(port);
  EXPECT_EQ(0, port);
  EXPECT_EQ(HTTP_NO_REQUEST, message->GetRequestType());
  EXPECT_FALSE(message->IsRequest());
  EXPECT_EQ(HEAD_NOT_STARTED, message->GetStatus());
  EXPECT_EQ(MESSAGE_IN_PROGRESS, message->GetState());
  std::vector<NameValue*> headers;
  message->GetHeader(headers);
  EXPECT_TRUE(headers.empty());

  kel_test::LogCapture capture;
  EXPECT_EQ(1, message->GetStartLine(text));
  // An empty URI has its own return value, 3002, unlike the plain 1 of the start line.
  EXPECT_EQ(3002, message->GetURI(text));
  EXPECT_TRUE(capture.Contains("Empty start line"));
  EXPECT_TRUE(capture.Contains("Uri value empty"));

  // A cleaned message takes the next one.
  std::string next = "GET /b HTTP/1.1\r\n\r\n";
  EXPECT_EQ(0, HTTPParser::Parse(&next[0], static_cast<unsigned>(next.size()), message));
  EXPECT_EQ(0, message->GetURI(uri));
  EXPECT_EQ("/b", uri);
}

TEST(HttpInfoTest, GetBodyHandsOverASinglePieceAsItIs) {
  HTTPInfo info;
  const char bytes[] = "a body of 17 char";
  // Watching is on only around StoreData, so that later allocations of 17 bytes cannot replace the
  // recorded block.
  g_watchedSize = 17;
  ASSERT_EQ(0, info.StoreData(bytes, 17));
  g_watchedSize = 0;
  ASSERT_NE(nullptr, g_lastWatched);
  EXPECT_EQ(17u, info.GetProcessedBodySize());

  unsigned length = 0;
  char* body = info.GetBody(length);
  // Pointer equality proves that a single stored piece is handed over without another copy. The
  // caller then owns the block and must release it with free, not delete.
  EXPECT_EQ(g_lastWatched, body);
  EXPECT_EQ(17u, length);
  EXPECT_EQ(0, std::memcmp(bytes, body, 17));
  std::free(body);

  // The preset 99 shows that GetBody writes 0 to the length when nothing is stored.
  length = 99;
  EXPECT_EQ(nullptr, info.GetBody(length));
  EXPECT_EQ(0u, length);
  EXPECT_EQ(0u, info.GetProcessedBodySize());
}

TEST(HttpInfoTest, GetBodyJoinsSeveralPiecesInOrder) {
  HTTPInfo info;
  ASSERT_EQ(0, info.StoreData("abc", 3));
  ASSERT_EQ(0, info.StoreData("de", 2));
  ASSERT_EQ(0, info.StoreData("f", 1));
  EXPECT_EQ(6u, info.GetProcessedBodySize());
  unsigned length = 0;
  char* body = info.GetBody(length);
  ASSERT_NE(nullptr, body);
  EXPECT_EQ(6u, length);
  EXPECT_EQ(0, std::memcmp("abcdef", body, 6));
  std::free(body);
  EXPECT_EQ(nullptr, info.GetBody(length));
}

TEST(HttpInfoTest, ReadBodyAppendsAndEmpties) {
  HTTPInfo info;
  ASSERT_EQ(0, info.StoreData("ab", 2));
  // The piece holds a NUL byte, so the explicit lengths here and below are needed; treating the
  // body as a C string would lose the "c".
  ASSERT_EQ(0, info.StoreData(std::string("\0c", 2).data(), 2));
  std::string out = ">";
  info.ReadBody(out);
  EXPECT_EQ(std::string(">ab\0c", 5), out);
  EXPECT_EQ(0u, info.GetProcessedBodySize());
}

TEST(HttpInfoTest, GetHexWithoutAKeptLineFindsNone) {
  kel_test::LogCapture capture;
  HTTPInfo info;
  unsigned used = 7;
  // The input is a well-formed size line, yet a fresh message returns null for it and reports 0
  // bytes used, overwriting the preset 7.
  EXPECT_EQ(nullptr, info.GetHex("1a\r\n", 4, used));
  EXPECT_EQ(0u, used);
  EXPECT_TRUE(capture.Contains("No Hex value "));
}

TEST(HttpInfoTest, CopyIsDeep) {
  auto message = Parsed("POST /c HTTP/1.1\r\nA: 1\r\nContent-Length: 4\r\n\r\nwxyz");
  HTTPInfo copy(*message);
  std::string body;
  // The original is drained and cleaned before the copy is read, so shared body pieces or headers
  // would leave the copy empty or dangling.
  message->ReadBody(body);
  message->CleanInfo();
  std::string copied;
  copy.ReadBody(copied);
  EXPECT_EQ("wxyz", body);
  EXPECT_EQ("wxyz", copied);
  std::string head;
  copy.GetHeader(head);
  EXPECT_EQ("POST /c HTTP/1.1\r\nA: 1\r\nContent-Length: 4\r\n\r\n", head);
  EXPECT_EQ(4u, copy.GetContentLength());
  EXPECT_EQ(MESSAGE_COMPLETE, copy.GetState());
}

}  // namespace
