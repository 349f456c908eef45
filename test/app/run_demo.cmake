# Runs the demo bundle in the host in a fresh Documents directory until it is
# idle, and compares the exit code and the whole of both output streams.
#   cmake -DAPP=... -DBUNDLE=... -DEXPECTED=... -DDOCUMENTS=... -P run_demo.cmake
file(REMOVE_RECURSE "${DOCUMENTS}")
execute_process(
  COMMAND "${APP}" --bundle "${BUNDLE}" --documents "${DOCUMENTS}" --exit-when-idle
  RESULT_VARIABLE code
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
file(READ "${EXPECTED}" expected)
set(faults "")
if(NOT code STREQUAL "0")
  string(APPEND faults "exit code ${code}, expected 0\n")
endif()
if(NOT out STREQUAL expected)
  string(APPEND faults "standard output differs; it was:\n${out}\nexpected:\n${expected}\n")
endif()
if(NOT err STREQUAL "")
  string(APPEND faults "standard error was not empty:\n${err}\n")
endif()
if(faults)
  message(FATAL_ERROR "${faults}")
endif()
file(REMOVE_RECURSE "${DOCUMENTS}")
