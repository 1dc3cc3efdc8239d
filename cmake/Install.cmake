# The installed host directory, its service unit and the Debian package.
#
#   cmake --install build --prefix P    lays out a host directory in P (the host, the module,
#                                       the channel library and the tools side by side) and
#                                       P/lib/systemd/system/harvex.service, which runs P/harvex-host
#   cpack -G DEB (in build)             builds harvex_<version>_<arch>.deb: the host directory in
#                                       /opt/harvex and the unit in /lib/systemd/system
#
# On Windows the same host directory goes into a ZIP (cpack -G ZIP) and into the installer that
# scripts/windows-package.sh builds from it; the installer, not the build, registers the service.

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/InstallWindows.cmake)
  return()
endif()

set(HARVEX_PACKAGE_PREFIX /opt/harvex)
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX ${HARVEX_PACKAGE_PREFIX} CACHE PATH "Host directory to install into" FORCE)
endif()

# Everything lies at the top of the prefix: the host finds the module, and the module the
# channel library and its store, beside the host's executable. What goes in is marked in
# cmake/RuntimeTargets.txt (the simulated product, a test tool, stays out).
install(TARGETS ${HARVEX_PACKAGED_TARGETS} RUNTIME DESTINATION . LIBRARY DESTINATION .)

# scripts/package-test.sh checks the package against this list: one packaged target a line,
# with the name of its file.
set(packagedFiles)
foreach(target IN LISTS HARVEX_PACKAGED_TARGETS)
  string(APPEND packagedFiles "${target} $<TARGET_FILE_NAME:${target}>\n")
endforeach()
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/packaged-targets.txt CONTENT "${packagedFiles}")

# The unit names the installed host, so it is written at install time, when the prefix is
# known. CPack installs into a staging copy of the package's root with the prefix below it;
# it passes HARVEX_PACKAGED_PREFIX, and the unit then goes where systemd looks for units of
# packages, naming the host at its place on the target machine.
set(CPACK_CUSTOM_INSTALL_VARIABLES "HARVEX_PACKAGED_PREFIX=${HARVEX_PACKAGE_PREFIX}")
install(CODE "set(HARVEX_UNIT_TEMPLATE \"${CMAKE_SOURCE_DIR}/packaging/harvex.service\")")
install(CODE "set(HARVEX_DEBIAN_DIR \"${CMAKE_SOURCE_DIR}/packaging/debian\")")
install(CODE "set(HARVEX_DEBIAN_BUILD_DIR \"${CMAKE_BINARY_DIR}/packaging/debian\")")
install(CODE [[
  if(DEFINED HARVEX_PACKAGED_PREFIX AND NOT HARVEX_PACKAGED_PREFIX STREQUAL "")
    set(HARVEX_HOST_DIR "${HARVEX_PACKAGED_PREFIX}")
    if(NOT "$ENV{DESTDIR}" STREQUAL "")
      set(root "$ENV{DESTDIR}")
    else()
      string(LENGTH "${CMAKE_INSTALL_PREFIX}" prefixLength)
      string(LENGTH "${HARVEX_PACKAGED_PREFIX}" packagedLength)
      math(EXPR rootLength "${prefixLength} - ${packagedLength}")
      string(SUBSTRING "${CMAKE_INSTALL_PREFIX}" ${rootLength} -1 tail)
      if(rootLength LESS 1 OR NOT tail STREQUAL HARVEX_PACKAGED_PREFIX)
        message(FATAL_ERROR "packaging prefix ${CMAKE_INSTALL_PREFIX} does not end in ${HARVEX_PACKAGED_PREFIX}")
      endif()
      string(SUBSTRING "${CMAKE_INSTALL_PREFIX}" 0 ${rootLength} root)
    endif()
    set(unit "${root}/lib/systemd/system/harvex.service")
  else()
    set(HARVEX_HOST_DIR "${CMAKE_INSTALL_PREFIX}")
    set(unit "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system/harvex.service")
  endif()
  message(STATUS "Installing: ${unit}")
  configure_file("${HARVEX_UNIT_TEMPLATE}" "${unit}" @ONLY)
  file(CHMOD "${unit}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

  # What a Debian package carries besides: its copyright file, its changelog (compressed as
  # Debian wants it: most, without a name or a time in the header) and its lintian overrides.
  if(DEFINED HARVEX_PACKAGED_PREFIX AND NOT HARVEX_PACKAGED_PREFIX STREQUAL "")
    set(doc "${root}/usr/share/doc/harvex")
    set(overrides "${root}/usr/share/lintian/overrides")
    file(MAKE_DIRECTORY "${doc}" "${overrides}")
    file(COPY_FILE "${HARVEX_DEBIAN_DIR}/copyright" "${doc}/copyright")
    file(COPY_FILE "${HARVEX_DEBIAN_DIR}/lintian-overrides" "${overrides}/harvex")
    execute_process(COMMAND gzip -9 -n -c "${HARVEX_DEBIAN_BUILD_DIR}/changelog"
                    OUTPUT_FILE "${doc}/changelog.gz" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "gzip of the changelog failed")
    endif()
    foreach(f "${doc}/copyright" "${doc}/changelog.gz" "${overrides}/harvex")
      message(STATUS "Installing: ${f}")
      file(CHMOD "${f}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endforeach()
    foreach(d "${root}/usr" "${root}/usr/share" "${doc}" "${root}/usr/share/lintian" "${overrides}")
      file(CHMOD "${d}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                    WORLD_READ WORLD_EXECUTE)
    endforeach()
  endif()
]])

# The Debian packages that hold the libraries the build linked against, asked of dpkg;
# Debian 12's names when dpkg cannot tell.
set(HARVEX_DEBIAN_DEPENDS)
foreach(pair "log4cplus::log4cplus=liblog4cplus-2.0.5" "Poco::Foundation=libpocofoundation80"
             "Poco::Util=libpocoutil80" "JsonCpp::JsonCpp=libjsoncpp25" "SQLite::SQLite3=libsqlite3-0")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 library)
  list(GET pair 1 package)
  # An interface target (jsoncpp's) stands for the one library it links.
  get_target_property(type ${library} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(library ${library} INTERFACE_LINK_LIBRARIES)
    list(GET library 0 library)
  endif()
  set(location)
  if(TARGET ${library})
    get_target_property(location ${library} LOCATION)
  endif()
  if(location)
    file(REAL_PATH "${location}" location)
    set(owner)
    execute_process(COMMAND dpkg-query -S "${location}" OUTPUT_VARIABLE owner ERROR_QUIET
                    RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT failed AND owner MATCHES "^([^:, ]+)")
      set(package ${CMAKE_MATCH_1})
    endif()
  endif()
  list(APPEND HARVEX_DEBIAN_DEPENDS ${package})
endforeach()
list(JOIN HARVEX_DEBIAN_DEPENDS ", " CPACK_DEBIAN_PACKAGE_DEPENDS)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME harvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Harvex maintainers <maintainers@harvex.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Log-collection module with its host, channel library and operators' tools")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "log-collection module with its host, channel library and tools
The host loads the module, which follows the log files of a watched product
as a policy names them, splits their lines into records and hands them to the
channel library, which keeps them in a spool and forwards them to a collector.
Everything is installed as one host directory in /opt/harvex, run by the
systemd unit harvex.service; the tools read the module's read positions,
diagnostic log, state and policies.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${HARVEX_PACKAGE_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_STRIP_FILES ON)
# The maintainer scripts: the service enabled and started on install, restarted on upgrade,
# stopped on remove, the host's data removed on purge. They name the host directory.
set(HARVEX_DEBIAN_BUILD_DIR ${CMAKE_BINARY_DIR}/packaging/debian)
set(HARVEX_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA)
foreach(script postinst prerm postrm)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/${script}.in ${HARVEX_DEBIAN_BUILD_DIR}/${script} @ONLY)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${HARVEX_DEBIAN_BUILD_DIR}/${script})
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/changelog ${HARVEX_DEBIAN_BUILD_DIR}/changelog @ONLY)
# Scripts 0755 and the rest 0644 in the control archive, whatever the build's umask.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# libc and libstdc++ come from the binaries themselves.
find_program(HARVEX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(HARVEX_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
