// The project's own description folder of the FileTransferServer device,
// tests/support/description: DeviceDescription.xml (as shipped, with an empty
// UDN for the device to fill in), the FileTransport service description
// FileTransport_1.xml and the icon icons/phone.png. The description also
// carries what the XML parser must cope with: namespaces with both quote
// styles, an escaped entity, an embedded device and non-ASCII names and
// values. Registration rewrites the description, so tests that register work
// on a copy of the folder.
#ifndef KEL_TESTS_SUPPORT_DEVICE_DESCRIPTION_H
#define KEL_TESTS_SUPPORT_DEVICE_DESCRIPTION_H

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace kel_test {

// Absolute path of the fixture folder (set by the build).
inline std::string DescriptionFixtureDir() { return KEL_TEST_DESCRIPTION_DIR; }

// The bytes of a file, or an empty string when it cannot be read.
inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::in | std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The bytes of one fixture file, named relative to the folder.
inline std::string ReadDescriptionFixture(const std::string& name) {
  return ReadFileBytes(DescriptionFixtureDir() + "/" + name);
}

// Copies the whole fixture folder into dir (which must exist).
inline void CopyDescriptionFixture(const std::filesystem::path& dir) {
  std::filesystem::copy(DescriptionFixtureDir(), dir,
                        std::filesystem::copy_options::recursive |
                            std::filesystem::copy_options::overwrite_existing);
}

}  // namespace kel_test

#endif
