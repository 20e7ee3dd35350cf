# The application's version: "<short version>.<build number>", the build number taken by its leading
# decimal digits (0 when there are none). The version code weighs each part by a power of 100, so a part
# of 100 or more would make two versions share one code: such a version is refused.
#
# Included: nv_app_version(<short version> <build number> <out var>) sets <out var> to the version text.
# Script mode (cmake -DNV_SHORT_VERSION=.. -DNV_BUILD_NUMBER=.. -P AppVersion.cmake): prints the text,
# or fails for a version that is refused.
function(nv_app_version short build out)
  string(REGEX MATCH "^[0-9]+" digits "${build}")
  if(digits STREQUAL "")
    set(digits 0)
  endif()
  math(EXPR digits "${digits}")
  set(text "${short}.${digits}")
  string(REPLACE "." ";" parts "${text}")
  foreach(part IN LISTS parts)
    if(part STREQUAL "")
      continue()
    endif()
    if(NOT part MATCHES "^[0-9]+$")
      message(FATAL_ERROR "Version ${text}: the part \"${part}\" is not a decimal number")
    endif()
    string(REGEX REPLACE "^0+([0-9])" "\\1" value "${part}")
    string(LENGTH "${value}" length)
    if(length GREATER 2)
      message(FATAL_ERROR "Version ${text}: the part ${part} is 100 or more; the version code needs parts below 100")
    endif()
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  nv_app_version("${NV_SHORT_VERSION}" "${NV_BUILD_NUMBER}" text)
  message(STATUS "${text}")
endif()
