# Windows Installer packages of the updater (scripts/build-msi over
# packaging/korvex-service-updater.wxs, with wixl from msitools).
#
# korvex_msi(TARGET EXECUTABLE_TARGET VERSION OUTPUT): the target builds the
# package of that executable with that package version.
find_program(KORVEX_WIXL wixl REQUIRED)

function(korvex_msi target exe_target version output)
  set(wxs "${CMAKE_SOURCE_DIR}/packaging/korvex-service-updater.wxs")
  set(script "${CMAKE_SOURCE_DIR}/scripts/build-msi")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${script}" "${wxs}" "$<TARGET_FILE:${exe_target}>" "${version}" "${output}"
    DEPENDS ${exe_target} "${wxs}" "${script}"
    COMMENT "Packaging ${exe_target} ${version} as ${output}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${output}")
endfunction()

# The package version is the program's, which must then read x.y.z.
if(Version MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
  set(KORVEX_MSI_VERSION_PARTS "${CMAKE_MATCH_1};${CMAKE_MATCH_2};${CMAKE_MATCH_3}")
  korvex_msi(msi korvex_updater "${Version}" "${CMAKE_BINARY_DIR}/korvex-service-updater-windows-x64.msi")
else()
  message(STATUS "No installer package: Version \"${Version}\" is not x.y.z")
endif()
