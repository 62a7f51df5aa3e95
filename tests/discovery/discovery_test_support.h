// What the discovery tests share: a description folder of their own (a copy
// of the project's fixture) and copies of registered records.
#ifndef KEL_TESTS_DISCOVERY_DISCOVERY_TEST_SUPPORT_H
#define KEL_TESTS_DISCOVERY_DISCOVERY_TEST_SUPPORT_H

#include <fstream>
#include <string>

#include <boost/thread/lock_types.hpp>
#include <gtest/gtest.h>

#include "discovery/cd_discovery.h"
#include "discovery/detail/description_file.h"
#include "discovery/device_info_list.h"
#include "tests/support/device_description.h"
#include "tests/support/temp_dir.h"

namespace kel_test {

namespace cdd = kel_upnp::cd_discovery;

constexpr const char* kDescriptionUrl = "ftd/";

inline void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::out | std::ios::binary | std::ios::trunc);
  file << bytes;
}

// A copy of the registered record, or false.
inline bool RegisteredRecord(int handler_id, cdd::DeviceInfo& out) {
  boost::unique_lock<cdd::DeviceInfoList> lock(*cdd::DeviceInfoList::GetInstance());
  boost::shared_ptr<cdd::DeviceInfo> found = lock.mutex()->GetDeviceInfoByHandlerID(handler_id);
  if (!found) return false;
  out = *found;
  return true;
}

// Each test gets its own copy of the fixture folder and leaves discovery as
// it found it.
class DescriptionFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { CopyDescriptionFixture(folder_.path()); }
  void TearDown() override {
    cdd::detail::SetRenameCall(nullptr);
    cdd::Terminate();
  }

  std::string dir() const { return folder_.path().string(); }
  std::string DescriptionPath() const { return cdd::detail::DescriptionFilePath(dir()); }
  std::string DescriptionBytes() const { return ReadFileBytes(DescriptionPath()); }

  TempDir folder_;
};

}  // namespace kel_test

#endif
