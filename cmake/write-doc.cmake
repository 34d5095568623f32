# Writes one text that vek prints about itself into a file, at build time:
#   cmake -DVEK=<vek> -DWHAT="__man" -DOUT=<file> -P write-doc.cmake
separate_arguments(args UNIX_COMMAND "${WHAT}")
execute_process(COMMAND "${VEK}" ${args} OUTPUT_FILE "${OUT}.tmp" RESULT_VARIABLE code)
if(NOT code EQUAL 0)
  file(REMOVE "${OUT}.tmp")
  message(FATAL_ERROR "${VEK} ${WHAT} failed: ${code}")
endif()
file(RENAME "${OUT}.tmp" "${OUT}")
