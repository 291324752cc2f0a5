// The few places where the description and file list models meet the platform: case rules for
// names and keys, the process's current folder, the search for files by pattern, and where a
// file a kit names lies. Windows follows the ANSI code page (win32/description_platform.cpp);
// the native build (the command-line flasher, tests and fuzzing) uses ASCII rules and POSIX
// calls (posix/description_platform.cpp), and finds a kit's files as Windows would (with ICU's
// case folding), because kits are made on Windows. In the window everything here runs on the
// main dialog's thread.
#pragma once

#include <string>
#include <vector>

// Upper-case copy of text under the platform's case rules (Windows: the ANSI code page, so
// accented letters and double-byte characters convert as the system converts them).
std::string TextUpper(std::string text);

// Lower-case copy of text under the same rules.
std::string TextLower(std::string text);

// TRUE when a and b are the same text ignoring case, under the same rules. Used for section
// names, keys, file names and the words "Firmware" and "Enable".
bool TextEqualNoCase(const std::string& a, const std::string& b);

// Makes dir the process's current folder. False when the platform refuses (missing folder,
// no access). Relative names of firmware files resolve against it during a flash run.
bool ChangeCurrentFolder(const std::string& dir);

// The current folder, or an empty text when it cannot be read. Tests use it to restore the
// folder they changed.
std::string GetCurrentFolder();

// dir made absolute as entering it would make it: a relative dir (or an empty one, the current
// folder) resolves against the current folder, which is only read. Ends in a separator. Lets
// the readers open everything by absolute names instead of changing the current folder.
std::string AbsoluteFolder(const std::string& dir);

// Whether dir (relative: against the current folder) is a folder that exists.
bool FolderExists(const std::string& dir);

// The folder a name opened "relative to the current folder" resolves against, when folder
// stands for that current folder: folder itself, or empty for a name that starts at a root
// (Windows also: at a drive, "D:"), which the folder does not change.
std::string RunFileFolder(const std::string& folder, const std::string& name);

// Where a file that a kit names lies on this system.
struct CKitFileLookup {
  // The path to open: on disk as the disk spells it when found; otherwise the name as the
  // reader would have opened it (so an open fails as before).
  std::string path;
  bool found = false;
  // Why the name cannot be taken although the disk holds something like it (two entries that
  // differ only in case), in a technician's words: which entries and what to do. Empty
  // otherwise. The file is then to be treated as missing.
  std::string problem;
};

// The file that a description names, found as Windows finds it. folder is the description's
// folder with its trailing separator, or empty for the current folder; name is as the
// description writes it (either case; the list-time reader passes it lower-cased). Windows:
// folder followed directly by name, exactly as the readers have always opened it. POSIX: the
// same joined path, found as Windows would find it: as written first (a Linux name may hold a
// backslash); then "\" and "/" both separate the name's folders, "." and ".." work as usual, a
// name that starts at a root stays absolute when there is no folder (with a folder, the doubled
// separator counts once, as on Windows), and each folder step and the file name are matched
// against the folder's entries ignoring case as Windows does for every letter it folds, not only
// ASCII: both sides under Unicode simple case folding (ICU), character for character, so "Ä"
// finds "ä" and "Σ" finds "σ" while "SS" does not find "ß"; an entry that is not valid UTF-8 is
// matched ignoring the case of its ASCII letters only. Two entries that fold to the same name
// make the name ambiguous, even when one of them is spelt as written (the lower-cased list and
// the run would take different files): not found, problem says so. A step that is not valid
// UTF-8 is also tried as Windows-1252 converted to UTF-8, as such names arrive after a copy.
// folder itself is taken as it is. Never changes anything on disk; safe on any thread.
CKitFileLookup FindKitFile(const std::string& folder, const std::string& name);

// Names (name and extension, no folder) of the files matching pattern, a folder followed
// directly by a wildcard name such as "*.inf", in the order the file system returns them.
// Folders are not returned. An empty list when the folder does not exist or nothing matches.
std::vector<std::string> FindFileNames(const std::string& pattern);
