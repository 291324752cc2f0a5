// Native side of the description models' platform seam: ASCII case rules, POSIX folder calls,
// and the lookup that finds a kit made on Windows on a case-sensitive file system. The native
// command-line flasher reads kits through it; tests and fuzzers use it on the build machine.
#include "brennix/description/description_platform.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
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

std::string AbsoluteFolder(const std::string& dir) {
  std::string folder = !dir.empty() && dir[0] == '/' ? dir : GetCurrentFolder() + "/" + dir;
  if (folder.back() != '/') folder += '/';
  return folder;
}

bool FolderExists(const std::string& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string RunFileFolder(const std::string& folder, const std::string& name) {
  return !name.empty() && (name[0] == '/' || name[0] == '\\') ? std::string() : folder;
}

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

namespace {

// Whether text is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    int more;
    uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      more = 1;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      more = 2;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      more = 3;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (i + static_cast<size_t>(more) >= text.size()) return false;
    for (int k = 1; k <= more; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    static const uint32_t kLeast[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += static_cast<size_t>(more) + 1;
  }
  return true;
}

// Windows-1252 text as UTF-8: how a name written on Windows arrives after a copy to Linux. The
// five bytes the code page leaves undefined map to the C1 controls of the same value, as
// Windows itself converts them.
std::string Cp1252ToUtf8(const std::string& text) {
  static const uint16_t kHigh[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  for (const char c : text) {
    const unsigned char b = static_cast<unsigned char>(c);
    const uint32_t cp = b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : b;
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

CKitFileLookup FindKitFile(const std::string& folder, const std::string& name) {
  CKitFileLookup lookup;
  lookup.path = folder + name;
  if (name.empty()) return lookup;
  // As written first: a name that exists with its backslashes is a Linux name that holds them.
  // Otherwise both separators separate folders, as on Windows.
  const char* separators = Exists(lookup.path) ? "/" : "/\\";
  // Folder and name are joined as they are on Windows, where a doubled separator counts once:
  // only without a folder does a name that starts at a root begin there.
  const bool rooted = folder.empty() && std::strchr(separators, name[0]) != nullptr;

  // The walk: `walked` is the path so far, as the disk spells it, ending in '/' when not empty.
  // Every step is compared with all entries of its folder, also when one of them is spelt
  // exactly as written: the list-time reading asks in lower case and the flash-time reading as
  // written, and with two entries that differ only in case they would take different files.
  std::string walked = rooted ? std::string("/") : folder;
  if (!walked.empty() && walked.back() != '/') walked += '/';
  size_t at = 0;
  while (at <= name.size()) {
    const size_t end = name.find_first_of(separators, at);
    const std::string step =
        name.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? name.size() + 1 : end + 1;
    const bool last = at > name.size();
    if (step.empty() || step == ".") {
      if (last) return lookup;  // a name that ends in a separator names a folder, not a file
      continue;
    }
    if (step == "..") {
      if (last) return lookup;
      walked += "../";
      continue;
    }
    std::vector<std::string> candidates{step};
    if (!IsValidUtf8(step)) candidates.push_back(Cp1252ToUtf8(step));

    std::vector<std::string> matches;
    std::unique_ptr<DIR, DirCloser> dir(::opendir(walked.empty() ? "." : walked.c_str()));
    if (dir) {
      while (const dirent* e = ::readdir(dir.get())) {
        const std::string entry = e->d_name;
        if (entry == "." || entry == "..") continue;
        for (const std::string& candidate : candidates) {
          if (TextEqualNoCase(entry, candidate)) {
            matches.push_back(entry);
            break;
          }
        }
      }
    } else {
      // A folder that may be entered but not listed: only an exact name can be found there.
      for (const std::string& candidate : candidates) {
        if (Exists(walked + candidate)) {
          matches.push_back(candidate);
          break;
        }
      }
    }
    if (matches.empty()) return lookup;
    if (matches.size() > 1) {
      std::sort(matches.begin(), matches.end());
      std::string list;
      for (size_t i = 0; i < matches.size(); ++i) {
        list += (i == 0 ? "" : i + 1 == matches.size() ? " and " : ", ") + matches[i];
      }
      lookup.problem = "The folder " + (walked.empty() ? std::string(".") : walked) + " holds " +
                       list + ", which differ only in case and are one name on Windows; rename "
                       "or remove all but one of them.";
      return lookup;
    }
    walked += matches.front();
    if (last) break;
    walked += '/';
  }
  lookup.path = walked;
  lookup.found = true;
  return lookup;
}
