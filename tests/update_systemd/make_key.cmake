# Makes the update tests' signing key with the package tool: the private key
# into KEY, and a header that names its public half for the test builds.
execute_process(COMMAND ${TOOL} keygen -private ${KEY}
  OUTPUT_VARIABLE public RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "zevrin-package keygen failed: ${rc}")
endif()
file(WRITE ${HEADER} "// Made by make_key.cmake.\n#define ZEVRIN_TEST_UPDATE_KEY \"${public}\"\n")
