// Native side of the description models' platform seam: ASCII case rules and POSIX folder calls.
// Not shipped; it lets the platform-free models be tested and fuzzed on the build machine.
#include "brennix/description/description_platform.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

std::string TextUpper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string TextLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool TextEqualNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && TextUpper(a) == TextUpper(b);
}

bool ChangeCurrentFolder(const std::string& dir) { return ::chdir(dir.c_str()) == 0; }

std::string GetCurrentFolder() {
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  return cwd ? std::string(cwd.get()) : std::string();
}

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::vector<std::string> FindFileNames(const std::string& pattern) {
  std::vector<std::string> names;
  const size_t cut = pattern.find_last_of("/\\");
  const std::string folder = cut == std::string::npos ? std::string() : pattern.substr(0, cut + 1);
  const std::string wild = cut == std::string::npos ? pattern : pattern.substr(cut + 1);
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.empty() ? "." : folder.c_str()));
  if (!dir) return names;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string name = e->d_name;
    // Windows matches wildcards without regard to case; so does this stand-in.
    if (::fnmatch(wild.c_str(), name.c_str(), FNM_CASEFOLD) != 0) continue;
    struct stat st {};
    if (::stat((folder + name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    names.push_back(name);
  }
  return names;
}
