# Run after a GoogleTest program is linked (cmake -P): lists its cases and writes one ctest test per
# suite, run by scripts/gtest-batch with the per-case time limit. Inputs (-D): EXE, PREFIX, FILTER
# (a negative gtest filter, may be empty), CASE_TIMEOUT, LABELS, ENV_BIN_DIR, ENV_SOURCE_DIR,
# RUNNER, OUT.
execute_process(COMMAND "${EXE}" --gtest_list_tests "--gtest_filter=-${FILTER}"
  OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 30)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${status}):\n${listing}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #]+)\\.( *#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(count_${suite} 0)
  elseif(suite AND line MATCHES "^  ([^ #]+)")
    # Disabled cases do not run in a batch, as ctest would not run them either.
    if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_" AND NOT suite MATCHES "^DISABLED_|/DISABLED_")
      math(EXPR count_${suite} "${count_${suite}} + 1")
    endif()
  endif()
endforeach()

set(text "")
foreach(suite IN LISTS suites)
  if(count_${suite} EQUAL 0)
    continue()
  endif()
  set(name "${PREFIX}${suite}")
  set(filter "${suite}.*")
  if(FILTER)
    string(APPEND filter "-${FILTER}")
  endif()
  # ctest's own limit only backs up the runner's, which holds each case to CASE_TIMEOUT.
  math(EXPR timeout "${CASE_TIMEOUT} * ${count_${suite}} + 30")
  string(APPEND text
    "add_test([==[${name}]==] /usr/bin/python3 [==[${RUNNER}]==] --case-timeout ${CASE_TIMEOUT} -- "
    "[==[${EXE}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES TIMEOUT ${timeout} SKIP_RETURN_CODE 77 PROCESSORS 2 "
    "LABELS [==[${LABELS}]==] ENVIRONMENT [==[TD_BIN_DIR=${ENV_BIN_DIR}]==] "
    "ENVIRONMENT_MODIFICATION [==[TD_SOURCE_DIR=set:${ENV_SOURCE_DIR}]==])\n")
endforeach()
file(WRITE "${OUT}" "${text}")
