# The Windows host directory: the programs and libraries of cmake/RuntimeTargets.txt marked
# "packaged", side by side at the top of the prefix, as the host loads HarvexDLL.dll and the
# module tavrix.dll from the host's own directory.
#
#   cmake --install build-win32 --prefix P   lays out the host directory in P
#   cpack -G ZIP (in build-win32)            builds harvex-<version>-win32.zip holding the
#                                            directory harvex-<version>-win32/
#
# scripts/windows-package.sh builds the ZIP and, from its contents, the NSIS installer of
# packaging/windows/harvex.nsi, which installs the directory and registers the service.

# Every file stands alone (static runtime), so nothing else is installed beside them. The import
# libraries the linker writes for the two DLLs are of no use to a host and stay out of the
# directory and the ZIP.
install(TARGETS ${HARVEX_PACKAGED_TARGETS}
  RUNTIME DESTINATION .
  LIBRARY DESTINATION .
  ARCHIVE DESTINATION lib COMPONENT ImportLibraries EXCLUDE_FROM_ALL)

# scripts/windows-package-test.sh checks the ZIP and the installed directory against this list:
# one packaged target a line, with the name of its file.
set(packagedFiles)
foreach(target IN LISTS HARVEX_PACKAGED_TARGETS)
  string(APPEND packagedFiles "${target} $<TARGET_FILE_NAME:${target}>\n")
endforeach()
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/packaged-targets.txt CONTENT "${packagedFiles}")

# What the installer script takes from the build: the version it names itself with.
configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/version.nsh.in ${CMAKE_BINARY_DIR}/harvex-version.nsh @ONLY)

# Installing and packaging take the packaged programs as built, without building the whole
# tree first (the tests and the benchmarks are no part of a host directory):
# scripts/windows-package.sh builds what it packages.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME harvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Harvex maintainers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Log-collection module with its host, channel library and operators' tools")
set(CPACK_SYSTEM_NAME win32)
set(CPACK_PACKAGE_FILE_NAME harvex-${PROJECT_VERSION}-win32)
# One top-level directory: unpacked anywhere, the ZIP makes one host directory.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# The build keeps debug information (RelWithDebInfo); the packages carry none.
if(CMAKE_STRIP)
  set(CPACK_STRIP_FILES ON)
endif()
include(CPack)
