# A release build fails closed: configured without publisher keys and
# without the test keys, it stops with how to make keys or how to opt out;
# with the opt-out or with a key it configures. In a scratch directory:
#   cmake -DSOURCE_DIR=... -DSCRATCH_DIR=... -DGENERATOR=... -DWINDOWS=ON|OFF
#         [-DUSAGE=ON] -P release_configure_test.cmake
# configures only, the Windows build through the windows-release preset
# itself and the native one with its settings (no tests, no test keys).
# With USAGE (native only), the opt-out build's program is built too, and
# its -h text must say that it checks no signatures.

# Any well-formed P-256 public key: the configure checks the form alone.
set(key "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEZKV5R+o8qlBuK/GyKOP7xb7AR5LpgaSBTwC1IwiH8UJIrhh8bAiMGoEdVSDFloIImKAIo65cvxiGGZlHyahiOg==")

set(failures "")

# Configures afresh with the extra arguments; `status` and `output` of it.
function(configure status output)
  file(REMOVE_RECURSE "${SCRATCH_DIR}")
  if(WINDOWS)
    set(command "${CMAKE_COMMAND}" --preset windows-release -B "${SCRATCH_DIR}")
  else()
    set(command "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${SCRATCH_DIR}" -G "${GENERATOR}"
                -DCMAKE_BUILD_TYPE=Release -DKORVEX_BUILD_TESTS=OFF -DKORVEX_TEST_TRUST=OFF)
  endif()
  execute_process(COMMAND ${command} ${ARGN} WORKING_DIRECTORY "${SOURCE_DIR}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${status} "${result}" PARENT_SCOPE)
  set(${output} "${out}" PARENT_SCOPE)
endfunction()

# Records a failure unless `text` holds (want ON) or lacks (want OFF) `piece`.
function(expect what text piece want)
  string(FIND "${text}" "${piece}" at)
  if((want AND at EQUAL -1) OR (NOT want AND NOT at EQUAL -1))
    if(want)
      set(verb "lacks")
    else()
      set(verb "holds")
    endif()
    set(failures "${failures}\n${what}: the output ${verb} \"${piece}\":\n${text}" PARENT_SCOPE)
  endif()
endfunction()

set(warning "no publisher keys (KORVEX_ALLOW_UNSIGNED_AGENTS)")
set(note "This build does not check agent signatures (built with KORVEX_ALLOW_UNSIGNED_AGENTS).\n")

if(USAGE)
  configure(status output -DKORVEX_ALLOW_UNSIGNED_AGENTS=ON)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "with the opt-out: the configure failed (${status}):\n${output}")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${SCRATCH_DIR}" --target korvex_updater --parallel 2
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the opt-out build failed (${status}):\n${output}")
  endif()
  execute_process(COMMAND "${SCRATCH_DIR}/korvex-service-updater" -h
                  RESULT_VARIABLE status OUTPUT_VARIABLE usage ERROR_VARIABLE err)
  file(REMOVE_RECURSE "${SCRATCH_DIR}")
  # The options' last line, then the note, and nothing after it.
  set(end "  -version\n    \tShow the program version\n${note}")
  string(LENGTH "${usage}" length)
  string(LENGTH "${end}" end_length)
  set(tail "")
  if(length GREATER_EQUAL end_length)
    math(EXPR end_at "${length} - ${end_length}")
    string(SUBSTRING "${usage}" ${end_at} -1 tail)
  endif()
  if(NOT status EQUAL 0 OR NOT tail STREQUAL end)
    message(FATAL_ERROR "-h of the opt-out build (status ${status}) does not end with the note:\n${usage}${err}")
  endif()
  return()
endif()

configure(status output)
if(status EQUAL 0)
  string(APPEND failures "\nwithout keys: the configure succeeded:\n${output}")
endif()
expect("without keys" "${output}" "No publisher keys for agent releases" ON)
expect("without keys" "${output}" "korvex-release keygen --key publisher.pem" ON)
expect("without keys" "${output}" "-DKORVEX_UPDATE_PUBLIC_KEYS=" ON)
expect("without keys" "${output}" "-DKORVEX_ALLOW_UNSIGNED_AGENTS=ON" ON)

configure(status output -DKORVEX_ALLOW_UNSIGNED_AGENTS=ON)
if(NOT status EQUAL 0)
  string(APPEND failures "\nwith the opt-out: the configure failed (${status}):\n${output}")
endif()
expect("with the opt-out" "${output}" "${warning}" ON)

configure(status output "-DKORVEX_UPDATE_PUBLIC_KEYS=${key}")
if(NOT status EQUAL 0)
  string(APPEND failures "\nwith a key: the configure failed (${status}):\n${output}")
endif()
expect("with a key" "${output}" "signed by one of 1 publisher keys" ON)
expect("with a key" "${output}" "${warning}" OFF)

file(REMOVE_RECURSE "${SCRATCH_DIR}")
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
