// A scratch directory for one test, removed with everything in it at the end.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

namespace vellicor::config::testing {

class TestDir {
 public:
  // `base` is where the scratch directory is made; the system's temporary directory by default.
  explicit TestDir(std::filesystem::path base = std::filesystem::temp_directory_path()) {
    std::string tmpl = (base / "config_test.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TestDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

  void Write(std::string_view name, std::string_view content) const {
    std::filesystem::create_directories(std::filesystem::path(*this / name).parent_path());
    std::ofstream(*this / name, std::ios::binary) << content;
  }
  std::string Read(std::string_view name) const {
    std::ifstream in(*this / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Exists(std::string_view name) const { return std::filesystem::exists(*this / name); }
  // The permission bits of a file.
  unsigned Mode(std::string_view name) const {
    struct stat st;
    if (::stat((*this / name).c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  // The names in a directory of the scratch area ("" for the area itself).
  std::set<std::string> List(std::string_view sub = "") const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(sub.empty() ? path_ : *this / sub)) {
      names.insert(e.path().filename().string());
    }
    return names;
  }

 private:
  std::string path_;
};

#ifdef VELLICOR_CONFIG_TESTDATA
// The content of a file in the package's testdata directory.
inline std::string ReadTestdata(std::string_view name) {
  std::ifstream in(std::string(VELLICOR_CONFIG_TESTDATA) + "/" + std::string(name),
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
#endif

// Sets an environment variable for the life of the object, restoring the earlier state.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value != nullptr) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace vellicor::config::testing
