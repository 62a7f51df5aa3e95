/*
 * Exercises the records and helper functions of the streaming layer directly, without sockets or a
 * running manager. The tests cover callback tables, the server list, extra headers, percent
 * decoding, freshly initialised records and result names. They are independent of each other and
 * share only the empty callbacks and a string helper. Records that the layer's own functions
 * release are either made by that layer or built here with malloc.
 */
#include "streaming/streaming_records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "streaming/streaming_result.h"
#include "tests/support/log_capture.h"

using namespace kel_upnp::streaming;

namespace {

// Only the addresses of these functions matter: they fill table slots and are not called.
void OnException(int, int, HTTPException) {}
void OnResponse(int, int, ResHeaderInfo*, void*, unsigned, bool) {}
void OnPayload(int, int, void*, unsigned, bool) {}
void OnSent(int, int, unsigned) {}
void OnConnection(int, int, int) {}
void OnRequest(int, int, ReqHeaderInfo*, void*, unsigned, bool) {}

TEST(StreamingRecordsTest, ClientTablesNeedEverySlot) {
  const ClientAppCallbacks full{&OnException, &OnResponse, &OnPayload, &OnSent};
  EXPECT_TRUE(ValidateClientCallbacks(&full));
  // Passes 0 to 3 clear one slot each, and pass 4 hands over a null table. The table is copied
  // afresh from the full one every time, so no pass inherits an earlier hole.
  for (int slot = 0; slot < 5; ++slot) {
    ClientAppCallbacks table = full;
    const ClientAppCallbacks* tested = &table;
    switch (slot) {
      case 0: table.ClientExceptionNotification = nullptr; break;
      case 1: table.HTTPResponseReceived = nullptr; break;
      case 2: table.ClientPayloadReceived = nullptr; break;
      case 3: table.POSTClientPayloadSent = nullptr; break;
      default: tested = nullptr;
    }
    // A new capture for each pass, so the message must come from this very call and not from the
    // one before.
    kel_test::LogCapture capture;
    EXPECT_FALSE(ValidateClientCallbacks(tested)) << slot;
    EXPECT_TRUE(capture.Contains("Invalid params.")) << slot;
  }
  // The copy is a separate block with the same pointers, and the caller releases it with Free.
  ClientAppCallbacks* copy = DupClientCallbacks(&full);
  ASSERT_NE(nullptr, copy);
  EXPECT_NE(&full, copy);
  EXPECT_EQ(0, std::memcmp(&full, copy, sizeof full));
  Free(copy);
  EXPECT_EQ(nullptr, DupClientCallbacks(nullptr));
}

TEST(StreamingRecordsTest, ServerTablesNeedEverySlot) {
  const ServerAppCallbacks full{&OnConnection, &OnException, &OnRequest, &OnPayload, &OnSent};
  EXPECT_TRUE(ValidateServerCallbacks(&full));
  // Works as the client test does, with five slots to clear and the null table as pass 5.
  for (int slot = 0; slot < 6; ++slot) {
    ServerAppCallbacks table = full;
    const ServerAppCallbacks* tested = &table;
    switch (slot) {
      case 0: table.IncomingConnectionNotification = nullptr; break;
      case 1: table.ServerExceptionNotification = nullptr; break;
      case 2: table.HTTPRequestReceived = nullptr; break;
      case 3: table.ServerPayloadReceived = nullptr; break;
      case 4: table.ServerPayloadSent = nullptr; break;
      default: tested = nullptr;
    }
    kel_test::LogCapture capture;
    EXPECT_FALSE(ValidateServerCallbacks(tested)) << slot;
    EXPECT_TRUE(capture.Contains("Invalid params.")) << slot;
  }
  ServerAppCallbacks* copy = DupServerCallbacks(&full);
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(0, std::memcmp(&full, copy, sizeof full));
  Free(copy);
  EXPECT_EQ(nullptr, DupServerCallbacks(nullptr));
}

TEST(StreamingRecordsTest, ServerListGrowsAtItsTail) {
  // The list must start as null: the first call stores the head here and later calls append behind
  // it.
  stServer* list = nullptr;
  EXPECT_EQ(0, AddServerInfo(1000, "10.1.0.1", "veth0", 8080, &list));
  EXPECT_EQ(0, AddServerInfo(1001, "10.2.0.1", "veth1", 8081, &list));
  // Empty strings are accepted but stored as null pointers, which the check of the third entry's
  // ip shows.
  EXPECT_EQ(0, AddServerInfo(1002, "", "", 8082, &list));
  ASSERT_NE(nullptr, list);
  EXPECT_EQ(1000, list->server_id);
  EXPECT_STREQ("10.1.0.1", list->ip);
  EXPECT_STREQ("veth0", list->interface_name);
  EXPECT_EQ(8080, list->port);
  ASSERT_NE(nullptr, list->next);
  EXPECT_EQ(1001, list->next->server_id);
  EXPECT_STREQ("veth1", list->next->interface_name);
  ASSERT_NE(nullptr, list->next->next);
  EXPECT_EQ(1002, list->next->next->server_id);
  EXPECT_EQ(nullptr, list->next->next->ip);
  EXPECT_EQ(nullptr, list->next->next->next);
  FreeServerInfoList(list);
  // Without a place to keep the head the call is refused.
  EXPECT_EQ(STREAMING_INVALID_PARAMS, AddServerInfo(1, "a", "b", 1, nullptr));
}

// Uses malloc because the copies are released by FreeAdditionalHeaders or std::free, so new[]
// would not match.
char* Dup(const char* text) {
  char* copy = static_cast<char*>(std::malloc(std::strlen(text) + 1));
  std::strcpy(copy, text);
  return copy;
}

TEST(StreamingRecordsTest, ExtraHeaderLookupIgnoresCaseOnWholeNames) {
  // The list is built from its tail, so that each node can point to one that already exists.
  stArgument* third = static_cast<stArgument*>(std::malloc(sizeof(stArgument)));
  *third = {Dup("X-Empty"), nullptr, nullptr};
  stArgument* second = static_cast<stArgument*>(std::malloc(sizeof(stArgument)));
  *second = {Dup("X-Dup"), Dup("second"), third};
  stArgument* first = static_cast<stArgument*>(std::malloc(sizeof(stArgument)));
  *first = {Dup("X-Dup"), Dup("first"), second};
  std::string value = "old";
  // Two entries carry this name, and the one nearer the head wins.
  EXPECT_EQ(1, GetResponseAdditionalHeaders(first, "x-dUP", value));
  EXPECT_EQ("first", value);
  value = "old";
  // An entry without a value still counts as found. It returns 1 and empties the string, so the
  // result tells it apart from a missing header.
  EXPECT_EQ(1, GetResponseAdditionalHeaders(first, "X-EMPTY", value));
  EXPECT_EQ("", value);
  value = "old";
  // A shorter name, a longer name, an empty name and a null list all return 0 and leave the
  // caller's string as it was.
  EXPECT_EQ(0, GetResponseAdditionalHeaders(first, "X-Du", value));
  EXPECT_EQ(0, GetResponseAdditionalHeaders(first, "X-Dupe", value));
  EXPECT_EQ(0, GetResponseAdditionalHeaders(first, "", value));
  EXPECT_EQ(0, GetResponseAdditionalHeaders(nullptr, "X-Dup", value));
  EXPECT_EQ("old", value);
  FreeAdditionalHeaders(first);
}

TEST(StreamingRecordsTest, UnEscapeDecodesOnlyWholeEscapes) {
  // Hex digits of either case count, and an incomplete or invalid escape stays as it is. In "%%41"
  // the first percent sign is followed by "%4", so it is kept and only "%41" becomes "A".
  // "%25%32%30" gives "%20", which shows that decoded output is not decoded again.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a%20b", "a b"},     {"%41%6a%6A", "Ajj"}, {"100%", "100%"},   {"%4", "%4"},
      {"%zz", "%zz"},       {"%4g", "%4g"},       {"%%41", "%A"},     {"%2", "%2"},
      {"/plain", "/plain"}, {"", ""},             {"%25%32%30", "%20"},
  };
  for (const auto& c : cases) {
    // Exactly the string and its terminator, so that a read past it is caught.
    char* buffer = Dup(c.in);
    // Decoding happens in place. Three characters become one, so the result always fits the
    // buffer.
    UnEscapeURI(buffer);
    EXPECT_STREQ(c.out, buffer) << c.in;
    std::free(buffer);
  }
  UnEscapeURI(nullptr);
}

TEST(StreamingRecordsTest, FreshRecordsAreEmpty) {
  ReqHeaderInfo request;
  // Filled with a non-zero pattern first, so a field that the initialiser leaves out fails its
  // check instead of passing on memory that happened to be zero.
  std::memset(&request, 0xAB, sizeof request);
  InitializeRequestHeaderInfo(&request);
  EXPECT_EQ(kel_upnp::utils::HTTP_NO_REQUEST, request.request_type);
  EXPECT_EQ(HTTP_VERSION_1_0, request.http_version);
  EXPECT_EQ(nullptr, request.uri);
  EXPECT_EQ(nullptr, request.user_agent);
  EXPECT_EQ(nullptr, request.additional_headers);
  EXPECT_EQ(0u, request.content_length);
  ResHeaderInfo response;
  std::memset(&response, 0xAB, sizeof response);
  InitializeResponseInfo(&response);
  EXPECT_EQ(HTTP_VERSION_1_0, response.http_version);
  EXPECT_EQ(0u, response.status_code);
  EXPECT_EQ(nullptr, response.server);
  EXPECT_EQ(nullptr, response.additional_headers);
  // The free functions take NULL.
  FreeRequestHeader(nullptr);
  FreeResponseHeader(nullptr);
  FreeAdditionalHeaders(nullptr);
  FreeServerInfoList(nullptr);
  FreeRunningSession(nullptr);
  Free(nullptr);
}

TEST(StreamingRecordsTest, EveryResultHasItsOwnName) {
  // The numbers have gaps: 1008 is left out here and must come back as unknown below.
  const int codes[] = {0, 1, 1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007,
                       1009, 1010, 1011, 1012, 2004, 2009};
  std::set<std::string> names;
  for (int code : codes) {
    const std::string name = StreamingErrorName(code);
    EXPECT_NE("UNKNOWN", name) << code;
    names.insert(name);
  }
  // The set drops duplicates, so its size reaches 16 only if no two codes share a name.
  EXPECT_EQ(sizeof codes / sizeof codes[0], names.size());
  EXPECT_STREQ("UNKNOWN", StreamingErrorName(1008));
  EXPECT_STREQ("SOCKET_CLOSED", HTTPExceptionName(SOCKET_CLOSED));
  EXPECT_STREQ("UNKNOWN", HTTPExceptionName(7));
}

}  // namespace
