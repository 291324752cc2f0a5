// Windows side of the description models' platform seam. Case rules follow the ANSI code page
// through CharUpperBuffA and CharLowerBuffA, which convert double-byte characters as whole
// characters; equality is byte equality of the upper-cased texts, so it never treats two
// different names as one the way a collation (CompareString's word sort) may.
#include "brennix/description/description_platform.h"

#include <windows.h>

std::string TextUpper(std::string text) {
  if (!text.empty()) CharUpperBuffA(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

std::string TextLower(std::string text) {
  if (!text.empty()) CharLowerBuffA(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

bool TextEqualNoCase(const std::string& a, const std::string& b) {
  return TextUpper(a) == TextUpper(b);
}

bool ChangeCurrentFolder(const std::string& dir) {
  return SetCurrentDirectoryA(dir.c_str()) != FALSE;
}

std::string GetCurrentFolder() {
  const DWORD need = GetCurrentDirectoryA(0, nullptr);
  if (need == 0) return std::string();
  std::string dir(need, '\0');
  const DWORD got = GetCurrentDirectoryA(need, dir.data());
  if (got == 0 || got >= need) return std::string();
  dir.resize(got);
  return dir;
}

std::string AbsoluteFolder(const std::string& dir) {
  const char* const relative = dir.empty() ? "." : dir.c_str();
  const DWORD need = GetFullPathNameA(relative, 0, nullptr, nullptr);
  std::string folder(need ? need : 1, '\0');
  const DWORD got = need ? GetFullPathNameA(relative, need, folder.data(), nullptr) : 0;
  folder.resize(got < need ? got : 0);
  if (folder.empty()) folder = dir;  // no better answer: the caller's open then fails as before
  if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
  return folder;
}

bool FolderExists(const std::string& dir) {
  const DWORD attributes = GetFileAttributesA(dir.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string RunFileFolder(const std::string& folder, const std::string& name) {
  const bool rooted = !name.empty() && (name[0] == '\\' || name[0] == '/');
  const bool drive = name.size() >= 2 && name[1] == ':';
  return rooted || drive ? std::string() : folder;
}

std::vector<std::string> FindFileNames(const std::string& pattern) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found{};
  HANDLE search = FindFirstFileA(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(found.cFileName);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return names;
}

// Windows finds names without regard to case and takes either separator itself.
CKitFileLookup FindKitFile(const std::string& folder, const std::string& name) {
  CKitFileLookup lookup;
  lookup.path = folder + name;
  lookup.found = GetFileAttributesA(lookup.path.c_str()) != INVALID_FILE_ATTRIBUTES;
  return lookup;
}
