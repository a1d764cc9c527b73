# Turns the "@@NAME VALUE@@" markers of a compiled dsoffsets.s into an include
# of #defines for .S files. Run as: cmake -DIN=x.s -DOUT=y.inc -P gen_offsets.cmake
file(READ "${IN}" text)
string(REGEX MATCHALL "@@[A-Z0-9_]+ -?[0-9]+@@" marks "${text}")
set(body "/* Generated from include/qxdata/dataspace.h: data-space header offsets for assembly. */\n")
foreach(m IN LISTS marks)
  string(REGEX REPLACE "@@([A-Z0-9_]+) (-?[0-9]+)@@" "#define \\1 \\2\n" line "${m}")
  string(APPEND body "${line}")
endforeach()
if(NOT marks)
  message(FATAL_ERROR "no offsets found in ${IN}")
endif()
file(WRITE "${OUT}.tmp" "${body}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.tmp" "${OUT}")
