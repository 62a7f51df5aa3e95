// The request-body roads of the asynchronous client: a body after
// POSTClientPayloadSent(0), chunked or raw, and the Expect road with its
// interim reply.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/streaming_client_support.h"

namespace kel_test {
namespace {

namespace streaming = kel_upnp::streaming;

typedef StreamingClientTest AsyncClientPostTest;

// A malloc'ed copy, for a last piece that becomes the session's.
void* Copy(const std::string& text) {
  // The spare byte keeps the request above zero for an empty text; it is never written.
  void* block = std::malloc(text.size() + 1);
  std::memcpy(block, text.data(), text.size());
  return block;
}

// The pointers go to string literals, which outlive the header returned by value. Chunked callers
// pass length 0, raw ones the full body size.
streaming::ReqHeaderInfo PostHeader(bool chunked, std::uint64_t length, bool expect) {
  streaming::ReqHeaderInfo header = GetHeader(kel_upnp::utils::HTTP_POST);
  header.content_type = const_cast<char*>("text/xml");
  if (chunked) header.transfer_encoding = const_cast<char*>("chunked");
  header.content_length = length;
  if (expect) header.expect = const_cast<char*>("100-continue");
  return header;
}

// The body goes out in two pieces, each after the previous one was written.
TEST_F(AsyncClientPostTest, BodyFollowsThePayloadSentCallbacks) {
  // Static storage lets the hook use both strings without a capture and keeps the uncopied first
  // piece alive beyond the call that hands it over.
  static const std::string first(70000, 'a');
  static const std::string second = "the end";
  for (bool chunked : {true, false}) {
    SCOPED_TRACE(chunked ? "chunked" : "raw");
    ScriptedPeer peer(PeerScript().ReadRequest().Send(LengthResponse("done")).KeepOpen());
    int id = -1;
    ASSERT_EQ(streaming::StartClient(ClientRecorder::Callbacks(), "127.0.0.1", peer.port(), &id), 0);
    // The id exists only after StartClient and callbacks can follow SendHTTPRequest at once, so
    // the hook is set between them. The reported length drives it: 0, for the head, sends the
    // first piece, 70000 the second, and 7 matches neither branch, so the chain ends.
    ClientRecorder::Get().SetHook(id, [id](const ClientEvent& event) {
      if (event.kind != ClientEvent::kSent) return;
      if (event.length == 0) {
        EXPECT_EQ(streaming::SendHTTPPayload(100, id, const_cast<char*>(first.data()),
                                             static_cast<unsigned>(first.size()), false),
                  0);
      } else if (event.length == first.size()) {
        EXPECT_EQ(streaming::SendHTTPPayload(100, id, Copy(second),
                                             static_cast<unsigned>(second.size()), true),
                  0);
      }
    });
    const streaming::ReqHeaderInfo header =
        PostHeader(chunked, chunked ? 0 : first.size() + second.size(), false);
    ASSERT_EQ(streaming::SendHTTPRequest(id, &header), 0);
    const ClientRecord record = FinishedRecord(id);

    EXPECT_TRUE(OneTerminalEventLast(record));
    // Sent lengths count payload bytes without chunk framing, so both runs report 0 for the head,
    // then 70000 and 7, before the reply.
    ASSERT_EQ(record.events.size(), 4u);
    EXPECT_EQ(record.events[0].kind, ClientEvent::kSent);
    EXPECT_EQ(record.events[0].length, 0u);
    EXPECT_EQ(record.events[1].length, first.size());
    EXPECT_EQ(record.events[2].length, second.size());
    EXPECT_EQ(record.events[3].kind, ClientEvent::kResponse);
    EXPECT_EQ(record.body, "done");

    ASSERT_TRUE(peer.WaitScriptsDone(1));
    const std::vector<std::string> requests = peer.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& request = requests[0];
    const std::size_t body_at = request.find("\r\n\r\n") + 4;
    const std::string sent_body = request.substr(body_at);
    if (chunked) {
      EXPECT_NE(request.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
      // Each piece makes one chunk: 70000 is "11170" in hex and 7 is "7". Neither has a hex
      // letter, so the lower case that Chunks writes cannot cause a mismatch.
      EXPECT_EQ(sent_body, Chunks(first, first.size()) + Chunks(second, second.size()) + kTerminator);
    } else {
      EXPECT_NE(request.find("\r\nContent-Length: 70007\r\n"), std::string::npos);
      EXPECT_EQ(sent_body, first + second);
    }
  }
}

// With Expect the interim reply is reported and the final one read after
// the body, also when the peer sends both before it has the body.
TEST_F(AsyncClientPostTest, ExpectReportsTheInterimReplyThenTheFinalOne) {
  static const std::string body = "<s:Envelope/>";
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  for (bool together : {false, true}) {
    SCOPED_TRACE(together ? "final reply right after the interim one" : "final reply after the body");
    PeerScript script;
    script.ReadHead();
    if (together) {
      // The final reply is sent before the body is read, so the client must hold it back until the
      // body is written; the same event order is expected with both scripts.
      script.Send(interim + LengthResponse("accepted")).ReadBody();
    } else {
      script.Send(interim).ReadBody().Send(LengthResponse("accepted"));
    }
    ScriptedPeer peer(script.KeepOpen());
    int id = -1;
    ASSERT_EQ(streaming::StartClient(ClientRecorder::Callbacks(), "127.0.0.1", peer.port(), &id), 0);
    ClientRecorder::Get().SetHook(id, [id](const ClientEvent& event) {
      if (event.kind == ClientEvent::kResponse && event.status == 100) {
        EXPECT_EQ(streaming::SendHTTPPayload(100, id, Copy(body), static_cast<unsigned>(body.size()),
                                             true),
                  0);
      }
    });
    const streaming::ReqHeaderInfo header = PostHeader(false, body.size(), true);
    ASSERT_EQ(streaming::SendHTTPRequest(id, &header), 0);
    const ClientRecord record = FinishedRecord(id);

    EXPECT_TRUE(OneTerminalEventLast(record));
    // Unlike the plain road there is no sent report of length 0 for the head; the interim reply is
    // the signal to send the body.
    ASSERT_EQ(record.events.size(), 3u);
    EXPECT_EQ(record.events[0].kind, ClientEvent::kResponse);
    EXPECT_EQ(record.events[0].status, 100u);
    EXPECT_FALSE(record.events[0].had_data);
    // The interim reply is flagged complete too, yet the recorder does not count status 100 as
    // terminal, so only the final reply ends the record.
    EXPECT_TRUE(record.events[0].flag);
    EXPECT_EQ(record.events[1].kind, ClientEvent::kSent);
    EXPECT_EQ(record.events[1].length, body.size());
    EXPECT_EQ(record.events[2].status, 200u);
    EXPECT_TRUE(record.events[2].flag);
    EXPECT_EQ(record.body, "accepted");
    ASSERT_TRUE(peer.WaitScriptsDone(1));
    const std::vector<std::string> requests = peer.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("\r\nExpect: 100-continue\r\n"), std::string::npos);
    EXPECT_EQ(requests[0].substr(requests[0].size() - body.size()), body);
  }
}

// A write that fails ends the transfer with one SOCKET_CLOSED.
TEST_F(AsyncClientPostTest, PeerGoneBeforeTheBodyGivesSocketClosed) {
  ScriptedPeer peer(PeerScript().ReadHead().Reset());
  int id = -1;
  ASSERT_EQ(streaming::StartClient(ClientRecorder::Callbacks(), "127.0.0.1", peer.port(), &id), 0);
  // Four MiB are unlikely to fit in the socket buffers at once, so the write should still be under
  // way when the reset shows.
  static const std::string big(4 * 1024 * 1024, 'b');
  ClientRecorder::Get().SetHook(id, [id](const ClientEvent& event) {
    if (event.kind == ClientEvent::kSent && event.length == 0) {
      // Handing over the body is expected to return 0 even with the peer gone; the failure comes
      // through the exception callback instead.
      EXPECT_EQ(streaming::SendHTTPPayload(100, id, Copy(big), static_cast<unsigned>(big.size()),
                                           true),
                0);
    }
  });
  const streaming::ReqHeaderInfo header = PostHeader(false, big.size(), false);
  ASSERT_EQ(streaming::SendHTTPRequest(id, &header), 0);
  const ClientRecord record = FinishedRecord(id);
  EXPECT_TRUE(OneTerminalEventLast(record));
  // For an empty record LastEvent gives a default event of kind kSent, so a missing exception
  // fails here without reading an absent element.
  EXPECT_EQ(LastEvent(record).kind, ClientEvent::kException);
  EXPECT_EQ(LastEvent(record).code, streaming::SOCKET_CLOSED);
}

}  // namespace
}  // namespace kel_test
