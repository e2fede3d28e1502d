# Host build: the firmware runs on the simulated board.
find_package(Threads REQUIRED)

if(LOGGER_SANITIZE)
  set(SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${SAN_FLAGS})
  add_link_options(${SAN_FLAGS})
  # The firmware library exists before this file is read: directory options miss it.
  target_compile_options(firmware PRIVATE ${SAN_FLAGS})
endif()

# In the host build the firmware's `main` is the simulated CPU's reset entry, and its heap is
# the simulated chip's RAM above the stacks (firmware/board/heap_host.cpp), not the PC's.
target_compile_definitions(firmware PRIVATE main=firmware_main malloc=fw_malloc free=fw_free)
target_compile_options(firmware PRIVATE -include ${CMAKE_SOURCE_DIR}/firmware/board/heap_host.h)
target_compile_definitions(firmware PUBLIC LOGGER_HOST=1)

file(GLOB_RECURSE SIM_SRC CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/*.cpp)
add_library(sim STATIC ${SIM_SRC})
target_include_directories(sim PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(sim PRIVATE ${LOGGER_WARNINGS})
# The ARM CPU runs the chip image on Unicorn (Debian's libunicorn-dev).
find_library(UNICORN_LIB unicorn REQUIRED)
find_path(UNICORN_INCLUDE unicorn/unicorn.h REQUIRED)
target_include_directories(sim PRIVATE ${UNICORN_INCLUDE})
target_link_libraries(sim PUBLIC Threads::Threads ${UNICORN_LIB})
target_link_libraries(firmware PUBLIC sim)

# Every program that carries the firmware gathers its RAM into sections of its own, so that
# the simulated reset can restore initialised data and clear the rest (sim/fw.ld).
function(logger_link_firmware target)
  target_link_libraries(${target} PRIVATE firmware sim)
  target_link_options(${target} PRIVATE -Wl,-T,${CMAKE_SOURCE_DIR}/sim/fw.ld)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/sim/fw.ld)
endfunction()

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
# The chip image the ARM CPU runs unless told otherwise: the lpc2148 preset's.
add_compile_definitions(LOGGER_DEFAULT_ELF="${CMAKE_SOURCE_DIR}/build/lpc2148/logger.elf")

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
      logger_link_firmware(${name})
    endif()
  endif()
endforeach()

# Tests: each folder under tests/ is one GoogleTest program, test_<folder>.
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)
file(GLOB TEST_DIRS LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/tests/*)
foreach(dir ${TEST_DIRS})
  if(IS_DIRECTORY ${dir})
    get_filename_component(name ${dir} NAME)
    file(GLOB src CONFIGURE_DEPENDS ${dir}/*.cpp)
    if(src)
      add_executable(test_${name} ${src})
      target_compile_options(test_${name} PRIVATE ${LOGGER_WARNINGS})
      target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
      target_compile_definitions(test_${name} PRIVATE
        LOGGER_SOURCE_DIR="${CMAKE_SOURCE_DIR}" LOGGER_BINARY_DIR="${CMAKE_BINARY_DIR}")
      target_link_libraries(test_${name} PRIVATE GTest::gtest GTest::gtest_main)
      logger_link_firmware(test_${name})
      gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
    endif()
  endif()
endforeach()

# Benchmarks: figures from the simulator's counters, not timed tests. bench/<name>.cpp each.
file(GLOB BENCH_SRC CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
foreach(src ${BENCH_SRC})
  get_filename_component(name ${src} NAME_WE)
  add_executable(bench_${name} ${src})
  target_compile_options(bench_${name} PRIVATE ${LOGGER_WARNINGS})
  target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR})
  logger_link_firmware(bench_${name})
endforeach()

endif()

# Fuzz targets (clang's libFuzzer): fuzz/<name>.cpp each.
if(LOGGER_FUZZ)
  file(GLOB FUZZ_SRC CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*.cpp)
  foreach(src ${FUZZ_SRC})
    get_filename_component(name ${src} NAME_WE)
    add_executable(fuzz_${name} ${src})
    target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    logger_link_firmware(fuzz_${name})
    set(corpus ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
    if(IS_DIRECTORY ${corpus})
      # libFuzzer adds the inputs it finds to the first corpus folder: a scratch one in the
      # build tree, so that the seeds in the source tree stay as committed.
      set(scratch ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
      file(MAKE_DIRECTORY ${scratch})
      add_test(NAME fuzz_${name}_smoke COMMAND fuzz_${name} -max_total_time=30 -timeout=10 ${scratch} ${corpus})
    else()
      add_test(NAME fuzz_${name}_smoke COMMAND fuzz_${name} -max_total_time=30 -timeout=10)
    endif()
  endforeach()
  enable_testing()
endif()
