// Native side of the description models' platform seam: ASCII case rules, POSIX folder calls,
// and the lookup that finds a kit made on Windows on a case-sensitive file system (its names
// compared under ICU's case folding, since Windows ignores the case of letters beyond ASCII).
// The native command-line flasher reads kits through it; tests and fuzzers use it on the build
// machine.
#include "brennix/description/description_platform.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>

#include <unicode/uchar.h>
#include <utf8cpp/utf8.h>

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
    utf8::append(cp, std::back_inserter(out));
  }
  return out;
}

// The form in which two names are one name on Windows: valid UTF-8 folded letter by letter
// (Unicode simple case folding, one character for one, so "ß" stays apart from "ss" as on
// Windows); a name that is not UTF-8 (a Linux name in another code page) folds its ASCII letters
// only. Folded UTF-8 stays valid, so the two kinds never meet.
std::string FoldedName(const std::string& text) {
  if (!utf8::is_valid(text.begin(), text.end())) return TextLower(text);
  std::string folded;
  folded.reserve(text.size());
  for (auto it = text.begin(); it != text.end();) {
    const UChar32 c = static_cast<UChar32>(utf8::unchecked::next(it));
    utf8::append(static_cast<uint32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT)),
                 std::back_inserter(folded));
  }
  return folded;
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
    std::vector<std::string> spellings{step};
    if (!utf8::is_valid(step.begin(), step.end())) spellings.push_back(Cp1252ToUtf8(step));
    std::vector<std::string> folded;
    for (const std::string& spelling : spellings) folded.push_back(FoldedName(spelling));

    std::vector<std::string> matches;
    std::unique_ptr<DIR, DirCloser> dir(::opendir(walked.empty() ? "." : walked.c_str()));
    if (dir) {
      while (const dirent* e = ::readdir(dir.get())) {
        const std::string entry = e->d_name;
        if (entry == "." || entry == "..") continue;
        if (std::find(folded.begin(), folded.end(), FoldedName(entry)) != folded.end()) {
          matches.push_back(entry);
        }
      }
    } else {
      // A folder that may be entered but not listed: only an exact name can be found there.
      for (const std::string& spelling : spellings) {
        if (Exists(walked + spelling)) {
          matches.push_back(spelling);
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
