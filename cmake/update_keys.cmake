# The publisher keys that sign agent releases: KORVEX_UPDATE_PUBLIC_KEYS holds
# one or more ECDSA P-256 public keys, each the Base64 of its DER
# SubjectPublicKeyInfo (`openssl ec -pubout -outform DER | base64 -w0`),
# separated by ";" or blanks. With keys, every agent binary needs a detached
# signature by one of them. A build without keys would run, as LocalSystem,
# whatever the backend serves with a matching digest: the configure stops,
# unless KORVEX_TEST_TRUST makes throwaway keys or KORVEX_ALLOW_UNSIGNED_AGENTS
# asks for such a product on purpose (it then warns at every start and says
# so in its -h text).
set(KORVEX_UPDATE_PUBLIC_KEYS "" CACHE STRING
    "Publisher keys for agent releases: Base64 DER ECDSA P-256 public keys, separated by ; or blanks")
option(KORVEX_ALLOW_UNSIGNED_AGENTS
       "Build without publisher keys: agent binaries are checked against the served digest alone" OFF)

string(REGEX REPLACE "[ \t\r\n;]+" ";" korvex_update_keys "${KORVEX_UPDATE_PUBLIC_KEYS}")
list(FILTER korvex_update_keys EXCLUDE REGEX "^$")

if(KORVEX_TEST_TRUST AND NOT korvex_update_keys)
  # A throwaway key made once per build directory, so that reconfiguring
  # keeps what the tests sign with. The DER form of the private key is what
  # the Windows tests import.
  set(korvex_test_key "${CMAKE_BINARY_DIR}/test-trust/update-key")
  if(NOT EXISTS "${korvex_test_key}.der")
    execute_process(COMMAND "${KORVEX_OPENSSL}" ecparam -genkey -name prime256v1 -noout -out "${korvex_test_key}.pem"
                    RESULT_VARIABLE made)
    if(made EQUAL 0)
      execute_process(COMMAND "${KORVEX_OPENSSL}" ec -in "${korvex_test_key}.pem" -outform DER
                              -out "${korvex_test_key}.der" RESULT_VARIABLE made ERROR_QUIET)
    endif()
    if(NOT made EQUAL 0)
      message(FATAL_ERROR "openssl could not make the test update key ${korvex_test_key}.pem")
    endif()
  endif()
  execute_process(COMMAND "${KORVEX_OPENSSL}" ec -in "${korvex_test_key}.pem" -pubout -outform DER
                  COMMAND "${KORVEX_OPENSSL}" base64 -A
                  OUTPUT_VARIABLE korvex_update_keys OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  message(STATUS "Agent releases: signed by the throwaway test key ${korvex_test_key}.pem (not for release)")
elseif(korvex_update_keys)
  list(LENGTH korvex_update_keys korvex_key_count)
  message(STATUS "Agent releases: signed by one of ${korvex_key_count} publisher keys")
elseif(KORVEX_ALLOW_UNSIGNED_AGENTS)
  message(WARNING "Agent releases: no publisher keys (KORVEX_ALLOW_UNSIGNED_AGENTS): this build checks agent "
                  "binaries against the digest their own server sends, not against a publisher's signature")
else()
  message(FATAL_ERROR "No publisher keys for agent releases: without them the updater would run, as "
                      "LocalSystem, any binary its backend serves with a matching digest.\n"
                      "Make a key once, off the build machines, with\n"
                      "  korvex-release keygen --key publisher.pem\n"
                      "(build/linux/korvex-release) and configure with the public key it prints:\n"
                      "  -DKORVEX_UPDATE_PUBLIC_KEYS=<printed key>\n"
                      "To build a product that checks the digest alone, on purpose:\n"
                      "  -DKORVEX_ALLOW_UNSIGNED_AGENTS=ON")
endif()

# Each key is the 27 fixed bytes of a P-256 SubjectPublicKeyInfo, then the
# point: 124 Base64 characters with a fixed start.
foreach(key IN LISTS korvex_update_keys)
  if(NOT key MATCHES "^MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE[A-Za-z0-9+/]+=*$")
    message(FATAL_ERROR "KORVEX_UPDATE_PUBLIC_KEYS: \"${key}\" is not the Base64 of a P-256 public key in DER "
                        "(openssl ec -pubout -outform DER | base64 -w0)")
  endif()
  string(LENGTH "${key}" key_length)
  if(NOT key_length EQUAL 124)
    message(FATAL_ERROR "KORVEX_UPDATE_PUBLIC_KEYS: \"${key}\" has ${key_length} characters, not 124")
  endif()
endforeach()

# The lowest version a signed release may have on any host, also one that has
# no floor of its own yet (a new host, or one upgraded from an updater
# without one).
set(KORVEX_VERSION_FLOOR "" CACHE STRING "The lowest agent version any signed release may have (empty: none)")
if(NOT KORVEX_VERSION_FLOOR STREQUAL "" AND
   NOT KORVEX_VERSION_FLOOR MATCHES "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)$")
  message(FATAL_ERROR "KORVEX_VERSION_FLOOR: \"${KORVEX_VERSION_FLOOR}\" is not a version such as 2.3.0")
endif()

list(JOIN korvex_update_keys " " KORVEX_UPDATE_KEYS_TEXT)
configure_file("${CMAKE_SOURCE_DIR}/cmake/update_keys.h.in" "${CMAKE_BINARY_DIR}/generated/updater/update_keys.h" @ONLY)
target_include_directories(wing_updater PRIVATE "${CMAKE_BINARY_DIR}/generated")
