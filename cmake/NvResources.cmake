# The application's read-only resources (configuration defaults, sound-server drop-ins, images) have
# one layout, the same in the build tree and in the install tree:
#   <prefix>/share/cantoradesk/...              installed
#   <build>/share/cantoradesk/...               built, for programs run from the build tree
# FileUtils::resourcesDir() finds the folder by that layout from the running program (see there).
#
# nv_resources(<source folder> [DESTINATION <folder below the resources>] [PATTERN <glob>])
# Every file below the source folder that matches (default: all) becomes a resource at the same
# relative place below DESTINATION: copied into the build tree by the target nv_resources (which the
# program depends on) and installed.
set(NV_BUILD_RESOURCES_DIR "${CMAKE_BINARY_DIR}/${NV_RESOURCES_INSTALL_DIR}")
if(NOT TARGET nv_resources)
  add_custom_target(nv_resources ALL)
endif()

function(nv_resources src)
  cmake_parse_arguments(R "" "DESTINATION;PATTERN" "" ${ARGN})
  if(NOT R_PATTERN)
    set(R_PATTERN "*")
  endif()
  set(dest "${NV_RESOURCES_INSTALL_DIR}")
  if(R_DESTINATION)
    string(APPEND dest "/${R_DESTINATION}")
  endif()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE "${src}" "${src}/${R_PATTERN}")
  set(outs "")
  foreach(f IN LISTS files)
    get_filename_component(sub "${f}" DIRECTORY)
    set(out "${CMAKE_BINARY_DIR}/${dest}/${f}")
    add_custom_command(OUTPUT "${out}" COMMAND ${CMAKE_COMMAND} -E copy "${src}/${f}" "${out}"
      DEPENDS "${src}/${f}" VERBATIM)
    list(APPEND outs "${out}")
    install(FILES "${src}/${f}" DESTINATION "${dest}/${sub}")
  endforeach()
  string(MD5 id "${src}|${dest}|${R_PATTERN}")
  string(SUBSTRING "${id}" 0 12 id)
  add_custom_target(nv_resources_${id} DEPENDS ${outs})
  add_dependencies(nv_resources nv_resources_${id})
endfunction()
