# Writes what `JOB --help` prints into OUT as a C++ string, for the launcher to print without
# loading the job's libraries.   cmake -DJOB=... -DOUT=... -P EmbedUsage.cmake
execute_process(COMMAND "${JOB}" --help OUTPUT_VARIABLE usage RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${JOB} --help failed: ${status}")
endif()
file(WRITE "${OUT}.new" "#pragma once\n// Generated from quorel-resizer-cli-job --help; do not edit.\n"
     "inline constexpr char kCommandLineUsage[] = R\"usage(${usage})usage\";\n")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
