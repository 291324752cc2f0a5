# Helpers that every subsystem's CMakeLists.txt uses, so the four flavours (see the top-level
# CMakeLists.txt) stay consistent: which targets exist in which flavour, the warnings, the
# sanitizers, how a test binary is started (natively, or under Wine with virtual COM ports).

set(BRX_NATIVE OFF)
set(BRX_WIN32 OFF)
set(BRX_FUZZ OFF)
set(BRX_BENCH OFF)
if(BRX_FLAVOR STREQUAL "native")
  set(BRX_NATIVE ON)
elseif(BRX_FLAVOR STREQUAL "win32")
  set(BRX_WIN32 ON)
elseif(BRX_FLAVOR STREQUAL "fuzz")
  set(BRX_FUZZ ON)
elseif(BRX_FLAVOR STREQUAL "bench")
  set(BRX_BENCH ON)
else()
  message(FATAL_ERROR "BRX_FLAVOR must be native, win32, fuzz or bench, not '${BRX_FLAVOR}'")
endif()

if(BRX_WIN32 AND NOT WIN32)
  message(FATAL_ERROR "the win32 flavour needs the MinGW toolchain file (use the win32 preset)")
endif()

# Sources include each other by their path from the top of the tree: "brennix/download/image.h".
include_directories(${PROJECT_SOURCE_DIR})

add_compile_options(-Wall -Wextra)

# The native flavour's sanitizer: address (ASan and UBSan, every native test) or thread
# (ThreadSanitizer, the tsan preset: only the tests that start threads of the run engine and the
# station, marked TSAN below). TSan cannot share a program with ASan, hence two build trees.
set(BRX_SANITIZER "address" CACHE STRING "native flavour's sanitizer: address or thread")
set_property(CACHE BRX_SANITIZER PROPERTY STRINGS address thread)
set(BRX_TSAN OFF)
if(BRX_NATIVE AND BRX_SANITIZER STREQUAL "thread")
  set(BRX_TSAN ON)
elseif(NOT BRX_SANITIZER STREQUAL "address")
  message(FATAL_ERROR
          "BRX_SANITIZER must be address or thread (thread only natively), not '${BRX_SANITIZER}'")
endif()

# What every test of a TSan tree runs with, programs it starts included (they inherit it): the
# first report ends the program with 66, so a race fails the test that met it; both stacks of a
# lock-order inversion; the reviewed third-party suppressions only (tests/support/tsan.supp).
# history_size=4 keeps more of each thread's past, so a report shows the earlier access's stack.
set(BRX_TSAN_OPTIONS "halt_on_error=1:exitcode=66:second_deadlock_stack=1:history_size=4")
string(APPEND BRX_TSAN_OPTIONS ":suppressions=${PROJECT_SOURCE_DIR}/tests/support/tsan.supp")

if(BRX_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(BRX_NATIVE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(BRX_FUZZ)
  # Libraries get the coverage hooks; only the fuzz executables link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(BRX_WIN32)
  # Windows XP-era APIs are all we use; 0x0601 keeps the headers honest about that.
  add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 NOMINMAX)
endif()

# GoogleTest: Debian's packaged libraries natively; in the win32 flavour built from
# Debian's source package with the cross compiler.
if(BRX_NATIVE)
  find_package(GTest REQUIRED)
elseif(BRX_WIN32)
  set(BRX_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources to build with the cross compiler")
  if(EXISTS ${BRX_GTEST_SOURCE}/CMakeLists.txt)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(${BRX_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    if(NOT TARGET GTest::gtest_main)
      add_library(GTest::gtest ALIAS gtest)
      add_library(GTest::gtest_main ALIAS gtest_main)
      add_library(GTest::gmock ALIAS gmock)
    endif()
  else()
    # Building on Windows itself (MSYS2): its own GoogleTest package.
    find_package(GTest REQUIRED)
  endif()
elseif(BRX_BENCH)
  find_package(benchmark REQUIRED)
endif()

# main() of the test binaries: GoogleTest's own natively; under Windows ours, which turns a
# crash on any thread into a failing exit code (see tests/support/win32_test_main.cpp).
if(BRX_WIN32)
  add_library(brx_test_main STATIC ${PROJECT_SOURCE_DIR}/tests/support/win32_test_main.cpp)
  target_link_libraries(brx_test_main PUBLIC GTest::gtest)
  set(BRX_TEST_MAIN brx_test_main)
else()
  set(BRX_TEST_MAIN GTest::gtest_main)
endif()

# Virtual COM port numbers handed out to tests: each test that asks for pairs gets its own
# numbers, so tests may run in parallel. 10 upward stays clear of the COM1..COM9 a user maps,
# and leaves room below 26 for the seven ports the window tests have Brennix open: its COM Port
# box lists COM1 to COM25.
# BRX_COM_BASE moves the whole range, for two build trees that run their tests at once.
set(BRX_COM_BASE 10 CACHE STRING "first virtual COM port number handed to tests")
set_property(GLOBAL PROPERTY BRX_NEXT_COM ${BRX_COM_BASE})

# BRX_ONLY (a list of folders from the top of the tree, e.g. "brennix/download;tools/vtarget")
# limits the build to those folders; empty builds everything.
set(BRX_ONLY "" CACHE STRING "build only these folders (empty: all)")

find_program(BRX_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT BRX_PYTHON3)
  find_program(BRX_PYTHON3 python3 REQUIRED)
endif()

# In front of every GoogleTest command: a test passes only with exit code 0 and GoogleTest's
# clean closing summary, so a binary cut short with 0 is never a pass (tools/test_verdict).
set(BRX_TEST_VERDICT ${BRX_PYTHON3} ${PROJECT_SOURCE_DIR}/tools/test_verdict/test_verdict.py --)

# brx_tsan_test(<test>): whether a TSan tree makes <test> (a test of the run engine's or the
# station's threads) is the caller's choice; this gives the ctest entry the TSan options and the
# tsan label. Nothing in other trees.
function(brx_tsan_test test)
  if(BRX_TSAN)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "TSAN_OPTIONS=${BRX_TSAN_OPTIONS}")
    set_property(TEST ${test} APPEND PROPERTY LABELS tsan)
  endif()
endfunction()

# brx_add_test(NAME <name> SOURCES <src...> [LIBS <lib...>] [COM_PAIRS <n>] [TIMEOUT <s>]
#              [LABELS <label...>] [TSAN])
# One executable and one ctest entry (never one Wine start per test case). Built in the native
# and win32 flavours. COM_PAIRS n maps n linked pairs of virtual COM ports into the Wine prefix
# for the test's life and tells the test their numbers in BRX_TEST_COMS ("20,21,22,23": 20<->21,
# 22<->23); it only makes sense in the win32 flavour. TSAN: the test is also made and run in a
# TSan tree (the tsan preset), which makes no other test.
function(brx_add_test)
  cmake_parse_arguments(T "TSAN" "NAME;COM_PAIRS;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT (BRX_NATIVE OR BRX_WIN32))
    return()
  endif()
  if(BRX_TSAN AND NOT T_TSAN)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} ${BRX_TEST_MAIN} GTest::gtest)
  if(BRX_WIN32)
    set(prefix_cmd "")
    # Under Wine the pairs come from vcom.py; on Windows itself the user provides linked ports
    # in BRX_TEST_COMS.
    if(T_COM_PAIRS AND CMAKE_CROSSCOMPILING)
      get_property(first GLOBAL PROPERTY BRX_NEXT_COM)
      math(EXPR count "${T_COM_PAIRS} * 2")
      math(EXPR next "${first} + ${count}")
      set_property(GLOBAL PROPERTY BRX_NEXT_COM ${next})
      set(pairs "")
      set(numbers "")
      set(n ${first})
      foreach(i RANGE 1 ${T_COM_PAIRS})
        math(EXPR m "${n} + 1")
        list(APPEND pairs --pair ${n}:${m})
        list(APPEND numbers ${n} ${m})
        math(EXPR n "${n} + 2")
      endforeach()
      string(REPLACE ";" "," numbers "${numbers}")
      set(prefix_cmd ${BRX_PYTHON3} ${PROJECT_SOURCE_DIR}/scripts/vcom.py ${pairs}
                     --env BRX_TEST_COMS=${numbers} --)
    endif()
    add_test(NAME ${T_NAME}
             COMMAND ${BRX_TEST_VERDICT} ${prefix_cmd} ${CMAKE_CROSSCOMPILING_EMULATOR}
                     $<TARGET_FILE:${T_NAME}>)
  else()
    add_test(NAME ${T_NAME} COMMAND ${BRX_TEST_VERDICT} $<TARGET_FILE:${T_NAME}>)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${BRX_FLAVOR};${T_LABELS}")
  brx_tsan_test(${T_NAME})
endfunction()

# brx_add_fuzzer(NAME <name> SOURCES <src...> [LIBS <lib...>] SEEDS <dir> [SECONDS <s>])
# A libFuzzer target, built in the fuzz flavour only; its ctest entry fuzzes for a bounded time
# from the seed corpus (new units go to a corpus folder in the build tree, the seeds stay clean).
function(brx_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;SEEDS;SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT BRX_FUZZ)
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 25)
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}-corpus)
  file(MAKE_DIRECTORY ${work})
  add_test(NAME ${F_NAME}
           COMMAND ${F_NAME} -max_total_time=${F_SECONDS} -rss_limit_mb=2048 -timeout=10
                   -print_final_stats=1 ${work} ${F_SEEDS})
  math(EXPR limit "${F_SECONDS} + 120")
  set_tests_properties(${F_NAME} PROPERTIES TIMEOUT ${limit} LABELS "fuzz")
endfunction()

# brx_add_benchmark(NAME <name> SOURCES <src...> [LIBS <lib...>])
# A Google Benchmark program, built in the bench flavour only; bench/README says how to run it.
function(brx_add_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT BRX_BENCH)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()

# brx_add_subdirectories(): adds every direct subfolder that has a CMakeLists.txt, so a new
# subsystem folder joins the build without editing its parent.
macro(brx_add_subdirectories)
  file(GLOB _brx_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _brx_children)
  foreach(_brx_child IN LISTS _brx_children)
    file(RELATIVE_PATH _brx_rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${_brx_child})
    brx_wanted(${_brx_rel} _brx_want)
    if(_brx_want AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_brx_child}/CMakeLists.txt)
      add_subdirectory(${_brx_child})
    endif()
  endforeach()
endmacro()

# brx_wanted(<folder> <out>): whether BRX_ONLY lets <folder> (relative to the top) into the
# build: it, its ancestors and its descendants are wanted.
function(brx_wanted folder out)
  if(NOT BRX_ONLY)
    set(${out} ON PARENT_SCOPE)
    return()
  endif()
  foreach(e IN LISTS BRX_ONLY)
    string(FIND "${e}/" "${folder}/" at_e)
    string(FIND "${folder}/" "${e}/" at_f)
    if(at_e EQUAL 0 OR at_f EQUAL 0)
      set(${out} ON PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} OFF PARENT_SCOPE)
endfunction()
