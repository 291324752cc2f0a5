// The flash utility's command line and path helpers: which options are present, their values,
// the automation start options, splitting a path into folder and file name, and the C run
// time's decimal conversion. Platform-free pure functions; any thread may call them.
//
// Options are the program's case-sensitive switches (-W -y -g -x -p -b -f -v -r, and the
// production line's -u -l -t -n -o). An option is
// recognised only where an argument begins: at the start of the command line or right after
// white space, and never inside a double-quoted stretch. It matches as a prefix of that
// argument, so "-p3", "-y500" and "-fC:\x.inf" carry their values attached. A -f path that
// contains "-x" or "-r" therefore switches nothing on.
#pragma once

#include <string>

// True when option (such as "-x") begins an argument of commandLine, outside double quotes.
// An empty option is never present.
bool HasOption(const std::string& commandLine, const std::string& option);

// The value of the first recognised occurrence of option, or an empty text when the option is
// absent. The value is the text after the option's characters with leading white space
// removed; if it then begins with a double quote, that quote is dropped and the value ends
// before the next double quote, otherwise it ends before the next white space; without such a
// terminator it runs to the end of the command line.
// A value separated from its option by white space that is itself one of the program's options
// (an unquoted argument of '-' followed by W, y, g, x, p, b, f, v, r, u, l, t, n or o) is not taken: the option
// then has an empty value. "-r -g" thus gives -r an empty value (Reset Time 3000 ms) instead of
// the text "-g", which would convert to 0 ms. An attached value ("-r-g") is always taken.
std::string GetOptionValue(const std::string& commandLine, const std::string& option);

// True when commandLine carries one of the automation start options "/Automation",
// "-Automation", "/Embedding" or "-Embedding" (as the component services start a server), in any
// letter case, as a whole argument that begins where options begin (see above).
bool HasAutomationOption(const std::string& commandLine);

// Drive and folder of path as Windows splits paths: a drive is the first two characters when
// the second is ':'; '\' and '/' both separate folders. The folder part ends in the separator
// as written ("C:\fw\" for "C:\fw\a.inf", "C:" for "C:a.inf", "" for "a.inf"). UNC paths
// ("\\server\share\a.inf") have no drive and keep their whole folder part.
std::string PathDirectory(const std::string& path);

// File name and extension of path: everything after the drive and the last separator. For
// every path, PathDirectory(path) + PathFileName(path) == path.
std::string PathFileName(const std::string& path);

// The C run time's decimal conversion as the program uses it: leading white space, an optional
// sign, then digits up to the first non-digit; a text without digits gives 0. Values beyond
// the int range give INT_MAX or INT_MIN.
int DecimalValue(const std::string& text);
