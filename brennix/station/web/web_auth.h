// Who may change the station over the web: a bearer token from the station's token file
// (LoadTokenFile, in station_server.h, reads it).
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The token an Authorization header carries ("Bearer <token>", the scheme in any case, the token
// without the spaces around it). False when the header holds another scheme or no token.
bool BearerToken(std::string_view header, std::string& token);

// Whether given is one of tokens. Every token is compared over the same length (the longest of
// them and given), byte by byte without an early exit, so the time taken does not tell how much
// of a guess was right.
bool TokenMatches(const std::string& given, const std::vector<std::string>& tokens);
