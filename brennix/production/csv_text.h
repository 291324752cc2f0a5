// CSV as the project writes and reads it (RFC 4180's quoting: a field in double quotes, quotes
// doubled inside; fields joined by ',', lines ending in CR LF). Every writer neutralises text
// that a spreadsheet would run as a formula: a leading '=', '+', '-' or '@' gets an apostrophe.
// Two styles, because two families of files are read by others and keep their bytes:
// - kLog: the production log (production_log.h), read line by line by a line's own tools:
//   control characters become blanks (a record is always one line), quoted when the text
//   holds a comma, a double quote or a blank at either end.
// - kSheet: the station's units.csv and the report's CSV, read by spreadsheets: line breaks
//   kept inside quotes, quoted when the text holds a comma, a double quote, CR or LF; a
//   leading TAB or CR is guarded too.
// Platform-free (the Windows flavour writes its log through it); pure functions, any thread.
#pragma once

#include <string>
#include <vector>

enum class CsvStyle { kLog, kSheet };

// One text field: guarded, cleaned and quoted as style says. Numbers the program writes itself
// need none of it and are written as they are.
std::string CsvText(const std::string& text, CsvStyle style);

// The fields (each written already: CsvText or a number) joined by ',' and ended by CR LF.
std::string CsvLine(const std::vector<std::string>& fields);

// Splits one line (its line end taken off) into fields, undoing the quoting of CsvText: a field
// in double quotes with quotes doubled inside, an unquoted field with no quote in it. False with
// why on broken quoting.
bool CsvSplitLine(const std::string& line, std::vector<std::string>& fields, std::string& why);

// The text a kLog field stands for: the writer's apostrophe before '=', '+', '-' or '@' taken
// off. (A text that began with "'=" itself reads back as "=": the log cannot tell.)
std::string CsvUnguarded(const std::string& field);
