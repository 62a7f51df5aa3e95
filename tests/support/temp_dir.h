// A fresh directory under /tmp, removed with everything in it on destruction.
#ifndef KEL_TESTS_SUPPORT_TEMP_DIR_H
#define KEL_TESTS_SUPPORT_TEMP_DIR_H

#include <filesystem>
#include <string>

namespace kel_test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string PathOf(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace kel_test

#endif
