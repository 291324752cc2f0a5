// Command-line options (argument starts, quotes, attached and detached values), the automation
// start options, path splitting and the decimal conversion.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "brennix/app/command_line.h"

namespace {

TEST(CommandLine, OptionsAndValues) {
  const struct {
    const char* commandLine;
    const char* option;
    bool present;
    const char* value;
  } cases[] = {
      // An option only where an argument begins.
      {"-f C:\\fw-x\\a.inf", "-x", false, ""},
      {"-f C:\\fw-x\\a.inf", "-f", true, "C:\\fw-x\\a.inf"},
      {"-fC:\\tools-p\\b.inf", "-p", false, ""},
      {"-fC:\\tools-p\\b.inf", "-f", true, "C:\\tools-p\\b.inf"},
      {"a-x", "-x", false, ""},
      {"--x", "-x", false, ""},
      // Not inside a quoted stretch, but again after it ends.
      {"-f \"C:\\my -r dir\\a.inf\" -g", "-r", false, ""},
      {"-f \"C:\\my -r dir\\a.inf\" -g", "-g", true, ""},
      {"-f \"C:\\my -r dir\\a.inf\" -g", "-f", true, "C:\\my -r dir\\a.inf"},
      {"-f \"a b.inf\"-x", "-x", false, ""},
      {"-f\"C:\\a -x b.inf\" -v", "-f", true, "C:\\a -x b.inf"},
      {"-f\"C:\\a -x b.inf\" -v", "-x", false, ""},
      {"-f\"C:\\a -x b.inf\" -v", "-v", true, ""},
      // Attached and detached values.
      {"-p3", "-p", true, "3"},
      {"-p 3", "-p", true, "3"},
      {"-g -p  12 -x", "-p", true, "12"},
      {"-y500 -g", "-y", true, "500"},
      {"-p3 -p4", "-p", true, "3"},
      {"-f C:\\Program Files\\a.inf", "-f", true, "C:\\Program"},
      {"-W \"C:\\work dir\\\" -g", "-W", true, "C:\\work dir\\"},
      // At the very start and the very end, with and without a value.
      {"-g", "-g", true, ""},
      {"-b 57600 -x", "-x", true, ""},
      {"-g -r", "-r", true, ""},
      {"-r", "-r", true, ""},
      // A detached value that is itself an option is not taken; anything else is.
      {"-r -g", "-r", true, ""},
      {"-r -g", "-g", true, ""},
      {"-r\t-W C:\\w", "-r", true, ""},
      {"-r 1500 -g", "-r", true, "1500"},
      {"-r-g", "-r", true, "-g"},
      {"-r \"-g\"", "-r", true, "-g"},
      {"-y -5", "-y", true, "-5"},
      {"-r -Embedding", "-r", true, "-Embedding"},
      // The production line's options count as options too; -l takes a path.
      {"-r -u -g -x", "-r", true, ""},
      {"-l -t", "-l", true, ""},
      {"-u -l \"C:\\line 3\\log.csv\" -g", "-l", true, "C:\\line 3\\log.csv"},
      {"-lZ:\\tmp\\p.csv -n", "-n", true, ""},
      {"-f C:\\fw-u\\a.inf", "-u", false, ""},
      // Tabs and other white space separate arguments and end values.
      {"-p\t7\t-x", "-p", true, "7"},
      {"-p\t7\t-x", "-x", true, ""},
      {"-g\r\n-x", "-x", true, ""},
      // An unterminated quote runs to the end, and nothing inside it is an option.
      {"-f \"C:\\a b -x", "-f", true, "C:\\a b -x"},
      {"-f \"C:\\a b -x", "-x", false, ""},
      // Case-sensitive.
      {"-G -w C:\\", "-g", false, ""},
      {"-G -w C:\\", "-W", false, ""},
      {"", "-g", false, ""},
      {"-g", "", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasOption(c.commandLine, c.option), c.present) << c.commandLine << " / " << c.option;
    EXPECT_EQ(GetOptionValue(c.commandLine, c.option), c.value) << c.commandLine << " / " << c.option;
  }
}

TEST(CommandLine, AutomationOptions) {
  const struct {
    const char* commandLine;
    bool present;
  } cases[] = {
      {"/Automation -Embedding", true},
      {"-Embedding", true},
      {"-g\t/embedding", true},
      {"/AUTOMATION", true},
      {"-automation -x", true},
      {"-Automationx", false},
      {"x/Automation", false},
      {"-f \"-Embedding\"", false},
      {"\\Automation", false},
      {"-g -x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasAutomationOption(c.commandLine), c.present) << c.commandLine;
  }
}

TEST(CommandLine, PathSplitting) {
  const struct {
    const char* path;
    const char* directory;
    const char* name;
  } cases[] = {
      {"C:\\dir\\sub\\a.inf", "C:\\dir\\sub\\", "a.inf"},
      {"C:/dir/a.inf", "C:/dir/", "a.inf"},
      {"C:\\a/b\\c.d.inf", "C:\\a/b\\", "c.d.inf"},
      {"C:a.inf", "C:", "a.inf"},
      {"C:", "C:", ""},
      {"C:\\", "C:\\", ""},
      {"a.inf", "", "a.inf"},
      {"\\\\server\\share\\x.inf", "\\\\server\\share\\", "x.inf"},
      {"..\\embedded\\bin\\", "..\\embedded\\bin\\", ""},
      {"C:\\dir\\sub", "C:\\dir\\", "sub"},
      {"\\a.inf", "\\", "a.inf"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathDirectory(c.path), c.directory) << c.path;
    EXPECT_EQ(PathFileName(c.path), c.name) << c.path;
  }
}

TEST(CommandLine, DecimalConversion) {
  const struct {
    const char* text;
    int value;
  } cases[] = {
      {"2000", 2000},
      {" \t\n42abc", 42},
      {"-17", -17},
      {"+8", 8},
      {"007", 7},
      {"abc", 0},
      {"", 0},
      {"- 5", 0},
      {"--5", 0},
      {"2147483647", INT_MAX},
      {"2147483648", INT_MAX},
      {"99999999999999999999999", INT_MAX},
      {"-2147483648", INT_MIN},
      {"-99999999999999999999999", INT_MIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecimalValue(c.text), c.value) << c.text;
  }
}

}  // namespace
