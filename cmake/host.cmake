# Host build: the firmware runs on the simulated board.
find_package(Threads REQUIRED)

if(LOGGER_SANITIZE)
  set(SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${SAN_FLAGS})
  add_link_options(${SAN_FLAGS})
endif()

file(GLOB_RECURSE SIM_SRC CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/*.cpp)
add_library(sim STATIC ${SIM_SRC})
target_include_directories(sim PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(sim PRIVATE ${LOGGER_WARNINGS})
# The simulated board is the tests' bench, not what they test: in the sanitized build it
# compiles at -O1, still under both sanitizers, which halves the sanitized tests' CPU time (the
# long trips run up to three times as fast). The firmware and the tests themselves stay at -O0.
if(LOGGER_SANITIZE AND NOT LOGGER_FUZZ)
  target_compile_options(sim PRIVATE -O1)
endif()
# The ARM CPU runs the chip image on Unicorn (Debian's libunicorn-dev).
find_library(UNICORN_LIB unicorn REQUIRED)
find_path(UNICORN_INCLUDE unicorn/unicorn.h REQUIRED)
target_include_directories(sim PRIVATE ${UNICORN_INCLUDE})
target_link_libraries(sim PUBLIC Threads::Threads ${UNICORN_LIB})

# Precompiled headers: the standard library's headers (and GoogleTest's) cost much of a small
# unit's compile time, parsed again in every unit; the simulator (and, in the sanitized build,
# the tests: below) parse them once per build instead. Only system and third-party headers go in: the project's own are still
# read where they are included, in their order. Not CLI11 or nlohmann-json: their namespace-
# scope objects and inline code would then be compiled into every unit of a tool, not only the
# few that use them (which costs more than the parsing saves).
set(LOGGER_PCH_STD <algorithm> <array> <cmath> <cstdint> <cstdio> <cstdlib> <cstring>
    <filesystem> <fstream> <functional> <map> <memory> <optional> <set> <sstream> <stdexcept>
    <string> <string_view> <vector>)
target_precompile_headers(sim PRIVATE ${LOGGER_PCH_STD})

# In the host build the firmware's `main` is the simulated CPU's reset entry, and its heap is
# the simulated chip's RAM above the stacks (firmware/board/heap_host.cpp), not the PC's.
function(logger_host_firmware lib)
  # Named libfirmware.a whatever the target (another receiver's in a folder of its own):
  # sim/fw.ld finds the firmware's RAM, which a simulated reset restores, by that name.
  set_target_properties(${lib} PROPERTIES OUTPUT_NAME firmware)
  if(NOT lib STREQUAL "firmware")
    set_target_properties(${lib} PROPERTIES ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${lib})
  endif()
  # The library exists before this file is read: directory options miss it.
  target_compile_options(${lib} PRIVATE ${SAN_FLAGS})
  target_compile_definitions(${lib} PRIVATE main=firmware_main malloc=fw_malloc free=fw_free)
  target_compile_options(${lib} PRIVATE -include ${CMAKE_SOURCE_DIR}/firmware/board/heap_host.h)
  target_link_libraries(${lib} PUBLIC sim)
  # The fuzzers steer by the firmware's own branches, not only their harness's.
  if(LOGGER_FUZZ)
    target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()
logger_host_firmware(firmware)
logger_host_firmware(firmware_${LOGGER_OTHER_SLEEP})

# Every program that carries the firmware gathers its RAM into sections of its own, so that
# the simulated reset can restore initialised data and clear the rest (sim/fw.ld). A second
# argument names another firmware library than the build's own.
function(logger_link_firmware target)
  set(lib firmware)
  if(ARGC GREATER 1)
    set(lib ${ARGV1})
  endif()
  target_link_libraries(${target} PRIVATE ${lib} sim)
  target_link_options(${target} PRIVATE -Wl,-T,${CMAKE_SOURCE_DIR}/sim/fw.ld)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/sim/fw.ld)
endfunction()

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
# The chip image the ARM CPU runs unless told otherwise: the lpc2148 preset's.
add_compile_definitions(LOGGER_DEFAULT_ELF="${CMAKE_SOURCE_DIR}/build/lpc2148/logger.elf")
add_compile_definitions(LOGGER_OTHER_SLEEP_ELF="${CMAKE_SOURCE_DIR}/build/lpc2148/logger_${LOGGER_OTHER_SLEEP}.elf")

# The fuzz build carries only the fuzz targets.
if(NOT LOGGER_FUZZ)
# Tools: each folder under tools/ is one program.
file(GLOB TOOL_DIRS LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/tools/*)
foreach(dir ${TOOL_DIRS})
  if(IS_DIRECTORY ${dir})
    get_filename_component(name ${dir} NAME)
    file(GLOB_RECURSE src CONFIGURE_DEPENDS ${dir}/*.cpp)
    if(src)
      add_executable(${name} ${src})
      target_compile_options(${name} PRIVATE ${LOGGER_WARNINGS})
      # One unit a program: CLI11 (and nlohmann-json) are header-only, and compiling them
      # again in each of a tool's files cost most of its build. Names in the files' anonymous
      # namespaces must therefore differ.
      set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
      logger_link_firmware(${name})
    endif()
  endif()
endforeach()

# logger-report reads card images as logger-sim's ls and cat do, and inlines uPlot (npm,
# pinned by tools/logger-report/web/package-lock.json, installed by scripts/setup) and its
# page script into the program at build time.
if(TARGET logger-report)
  set(uplot_dir ${CMAKE_SOURCE_DIR}/tools/logger-report/web/node_modules/uplot)
  if(NOT EXISTS ${uplot_dir}/dist/uPlot.iife.min.js)
    message(FATAL_ERROR "uPlot is missing from ${uplot_dir}: run scripts/setup")
  endif()
  set(assets ${CMAKE_BINARY_DIR}/generated/report_assets.cpp)
  add_custom_command(OUTPUT ${assets}
    COMMAND ${CMAKE_COMMAND} -DUPLOT_DIR=${uplot_dir} -DPAGE_JS=${CMAKE_SOURCE_DIR}/tools/logger-report/page.js
            -DOUT=${assets} -P ${CMAKE_SOURCE_DIR}/cmake/embed_report_assets.cmake
    DEPENDS ${uplot_dir}/dist/uPlot.iife.min.js ${uplot_dir}/dist/uPlot.min.css ${uplot_dir}/package.json
            ${CMAKE_SOURCE_DIR}/tools/logger-report/page.js ${CMAKE_SOURCE_DIR}/cmake/embed_report_assets.cmake)
  target_sources(logger-report PRIVATE ${assets} ${CMAKE_SOURCE_DIR}/tools/logger-sim/card_volume.cpp)
  target_include_directories(logger-report PRIVATE ${CMAKE_SOURCE_DIR}/tools/logger-sim)
endif()

# Tests: each folder under tests/ is one GoogleTest program, test_<folder>.
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)
# In the sanitized build the test programs share one precompiled header, built by a unit of
# its own with the tests' flags (a differing flag would make the compiler read the headers as
# text, with a warning). Not in the optimised build: there GCC 12 reports std::string's own
# copies as out of bounds once <string> comes from a precompiled header (a known false
# positive, hushed only while it stays a system header's; -Wno-array-bounds does not reach it).
file(WRITE ${CMAKE_BINARY_DIR}/test_pch.cpp "// the tests' precompiled header\n")
function(logger_test_flags target)
  target_compile_options(${target} PRIVATE ${LOGGER_WARNINGS})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${target} PRIVATE
    LOGGER_SOURCE_DIR="${CMAKE_SOURCE_DIR}" LOGGER_BINARY_DIR="${CMAKE_BINARY_DIR}")
  target_link_libraries(${target} PRIVATE GTest::gtest)
endfunction()
if(LOGGER_SANITIZE)
  add_library(test_pch OBJECT ${CMAKE_BINARY_DIR}/test_pch.cpp)
  logger_test_flags(test_pch)
  target_include_directories(test_pch PRIVATE ${CMAKE_SOURCE_DIR}/firmware)
  target_precompile_headers(test_pch PRIVATE <gtest/gtest.h> ${LOGGER_PCH_STD})
endif()
function(logger_test name src)
  add_executable(test_${name} ${src})
  logger_test_flags(test_${name})
  target_link_libraries(test_${name} PRIVATE GTest::gtest_main)
  if(LOGGER_SANITIZE)
    target_precompile_headers(test_${name} REUSE_FROM test_pch)
  endif()
  logger_link_firmware(test_${name} ${ARGN})
  gtest_discover_tests(test_${name} TEST_PREFIX "${test_prefix}" DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()
file(GLOB TEST_DIRS LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/tests/*)
foreach(dir ${TEST_DIRS})
  get_filename_component(name ${dir} NAME)
  if(IS_DIRECTORY ${dir} AND NOT name STREQUAL "receiver" AND NOT name STREQUAL "sleep")
    file(GLOB src CONFIGURE_DEPENDS ${dir}/*.cpp)
    if(src)
      logger_test(${name} "${src}")
    endif()
  endif()
endforeach()

# tests/receiver runs once per receiver, each time against a firmware built for it
# (test_receiver_sirf, _ublox, _mtk), whatever LOGGER_RECEIVER says.
file(GLOB src CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/receiver/*.cpp)
foreach(receiver ${LOGGER_RECEIVERS})
  if(NOT src)
    break()
  endif()
  set(lib firmware)
  if(NOT receiver STREQUAL LOGGER_RECEIVER)
    set(lib firmware_${receiver})
    logger_firmware_library(${lib} ${receiver})
    logger_host_firmware(${lib})
  endif()
  set(test_prefix "${receiver}:")
  logger_test(receiver_${receiver} "${src}" ${lib})
endforeach()
unset(test_prefix)

# tests/sleep runs against the firmware built with the other sleep than the build's own.
file(GLOB src CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/sleep/*.cpp)
if(src)
  logger_test(sleep "${src}" firmware_${LOGGER_OTHER_SLEEP})
endif()

# ctest starts the longest tests first, by the table in cmake/test_costs.cmake: read after the
# tests' own lists, which define them.
if(LOGGER_SANITIZE)
  set(costs sanitize)
else()
  set(costs optimised)
endif()
file(WRITE ${CMAKE_BINARY_DIR}/test_costs.cmake
  "set(LOGGER_TEST_COSTS ${costs})\ninclude(${CMAKE_SOURCE_DIR}/cmake/test_costs.cmake)\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_BINARY_DIR}/test_costs.cmake)

# Benchmarks: figures from the simulator's counters, not timed tests. bench/<name>.cpp each.
file(GLOB BENCH_SRC CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
foreach(src ${BENCH_SRC})
  get_filename_component(name ${src} NAME_WE)
  add_executable(bench_${name} ${src})
  target_compile_options(bench_${name} PRIVATE ${LOGGER_WARNINGS})
  target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(bench_${name} PRIVATE LOGGER_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  logger_link_firmware(bench_${name})
  # No test runs a benchmark: the sanitized build makes them only when asked for by name.
  if(LOGGER_SANITIZE)
    set_target_properties(bench_${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endforeach()

endif()

# Fuzz targets (clang's libFuzzer): fuzz/<name>.cpp each.
if(LOGGER_FUZZ)
  function(logger_fuzz name src corpus_name)
    add_executable(fuzz_${name} ${src})
    target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    logger_link_firmware(fuzz_${name} ${ARGN})
    set(corpus ${CMAKE_SOURCE_DIR}/fuzz/corpus/${corpus_name})
    if(IS_DIRECTORY ${corpus})
      # libFuzzer adds the inputs it finds to the first corpus folder: a scratch one in the
      # build tree, so that the seeds in the source tree stay as committed.
      set(scratch ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
      file(MAKE_DIRECTORY ${scratch})
      add_test(NAME fuzz_${name}_smoke COMMAND fuzz_${name} -max_total_time=30 -timeout=10 ${scratch} ${corpus})
    else()
      add_test(NAME fuzz_${name}_smoke COMMAND fuzz_${name} -max_total_time=30 -timeout=10)
    endif()
  endfunction()
  file(GLOB FUZZ_SRC CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*.cpp)
  foreach(src ${FUZZ_SRC})
    get_filename_component(name ${src} NAME_WE)
    logger_fuzz(${name} ${src} ${name})
  endforeach()
  # The u-blox and MediaTek builds share an RMC parser of their own: fuzz_gps against it too.
  set(lib firmware)
  if(NOT LOGGER_RECEIVER STREQUAL "ublox")
    set(lib firmware_ublox)
    logger_firmware_library(${lib} ublox)
    logger_host_firmware(${lib})
  endif()
  logger_fuzz(gps_ublox ${CMAKE_SOURCE_DIR}/fuzz/gps.cpp gps ${lib})
  enable_testing()
endif()
