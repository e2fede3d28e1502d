# The lpc2148 image: firmware + start-up code, linked at 0x10000 above the boot code.
target_compile_definitions(firmware PUBLIC LOGGER_CHIP=1)
target_compile_options(firmware PRIVATE -fstack-usage)

add_executable(logger target/startup.S)
set_target_properties(logger PROPERTIES SUFFIX ".elf" LINKER_LANGUAGE CXX)
target_link_libraries(logger PRIVATE firmware)
target_link_options(logger PRIVATE
  -T${CMAKE_SOURCE_DIR}/target/lpc2148.ld
  -nostartfiles
  -Wl,--gc-sections
  -Wl,-Map=${CMAKE_BINARY_DIR}/logger.map
  --specs=nano.specs
  # The C library's allocator calls _sbrk_r, which libfirmware.a supplies: pull it in before
  # the linker reaches libc, whose own _sbrk_r would want a _sbrk.
  -Wl,--undefined=_sbrk_r)
set_target_properties(logger PROPERTIES LINK_DEPENDS ${CMAKE_SOURCE_DIR}/target/lpc2148.ld)

add_custom_command(TARGET logger POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:logger> ${CMAKE_BINARY_DIR}/logger.bin
  COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:logger> ${CMAKE_BINARY_DIR}/logger.hex
  COMMAND ${CMAKE_COMMAND} -DELF=$<TARGET_FILE:logger> -DNM=${CMAKE_NM} -DBUILD=${CMAKE_BINARY_DIR}
          -P ${CMAKE_SOURCE_DIR}/cmake/size_report.cmake
  VERBATIM)
