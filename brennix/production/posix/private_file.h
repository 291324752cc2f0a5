// A file that may hold a secret (the station's tokens, the factory database's password): read
// whole, and only when nobody but its owner and its group can read or write it. POSIX edge.
#pragma once

#include <string>

// Reads path into text. what names the file in every message ("the token file /etc/x");
// exposure ends the message when others may read or write it (its own punctuation first, then
// why it matters and the chmod that mends it); missingHint, when not empty, follows the message
// of a file that does not exist. The checks look at the file that was opened, not at whatever
// the name points to later. False with why: it cannot be opened, examined or read, is no
// regular file, or others may read or write it.
bool ReadPrivateFile(const std::string& path, const std::string& what, const std::string& exposure,
                     const std::string& missingHint, std::string& text, std::string& why);
