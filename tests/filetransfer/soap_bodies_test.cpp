// The FileTransport service's bodies, byte for byte, and the status texts.
#include <gtest/gtest.h>

#include "filetransfer/soap_bodies.h"
#include "tests/support/log_capture.h"

namespace kel_test {
namespace {

namespace ftd = filesharedevice::ftd;

// Checks the exact text that the SOAP body generators and the status lookup write. Each test but
// the row count walks a local table of cases, calls one function per case and compares its output
// string with the expected one. The generators fill a string passed by reference and return
// whether they could, so both results are checked where a case can fail. Strings preset to
// "untouched" show that a refused code or status leaves the caller's text alone. The tests share
// no state and can run in any order.
constexpr char kServiceType[] = "urn:orlavin-com:service:FileTransport:1";

// Builds the expected fault around the two parts that vary. The faultcode stays s:Client and the
// faultstring stays UPnPError for each code, so Fault("401", "Invalid Action") differs from
// Fault("612", "No such session") only inside the UPnPError detail.
std::string Fault(const std::string& code, const std::string& description) {
  return "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
         "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
         code + "</errorCode><errorDescription>" + description +
         "</errorDescription></UPnPError></detail></s:Fault>";
}

TEST(SoapBodies, ErrorBodiesAreByteExact) {
  struct Case {
    ftd::FTDServiceType type;
    int code;
    bool ok;
    std::string body;
  };
  const Case cases[] = {
      {ftd::FTD_SERVICE_GENERIC, 401, true, Fault("401", "Invalid Action")},
      {ftd::FTD_SERVICE_GENERIC, 402, true, Fault("402", "Invalid Arguments")},
      {ftd::FTD_SERVICE_GENERIC, 412, true, Fault("412", "precondition failed")},
      {ftd::FTD_SERVICE_GENERIC, 612, true, Fault("612", "No such session")},
      {ftd::FTD_SERVICE_7XX, 701, true, Fault("701", "No such object")},
      {ftd::FTD_SERVICE_7XX, 715, true, Fault("715", "Source resource access denied")},
      // A code under the other type, a gap in the table, the end row.
      {ftd::FTD_SERVICE_7XX, 401, false, ""},
      {ftd::FTD_SERVICE_GENERIC, 701, false, ""},
      {ftd::FTD_SERVICE_7XX, 707, false, ""},
      {ftd::FTD_SERVICE_END, 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // A preset value tells "left alone" apart from "cleared". For type FTD_SERVICE_7XX with code
    // 401 the call must return false and body must still read "untouched".
    std::string body = "untouched";
    EXPECT_EQ(ftd::GenerateSOAPErrorBody(c.type, c.code, body), c.ok);
    EXPECT_EQ(body, c.ok ? c.body : "untouched");
  }
}

TEST(SoapBodies, TheErrorTableHoldsThirtyOneRowsAndTheEnd) {
  int rows = 0;
  // The end row is recognised by its code of 0, so no earlier row may carry that code. After the
  // loop, rows is also the index of the end row, which the next checks rely on.
  for (const ftd::UPnPErrorRow* row = ftd::kUPnPErrorTable; row->code != 0; ++row) ++rows;
  EXPECT_EQ(rows, 31);
  EXPECT_EQ(ftd::kUPnPErrorTable[rows].type, ftd::FTD_SERVICE_END);
  EXPECT_STREQ(ftd::kUPnPErrorTable[rows].description, "");
}

TEST(SoapBodies, EventBodiesAreByteExact) {
  struct Case {
    std::vector<ftd::stSoapArgument> variables;
    std::string body;
  };
  // An empty variable list still gives this opening tag and the closing one, with nothing in
  // between. Each property inside ends in CRLF, the last one included.
  const std::string open = "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">";
  const std::string close = "</e:propertyset>";
  const Case cases[] = {
      {{{"TransportStatus", "111123:FINISHED"}},
       open + "<e:property><TransportStatus>111123:FINISHED</TransportStatus></e:property>\r\n" +
           close},
      {{{"TransportStatus", ""}}, open + "<e:property><TransportStatus/></e:property>\r\n" + close},
      {{{"A", "1"}, {"B", ""}},
       open + "<e:property><A>1</A></e:property>\r\n<e:property><B/></e:property>\r\n" + close},
      {{}, open + close},
  };
  for (const Case& c : cases) {
    std::string body;
    EXPECT_TRUE(ftd::GenerateSOAPEventMessage(c.variables, body));
    EXPECT_EQ(body, c.body);
  }
}

TEST(SoapBodies, ResponseBodiesAreByteExact) {
  struct Case {
    const char* action;
    std::vector<ftd::stSoapArgument> arguments;
    std::string body;
  };
  // Starts with a space and ends with the bracket that closes the tag, so it can follow the
  // response element's name directly. An empty argument here is written as an open and close pair,
  // unlike the self-closing form in events.
  const std::string ns = std::string(" xmlns:u=\"") + kServiceType + "\">";
  const Case cases[] = {
      {"CreateSession", {{"SessionID", "111123"}},
       "<u:CreateSessionResponse" + ns + "<SessionID>111123</SessionID>\r\n"
       "</u:CreateSessionResponse>"},
      {"TransportItems", {}, "<u:TransportItemsResponse" + ns + "</u:TransportItemsResponse>"},
      // Values go in as given: escaping is the caller's.
      {"X", {{"A", "a&amp;b"}, {"B", ""}},
       "<u:XResponse" + ns + "<A>a&amp;b</A>\r\n<B></B>\r\n</u:XResponse>"},
  };
  for (const Case& c : cases) {
    std::string body;
    EXPECT_TRUE(ftd::GenerateSOAPResponseBody(kServiceType, c.action, c.arguments, body));
    EXPECT_EQ(body, c.body);
  }
}

TEST(TransferStatus, TextsOfTheEventedStates) {
  struct Case {
    int status;
    const char* text;
  };
  // NONE is a valid state with an empty text: the preset string must be cleared for it, not kept.
  const Case cases[] = {
      {ftd::NONE, ""},           {ftd::TRANSPORTING, "TRANSPORTING"},
      {ftd::CANCELED, "CANCELED"}, {ftd::ERROR, "ERROR"},
      {ftd::FINISHED, "FINISHED"}, {ftd::READY_FOR_TRANSPORT, "READY_FOR_TRANSPORT"},
  };
  for (const Case& c : cases) {
    std::string text = "untouched";
    ftd::GetTransferStatus(c.status, text);
    EXPECT_EQ(text, c.text);
  }
  // Two named states and two numbers outside the table have no evented text. Each pass makes its
  // own LogCapture, so a message logged for an earlier status cannot satisfy the check for a later
  // one.
  for (int status : {int{ftd::STREAMING_ERROR}, int{ftd::TRANSACTION_TIMEOUT}, 8, -1}) {
    LogCapture log;
    std::string text = "untouched";
    ftd::GetTransferStatus(status, text);
    EXPECT_EQ(text, "untouched");
    EXPECT_TRUE(log.Contains("Invalid status"));
  }
}

}  // namespace
}  // namespace kel_test
