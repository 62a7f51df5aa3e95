#include "utils/http_parser.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/log_capture.h"

using namespace kel_upnp::utils;

namespace {

using Pieces = std::vector<std::string>;

struct PiecesFed {
  int result = 0;
  int failedAt = -1;     // index of the piece that was refused
  int completedAt = -1;  // index of the piece that completed the message
};

// Feeds pieces as a receiver does, each from a buffer of exactly its size,
// stopping at the first error or at completion.
PiecesFed Feed(boost::shared_ptr<HTTPInfo>& message, const Pieces& pieces,
                const HTTPParser::Limits& limits = HTTPParser::Limits()) {
  PiecesFed out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::unique_ptr<char[]> buffer(new char[pieces[i].size()]);
    std::memcpy(buffer.get(), pieces[i].data(), pieces[i].size());
    out.result = HTTPParser::Parse(buffer.get(), static_cast<unsigned>(pieces[i].size()), message,
                                   limits);
    if (out.result != 0) {
      out.failedAt = static_cast<int>(i);
      return out;
    }
    message->SetParsingStatus(PARSING_CONTINUE);
    if (message->GetState() == MESSAGE_COMPLETE) {
      out.completedAt = static_cast<int>(i);
      return out;
    }
  }
  return out;
}

boost::shared_ptr<HTTPInfo> NewMessage() { return boost::make_shared<HTTPInfo>(); }

// Reading empties the message, so GetProcessedBodySize must be checked before this is called; a
// second call returns an empty string.
std::string Body(HTTPInfo& message) {
  std::string body;
  message.ReadBody(body);
  return body;
}

// Copies names and values out of the list, whose entries are pointers, so the result stays usable
// after the message is cleaned or destroyed.
std::vector<std::pair<std::string, std::string>> Headers(const HTTPInfo& message) {
  std::vector<NameValue*> list;
  message.GetHeader(list);
  std::vector<std::pair<std::string, std::string>> out;
  for (const NameValue* header : list) out.emplace_back(header->name, header->value);
  return out;
}

// Everything a parse yields, for comparing parses of the same bytes.
struct Snapshot {
  std::string startLine;
  std::string uri;
  int requestType = 0;
  int statusCode = 0;
  int major = 0;
  int minor = 0;
  bool isRequest = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::uint64_t contentLength = 0;

  bool operator==(const Snapshot& o) const {
    return startLine == o.startLine && uri == o.uri && requestType == o.requestType &&
           statusCode == o.statusCode && major == o.major && minor == o.minor &&
           isRequest == o.isRequest && headers == o.headers && body == o.body &&
           contentLength == o.contentLength;
  }
};

Snapshot Take(HTTPInfo& message) {
  Snapshot s;
  message.GetStartLine(s.startLine);
  message.GetURI(s.uri);
  s.requestType = message.GetRequestType();
  s.statusCode = message.GetStatusCode();
  message.GetHTTPVersion(s.major, s.minor);
  s.isRequest = message.IsRequest();
  s.headers = Headers(message);
  // This drains the body, so a message can be snapshotted usefully only once.
  s.body = Body(message);
  s.contentLength = message.GetContentLength();
  return s;
}

// Cuts must be ascending and lie strictly inside the text. Split("abcd", {1, 3}) gives "a", "bc",
// "d"; a repeated cut would give an empty piece, which Parse refuses, and a descending one would
// make the unsigned length wrap.
Pieces Split(const std::string& text, std::vector<std::size_t> cuts) {
  Pieces pieces;
  std::size_t from = 0;
  // The end of the text acts as a last cut, so the loop also emits the tail.
  cuts.push_back(text.size());
  for (std::size_t cut : cuts) {
    pieces.push_back(text.substr(from, cut - from));
    from = cut;
  }
  return pieces;
}

class HttpParserTest : public ::testing::Test {
 protected:
  // Keeps the parser's debug lines off the test output.
  kel_test::LogCapture capture;
};

TEST_F(HttpParserTest, HeadInThreePacketsCompletesWithTheThird) {
  auto message = NewMessage();
  Pieces pieces = {"GET /a HT", "TP/1.1\r\nHOST: x\r\n", "\r\n"};
  auto first = Feed(message, {pieces[0], pieces[1]});
  EXPECT_EQ(0, first.result);
  EXPECT_EQ(-1, first.completedAt);
  // The status stays at the start-line stage although a complete header line has arrived; it moves
  // on only with the empty line.
  EXPECT_EQ(HEAD_START_LINE, message->GetStatus());
  // A second Feed continues the same message, and its index starts again at 0 for the third
  // packet.
  EXPECT_EQ(0, Feed(message, {pieces[2]}).completedAt);
  Snapshot s = Take(*message);
  EXPECT_EQ("/a", s.uri);
  EXPECT_EQ(1, s.major);
  EXPECT_EQ(1, s.minor);
  EXPECT_EQ(HTTP_GET, s.requestType);
  ASSERT_EQ(1u, s.headers.size());
  EXPECT_EQ("HOST", s.headers[0].first);
  EXPECT_EQ("x", s.headers[0].second);
}

TEST_F(HttpParserTest, EmptyLineSplitAfterTheSecondCr) {
  auto message = NewMessage();
  // The four bytes that end the head are spread over two packets. The parser has to recognise the
  // end from the lone LF and still treat the Z in the same packet as body.
  auto fed = Feed(message, {"POST / HTTP/1.1\r\nContent-Length: 1\r\n\r", "\nZ"});
  EXPECT_EQ(1, fed.completedAt);
  EXPECT_EQ("Z", Body(*message));
}

TEST_F(HttpParserTest, SurplusAfterAContentLengthBodyIsDropped) {
  auto message = NewMessage();
  EXPECT_EQ(0, Feed(message, {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloEXTRA!"})
                   .completedAt);
  EXPECT_EQ(5u, message->GetContentLength());
  EXPECT_EQ(5u, message->GetProcessedBodySize());
  EXPECT_EQ("hello", Body(*message));
}

// Sizes past 4 GiB keep all their bits, on 32-bit targets too: a length cut
// to 32 bits would end these bodies after a few bytes.
TEST_F(HttpParserTest, SizesBeyondFourGiBKeepTheirSixtyFourBits) {
  auto announced = NewMessage();
  auto fed = Feed(announced, {"POST / HTTP/1.1\r\nContent-Length: 5000000000\r\n\r\n",
                              std::string(1000, 'b')});
  EXPECT_EQ(0, fed.result);
  EXPECT_EQ(-1, fed.completedAt);
  // Held in 32 bits, this length would read as 705032704.
  EXPECT_EQ(5000000000u, announced->GetContentLength());
  EXPECT_EQ(1000u, announced->GetProcessedBodySize());

  // 0x100000005 is 4 GiB and 5 bytes: "hello", its CR LF and the last chunk
  // are all data of that one chunk.
  auto chunked = NewMessage();
  fed = Feed(chunked, {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                       "100000005\r\nhello", "\r\n0\r\n\r\n"});
  EXPECT_EQ(0, fed.result);
  EXPECT_EQ(-1, fed.completedAt);
  // After "hello" (5 bytes) come CR LF (2), "0" with its CR LF (3) and the last CR LF (2), 12 in
  // all. Cut to 32 bits the size would be 5, and the message would complete at the zero chunk.
  EXPECT_EQ(12u, chunked->GetProcessedBodySize());
  EXPECT_EQ("hello\r\n0\r\n\r\n", Body(*chunked));
}

TEST_F(HttpParserTest, MessagesWithoutABodyCompleteWithTheirHead) {
  // An empty Content-Length value counts as 0, and a response with neither length nor chunked
  // coding is taken to have no body instead of being read until the connection closes.
  const char* heads[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n",
      "HTTP/1.1 200 OK\r\nEXT:\r\n\r\n",
      "NOTIFY * HTTP/1.1\r\n\r\n",
  };
  for (const char* head : heads) {
    auto message = NewMessage();
    // What follows the head of a message without a body is none of its business.
    auto fed = Feed(message, {std::string(head) + "more bytes"});
    EXPECT_EQ(0, fed.completedAt) << head;
    EXPECT_EQ(HEAD_COMPLETE, message->GetStatus()) << head;
    EXPECT_EQ(0u, message->GetContentLength()) << head;
    EXPECT_EQ(0u, message->GetProcessedBodySize()) << head;
  }
}

TEST_F(HttpParserTest, ChunkedBodyInOnePacketAndByteByByte) {
  const std::string text =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  auto whole = NewMessage();
  EXPECT_EQ(0, Feed(whole, {text}).completedAt);
  EXPECT_EQ(5u, whole->GetProcessedBodySize());
  unsigned length = 0;
  char* body = whole->GetBody(length);
  EXPECT_EQ(5u, length);
  EXPECT_EQ(0, std::memcmp("hello", body, 5));
  std::free(body);

  auto bytewise = NewMessage();
  Pieces bytes;
  for (char c : text) bytes.push_back(std::string(1, c));
  auto fed = Feed(bytewise, bytes);
  // The text ends in "0", CR, LF, CR, LF, so the LF after the 0 has index size - 3. The message
  // completes there without waiting for the final empty line, which is why some inputs in these
  // tests leave that line out.
  EXPECT_EQ(static_cast<int>(text.size()) - 3, fed.completedAt);  // the LF after the 0
  EXPECT_EQ(5u, bytewise->GetProcessedBodySize());
  EXPECT_EQ("hello", Body(*bytewise));
}

TEST_F(HttpParserTest, ChunkSizeLines) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string data26(26, 'd');
  struct Case {
    Pieces body;
    const char* what;
  };
  // 1a is hexadecimal for 26, the length of the data. Extensions after the semicolon are ignored,
  // an unfinished line is kept until its LF arrives, and leading zeros do not count towards the
  // size of the number, so more than sixteen digits can be valid.
  const Case cases[] = {
      {{"1a;name=value\r\n" + data26 + "\r\n0\r\n\r\n"}, "extension"},
      {{"1", "a", "\r\n", data26 + "\r\n0\r\n"}, "size line over three packets"},
      {{"1a\r", "\n" + data26 + "\r\n0\r\n"}, "split between CR and LF"},
      {{" 1A \r\n" + data26 + "\r\n0\r\n"}, "blanks and capitals"},
      {{"000000000000000000001a\r\n" + data26 + "\r\n0\r\n"}, "leading zeros"},
  };
  for (const Case& c : cases) {
    auto message = NewMessage();
    Pieces pieces = c.body;
    // The head travels as its own packet, so the size line starts exactly at a packet border.
    pieces.insert(pieces.begin(), head);
    EXPECT_NE(-1, Feed(message, pieces).completedAt) << c.what;
    EXPECT_EQ(data26, Body(*message)) << c.what;
  }
}

TEST_F(HttpParserTest, EmptyChunkSizeLineIsRefused) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The empty line appears directly after the head, then split between CR and LF, then after a
  // finished chunk. In the last case the first CR LF after "hello" closes the data, and only the
  // second one is an empty size line.
  const Pieces cases[] = {{head + "\r\n5\r\nhello\r\n0\r\n\r\n"},
                          {head, "\r", "\n5\r\nhello\r\n0\r\n"},
                          {head + "5\r\nhello\r\n\r\n0\r\n"}};
  for (const Pieces& pieces : cases) {
    auto message = NewMessage();
    EXPECT_EQ(1, Feed(message, pieces).result) << pieces[0];
    EXPECT_EQ(MESSAGE_ERROR, message->GetState());
  }
}

TEST_F(HttpParserTest, LinesWithoutAColon) {
  auto first = NewMessage();
  EXPECT_EQ(1, Feed(first, {"GET / HTTP/1.1\r\nNoColon\r\n\r\n"}).result);

  auto folded = NewMessage();
  // A line that starts with a blank continues the previous value, so no colon is needed and the
  // result is one header. In the message above there is no header yet to continue.
  EXPECT_EQ(0, Feed(folded, {"GET / HTTP/1.1\r\nX: a\r\n more\r\n\r\n"}).completedAt);
  auto headers = Headers(*folded);
  ASSERT_EQ(1u, headers.size());
  EXPECT_EQ("a more", headers[0].second);
}

TEST_F(HttpParserTest, StartLines) {
  struct Case {
    const char* line;
    int result;
    int statusCode;
    int requestType;
  };
  // Fields are filled from left to right and keep their values when a later part fails: "GET /" is
  // refused for its missing version, yet the method is already HTTP_GET. A status code that is not
  // a plain number in range stays 0. An unknown method such as FOO is no error, but "HTTP/1.1 200"
  // is, since nothing follows the code.
  const Case cases[] = {
      {"HTTP/1.1 200", 1, 0, HTTP_NO_REQUEST},
      {"HTTP/1.1 200 X", 0, 200, HTTP_NO_REQUEST},
      {"HTTP/1.1   204   No Content", 0, 204, HTTP_NO_REQUEST},
      {"HTTP/1.1 2x0 OK", 1, 0, HTTP_NO_REQUEST},
      {"HTTP/1.1 -200 OK", 1, 0, HTTP_NO_REQUEST},
      {"HTTP/1.1 99999999999 OK", 1, 0, HTTP_NO_REQUEST},
      {"HTTP/1 200 OK", 1, 0, HTTP_NO_REQUEST},
      {"HTTP/x.1 200 OK", 1, 0, HTTP_NO_REQUEST},
      {"FOO / HTTP/1.1", 0, 0, HTTP_NO_REQUEST},
      {"SUBSCRIBE /evt HTTP/1.1", 0, 0, HTTP_SUBSCRIBE},
      {"GET", 1, 0, HTTP_NO_REQUEST},
      {"GET /", 1, 0, HTTP_GET},
      {"GET / HTTP", 1, 0, HTTP_GET},
      {"GET / HTTP/11", 1, 0, HTTP_GET},
      {"GET / HTTP/1.x", 1, 0, HTTP_GET},
      {"", 1, 0, HTTP_NO_REQUEST},
  };
  for (const Case& c : cases) {
    auto message = NewMessage();
    EXPECT_EQ(c.result, Feed(message, {std::string(c.line) + "\r\n\r\n"}).result) << c.line;
    EXPECT_EQ(c.statusCode, message->GetStatusCode()) << c.line;
    EXPECT_EQ(c.requestType, message->GetRequestType()) << c.line;
  }
}

TEST_F(HttpParserTest, InvalidParameters) {
  char byte = 'G';
  boost::shared_ptr<HTTPInfo> none;
  EXPECT_EQ(1, HTTPParser::Parse(&byte, 1, none));
  auto message = NewMessage();
  EXPECT_EQ(1, HTTPParser::Parse(nullptr, 1, message));
  EXPECT_EQ(1, HTTPParser::Parse(&byte, 0, message));
  EXPECT_TRUE(capture.Contains("Invalid params!!!"));
  // Bad arguments are refused before the message is touched, so it can still be used for a proper
  // parse.
  EXPECT_EQ(HEAD_NOT_STARTED, message->GetStatus());
  EXPECT_EQ(MESSAGE_IN_PROGRESS, message->GetState());
}

TEST_F(HttpParserTest, NothingIsTakenAfterTheEndOrAfterAnError) {
  auto chunked = NewMessage();
  ASSERT_EQ(0, Feed(chunked, {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "2\r\nab\r\n0\r\n"})
                   .completedAt);
  std::string more = "\r\n5\r\nhello\r\n";
  // Bytes after completion are accepted with result 0 and ignored, whereas a failed message,
  // tested below, keeps answering 1 even for a valid request.
  EXPECT_EQ(0, HTTPParser::Parse(&more[0], static_cast<unsigned>(more.size()), chunked));
  EXPECT_EQ("ab", Body(*chunked));
  EXPECT_EQ(MESSAGE_COMPLETE, chunked->GetState());

  auto failed = NewMessage();
  ASSERT_EQ(1, Feed(failed, {"GET / HTTP/1.1\r\n: x\r\n\r\n"}).result);
  std::string next = "GET / HTTP/1.1\r\n\r\n";
  EXPECT_EQ(1, HTTPParser::Parse(&next[0], static_cast<unsigned>(next.size()), failed));
  EXPECT_EQ(0u, failed->GetProcessedBodySize());
}

// The same bytes give the same message however they are cut into packets.
struct CorpusEntry {
  const char* name;
  std::string text;
  std::size_t needed;  // bytes up to the one that completes the message
  std::size_t headerCount;
  std::string body;
};

std::vector<CorpusEntry> Corpus() {
  std::vector<CorpusEntry> corpus;
  auto add = [&corpus](const char* name, const std::string& message, const std::string& after,
                       std::size_t headerCount, const std::string& body) {
    // Keeping the trailing bytes separate makes the length of the message proper the completion
    // point, so no entry needs a hand-counted offset.
    corpus.push_back({name, message + after, message.size(), headerCount, body});
  };
  add("plain request",
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
      "MX: 3\r\nST: ssdp:all\r\n\r\n",
      "", 4, "");
  const std::string envelope = "<s:Envelope><s:Body/></s:Envelope>";
  add("content-length body",
      "POST /ctl HTTP/1.1\r\nHOST: 10.0.0.1:8387\r\nCONTENT-LENGTH: " +
          std::to_string(envelope.size()) + "\r\nSOAPACTION: \"urn:x#A\"\r\n\r\n" + envelope,
      "TRAILING", 3, envelope);
  const std::string data26 = "abcdefghijklmnopqrstuvwxyz";
  // This message ends at the LF after the 0, so the empty line is passed as trailing bytes. The
  // hexadecimal sizes 1A and 10 stand for 26 letters and 16 characters.
  add("chunked body",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nServer: s\r\n\r\n"
      "5;name=value\r\nhello\r\n1A\r\n" + data26 + "\r\n1\r\n!\r\n10\r\n0123456789abcdef\r\n0\r\n",
      "\r\n", 2, "hello" + data26 + "!0123456789abcdef");
  // The two continuation lines join X-Long, which leaves three headers from five lines.
  add("folded header",
      "NOTIFY /evt HTTP/1.1\r\nNT: upnp:event\r\nX-Long: a\r\n more\r\n\tand more\r\n"
      "CONTENT-LENGTH: 3\r\n\r\nxyz",
      "", 3, "xyz");
  add("response",
      "HTTP/1.0 404 Not Found\r\nServer: x\r\nContent-Length: 9\r\n\r\nnot found", "", 2,
      "not found");
  add("duplicate headers", "NOTIFY * HTTP/1.1\r\nST: a\r\nST: b\r\nst: c\r\n\r\n", "", 3, "");
  add("response without framing", "HTTP/1.1 200 OK\r\nEXT:\r\n\r\n", "body?", 1, "");
  return corpus;
}

void ExpectSameAtEverySplit(const CorpusEntry& entry, const Snapshot& reference,
                            const Pieces& pieces, const std::string& how) {
  auto message = NewMessage();
  PiecesFed fed = Feed(message, pieces);
  ASSERT_EQ(0, fed.result) << entry.name << ": " << how;
  ASSERT_NE(-1, fed.completedAt) << entry.name << ": " << how;
  std::size_t before = 0;
  for (int i = 0; i < fed.completedAt; ++i) before += pieces[i].size();
  const std::size_t after = before + pieces[fed.completedAt].size();
  EXPECT_TRUE(before < entry.needed && entry.needed <= after)
      << entry.name << ": " << how << " completed in bytes " << before << ".." << after;
  EXPECT_TRUE(reference == Take(*message)) << entry.name << ": " << how;
}

TEST_F(HttpParserTest, SplitInvariance) {
  // The fixed seed makes a failing pair of cuts reproducible with the same standard library.
  std::mt19937 random(20240611);
  for (const CorpusEntry& entry : Corpus()) {
    const std::string& text = entry.text;
    auto whole = NewMessage();
    ASSERT_EQ(0, Feed(whole, {text}).completedAt) << entry.name;
    const Snapshot reference = Take(*whole);
    // The reference is itself checked against the entry; otherwise a parser that was wrong in the
    // same way at every split would pass.
    EXPECT_EQ(entry.headerCount, reference.headers.size()) << entry.name;
    EXPECT_EQ(entry.body, reference.body) << entry.name;

    for (std::size_t cut = 1; cut < text.size(); ++cut) {
      ExpectSameAtEverySplit(entry, reference, Split(text, {cut}), "cut " + std::to_string(cut));
      // Clearing after each parse keeps the captured log from growing over thousands of runs.
      capture.Clear();
    }
    // Cuts from 1 to size - 1 leave no empty first or last piece. Two distinct cuts in ascending
    // order, as arranged below, do the same for the middle piece and meet the precondition of
    // Split.
    std::uniform_int_distribution<std::size_t> anywhere(1, text.size() - 1);
    for (int round = 0; round < 200; ++round) {
      std::size_t a = anywhere(random), b = anywhere(random);
      while (b == a) b = anywhere(random);
      if (a > b) std::swap(a, b);
      ExpectSameAtEverySplit(entry, reference, Split(text, {a, b}),
                             "cuts " + std::to_string(a) + "," + std::to_string(b));
      capture.Clear();
    }
    Pieces bytes;
    for (char c : text) bytes.push_back(std::string(1, c));
    ExpectSameAtEverySplit(entry, reference, bytes, "byte by byte");
    capture.Clear();
  }
}

TEST_F(HttpParserTest, HostileInputsAreRefused) {
  const std::string post = "POST / HTTP/1.1\r\n";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* what;
    Pieces pieces;
  };
  Pieces longSizeLine = {chunked, "1;"};
  for (int i = 0; i < 11; ++i) longSizeLine.push_back(std::string(100, 'e'));
  longSizeLine.push_back("\r\nx\r\n0\r\n");
  const Case cases[] = {
      {"negative Content-Length", {post + "Content-Length: -1\r\n\r\nbody"}},
      {"signed Content-Length", {post + "Content-Length: +4\r\n\r\nbody"}},
      {"overflowing Content-Length", {post + "Content-Length: 18446744073709551616\r\n\r\nx"}},
      {"letters in Content-Length", {post + "Content-Length: abc\r\n\r\n"}},
      {"digits and letters in Content-Length", {post + "Content-Length: 12a\r\n\r\n"}},
      {"Content-Length with Transfer-Encoding",
       {post + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"}},
      {"Chunked with a capital", {post + "Transfer-Encoding: Chunked\r\n\r\n"}},
      {"list of codings", {post + "Transfer-Encoding: gzip, chunked\r\n\r\n"}},
      {"negative chunk size", {chunked + "-1\r\nabc\r\n0\r\n"}},
      {"signed chunk size", {chunked + "+1\r\na\r\n0\r\n"}},
      {"hex prefix", {chunked + "0x1a\r\n"}},
      {"17-digit chunk size", {chunked + "10000000000000000\r\nabc"}},
      {"17-digit chunk size split", {chunked, "1000000000", "0000000\r\nabc"}},
      {"size line without digits", {chunked + ";ext\r\nabc\r\n"}},
      {"size line over 1 KiB", {chunked + "1;" + std::string(1100, 'e') + "\r\nx\r\n0\r\n"}},
      {"size line over 1 KiB in pieces", longSizeLine},
      {"empty header name", {post + ": x\r\n\r\n"}},
      {"blank header name", {post + " \t: x\r\nContent-Length: 2\r\n\r\nab"}},
      {"header line before any header", {post + "NoColon\r\nContent-Length: 2\r\n\r\nab"}},
  };
  for (const Case& c : cases) {
    auto message = NewMessage();
    PiecesFed fed = Feed(message, c.pieces);
    EXPECT_NE(0, fed.result) << c.what;
    EXPECT_EQ(MESSAGE_ERROR, message->GetState()) << c.what;
    EXPECT_EQ(PARSING_STOP, message->GetParsingStatus()) << c.what;
    EXPECT_EQ(0u, message->GetProcessedBodySize()) << c.what;
  }
}

TEST_F(HttpParserTest, HeadBoundIsEnforcedAsSoonAsItIsPassed) {
  const std::uint64_t bound = HTTPParser::kMaxHeadLength;
  ASSERT_EQ(64u * 1024u, bound);
  auto headOf = [](std::size_t total) {
    std::string head = "GET / HTTP/1.1\r\nX: ";
    head += std::string(total - head.size() - 4, 'p');
    return head + "\r\n\r\n";
  };
  auto packets = [](const std::string& text) {
    Pieces pieces;
    for (std::size_t at = 0; at < text.size(); at += 1024) pieces.push_back(text.substr(at, 1024));
    return pieces;
  };

  auto exact = NewMessage();
  EXPECT_EQ(63, Feed(exact, packets(headOf(bound))).completedAt);

  auto over = NewMessage();
  const Pieces overPieces = packets(headOf(bound + 1));
  PiecesFed fed = Feed(over, overPieces);
  EXPECT_EQ(1, fed.result);
  EXPECT_EQ(64, fed.failedAt);

  // 70 KiB: refused with the packet that passes the bound, long before the end.
  auto huge = NewMessage();
  fed = Feed(huge, packets(headOf(70 * 1024)));
  EXPECT_EQ(1, fed.result);
  EXPECT_EQ(64, fed.failedAt);
  EXPECT_EQ(MESSAGE_ERROR, huge->GetState());

  // Still within the bound in one packet of body bytes: only the head counts.
  auto withBody = NewMessage();
  std::string big = headOf(bound);
  big.replace(big.size() - 4, 4, "\r\nContent-Length: 100000\r\n\r\n");
  big.erase(20, 24);  // keep the head at the bound
  ASSERT_EQ(bound, big.size());
  big += std::string(100000, 'b');
  EXPECT_EQ(0, Feed(withBody, {big}).completedAt);
  EXPECT_EQ(100000u, withBody->GetProcessedBodySize());
}

TEST_F(HttpParserTest, LoweredBounds) {
  HTTPParser::Limits limits;
  limits.maxHeadLength = 40;
  limits.maxChunkSizeLineLength = 8;
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n";
  auto tooLong = NewMessage();
  EXPECT_EQ(1, Feed(tooLong, {head}, limits).result);

  const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  limits.maxHeadLength = chunkedHead.size();
  struct Case {
    Pieces body;
    int result;
  };
  const Case cases[] = {
      {{"0000001a\r\n" + std::string(26, 'x') + "\r\n0\r\n"}, 0},
      {{"0000001a\r", "\n" + std::string(26, 'x') + "\r\n0\r\n"}, 0},
      {{"0000", "001a", "\r", "\n" + std::string(26, 'x') + "\r\n0\r\n"}, 0},
      {{"00000001a\r\n"}, 1},
      {{"00000001a"}, 1},
      {{"0000", "0001a"}, 1},
      {{"0000001a", "x"}, 1},
  };
  for (const Case& c : cases) {
    auto message = NewMessage();
    Pieces pieces = c.body;
    pieces.insert(pieces.begin(), chunkedHead);
    PiecesFed fed = Feed(message, pieces, limits);
    EXPECT_EQ(c.result, fed.result) << c.body[0];
    if (c.result == 0) {
      EXPECT_NE(-1, fed.completedAt) << c.body[0];
    } else {
      EXPECT_EQ(static_cast<int>(pieces.size()) - 1, fed.failedAt) << c.body[0];
    }
  }
}

TEST_F(HttpParserTest, ChunkSizeLineBoundOfOneKiB) {
  ASSERT_EQ(1024u, HTTPParser::kMaxChunkSizeLineLength);
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // "3;" and 1022 letters make exactly 1024 bytes; the second message below adds one more.
  const std::string atBound = "3;" + std::string(1022, 'e');
  auto fits = NewMessage();
  EXPECT_NE(-1, Feed(fits, {head, atBound + "\r\nabc\r\n0\r\n"}).completedAt);
  EXPECT_EQ("abc", Body(*fits));
  auto over = NewMessage();
  EXPECT_EQ(1, Feed(over, {head, atBound + "e\r\nabc\r\n0\r\n"}).result);
}

TEST_F(HttpParserTest, LargeChunkSpansPacketsAsSeveralPieces) {
  const std::string data(70000, 'q');
  // 11170 is hexadecimal for 70000. With head and framing the text has 70061 bytes, so it travels
  // in nine packets and the chunk data runs through all of them.
  std::string text = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n11170\r\n" + data +
                     "\r\n0\r\n\r\n";
  Pieces pieces;
  for (std::size_t at = 0; at < text.size(); at += 8192) pieces.push_back(text.substr(at, 8192));
  auto message = NewMessage();
  // The zero chunk lies in the ninth packet, so completion falls on the last index, 8.
  EXPECT_EQ(static_cast<int>(pieces.size()) - 1, Feed(message, pieces).completedAt);
  EXPECT_EQ(data, Body(*message));
}

}  // namespace

namespace {

// One packet through Feed, from a buffer of exactly its size.
FeedResult FeedOne(boost::shared_ptr<HTTPInfo>& message, const std::string& packet,
                   HTTPParser::FeedUntil until = HTTPParser::FeedUntil::kMessageEnd) {
  std::unique_ptr<char[]> buffer(new char[packet.size()]);
  std::memcpy(buffer.get(), packet.data(), packet.size());
  return HTTPParser::Feed(buffer.get(), static_cast<unsigned>(packet.size()), message,
                          HTTPParser::Limits(), until);
}

}  // namespace

// Feed says where the head ended in the packet and how much of it the message
// took, and leaves the parsing status set back.
TEST_F(HttpParserTest, FeedTellsWhereTheHeadEndsAndWhatWasTaken) {
  const std::string lengthHead = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const unsigned lengthHeadSize = static_cast<unsigned>(lengthHead.size());
  const unsigned chunkedHeadSize = static_cast<unsigned>(chunkedHead.size());
  struct Case {
    const char* name;
    Pieces pieces;
    FeedResult::Outcome outcome;  // of the last piece
    unsigned headEnd;
    unsigned consumed;
  };
  const std::vector<Case> cases = {
      {"head alone", {"GET / HTTP/1.1\r\n\r\n"}, FeedResult::kComplete, 18, 18},
      {"head with bytes after it", {"GET / HTTP/1.1\r\n\r\nGET"}, FeedResult::kComplete, 18, 18},
      {"head still open", {"GET / HTTP/1.1\r\nHost"}, FeedResult::kMore, 0, 20},
      {"empty line split after the second CR", {"GET / HTTP/1.1\r\n\r", "\nxy"},
       FeedResult::kComplete, 1, 1},
      {"body with surplus", {lengthHead + "helloXYZ"}, FeedResult::kComplete,
       lengthHeadSize, lengthHeadSize + 5},
      {"body still owed", {lengthHead + "hel"}, FeedResult::kMore, lengthHeadSize,
       lengthHeadSize + 3},
      {"rest of a body with surplus", {lengthHead + "hel", "loXYZ"}, FeedResult::kComplete, 0, 2},
      {"chunked with a trailer", {chunkedHead + "2\r\nab\r\n0\r\nX: y\r\n\r\n"},
       FeedResult::kComplete, chunkedHeadSize, chunkedHeadSize + 10},
      {"chunked ending in a later packet", {chunkedHead + "2\r\nab\r\n", "0\r\n\r\n"},
       FeedResult::kComplete, 0, 3},
      {"parse error", {"HTTP/1.1 200\r\n\r\n"}, FeedResult::kError, 16, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = NewMessage();
    FeedResult fed{};
    for (const std::string& piece : c.pieces) {
      fed = FeedOne(message, piece);
      EXPECT_EQ(PARSING_CONTINUE, message->GetParsingStatus());
    }
    EXPECT_EQ(c.outcome, fed.outcome);
    EXPECT_EQ(c.outcome == FeedResult::kError ? 1 : 0, fed.code);
    EXPECT_EQ(c.headEnd, fed.headEnd);
    EXPECT_EQ(c.consumed, fed.consumed);
  }
}

// Fed up to its head, a message takes nothing after it; the rest is fed on.
TEST_F(HttpParserTest, FeedUpToTheHeadLeavesTheBodyForTheNextCall) {
  const std::string head = "HTTP/1.1 102 Processing\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string packet = head + "HTTP/1.1 200 OK\r\n\r\n";
  auto message = NewMessage();
  const FeedResult fed = FeedOne(message, packet, HTTPParser::FeedUntil::kHeadEnd);
  EXPECT_EQ(FeedResult::kMore, fed.outcome);
  EXPECT_EQ(head.size(), fed.headEnd);
  EXPECT_EQ(head.size(), fed.consumed);
  EXPECT_EQ(HEAD_COMPLETE, message->GetStatus());
  EXPECT_EQ(0u, message->GetProcessedBodySize());
  EXPECT_TRUE(IsInterimReply(*message));

  auto body = NewMessage();
  const std::string lengthHead = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
  ASSERT_EQ(FeedResult::kMore,
            FeedOne(body, lengthHead + "ok", HTTPParser::FeedUntil::kHeadEnd).outcome);
  EXPECT_EQ(FeedResult::kComplete, FeedOne(body, "ok").outcome);
  EXPECT_EQ("ok", Body(*body));
}

TEST_F(HttpParserTest, FeedRefusesWhatParseRefuses) {
  char byte = 'G';
  boost::shared_ptr<HTTPInfo> none;
  EXPECT_EQ(FeedResult::kError, HTTPParser::Feed(&byte, 1, none).outcome);
  auto message = NewMessage();
  const FeedResult empty = HTTPParser::Feed(&byte, 0, message);
  EXPECT_EQ(FeedResult::kError, empty.outcome);
  EXPECT_EQ(1, empty.code);
  EXPECT_EQ(0u, empty.consumed);
  EXPECT_TRUE(capture.Contains("Invalid params!!!"));
  EXPECT_EQ(MESSAGE_IN_PROGRESS, message->GetState());
}

// Every 1xx status but 101 announces a final reply still to come.
TEST_F(HttpParserTest, InterimStatuses) {
  const std::vector<std::pair<int, bool>> cases = {
      {99, false}, {100, true}, {101, false}, {102, true}, {103, true},
      {150, true}, {199, true}, {200, false}, {404, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(c.second, IsInterimStatus(c.first));
  }
  auto request = NewMessage();
  ASSERT_EQ(FeedResult::kComplete, FeedOne(request, "GET / HTTP/1.1\r\n\r\n").outcome);
  EXPECT_FALSE(IsInterimReply(*request));
}
