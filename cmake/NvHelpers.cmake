# Shared build settings for the project's own targets.

function(nv_strict target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
    -Wno-missing-field-initializers)
endfunction()

if(NV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# nv_library(NAME [SHARED|STATIC] LINKS ... PKG ...)
# Sources: every .cpp below src/ (so components can grow without touching this file).
function(nv_library name)
  cmake_parse_arguments(NV "SHARED;STATIC" "" "LINKS;PRIVATE_LINKS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  if(NV_STATIC)
    add_library(${name} STATIC ${srcs})
  else()
    add_library(${name} SHARED ${srcs})
  endif()
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${NV_LINKS} PRIVATE ${NV_PRIVATE_LINKS})
  nv_strict(${name})
  if(NOT NV_STATIC)
    install(TARGETS ${name} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
    install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  endif()
endfunction()

# nv_tests(NAME LABEL label LINKS ... [SOURCES ...])
# Without SOURCES every .cpp in tests/ is compiled into one test program.
# Each GoogleTest case becomes one CTest test carrying the label.
function(nv_tests name)
  if(NOT NV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(NV "" "LABEL;TIMEOUT" "LINKS;SOURCES" ${ARGN})
  if(NOT NV_SOURCES)
    file(GLOB NV_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  endif()
  if(NOT NV_SOURCES)
    return()
  endif()
  if(NOT NV_TIMEOUT)
    set(NV_TIMEOUT 120)
  endif()
  add_executable(${name} ${NV_SOURCES})
  target_link_libraries(${name} PRIVATE ${NV_LINKS} NvTestSupport)
  nv_strict(${name})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${NV_LABEL}" TIMEOUT ${NV_TIMEOUT})
endfunction()
