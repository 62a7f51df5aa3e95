// Renames race with everyone who reads the registry: under ThreadSanitizer
// this test shows that no reader shares a record with the writer.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/cd_discovery.h"
#include "discovery/detail/description_serving.h"
#include "tests/discovery/discovery_test_support.h"
#include "tests/support/log_capture.h"

namespace cdd = kel_upnp::cd_discovery;

namespace {

class RenameConcurrencyTest : public kel_test::DescriptionFolderTest {};

TEST_F(RenameConcurrencyTest, ReadersSeeWholeNames) {
  kel_test::LogCapture log;
  cdd::RegisteredDeviceInfo out;
  ASSERT_EQ(0, cdd::RegisterDevice(dir(), kel_test::kDescriptionUrl, out));
  ASSERT_EQ(0, cdd::StartDevice(out.udn));
  // The lengths differ widely, so a name read halfway through a change would hardly equal either
  // of them.
  const std::vector<std::string> names = {"Alpha", "A much longer name than the first one"};
  std::atomic<bool> done(false);
  std::atomic<int> torn(0);

  std::vector<std::thread> readers;
  readers.emplace_back([&] {
    while (!done) {
      // Starts empty in each pass, so a call that delivers no name counts as torn too.
      std::string name;
      cdd::GetFriendlyName(out.handler_id, name);
      if (name != "Téléphone de Zoë" && name != names[0] && name != names[1]) ++torn;
    }
  });
  readers.emplace_back([&] {
    while (!done) {
      cdd::DeviceInfoList snapshot;
      {
        // The lock covers the copying alone and the records are read after its release. That holds
        // only while CopyList copies the records themselves instead of sharing them with the
        // registry.
        boost::unique_lock<cdd::DeviceInfoList> lock(*cdd::DeviceInfoList::GetInstance());
        lock.mutex()->CopyList(snapshot);
      }
      auto range = snapshot.GetDeviceInfoIterator();
      for (auto it = range.first; it != range.second; ++it) {
        const std::string agent = (*it)->user_agent;
        if (agent.find("TVO_QRD_") == std::string::npos) ++torn;
      }
    }
  });
  readers.emplace_back([&] {
    while (!done) {
      std::string path, mimetype, agent, udn;
      // The URL stays registered throughout, so a lookup that fails during a rename is an error.
      if (!cdd::detail::GetDeviceDescDetails(kel_test::kDescriptionUrl, path, mimetype, agent, udn)) {
        ++torn;
      }
    }
  });

  for (int round = 0; round < 50; ++round) {
    ASSERT_EQ(0, cdd::SetFriendlyName(out.handler_id, names[round % 2], dir()));
  }
  // The readers loop until this is set, so it must come before the joins; torn is read once they
  // have ended.
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(0, torn.load());
  std::string name;
  EXPECT_EQ(0, cdd::GetFriendlyName(out.handler_id, name));
  // The last round is 49, and 49 % 2 is 1, so the second name remains.
  EXPECT_EQ(names[1], name);
}

}  // namespace
