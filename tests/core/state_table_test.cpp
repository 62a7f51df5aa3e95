// Every call of the framework core in every state of its life cycle, and the
// log lines that tell the states apart.
#include <gmock/gmock.h>

#include <functional>
#include <string>
#include <vector>

#include "core/framework_core.h"
#include "log/kel_log.h"
#include "tests/support/log_capture.h"
#include "tests/support/net_test_bed.h"

namespace {

namespace fc = kel_upnp::framework_core;
using ::testing::ElementsAre;
using ::testing::Not;

// The trace names below write this role as 4. Terminating a core that holds it logs the end of
// both cd_discovery and cd_control.
const fc::eInitType kBothRoles = fc::INIT_CD_DISCOVERY_AND_CONTROL;
// A role the core accepts without initialising anything (a control point's).
const fc::eInitType kControlPointRole = static_cast<fc::eInitType>(3);

// The states a call can meet, each reached from the load-time state.
enum State { kUninitialised, kInitialised, kStarted, kStopped, kWithRoles, kWithOtherRole };
// Indexed by State, so the order must follow the enum. A new state needs a name here and one more
// column in each expected row.
const char* const kStateNames[] = {"uninitialised", "initialised", "started",
                                   "stopped", "started with roles 4", "started with role 3"};

// Must begin from a terminated core, because a second InitFrameworkCore answers 100 and the first
// assertion would fail. A fatal assertion only leaves this helper, so the caller has to check
// HasFatalFailure itself.
void Reach(State state) {
  if (state == kUninitialised) return;
  ASSERT_EQ(0, fc::InitFrameworkCore("KEL_FTD"));
  if (state == kInitialised) return;
  ASSERT_EQ(0, fc::StartFrameworkCore());
  // kStarted matches none of these branches and ends with the core simply started.
  if (state == kStopped) {
    ASSERT_EQ(0, fc::StopFrameworkCore());
  } else if (state == kWithRoles) {
    ASSERT_EQ(0, fc::InitializeUPnP(kBothRoles));
  } else if (state == kWithOtherRole) {
    ASSERT_EQ(0, fc::InitializeUPnP(kControlPointRole));
  }
}

// Back to the load-time state, whatever the call did.
void Leave() {
  // Results are ignored because a refusal is normal here: from the uninitialised state the three
  // calls answer 1, 0 and 101. The monitor goes first, while the layer still has its interface
  // list.
  fc::StopNetworkMonitor();
  fc::TerminateUPnP();
  fc::TerminateFrameworkCore();
}

struct Call {
  const char* name;
  // Holds plain functions as well as lambdas that bind fixed arguments, so one loop can run them
  // all.
  std::function<int()> run;
  // The result in each State, in enum order.
  std::vector<int> expected;
};

class CoreStateTest : public kel_test::NetnsNoLinksTest {
 protected:
  // One cycle first, so every test starts from a terminated layer and not
  // from the untouched one of a fresh process.
  static void SetUpTestSuite() {
    fc::InitFrameworkCore("KEL_FTD");
    fc::TerminateFrameworkCore();
  }
  void TearDown() override {
    Leave();
    // InitFrameworkCore makes its argument the log tag. Putting the default back keeps that tag
    // out of later tests.
    kel_utils::log::SetTagLevel(kel_utils::log::kDefaultTag);
    NetnsNoLinksTest::TearDown();
  }
};

// Each cell gets its own Reach, one call and Leave, so no result depends on the row before. The
// InitializeUPnP rows also pin the order of its checks: role -1 gives 101 without a core, 1 on an
// initialised core, but 100 once a role is held, so the held role is tested before the argument.
TEST_F(CoreStateTest, EveryCallGivesItsCodeInEveryState) {
  //                                   uninit init started stopped roles role3
  const std::vector<Call> calls = {
      {"InitFrameworkCore", [] { return fc::InitFrameworkCore("KEL_FTD"); },
       {0, 100, 100, 100, 100, 100}},
      {"ConfigureServers", [] { return fc::ConfigureServers(8387, 1900, 4842, true); },
       {101, 0, 0, 0, 0, 0}},
      {"ConfigureServers none", [] { return fc::ConfigureServers(0, 0, 0, false); },
       {101, 0, 0, 0, 0, 0}},
      {"StartFrameworkCore", fc::StartFrameworkCore, {101, 0, 0, 0, 0, 0}},
      {"StopFrameworkCore", fc::StopFrameworkCore, {101, 101, 0, 101, 0, 0}},
      {"InitializeUPnP(4)", [] { return fc::InitializeUPnP(kBothRoles); },
       {101, 0, 0, 0, 100, 100}},
      {"InitializeUPnP(2)", [] { return fc::InitializeUPnP(fc::INIT_CD_DISCOVERY); },
       {101, 0, 0, 0, 100, 100}},
      {"InitializeUPnP(3)", [] { return fc::InitializeUPnP(kControlPointRole); },
       {101, 0, 0, 0, 100, 100}},
      {"InitializeUPnP(-1)", [] { return fc::InitializeUPnP(static_cast<fc::eInitType>(-1)); },
       {101, 1, 1, 1, 100, 100}},
      {"InitializeUPnP(0)", [] { return fc::InitializeUPnP(static_cast<fc::eInitType>(0)); },
       {101, 1, 1, 1, 100, 100}},
      {"InitializeUPnP(1)", [] { return fc::InitializeUPnP(static_cast<fc::eInitType>(1)); },
       {101, 1, 1, 1, 100, 100}},
      {"TerminateUPnP", fc::TerminateUPnP, {0, 0, 0, 0, 0, 0}},
      {"TerminateFrameworkCore", fc::TerminateFrameworkCore, {101, 0, 0, 0, 0, 0}},
      {"StartNetworkMonitor", fc::StartNetworkMonitor, {101, 0, 0, 0, 0, 0}},
      // The layer's own answer: without its interface list, 1.
      {"StopNetworkMonitor", fc::StopNetworkMonitor, {1, 0, 0, 0, 0, 0}},
      {"ConfigureMulticastSupport", [] { return fc::ConfigureMulticastSupport(true); },
       {101, 101, 0, 101, 0, 0}},
      {"ConfigureAutoRescanFeature", [] { return fc::ConfigureAutoRescanFeature(true); },
       {101, 101, 101, 101, 101, 0}},
      {"NotifyNICAdded", [] { return fc::NotifyNICAdded("kel_x", "10.9.0.1", "255.255.255.0"); },
       {1, 0, 0, 0, 0, 0}},
      {"NotifyNICRemoved", [] { return fc::NotifyNICRemoved("kel_x"); }, {1, 0, 0, 0, 0, 0}},
      {"ConfigureApplicationOnInterface",
       [] { return fc::ConfigureApplicationOnInterface("kel_x"); }, {0, 0, 0, 0, 0, 0}},
      {"ConfigureApplicationOnAllInterfaces", fc::ConfigureApplicationOnAllInterfaces,
       {0, 0, 0, 0, 0, 0}},
  };
  for (const Call& call : calls) {
    // Counts through the enum, so kWithOtherRole has to stay the last state; one added after it
    // would never be run.
    for (int state = kUninitialised; state <= kWithOtherRole; ++state) {
      SCOPED_TRACE(testing::Message() << call.name << " when " << kStateNames[state]);
      Reach(static_cast<State>(state));
      // Without this the call would run in a state that was not reached and report a misleading
      // code.
      if (HasFatalFailure()) return;
      // A row with too few codes makes at() throw instead of reading past its end.
      EXPECT_EQ(call.expected.at(static_cast<size_t>(state)), call.run());
      Leave();
    }
  }
}

// A refused call changes nothing: the state it met answers the next call.
TEST_F(CoreStateTest, RefusedCallsLeaveTheStateAsItWas) {
  EXPECT_EQ(101, fc::StartFrameworkCore());
  EXPECT_EQ(101, fc::InitializeUPnP(kBothRoles));
  EXPECT_EQ(0, fc::InitFrameworkCore("KEL_FTD"));
  EXPECT_EQ(100, fc::InitFrameworkCore("KEL_FTD"));
  // Initialised but not started still counts as uninitialised for this call and the next, hence
  // 101.
  EXPECT_EQ(101, fc::StopFrameworkCore());
  EXPECT_EQ(101, fc::ConfigureMulticastSupport(true));
  // A refused role stores nothing; an unknown one is stored.
  EXPECT_EQ(1, fc::InitializeUPnP(static_cast<fc::eInitType>(1)));
  // Had the refused role 1 been stored, this would answer 100. The 100 on the next call shows that
  // role 3 was.
  EXPECT_EQ(0, fc::InitializeUPnP(kControlPointRole));
  EXPECT_EQ(100, fc::InitializeUPnP(kBothRoles));
  EXPECT_EQ(0, fc::TerminateUPnP());
  // Answers 0 only because TerminateUPnP cleared role 3; the same call gave 100 just before it.
  EXPECT_EQ(0, fc::InitializeUPnP(kBothRoles));
  EXPECT_EQ(0, fc::StartFrameworkCore());
  EXPECT_EQ(0, fc::StopFrameworkCore());
  EXPECT_EQ(101, fc::StopFrameworkCore());
  // A stopped core can start again without a new InitFrameworkCore.
  EXPECT_EQ(0, fc::StartFrameworkCore());
  // Terminate takes the roles down too, so the next core starts without one.
  EXPECT_EQ(0, fc::TerminateFrameworkCore());
  EXPECT_EQ(101, fc::TerminateFrameworkCore());
  EXPECT_EQ(0, fc::InitFrameworkCore("KEL_FTD"));
  EXPECT_EQ(0, fc::InitializeUPnP(kBothRoles));
}

// Keeps only the lines with the core's marker, in the order logged, so that exact lists can be
// compared even when other modules log in between.
std::vector<std::string> CoreLines(const kel_test::LogCapture& log) {
  std::vector<std::string> lines;
  for (const kel_test::LogEntry& entry : log.Entries()) {
    if (entry.text.find("[FRAMEWORK_CONTROLLER]") != std::string::npos) lines.push_back(entry.text);
  }
  return lines;
}

// Matches a substring, which leaves the text around the fragment free to change.
MATCHER_P(Says, fragment, "") { return arg.find(fragment) != std::string::npos; }

TEST_F(CoreStateTest, ShutDownSaysEachStepInOrderRolesBeforeTheLayer) {
  ASSERT_EQ(0, fc::InitFrameworkCore("KEL_FTD"));
  ASSERT_EQ(0, fc::StartFrameworkCore());
  ASSERT_EQ(0, fc::InitializeUPnP(kBothRoles));
  // Opened after start-up, so the list below holds the lines of the shutdown alone.
  kel_test::LogCapture log;
  ASSERT_EQ(0, fc::TerminateFrameworkCore());
  // ElementsAre fixes both the order and the number of lines: an extra, missing or swapped step
  // fails.
  EXPECT_THAT(CoreLines(log),
              ElementsAre(Says("Enter"), Says("cd_discovery Terminated"),
                          Says("cd_control Terminated"), Says("TerminateUPnP finished"),
                          Says("StopNetworkLayer finished"), Says("StopFrameworkCore finished"),
                          Says("Timer Terminate finished"), Says("Exit")));
  log.Clear();
  EXPECT_EQ(101, fc::TerminateFrameworkCore());
  // The refused call logs its error and no "Exit".
  EXPECT_THAT(CoreLines(log), ElementsAre(Says("Enter"), Says("Error: BX_FC_UNINITIALIZED")));
}

TEST_F(CoreStateTest, StartUpSetsTheTagAndAnUnknownRoleIsSaid) {
  ASSERT_EQ(0, fc::InitFrameworkCore("KEL_FTD"));
  kel_test::LogCapture log;
  // The unknown role still answers 0, so the log line is the only sign of it.
  ASSERT_EQ(0, fc::InitializeUPnP(kControlPointRole));
  const std::vector<kel_test::LogEntry> entries = log.Entries();
  // Calling back() on an empty vector is undefined, so this has to be fatal.
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ("KEL_FTD", entries.back().tag);
  EXPECT_THAT(CoreLines(log), ElementsAre(Says("Invalid framework type!")));
}

// The user-agent placeholders only say which role they met.
TEST_F(CoreStateTest, UserAgentPlaceholdersOnlyLog) {
  struct Row {
    fc::eInitType role;  // 0: none initialised
    const char* said;
  };
  // No row calls StartFrameworkCore, so the message depends on whether a role is held and not on
  // the core being started.
  const Row rows[] = {{static_cast<fc::eInitType>(0), "Framework core not started!"},
                      {kBothRoles, "Invalid framework type!"},
                      {kControlPointRole, "Invalid framework type!"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.role);
    ASSERT_EQ(0, fc::InitFrameworkCore("KEL_FTD"));
    // InitializeUPnP refuses role 0 with 1, so the first row leaves the call out.
    if (row.role != 0) {
      ASSERT_EQ(0, fc::InitializeUPnP(row.role));
    }
    kel_test::LogCapture log;
    // A marker value: it survives only if GetDefaultUserAgent leaves its argument alone.
    std::string agent = "unchanged";
    fc::SetDefaultUserAgent("agent/1.0");
    fc::GetDefaultUserAgent(agent);
    EXPECT_EQ("unchanged", agent);
    // One line comes from the setter and one from the getter.
    EXPECT_THAT(CoreLines(log), ElementsAre(Says(row.said), Says(row.said)));
    // Without this the next row's InitFrameworkCore would answer 100.
    Leave();
  }
}

TEST(CoreErrorNameTest, NamesItsOwnCodesAndTheLayersPassedThrough) {
  EXPECT_STREQ("BX_FC_SUCCESS", fc::FrameworkCoreErrorName(0));
  EXPECT_STREQ("BX_FC_FAILURE", fc::FrameworkCoreErrorName(1));
  EXPECT_STREQ("BX_FC_ALREADY_INITIALIZED", fc::FrameworkCoreErrorName(100));
  EXPECT_STREQ("BX_FC_UNINITIALIZED", fc::FrameworkCoreErrorName(101));
  // A code from the network layer, named without the BX_FC_ prefix.
  EXPECT_STREQ("START_FAILED", fc::FrameworkCoreErrorName(2006));
  // One past the last core code checked here, to reach the fallback name.
  EXPECT_STREQ("BX_FC_UNKNOWN", fc::FrameworkCoreErrorName(102));
}

}  // namespace
