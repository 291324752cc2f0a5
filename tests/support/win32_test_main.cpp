// main() of every Windows test binary. Under Wine, a crash on a thread other than the test's own
// (a worker using a freed object, say) was seen to end a binary with exit code 0 after the
// debugger's backtrace, so ctest counted it as passed. Every unhandled exception therefore ends
// the process at once with exit code 3, after saying which exception on which thread.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>

namespace {

LONG WINAPI FailOnCrash(EXCEPTION_POINTERS* e) {
  std::fprintf(stderr, "test binary: unhandled exception %08lX at %p on thread %lu\n",
               e->ExceptionRecord->ExceptionCode, e->ExceptionRecord->ExceptionAddress,
               GetCurrentThreadId());
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), 3);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

int main(int argc, char** argv) {
  SetUnhandledExceptionFilter(FailOnCrash);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
