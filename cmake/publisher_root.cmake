# The agent's publisher pin, a Windows setting. KORVEX_AGENT_PUBLISHER_ROOT
# names the DER file of the publisher's root CA certificate (self-signed; a
# relative path is read from the source directory). When it is set, every new
# agent binary must carry an Authenticode signature whose chain ends at that
# certificate, or it is refused. Its bytes are built in through the generated
# header updater/publisher_root.h (kAgentPublisherRoot, empty when nothing is
# pinned), which the updater wing includes; a change of the file reconfigures.
#
# With KORVEX_TEST_TRUST, a Windows build makes a throwaway test publisher in
# ${CMAKE_BINARY_DIR}/test-trust (once; a reconfigure keeps it) for the tests
# to sign with, and pins it where no publisher is named.

set(KORVEX_AGENT_PUBLISHER_ROOT "" CACHE FILEPATH
    "DER file of the agent publisher's root CA certificate; agents not signed under it are refused (Windows)")

# Runs openssl with the arguments; a failure ends the configure with its output.
function(korvex_openssl)
  execute_process(COMMAND "${KORVEX_OPENSSL}" ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output
                  ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN} failed (${status}):\n${output}")
  endif()
endfunction()

# The throwaway test publisher, made in dir unless all of it is there:
#   publisher-ca.{key,pem,der}        the root CA that a test build pins
#   publisher-leaf.{key,pem}          a code-signing certificate the CA issued
#   publisher-impostor.{key,pem}      self-signed, with the leaf's subject name
#   publisher-lookalike-ca.{key,pem}  self-signed, with the CA's name and serial number
#   publisher-lookalike-leaf.{key,pem} a code-signing certificate the look-alike issued
# The keys stay in the build tree; they sign test binaries only.
function(korvex_make_test_publisher dir)
  set(files publisher-ca.key publisher-ca.pem publisher-ca.der publisher-leaf.key publisher-leaf.pem
            publisher-impostor.key publisher-impostor.pem publisher-lookalike-ca.key publisher-lookalike-ca.pem
            publisher-lookalike-leaf.key publisher-lookalike-leaf.pem)
  set(complete TRUE)
  foreach(file IN LISTS files)
    if(NOT EXISTS "${dir}/${file}")
      set(complete FALSE)
    endif()
  endforeach()
  if(complete)
    return()
  endif()
  # A configuration of its own: the host's openssl.cnf adds extensions of its choosing.
  set(config "${dir}/publisher-openssl.cnf")
  file(WRITE "${config}" [=[
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[leaf]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
]=])
  set(ca_name "/CN=Korvex Test Publisher CA")
  set(leaf_name "/CN=Korvex Test Agent Publisher")
  set(new -config "${config}" -x509 -newkey rsa:2048 -noenc -days 3650)
  korvex_openssl(req ${new} -extensions ca -subj "${ca_name}"
                 -keyout "${dir}/publisher-ca.key" -out "${dir}/publisher-ca.pem")
  korvex_openssl(x509 -in "${dir}/publisher-ca.pem" -outform DER -out "${dir}/publisher-ca.der")
  korvex_openssl(req ${new} -extensions leaf -subj "${leaf_name}"
                 -CA "${dir}/publisher-ca.pem" -CAkey "${dir}/publisher-ca.key"
                 -keyout "${dir}/publisher-leaf.key" -out "${dir}/publisher-leaf.pem")
  korvex_openssl(req ${new} -extensions leaf -subj "${leaf_name}"
                 -keyout "${dir}/publisher-impostor.key" -out "${dir}/publisher-impostor.pem")
  execute_process(COMMAND "${KORVEX_OPENSSL}" x509 -in "${dir}/publisher-ca.pem" -noout -serial
                  OUTPUT_VARIABLE serial OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "serial=" "0x" serial "${serial}")
  korvex_openssl(req ${new} -extensions ca -subj "${ca_name}" -set_serial "${serial}"
                 -keyout "${dir}/publisher-lookalike-ca.key" -out "${dir}/publisher-lookalike-ca.pem")
  korvex_openssl(req ${new} -extensions leaf -subj "${leaf_name}"
                 -CA "${dir}/publisher-lookalike-ca.pem" -CAkey "${dir}/publisher-lookalike-ca.key"
                 -keyout "${dir}/publisher-lookalike-leaf.key" -out "${dir}/publisher-lookalike-leaf.pem")
endfunction()

set(korvex_publisher_root "${KORVEX_AGENT_PUBLISHER_ROOT}")
if(korvex_publisher_root AND NOT WIN32)
  message(FATAL_ERROR "KORVEX_AGENT_PUBLISHER_ROOT is set, but only the Windows build checks an agent's "
                      "Authenticode publisher: leave it empty for this build")
endif()
if(WIN32 AND KORVEX_TEST_TRUST)
  korvex_make_test_publisher("${CMAKE_BINARY_DIR}/test-trust")
  # The tests sign with it on the host.
  find_program(KORVEX_OSSLSIGNCODE osslsigncode REQUIRED)
  if(NOT korvex_publisher_root)
    set(korvex_publisher_root "${CMAKE_BINARY_DIR}/test-trust/publisher-ca.der")
    message(STATUS "Agent publisher: this build trusts the throwaway test publisher ${korvex_publisher_root} "
                   "(not for release)")
  endif()
endif()

# The bytes as C++ string literals of 28 bytes a line, and their count.
set(KORVEX_PUBLISHER_ROOT_INITIALIZER "")
if(korvex_publisher_root)
  cmake_path(ABSOLUTE_PATH korvex_publisher_root BASE_DIRECTORY "${CMAKE_SOURCE_DIR}")
  if(NOT EXISTS "${korvex_publisher_root}" OR IS_DIRECTORY "${korvex_publisher_root}")
    message(FATAL_ERROR "KORVEX_AGENT_PUBLISHER_ROOT: no such file: ${korvex_publisher_root}")
  endif()
  set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${korvex_publisher_root}")
  file(READ "${korvex_publisher_root}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  # A DER certificate is a SEQUENCE (0x30); the code takes at most 64 KiB.
  if(NOT hex MATCHES "^30" OR size GREATER 65535)
    message(FATAL_ERROR "KORVEX_AGENT_PUBLISHER_ROOT: ${korvex_publisher_root} is not a DER certificate "
                        "(it must begin with 0x30 and hold at most 65535 bytes; a PEM file converts with "
                        "\"openssl x509 -in FILE.pem -outform DER -out FILE.der\")")
  endif()
  set(offset 0)
  while(offset LESS hex_length)
    string(SUBSTRING "${hex}" ${offset} 56 piece)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" piece "${piece}")
    string(APPEND KORVEX_PUBLISHER_ROOT_INITIALIZER "\n    \"${piece}\"")
    math(EXPR offset "${offset} + 56")
  endwhile()
  string(APPEND KORVEX_PUBLISHER_ROOT_INITIALIZER ",\n    ${size}")
endif()
configure_file("${CMAKE_SOURCE_DIR}/cmake/publisher_root.h.in" "${CMAKE_BINARY_DIR}/generated/updater/publisher_root.h"
               @ONLY)
target_include_directories(wing_updater PRIVATE "${CMAKE_BINARY_DIR}/generated")
