// What the native flasher prints: result lines, summary lines, the progress line of a port, and
// how the exit codes of a gang make one. Platform-free pure functions; any thread.
#pragma once

#include <string>
#include <vector>

// An exit code as a shell sees it: EXIT_TARGET_REFUSED (-1) is 255.
int ShellExitCode(int code);

// "<port>: <file>: success, 65536 bytes in 6.1 s (Flash success)"; without a target line the
// parenthesis is left out.
std::string SuccessLine(const std::string& port, const std::string& file, long long bytes,
                        double seconds, const std::string& targetLine);

// "<port>: <file>: failed: <why> (exit code N)", or "<port>: failed: ..." without a file (the
// port could not be opened). N as the shell sees it.
std::string FailureLine(const std::string& port, const std::string& file, const std::string& why,
                        int exitCode);

// "<port>: <file>: cancelled after <bytes> bytes (exit code 7)".
std::string CancelLine(const std::string& port, const std::string& file, long long bytes,
                       int exitCode);

// The last word on a port: "<port>: success (2 runs, 0 failed)", or "<port>: failed, exit code
// 9: <why> (2 runs, 1 failed)". "1 run" in the singular.
std::string SummaryLine(const std::string& port, int exitCode, const std::string& why, int runs,
                        int failedRuns);

// A port's progress: "<port>: <file>  32768/65536 bytes  50%  9.7 kB/s  0:03 left"; the rate
// and time left only once known (bytesPerSecond > 0). sent and total in image bytes.
std::string ProgressLine(const std::string& port, const std::string& file, long long sent,
                         long long total, double bytesPerSecond);

// The exit code of the whole process: 0 when every port's code is 0, else the first non-zero
// code in the order the ports were given, as the shell sees it.
int GangExitCode(const std::vector<int>& portCodes);
