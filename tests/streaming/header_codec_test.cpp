/*
 * Checks both directions of the streaming header codec: records built into HTTP head text, and
 * parsed HTTP messages converted into records. The build tests fill a record by hand, pass it to a
 * builder that appends to a caller's string, and compare bytes and result code. The conversion
 * tests send text through HTTPParser first, then hand the message to a converter and own the
 * returned record through a smart pointer. The last test joins the two directions. The tests share
 * no mutable state, so they can run in any order.
 */
#include "streaming/header_codec.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "streaming/streaming_result.h"
#include "tests/support/log_capture.h"
#include "utils/http_parser.h"

using namespace kel_upnp::streaming;
using kel_upnp::utils::HTTPInfo;
using kel_upnp::utils::HTTPParser;
using kel_upnp::utils::HTTPRequest;

namespace {

// The builders never write through a record, so test records may point at
// literals.
char* T(const char* text) { return const_cast<char*>(text); }

// Initialises the record before setting anything, so fields a test does not name hold the codec's
// own defaults. Only the pointer to the target is stored, so `uri` must outlive the returned
// record. A null or empty `uri` passes through unchecked, which lets the refusal cases use this
// helper too.
ReqHeaderInfo Request(HTTPRequest type, const char* uri, HTTPVersion version) {
  ReqHeaderInfo header;
  InitializeRequestHeaderInfo(&header);
  header.request_type = type;
  header.uri = T(uri);
  header.http_version = version;
  return header;
}

// Works like Request() for responses. The status is not checked here, so a test can hand the
// builder a code such as 600 that has no status text.
ResHeaderInfo Response(std::uint32_t status, HTTPVersion version) {
  ResHeaderInfo header;
  InitializeResponseInfo(&header);
  header.status_code = status;
  header.http_version = version;
  return header;
}

// One row of the request table. `bytes` is what the builder must add to the output, so a refused
// row has an empty string there, and `what` names the row when an expectation fails.
struct RequestCase {
  const char* what;
  ReqHeaderInfo header;
  int result;
  const char* bytes;
};

// Pins the exact output, including the order of the lines: the fixed fields come in one set order
// and additional headers follow them. Accept-Language is expected in every accepted request
// although no record field is set for it.
TEST(HeaderCodecTest, RequestHeadsAreExactBytes) {
  ReqHeaderInfo download = Request(kel_upnp::utils::HTTP_GET, "/media/a.jpg?x=1", HTTP_VERSION_1_1);
  download.accept = T("*/*");
  download.connection = T("close");
  download.host = T("192.168.1.5");
  download.user_agent = T("DLNA-Host");

  ReqHeaderInfo full = Request(kel_upnp::utils::HTTP_POST, "/upload", HTTP_VERSION_1_1);
  full.accept = T("a");
  full.connection = T("b");
  full.content_length = 10;
  full.content_type = T("c");
  full.date = T("d");
  full.expect = T("100-continue");
  full.from = T("f");
  full.host = T("h");
  full.last_modified = T("l");
  full.transfer_encoding = T("gzip");
  full.user_agent = T("u");

  // The copy is shallow and shares the text pointers of `full`. Its content_length stays 10, so
  // the missing Content-Length line in the expected bytes is caused by the chunked coding alone.
  // The mixed case shows that the comparison ignores case while the value is written as given.
  ReqHeaderInfo chunked = full;
  chunked.transfer_encoding = T("ChUnKeD");

  // HTTP/1.0 gets no Transfer-Encoding line, yet a chunked value still suppresses the length. The
  // head therefore carries neither line, even though content_length is 10.
  ReqHeaderInfo chunked10 = chunked;
  chunked10.http_version = HTTP_VERSION_1_0;

  // Here the coding is gzip, which does not suppress the length. Only the Transfer-Encoding line
  // disappears for HTTP/1.0, and "Content-Length: 10" stays.
  ReqHeaderInfo length10 = full;
  length10.http_version = HTTP_VERSION_1_0;

  // The length is left as initialised, and the expected head has no Content-Length line even
  // though the method is POST.
  ReqHeaderInfo emptyPost = Request(kel_upnp::utils::HTTP_POST, "/p", HTTP_VERSION_1_1);

  // The nodes are declared last to first because each one points to its successor; the list reads
  // X-A, X-B, X-C. X-A has a null value and is skipped without ending the walk, while X-B has an
  // empty value and still gives the line "X-B: ".
  stArgument extraC{T("X-C"), T("v"), nullptr};
  stArgument extraB{T("X-B"), T(""), &extraC};
  stArgument extraA{T("X-A"), nullptr, &extraB};
  ReqHeaderInfo extras = Request(kel_upnp::utils::HTTP_HEAD, "/e", HTTP_VERSION_1_0);
  extras.additional_headers = &extraA;

  // The largest 64-bit value must print as 18446744073709551615. A signed conversion would print
  // -1, and a 32-bit one would cut the number short.
  ReqHeaderInfo huge = Request(kel_upnp::utils::HTTP_POST, "/big", HTTP_VERSION_1_1);
  huge.content_length = UINT64_MAX;

  ReqHeaderInfo noUri = Request(kel_upnp::utils::HTTP_GET, nullptr, HTTP_VERSION_1_1);
  ReqHeaderInfo emptyUri = Request(kel_upnp::utils::HTTP_GET, "", HTTP_VERSION_1_1);

  const RequestCase cases[] = {
      {"minimal GET", Request(kel_upnp::utils::HTTP_GET, "/", HTTP_VERSION_1_1), 0,
       "GET / HTTP/1.1\r\nAccept-Language: en-us\r\n\r\n"},
      {"item download", download, 0,
       "GET /media/a.jpg?x=1 HTTP/1.1\r\nAccept: */*\r\nAccept-Language: en-us\r\n"
       "Connection: close\r\nHost: 192.168.1.5\r\nUser-Agent: DLNA-Host\r\n\r\n"},
      {"every field", full, 0,
       "POST /upload HTTP/1.1\r\nAccept: a\r\nAccept-Language: en-us\r\nConnection: b\r\n"
       "Content-Length: 10\r\nContent-Type: c\r\nDate: d\r\nExpect: 100-continue\r\nFrom: f\r\n"
       "Host: h\r\nLast-Modified: l\r\nTransfer-Encoding: gzip\r\nUser-Agent: u\r\n\r\n"},
      {"chunked in any case drops Content-Length", chunked, 0,
       "POST /upload HTTP/1.1\r\nAccept: a\r\nAccept-Language: en-us\r\nConnection: b\r\n"
       "Content-Type: c\r\nDate: d\r\nExpect: 100-continue\r\nFrom: f\r\n"
       "Host: h\r\nLast-Modified: l\r\nTransfer-Encoding: ChUnKeD\r\nUser-Agent: u\r\n\r\n"},
      {"HTTP/1.0 chunked: neither line", chunked10, 0,
       "POST /upload HTTP/1.0\r\nAccept: a\r\nAccept-Language: en-us\r\nConnection: b\r\n"
       "Content-Type: c\r\nDate: d\r\nExpect: 100-continue\r\nFrom: f\r\n"
       "Host: h\r\nLast-Modified: l\r\nUser-Agent: u\r\n\r\n"},
      {"HTTP/1.0 keeps Content-Length, drops Transfer-Encoding", length10, 0,
       "POST /upload HTTP/1.0\r\nAccept: a\r\nAccept-Language: en-us\r\nConnection: b\r\n"
       "Content-Length: 10\r\nContent-Type: c\r\nDate: d\r\nExpect: 100-continue\r\nFrom: f\r\n"
       "Host: h\r\nLast-Modified: l\r\nUser-Agent: u\r\n\r\n"},
      {"POST without length", emptyPost, 0, "POST /p HTTP/1.1\r\nAccept-Language: en-us\r\n\r\n"},
      {"NULL extra value left out, empty written", extras, 0,
       "HEAD /e HTTP/1.0\r\nAccept-Language: en-us\r\nX-B: \r\nX-C: v\r\n\r\n"},
      {"64-bit length", huge, 0,
       "POST /big HTTP/1.1\r\nAccept-Language: en-us\r\nContent-Length: 18446744073709551615\r\n\r\n"},
      {"a raw blank in the target", Request(kel_upnp::utils::HTTP_GET, "/a b c", HTTP_VERSION_1_1), 0,
       "GET /a%20b%20c HTTP/1.1\r\nAccept-Language: en-us\r\n\r\n"},
      {"method not set", Request(kel_upnp::utils::HTTP_NO_REQUEST, "/", HTTP_VERSION_1_1), 1, ""},
      {"NOTIFY is not built", Request(kel_upnp::utils::HTTP_NOTIFY, "/", HTTP_VERSION_1_1), 1, ""},
      {"version 2", Request(kel_upnp::utils::HTTP_GET, "/", static_cast<HTTPVersion>(2)), 1, ""},
      {"no target", noUri, 1, ""},
      {"empty target", emptyUri, 1, ""},
  };
  for (const RequestCase& c : cases) {
    // Text already in the string tells appending from overwriting. The minimal GET must yield
    // "keptGET / HTTP/1.1" and so on, while a refused row must leave exactly "kept".
    std::string out = "kept";
    EXPECT_EQ(c.result, FormReqHeader(&c.header, out)) << c.what;
    EXPECT_EQ(std::string("kept") + c.bytes, out) << c.what;
  }
  // A null record is refused with 1 before anything is written. It needs its own check because the
  // table stores records by value.
  std::string out = "kept";
  EXPECT_EQ(1, FormReqHeader(nullptr, out));
  EXPECT_EQ("kept", out);
}

// The response counterpart of RequestCase. For refused rows `result` is STREAMING_INVALID_PARAMS,
// where the request builder returns 1.
struct ResponseCase {
  const char* what;
  ResHeaderInfo header;
  int result;
  const char* bytes;
};

// Unlike a request, a response gets no line of its own accord: a bare 200 is just the status line
// and the empty line. Server comes after Transfer-Encoding, so the order is not alphabetical and
// must be kept as listed.
TEST(HeaderCodecTest, ResponseHeadsAreExactBytes) {
  ResHeaderInfo full = Response(206, HTTP_VERSION_1_1);
  full.accept_ranges = T("bytes");
  full.connection = T("close");
  full.content_language = T("en");
  full.content_length = 7;
  full.content_type = T("image/jpeg");
  full.date = T("d");
  full.last_modified = T("l");
  full.transfer_encoding = T("identity");
  full.server = T("s");
  stArgument extra{T("X-Y"), T("z"), nullptr};
  full.additional_headers = &extra;

  // content_length remains 7 in this copy, so the expected bytes show the chunked value removing
  // the Content-Length line here as well.
  ResHeaderInfo chunked = full;
  chunked.transfer_encoding = T("CHUNKED");
  chunked.additional_headers = nullptr;

  ResHeaderInfo chunked10 = chunked;
  chunked10.http_version = HTTP_VERSION_1_0;

  // The reason phrase comes from the status table, not from the record. A code without a row is
  // refused even when its class is known: 299 does not fall back to the text for 200.
  const ResponseCase cases[] = {
      {"200", Response(200, HTTP_VERSION_1_1), 0, "HTTP/1.1 200 OK\r\n\r\n"},
      {"103 Checkpoint", Response(103, HTTP_VERSION_1_1), 0, "HTTP/1.1 103 Checkpoint\r\n\r\n"},
      {"HTTP/1.0", Response(404, HTTP_VERSION_1_0), 0, "HTTP/1.0 404 Not Found\r\n\r\n"},
      {"every field", full, 0,
       "HTTP/1.1 206 Partial Content\r\nAccept-Ranges: bytes\r\nConnection: close\r\n"
       "Content-Language: en\r\nContent-Length: 7\r\nContent-Type: image/jpeg\r\nDate: d\r\n"
       "Last-Modified: l\r\nTransfer-Encoding: identity\r\nServer: s\r\nX-Y: z\r\n\r\n"},
      {"chunked", chunked, 0,
       "HTTP/1.1 206 Partial Content\r\nAccept-Ranges: bytes\r\nConnection: close\r\n"
       "Content-Language: en\r\nContent-Type: image/jpeg\r\nDate: d\r\n"
       "Last-Modified: l\r\nTransfer-Encoding: CHUNKED\r\nServer: s\r\n\r\n"},
      {"chunked HTTP/1.0", chunked10, 0,
       "HTTP/1.0 206 Partial Content\r\nAccept-Ranges: bytes\r\nConnection: close\r\n"
       "Content-Language: en\r\nContent-Type: image/jpeg\r\nDate: d\r\n"
       "Last-Modified: l\r\nServer: s\r\n\r\n"},
      {"600 is not in the table", Response(600, HTTP_VERSION_1_1), STREAMING_INVALID_PARAMS, ""},
      {"299 has no fallback", Response(299, HTTP_VERSION_1_1), STREAMING_INVALID_PARAMS, ""},
      {"version 2", Response(200, static_cast<HTTPVersion>(2)), STREAMING_INVALID_PARAMS, ""},
  };
  for (const ResponseCase& c : cases) {
    std::string out = "kept";
    EXPECT_EQ(c.result, FormResHeader(&c.header, out)) << c.what;
    EXPECT_EQ(std::string("kept") + c.bytes, out) << c.what;
  }
  std::string out = "kept";
  EXPECT_EQ(STREAMING_INVALID_PARAMS, FormResHeader(nullptr, out));
  EXPECT_EQ("kept", out);
}

TEST(HeaderCodecTest, RefusalsNameTheirCause) {
  const struct {
    ReqHeaderInfo header;
    const char* line;
  } requests[] = {
      {Request(kel_upnp::utils::HTTP_NO_REQUEST, "/", HTTP_VERSION_1_1), "Invalid request type!"},
      {Request(kel_upnp::utils::HTTP_GET, "/", static_cast<HTTPVersion>(5)), "Invalid http version!"},
      {Request(kel_upnp::utils::HTTP_GET, "/\r", HTTP_VERSION_1_1), "Invalid request URI!"},
  };
  for (const auto& c : requests) {
    // A new capture for each case keeps a message logged by an earlier row from satisfying the
    // check of a later one. The result codes are ignored here because the table tests already
    // cover them.
    kel_test::LogCapture capture;
    std::string out;
    FormReqHeader(&c.header, out);
    EXPECT_TRUE(capture.Contains(c.line)) << c.line;
  }
  kel_test::LogCapture capture;
  std::string out;
  ResHeaderInfo unknown = Response(600, HTTP_VERSION_1_1);
  FormResHeader(&unknown, out);
  EXPECT_TRUE(capture.Contains("Status string is null."));
}

// Every text field of the two records, to inject into one at a time.
const std::pair<const char*, char* ReqHeaderInfo::*> kRequestFields[] = {
    {"accept", &ReqHeaderInfo::accept},
    {"connection", &ReqHeaderInfo::connection},
    {"content_type", &ReqHeaderInfo::content_type},
    {"date", &ReqHeaderInfo::date},
    {"expect", &ReqHeaderInfo::expect},
    {"from", &ReqHeaderInfo::from},
    {"host", &ReqHeaderInfo::host},
    {"last_modified", &ReqHeaderInfo::last_modified},
    {"transfer_encoding", &ReqHeaderInfo::transfer_encoding},
    {"user_agent", &ReqHeaderInfo::user_agent},
};
// Pointers to members let one loop set each field in turn, and the name beside each pointer
// identifies it in failure messages. The request's `uri` has no entry in the request list because
// a blank in it is rewritten, so it follows a rule of its own and has its own test.
const std::pair<const char*, char* ResHeaderInfo::*> kResponseFields[] = {
    {"accept_ranges", &ResHeaderInfo::accept_ranges},
    {"connection", &ResHeaderInfo::connection},
    {"content_language", &ResHeaderInfo::content_language},
    {"content_type", &ResHeaderInfo::content_type},
    {"date", &ResHeaderInfo::date},
    {"last_modified", &ResHeaderInfo::last_modified},
    {"transfer_encoding", &ResHeaderInfo::transfer_encoding},
    {"server", &ResHeaderInfo::server},
};

// A byte that would end or split a header line, or that no peer expects in
// one. A NUL ends a record's string, so it cannot stand inside one.
bool RefusedInHeader(unsigned byte) { return byte < 0x20 || byte == 0x7F; }

// Runs through every byte value except 0 in each text field, with the other fields left at their
// defaults. Tab (0x09) is refused like the other control bytes, while a blank (0x20) and the bytes
// from 0x80 to 0xFF are accepted.
TEST(HeaderCodecTest, ControlBytesInHeadersAreRefusedAndLeaveTheOutputAlone) {
  for (unsigned byte = 1; byte < 256; ++byte) {
    // The byte sits between two letters, so a check of only the first or last character would miss
    // it. The records below point into this string, so it has to live until both field loops are
    // done.
    std::string text = std::string("a") + static_cast<char>(byte) + "b";
    // Both builders refuse header text with 1.
    const int refused = RefusedInHeader(byte) ? 1 : 0;
    for (const auto& field : kRequestFields) {
      ReqHeaderInfo header = Request(kel_upnp::utils::HTTP_GET, "/", HTTP_VERSION_1_1);
      // Member access binds tighter than the pointer-to-member operator, so this assigns the field
      // that `field.second` selects. HTTP/1.1 matters for transfer_encoding, whose line is left
      // out for HTTP/1.0.
      header.*field.second = &text[0];
      std::string out = "kept";
      EXPECT_EQ(refused, FormReqHeader(&header, out)) << field.first << " byte " << byte;
      // A refusal must not leave a partial head behind. The request line and earlier headers are
      // valid here, so a builder that appended as it went would fail this check.
      if (refused != 0) {
        EXPECT_EQ("kept", out) << field.first << " byte " << byte;
      }
    }
    for (const auto& field : kResponseFields) {
      ResHeaderInfo header = Response(200, HTTP_VERSION_1_1);
      header.*field.second = &text[0];
      std::string out = "kept";
      EXPECT_EQ(refused, FormResHeader(&header, out)) << field.first << " byte " << byte;
      if (refused != 0) {
        EXPECT_EQ("kept", out) << field.first << " byte " << byte;
      }
    }
    // An extra header, as name and as value, behind one that is fine.
    std::string name = std::string("X") + static_cast<char>(byte);
    // Pass 0 puts the byte in the value of X-Bad, and pass 1 puts it in the name, as "X" followed
    // by the byte. The valid X-Good comes first in the list, so the builder must look past the
    // first node and still add nothing when the second is refused.
    for (int asName = 0; asName < 2; ++asName) {
      stArgument bad{asName ? &name[0] : T("X-Bad"), asName ? T("v") : &text[0], nullptr};
      stArgument good{T("X-Good"), T("g"), &bad};
      ReqHeaderInfo request = Request(kel_upnp::utils::HTTP_GET, "/", HTTP_VERSION_1_1);
      request.additional_headers = &good;
      ResHeaderInfo response = Response(200, HTTP_VERSION_1_1);
      response.additional_headers = &good;
      // Both builders write to this one string. On a refusal neither may add to it, so one
      // comparison after both calls covers the two of them.
      std::string out = "kept";
      EXPECT_EQ(refused, FormReqHeader(&request, out)) << "extra " << asName << " " << byte;
      EXPECT_EQ(refused, FormResHeader(&response, out)) << "extra " << asName << " " << byte;
      if (refused != 0) {
        EXPECT_EQ("kept", out);
      }
    }
  }
}

// An empty name would produce a line starting with a colon, so both builders refuse the whole head
// with 1. This differs from a null value, which only drops its own header.
TEST(HeaderCodecTest, AnEmptyExtraHeaderNameIsRefused) {
  stArgument unnamed{T(""), T("v"), nullptr};
  ReqHeaderInfo request = Request(kel_upnp::utils::HTTP_GET, "/", HTTP_VERSION_1_1);
  request.additional_headers = &unnamed;
  ResHeaderInfo response = Response(200, HTTP_VERSION_1_1);
  response.additional_headers = &unnamed;
  std::string out = "kept";
  EXPECT_EQ(1, FormReqHeader(&request, out));
  EXPECT_EQ(1, FormResHeader(&response, out));
  EXPECT_EQ("kept", out);
}

// A blank becomes "%20", other bytes below 0x21 and 0x7F are refused, and the rest pass through
// unchanged. That includes bytes from 0x80 up and the percent sign, so a target that is already
// escaped is not escaped twice.
TEST(HeaderCodecTest, RequestTargetTakesOnlyVisibleBytesAndBlanks) {
  for (unsigned byte = 1; byte < 256; ++byte) {
    const std::string uri = std::string("/a") + static_cast<char>(byte) + "b";
    ReqHeaderInfo header = Request(kel_upnp::utils::HTTP_GET, uri.c_str(), HTTP_VERSION_1_1);
    std::string out = "kept";
    const int result = FormReqHeader(&header, out);
    // The blank has to be tested first: 0x20 is also below 0x21 and would otherwise be expected to
    // be refused.
    if (byte == ' ') {
      EXPECT_EQ(0, result);
      EXPECT_EQ("keptGET /a%20b HTTP/1.1\r\nAccept-Language: en-us\r\n\r\n", out);
    } else if (byte < 0x21 || byte == 0x7F) {
      EXPECT_EQ(1, result) << "byte " << byte;
      EXPECT_EQ("kept", out) << "byte " << byte;
    } else {
      EXPECT_EQ(0, result) << "byte " << byte;
      EXPECT_EQ("keptGET " + uri + " HTTP/1.1\r\nAccept-Language: en-us\r\n\r\n", out);
    }
  }
}

// Pins the wording of rows whose text or presence is unusual, because that text goes into the
// status line as it stands.
TEST(HeaderCodecTest, StatusTableHasItsOwnRowsAndNoFallback) {
  EXPECT_STREQ("Checkpoint", GetStatusString(103));
  EXPECT_STREQ("Request-URI too long", GetStatusString(122));
  EXPECT_STREQ("Switch Proxy", GetStatusString(306));
  EXPECT_STREQ("Resume Incomplete", GetStatusString(308));
  EXPECT_STREQ("HTTP Version not supported", GetStatusString(505));
  // Counts the codes below 1000 that have a text. Adding or removing a row changes the total of
  // 46, so this number has to be updated along with the table.
  std::size_t rows = 0;
  for (std::uint32_t code = 0; code < 1000; ++code) rows += GetStatusString(code) != nullptr;
  EXPECT_EQ(46u, rows);
  // Samples gaps between and beyond the rows. The last value, the largest 32-bit code, lies
  // outside the counting loop and must also give null.
  for (std::uint32_t code : {0u, 99u, 154u, 199u, 284u, 299u, 417u, 506u, 600u, 0xFFFFFFFFu}) {
    EXPECT_EQ(nullptr, GetStatusString(code)) << code;
  }
  // The method text includes the trailing blank that separates it from the target. Methods the
  // builder does not support give null, which matches the refusal of NOTIFY and of an unset method
  // above.
  EXPECT_STREQ("GET ", GetRequest(kel_upnp::utils::HTTP_GET));
  EXPECT_STREQ("HEAD ", GetRequest(kel_upnp::utils::HTTP_HEAD));
  EXPECT_STREQ("POST ", GetRequest(kel_upnp::utils::HTTP_POST));
  EXPECT_EQ(nullptr, GetRequest(kel_upnp::utils::HTTP_SUBSCRIBE));
  EXPECT_EQ(nullptr, GetRequest(kel_upnp::utils::HTTP_NO_REQUEST));
}

// --- Parsed heads into records ---

boost::shared_ptr<HTTPInfo> Parse(const std::string& text) {
  // The text is copied into a heap block of exactly its own size with no NUL after it, so a memory
  // checker can catch a parser that reads past the given length. The block is freed on return, so
  // the message must hold its own copies of whatever is read later.
  auto message = boost::make_shared<HTTPInfo>();
  std::unique_ptr<char[]> buffer(new char[text.size()]);
  std::memcpy(buffer.get(), text.data(), text.size());
  EXPECT_EQ(0, HTTPParser::Parse(buffer.get(), static_cast<unsigned>(text.size()), message))
      << text;
  // The state must be HEAD_COMPLETE even when body bytes follow the head, as in the POST below
  // with "12345". These are EXPECT checks because gtest's ASSERT macros need a function that
  // returns void.
  EXPECT_EQ(kel_upnp::utils::HEAD_COMPLETE, message->GetStatus()) << text;
  return message;
}

// The converters return a raw pointer that the caller owns and must release with the matching free
// function. unique_ptr does not call its deleter on null, so a failed conversion needs no special
// handling.
struct RequestDeleter {
  void operator()(ReqHeaderInfo* h) const { FreeRequestHeader(h); }
};
struct ResponseDeleter {
  void operator()(ResHeaderInfo* h) const { FreeResponseHeader(h); }
};
using RequestRecord = std::unique_ptr<ReqHeaderInfo, RequestDeleter>;
using ResponseRecord = std::unique_ptr<ResHeaderInfo, ResponseDeleter>;

using Extras = std::vector<std::pair<std::string, std::string>>;
// NULL values show as "<null>".
Extras ExtrasOf(const stArgument* list) {
  // Keeps list order and duplicates so tests can compare both, and a null list gives an empty
  // result. Each node must have a name, since it is turned into a std::string without a null
  // check.
  Extras out;
  for (; list != nullptr; list = list->next) {
    out.emplace_back(list->name, list->value != nullptr ? list->value : "<null>");
  }
  return out;
}

// Makes an absent field comparable as text and keeps it distinct from an empty string, which would
// show as "".
std::string Text(const char* field) { return field != nullptr ? field : "<null>"; }

// Known names match in any case, and the last value wins: "Host: first" then "HOST: second" gives
// "second". A known header with no value becomes null. Unknown headers keep their order and
// duplicates, so X-One appears twice. The target stays escaped as received.
TEST(HeaderCodecTest, RequestHeadMapsToRecord) {
  const boost::shared_ptr<HTTPInfo> message = Parse(
      "POST /a%20b?q=1 HTTP/1.1\r\nHost: first\r\nX-One: 1\r\naccept: */*\r\nX-One: 2\r\n"
      "HOST: second\r\nX-Empty:\r\nUser-Agent: ua\r\nContent-Length: 5\r\nConnection:\r\n"
      "Expect: 100-continue\r\nFrom: f\r\nDate: d\r\nLast-Modified: l\r\nContent-Type: t\r\n"
      "X-Last: z\r\n\r\n12345");
  RequestRecord header(FormRequestHeaderInfo(message));
  ASSERT_NE(nullptr, header);
  EXPECT_EQ(kel_upnp::utils::HTTP_POST, header->request_type);
  EXPECT_EQ("/a%20b?q=1", Text(header->uri));
  EXPECT_EQ(HTTP_VERSION_1_1, header->http_version);
  EXPECT_EQ("second", Text(header->host));
  EXPECT_EQ("*/*", Text(header->accept));
  EXPECT_EQ("ua", Text(header->user_agent));
  EXPECT_EQ("<null>", Text(header->connection));
  EXPECT_EQ("100-continue", Text(header->expect));
  EXPECT_EQ("f", Text(header->from));
  EXPECT_EQ("d", Text(header->date));
  EXPECT_EQ("l", Text(header->last_modified));
  EXPECT_EQ("t", Text(header->content_type));
  EXPECT_EQ("<null>", Text(header->transfer_encoding));
  EXPECT_EQ(5u, header->content_length);
  EXPECT_EQ((Extras{{"X-One", "1"}, {"X-One", "2"}, {"X-Empty", "<null>"}, {"X-Last", "z"}}),
            ExtrasOf(header->additional_headers));
  // The message keeps its own headers.
  std::vector<kel_upnp::utils::NameValue*> all;
  // All 15 header lines of the input must still be there, counting both Host lines, both X-One
  // lines and the two without a value. Conversion therefore neither removes nor merges headers in
  // the message.
  message->GetHeader(all);
  EXPECT_EQ(15u, all.size());
}

// The message is a temporary released at the end of this statement, so the record's text must not
// point into it. Host is not a response field and so lands among the extras, and a missing
// Content-Length leaves the length at 0.
TEST(HeaderCodecTest, ResponseHeadMapsToRecord) {
  ResponseRecord header(FormResponseHeaderInfo(Parse(
      "HTTP/1.1 206 Partial\r\nServer: one\r\nAccept-Ranges: bytes\r\nX-A: a\r\nServer: two\r\n"
      "Content-Language: en\r\nTransfer-Encoding: chunked\r\nConnection: close\r\nDate: d\r\n"
      "Last-Modified: l\r\nContent-Type: t\r\nX-A: b\r\nHost: h\r\n\r\n")));
  ASSERT_NE(nullptr, header);
  EXPECT_EQ(HTTP_VERSION_1_1, header->http_version);
  EXPECT_EQ(206u, header->status_code);
  EXPECT_EQ("two", Text(header->server));
  EXPECT_EQ("bytes", Text(header->accept_ranges));
  EXPECT_EQ("en", Text(header->content_language));
  EXPECT_EQ("chunked", Text(header->transfer_encoding));
  EXPECT_EQ("close", Text(header->connection));
  EXPECT_EQ("d", Text(header->date));
  EXPECT_EQ("l", Text(header->last_modified));
  EXPECT_EQ("t", Text(header->content_type));
  EXPECT_EQ(0u, header->content_length);
  EXPECT_EQ((Extras{{"X-A", "a"}, {"X-A", "b"}, {"Host", "h"}}),
            ExtrasOf(header->additional_headers));
}

// An unrecognised version becomes 1.1 in a request but 1.0 in a response. "HTTP/2.0" shows both:
// the request row expects HTTP_VERSION_1_1 and the response row HTTP_VERSION_1_0.
TEST(HeaderCodecTest, VersionsDefaultInOppositeDirections) {
  const struct {
    const char* head;
    bool request;
    HTTPVersion version;
  } cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", true, HTTP_VERSION_1_0},
      {"GET / HTTP/1.1\r\n\r\n", true, HTTP_VERSION_1_1},
      {"GET / HTTP/0.9\r\n\r\n", true, HTTP_VERSION_1_1},
      {"GET / HTTP/2.0\r\n\r\n", true, HTTP_VERSION_1_1},
      {"HTTP/1.0 200 OK\r\n\r\n", false, HTTP_VERSION_1_0},
      {"HTTP/1.1 200 OK\r\n\r\n", false, HTTP_VERSION_1_1},
      {"HTTP/2.0 200 OK\r\n\r\n", false, HTTP_VERSION_1_0},
      {"HTTP/1.2 200 OK\r\n\r\n", false, HTTP_VERSION_1_0},
  };
  for (const auto& c : cases) {
    if (c.request) {
      RequestRecord header(FormRequestHeaderInfo(Parse(c.head)));
      ASSERT_NE(nullptr, header) << c.head;
      EXPECT_EQ(c.version, header->http_version) << c.head;
    } else {
      ResponseRecord header(FormResponseHeaderInfo(Parse(c.head)));
      ASSERT_NE(nullptr, header) << c.head;
      EXPECT_EQ(c.version, header->http_version) << c.head;
    }
  }
}

// Only plain digits that fit in 64 bits count: 18446744073709551615 is kept, while one more
// overflows to 0. Signs and trailing letters also give 0. A genuine "0" yields the same length, so
// the log message is what tells it from a bad value.
TEST(HeaderCodecTest, ContentLengthIsAnUnsignedSixtyFourBitNumber) {
  const struct {
    const char* value;
    std::uint64_t length;
    bool logged;
  } cases[] = {
      {"10", 10, false},
      {"0", 0, false},
      {"18446744073709551615", UINT64_MAX, false},
      {"18446744073709551616", 0, true},
      {"-5", 0, true},
      {"+5", 0, true},
      {"12abc", 0, true},
      {"abc", 0, true},
      {"", 0, true},
  };
  for (const auto& c : cases) {
    // Headers set after the parse, so that the framing does not refuse them
    // first: the record reads what the message holds.
    boost::shared_ptr<HTTPInfo> request = Parse("GET / HTTP/1.1\r\n\r\n");
    boost::shared_ptr<HTTPInfo> response = Parse("HTTP/1.1 200 OK\r\n\r\n");
    // The two spellings differ on purpose, so each converter must recognise the name whatever its
    // case. The null extras checked below show that the header is consumed even when its number is
    // bad, not kept as an unknown one.
    request->SetHeader("Content-Length", c.value);
    response->SetHeader("content-length", c.value);
    // Starts after parsing and setup, so it holds only what the conversions log. It covers both of
    // them, so a false result means neither one complained.
    kel_test::LogCapture capture;
    RequestRecord req(FormRequestHeaderInfo(request));
    ResponseRecord res(FormResponseHeaderInfo(response));
    ASSERT_NE(nullptr, req);
    ASSERT_NE(nullptr, res);
    EXPECT_EQ(c.length, req->content_length) << c.value;
    EXPECT_EQ(c.length, res->content_length) << c.value;
    EXPECT_EQ(nullptr, req->additional_headers) << c.value;
    EXPECT_EQ(nullptr, res->additional_headers) << c.value;
    EXPECT_EQ(c.logged, capture.Contains("bad conversion.. making length 0!")) << c.value;
  }
}

// A received name that holds only blanks before a NUL copies as blanks; it is
// left out rather than kept as a header no head could carry.
TEST(HeaderCodecTest, ANameBeginningWithNulIsLeftOut) {
  // The pieces with a NUL need an explicit length, because building a std::string from a plain
  // literal stops at the first NUL. Copied as C strings, the names become empty and two blanks;
  // both are dropped and only X-K remains.
  boost::shared_ptr<HTTPInfo> message = Parse(
      std::string("HTTP/1.1 200 OK\r\n") + std::string("\0x", 2) + ": b\r\n" +
      std::string("  \0y", 4) + ": c\r\nX-K: v\r\n\r\n");
  ResponseRecord header(FormResponseHeaderInfo(message));
  ASSERT_NE(nullptr, header);
  EXPECT_EQ((Extras{{"X-K", "v"}}), ExtrasOf(header->additional_headers));
}

// A response head has no target, so converting it as a request logs the cause and returns null
// instead of a partly filled record. An empty message pointer gives null from both converters.
TEST(HeaderCodecTest, RequestRecordNeedsAUri) {
  kel_test::LogCapture capture;
  EXPECT_EQ(nullptr, FormRequestHeaderInfo(Parse("HTTP/1.1 200 OK\r\n\r\n")));
  EXPECT_TRUE(capture.Contains("GetURI failed"));
  EXPECT_EQ(nullptr, FormRequestHeaderInfo(boost::shared_ptr<HTTPInfo>()));
  EXPECT_EQ(nullptr, FormResponseHeaderInfo(boost::shared_ptr<HTTPInfo>()));
}

// A record built from a parsed head builds a head that parses back into the
// same record.
TEST(HeaderCodecTest, BuiltHeadsParseBackToTheirRecords) {
  RequestRecord request(FormRequestHeaderInfo(Parse(
      "GET /x HTTP/1.1\r\nHost: h\r\nAccept: a\r\nX-K: v\r\nUser-Agent: u\r\n\r\n")));
  ASSERT_NE(nullptr, request);
  std::string text;
  ASSERT_EQ(0, FormReqHeader(request.get(), text));
  RequestRecord again(FormRequestHeaderInfo(Parse(text)));
  ASSERT_NE(nullptr, again);
  // The builder adds Accept-Language, which has no field in the record, so it comes back as an
  // extra. It stands before X-K because additional headers are written last.
  EXPECT_EQ("h", Text(again->host));
  EXPECT_EQ("a", Text(again->accept));
  EXPECT_EQ("u", Text(again->user_agent));
  EXPECT_EQ((Extras{{"Accept-Language", "en-us"}, {"X-K", "v"}}),
            ExtrasOf(again->additional_headers));

  ResponseRecord response(FormResponseHeaderInfo(
      Parse("HTTP/1.1 200 OK\r\nServer: s\r\nContent-Length: 3\r\nX-K: v\r\n\r\n")));
  ASSERT_NE(nullptr, response);
  // The builder appends, so the request text must be cleared before the string is used again.
  text.clear();
  ASSERT_EQ(0, FormResHeader(response.get(), text));
  // Server arrived before Content-Length but is written after it: the builder follows its own
  // field order, not the order of arrival.
  EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nServer: s\r\nX-K: v\r\n\r\n", text);
}

}  // namespace
