// The text rules of the dialog layer's data exchange that do not need a window. Platform-free.
#pragma once

#include <string>

// The integer rule of an integer field: optional white space, an optional sign, at least one
// digit, optional white space, nothing else, within the range of int. False leaves value as
// it was.
bool ParseDialogInteger(const std::string& text, int& value);
