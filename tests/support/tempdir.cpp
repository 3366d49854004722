#include "support/tempdir.hpp"

#include "vars/vars.hpp"

#include <unistd.h>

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
  for (const std::string& dir :
       {vars::ConfigDir, vars::DataDir, vars::ShareDir, fs::path(vars::LockPath).parent_path().string(),
        fs::path(vars::CommandLogPath).parent_path().string()}) {
    fs::create_directories(dir, ec);
  }
  // The programs expect their companion scripts in place (the version script
  // runs at every start); the build keeps a copy of them.
  for (const auto& entry : fs::directory_iterator(RVX_BUILD_SHARE_DIR, ec)) {
    fs::copy_file(entry.path(), fs::path(vars::ShareDir) / entry.path().filename(),
                  fs::copy_options::overwrite_existing, ec);
  }
  // The host's own arch and hostname, which the programs take from the
  // prefixed /usr/bin or, as here, /bin.
  for (const char* tool : {"arch", "hostname"}) {
    for (const char* dir : {"/usr/bin/", "/bin/"}) {
      const std::string real = std::string(dir) + tool;
      if (::access(real.c_str(), X_OK) != 0) continue;
      fs::create_directories(vars::BinDir, ec);
      fs::create_symlink(real, vars::BinDir + tool, ec);
      break;
    }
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
