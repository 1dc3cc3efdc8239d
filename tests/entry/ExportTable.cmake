# Reads the export table of the Windows module with the cross toolchain's objdump, on the build
# machine, and checks that it holds exactly the module's names; with line information in the
# build, also that the module's entry point is its own DllMain and not the runtime's default.
#
#   cmake -DOBJDUMP=... -DADDR2LINE=... -DNM=... -DMODULE=HarvexDLL.dll -DCHECK_ENTRY=ON|OFF -P ExportTable.cmake
execute_process(COMMAND ${OBJDUMP} -p ${MODULE} OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OBJDUMP} -p ${MODULE} failed")
endif()
string(FIND "${dump}" "[Ordinal/Name Pointer] Table" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${MODULE} has no export name table")
endif()
string(SUBSTRING "${dump}" ${start} -1 table)
string(REGEX REPLACE "\n[ \t]*\n.*" "" table "${table}")
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" rows "${table}")
set(names)
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^\\[ *[0-9]+\\] " "" name "${row}")
  string(STRIP "${name}" name)
  list(APPEND names "${name}")
endforeach()
list(SORT names)
set(expected
  GetLoggerSingleton
  RunService
  StopService
  _Z11fnHarvexDLLv
  _ZN10CHarvexDLLC1Ev
  _ZN10CHarvexDLLC2Ev
  _ZN10CHarvexDLLaSERKS_
  nHarvexDLL)
list(SORT expected)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "export table of ${MODULE}:\n  ${names}\nexpected:\n  ${expected}")
endif()
message(STATUS "exports: ${names}")

if(CHECK_ENTRY)
  execute_process(COMMAND ${NM} ${MODULE} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
  string(REGEX MATCHALL "[0-9a-fA-F]+ T _DllMain@12" entries "${symbols}")
  list(LENGTH entries count)
  if(failed OR NOT count EQUAL 1)
    message(FATAL_ERROR "${MODULE} has ${count} DllMain entries: ${entries}")
  endif()
  string(REGEX REPLACE " .*" "" address "${entries}")
  execute_process(COMMAND ${ADDR2LINE} -e ${MODULE} 0x${address} OUTPUT_VARIABLE where)
  if(NOT where MATCHES "platform/ModuleEntry_win32\\.cpp:")
    message(FATAL_ERROR "DllMain of ${MODULE} comes from ${where}, not from the module's entry")
  endif()
  message(STATUS "DllMain: ${where}")
endif()
