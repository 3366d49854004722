#include "support/tempdir.hpp"

#include "vars/vars.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace testsupport {

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "rvx-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void ResetRoot() {
  const std::string root = vars::kRootPrefix;
  if (root.empty() || root == "/") {
    std::fputs("refusing to reset an empty root prefix\n", stderr);
    std::abort();
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  for (const std::string& dir : {vars::ConfigDir, vars::DataDir, vars::ShareDir,
                                 fs::path(vars::LockPath).parent_path().string(),
                                 fs::path(vars::CommandLogPath).parent_path().string()}) {
    fs::create_directories(dir, ec);
  }
}

void WriteFile(const std::string& path, const std::string& content) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace testsupport
