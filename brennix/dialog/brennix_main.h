// The whole of Brennix.exe behind its entry point, so that a test build of the program can run
// exactly the same start-up after setting what only tests may set (the link's time scale).
#pragma once

// Common controls, the application object's start-up and the main dialog; returns the
// process's exit code. commandLine may be null.
int BrennixMain(const char* commandLine);
