# Runs a regression-test executable and judges it by the runner's own
# report, never by the exit status alone: a listener that ends the process
# early with status 0 must not pass.
#   -DCOMMAND=<emulator|...|executable> (parts joined by "|")  -DEXPECT=pass|fail

string(REPLACE "|" ";" command "${COMMAND}")
execute_process(COMMAND ${command} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status TIMEOUT 60)
message("${out}")

function(require text)
  string(FIND "${out}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing from the test report: ${text}")
  endif()
endfunction()

function(require_time test low high)
  if(NOT out MATCHES "\\[  FAILED  \\] mid_iteration_alarm\\.${test} \\(([0-9]+) ms\\)")
    message(FATAL_ERROR "no failure reported for ${test}")
  endif()
  if(CMAKE_MATCH_1 LESS ${low} OR CMAKE_MATCH_1 GREATER ${high})
    message(FATAL_ERROR "${test} failed after ${CMAKE_MATCH_1} ms, expected ${low} to ${high} ms")
  endif()
endfunction()

if(EXPECT STREQUAL "pass")
  require("[  PASSED  ] 2 tests.")
  if(NOT status EQUAL 0 OR out MATCHES "FAILED")
    message(FATAL_ERROR "the regression tests failed (status ${status})")
  endif()
else()
  # Each case fails with exactly its message, after its 5-second wait and sleeps.
  require("\nFailed\nmid-iteration alarm did not fire within 5s (regression: >554s on v1.9.0)\n")
  require("\nFailed\nstartup-scan did not drain expired alarm within 5s (REQ-FIRE-02 regression)\n")
  require("2 FAILED TESTS")
  require_time(mid_iteration_alarm_fires_within_5s 6900 8500)
  require_time(startup_scan_still_fires_within_5s 4900 6500)
  if(status EQUAL 0)
    message(FATAL_ERROR "a failing run ended with status 0")
  endif()
endif()
