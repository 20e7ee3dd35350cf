# Shared build settings for the project's own targets.

# Warnings are always on for the project's own code; they stop the build only with NV_WERROR (on in
# scripts/test and CI), so that a packager's or a newer compiler's new warning does not break a build.
function(nv_strict target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  if(NV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

if(NV_SANITIZE AND NV_TSAN)
  message(FATAL_ERROR "NV_SANITIZE and NV_TSAN exclude each other: use one build folder for each")
endif()
if(NV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # Optimised (scripts/test builds this tree at -O1), GCC's maybe-uninitialized analysis misreads the
  # sanitizers' instrumentation inside libstdc++ (std::function within std::regex); the Release tree
  # keeps the warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  add_link_options(-fsanitize=address,undefined)
endif()
if(NV_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # Builds just the suites that run under ThreadSanitizer (and what they need).
  add_custom_target(nv_tsan_suites)
endif()

# Every shared library carries the project's version; its soname changes with the major version
# (raise it when a library's binary interface changes incompatibly).
set(NV_SOVERSION ${PROJECT_VERSION_MAJOR})

# nv_library(NAME [SHARED|STATIC] LINKS ... PRIVATE_LINKS ...)
# Sources: every .cpp (and .c) below src/, so components can grow without touching this file; a
# library without sources is header-only (an INTERFACE library: LINKS reach its users).
# Public headers live in include/<Name>/. Symbols are hidden unless marked with the library's export
# macro from include/<Name>/<Name>Export.h (e.g. NVCOMMONLIB_EXPORT). Every link is named explicitly:
# a target that does not exist fails the configuration instead of being skipped.
# The floors of the tree, lowest first: a library may link its own floor and those below, never one
# above (ARCHITECTURE.md). 0 NvCommonLib, 1 platform/, 2 the other libSrc/ frameworks, 3 the
# application's Meeting/ libraries, 4 stand-ins and test support.
function(nv_floor_of dir out)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
  if(rel MATCHES "^libSrc/NvCommonLib")
    set(floor 0)
  elseif(rel MATCHES "^platform/")
    set(floor 1)
  elseif(rel MATCHES "^libSrc/")
    set(floor 2)
  elseif(rel MATCHES "^Meeting/")
    set(floor 3)
  else()
    set(floor 4)
  endif()
  set(${out} ${floor} PARENT_SCOPE)
endfunction()

function(nv_library name)
  cmake_parse_arguments(NV "SHARED;STATIC" "" "LINKS;PRIVATE_LINKS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY NV_LIBRARIES ${name})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  nv_require_targets(${name} ${NV_LINKS} ${NV_PRIVATE_LINKS})

  if(NOT srcs)
    if(NV_PRIVATE_LINKS)
      message(FATAL_ERROR "${name}: a header-only library has no private links")
    endif()
    add_library(${name} INTERFACE)
    nv_floor_of(${CMAKE_CURRENT_SOURCE_DIR} floor)
    set_property(TARGET ${name} PROPERTY NV_FLOOR ${floor})
    target_include_directories(${name} INTERFACE
      $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
    target_link_libraries(${name} INTERFACE ${NV_LINKS})
    install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
    return()
  endif()

  if(NV_STATIC)
    add_library(${name} STATIC ${srcs})
  else()
    add_library(${name} SHARED ${srcs})
    set_property(GLOBAL APPEND PROPERTY NV_SHARED_LIBRARIES ${name})
  endif()
  nv_floor_of(${CMAKE_CURRENT_SOURCE_DIR} floor)
  set_property(TARGET ${name} PROPERTY NV_FLOOR ${floor})
  target_include_directories(${name}
    PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${NV_LINKS} PRIVATE ${NV_PRIVATE_LINKS})
  # Hidden visibility for every library that has its export macro's header; a shared one without it
  # still exports everything (and says so).
  file(GLOB export_header ${CMAKE_CURRENT_SOURCE_DIR}/include/*/*Export.h)
  if(export_header)
    set_target_properties(${name} PROPERTIES
      C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  elseif(NOT NV_STATIC)
    message(WARNING "${name} exports every symbol: add include/<Name>/<Name>Export.h with its export macro "
      "and mark its public API with it")
  endif()
  nv_strict(${name})

  if(NOT NV_STATIC)
    # Everything a shared library uses comes from its own link list, not from whoever loads it. Clang
    # links its sanitizer runtimes into programs only, so a sanitized clang library leaves them open.
    if(NOT ((NV_SANITIZE OR NV_TSAN) AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
      target_link_options(${name} PRIVATE -Wl,--no-undefined)
    endif()
    set_target_properties(${name} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${NV_SOVERSION})
    install(TARGETS ${name} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development)
    install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  endif()
endfunction()

# Link lists name the project's own libraries as targets. Each name is checked once every folder has
# been read (targets may be defined in any order): one that is no target fails the configuration
# instead of turning into a "-lName" the linker cannot find (or, worse, finds elsewhere).
function(nv_require_targets owner)
  foreach(item ${ARGN})
    if(item MATCHES "^(-|\\$<|/)" OR item MATCHES "::" OR item MATCHES "^(m|dl|rt|pthread)$")
      continue()
    endif()
    set_property(GLOBAL APPEND PROPERTY NV_REQUIRED_TARGETS "${owner}>${item}")
  endforeach()
endfunction()

# Exactly one copy of each process-wide object: a static library of this project inside a shared
# one would put a second copy beside the one a program gets elsewhere.
function(nv_check_links)
  get_property(required GLOBAL PROPERTY NV_REQUIRED_TARGETS)
  foreach(pair ${required})
    string(REPLACE ">" ";" pair "${pair}")
    list(GET pair 0 owner)
    list(GET pair 1 item)
    if(NOT TARGET ${item})
      message(FATAL_ERROR "${owner} links ${item}, which is no target of this build")
    endif()
  endforeach()
  # No library links a floor above its own.
  get_property(libraries GLOBAL PROPERTY NV_LIBRARIES)
  foreach(lib ${libraries})
    get_target_property(floor ${lib} NV_FLOOR)
    get_target_property(type ${lib} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${lib} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(links ${lib} LINK_LIBRARIES)
    endif()
    foreach(item ${links})
      if(TARGET ${item})
        get_target_property(item_floor ${item} NV_FLOOR)
        if(item_floor AND item_floor GREATER floor)
          message(FATAL_ERROR "${lib} (floor ${floor}) links ${item} (floor ${item_floor}): a library links only "
            "its own floor and those below it (ARCHITECTURE.md)")
        endif()
      endif()
    endforeach()
  endforeach()
  get_property(shared GLOBAL PROPERTY NV_SHARED_LIBRARIES)
  foreach(lib ${shared})
    get_target_property(links ${lib} LINK_LIBRARIES)
    foreach(item ${links})
      if(TARGET ${item})
        get_target_property(type ${item} TYPE)
        get_target_property(imported ${item} IMPORTED)
        if(type STREQUAL "STATIC_LIBRARY" AND NOT imported)
          message(FATAL_ERROR "shared library ${lib} links the static library ${item}: make ${item} a shared library")
        endif()
      endif()
    endforeach()
  endforeach()
endfunction()

# The built targets of a kind (SHARED_LIBRARY, EXECUTABLE) in a folder and every folder below it.
function(nv_targets_below dir type out)
  set(found "")
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(t_type ${t} TYPE)
    if(t_type STREQUAL type)
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    nv_targets_below(${sub} ${type} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# A test that every function is defined once per process, over all shared libraries and programs
# built here (what the configure-time check cannot see: copies compiled in some other way).
function(nv_add_single_copy_test)
  if(NOT NV_BUILD_TESTS OR NV_TSAN)
    return()
  endif()
  nv_targets_below(${CMAKE_SOURCE_DIR} SHARED_LIBRARY libs)
  nv_targets_below(${CMAKE_SOURCE_DIR} EXECUTABLE programs)
  set(lib_files "")
  foreach(t ${libs})
    list(APPEND lib_files $<TARGET_FILE:${t}>)
  endforeach()
  set(program_files "")
  foreach(t ${programs})
    list(APPEND program_files $<TARGET_FILE:${t}>)
  endforeach()
  string(REPLACE ";" "\\;" lib_files "${lib_files}")
  string(REPLACE ";" "\\;" program_files "${program_files}")
  add_test(NAME OneCopyOfEveryFunction
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIBRARIES=${lib_files} -DPROGRAMS=${program_files}
      -P ${CMAKE_SOURCE_DIR}/cmake/NvSingleCopyCheck.cmake)
  set_tests_properties(OneCopyOfEveryFunction PROPERTIES LABELS Build TIMEOUT 300 COST 22)
endfunction()

# Precompiled headers (NV_PCH): every program and library of the project with a few C++ sources
# compiles the heavy headers once (cmake/pch/NvPrecompiled.h; test programs NvPrecompiledTests.h, with
# GoogleTest) instead of in each source. Each header only comes in where the target has its search path.
function(nv_precompile_targets)
  if(NOT NV_PCH)
    return()
  endif()
  set(targets "")
  foreach(type EXECUTABLE SHARED_LIBRARY STATIC_LIBRARY)
    nv_targets_below(${CMAKE_SOURCE_DIR} ${type} found)
    list(APPEND targets ${found})
  endforeach()
  foreach(t ${targets})
    get_target_property(sources ${t} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    list(LENGTH sources count)
    if(count LESS 3)
      continue()
    endif()
    get_target_property(links ${t} LINK_LIBRARIES)
    if(t STREQUAL "NvTestSupport" OR "NvTestSupport" IN_LIST links)
      set(header NvPrecompiledTests.h)
    else()
      set(header NvPrecompiled.h)
    endif()
    # Named through the search path, not by its full path: the generated header that includes it is
    # then the same in every clone, and the compile cache serves a fresh clone too.
    target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch)
    target_precompile_headers(${t} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:<${header}>>")
  endforeach()
endfunction()

# Run when the top-level CMakeLists.txt (which includes this file) has been read to its end.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL nv_check_links)
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL nv_add_single_copy_test)
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL nv_precompile_targets)

# nv_tests(NAME LABEL label LINKS ... [SOURCES ...] [TIMEOUT s] [DEPENDS target ...] [DEFINITIONS ...]
#          [COST s] [LONG test s ...] [TSAN])
# Without SOURCES every .cpp in tests/ is compiled into one test program.
# Each GoogleTest case becomes one CTest test carrying the label. DEPENDS names programs the tests run
# (built first); DEFINITIONS are compile definitions of the test program. TSAN: the suite also runs
# under ThreadSanitizer; in a ThreadSanitizer build (NV_TSAN) every suite is compiled, but only those
# have tests (with the extra label "tsan"), and the target nv_tsan_suites builds just them.
# COST is about how many seconds a test of the suite takes while the whole suite runs; LONG names the
# tests that take much longer than their suite's others, each followed by its seconds. ctest starts
# the costliest tests first when it has no times of its own yet (a fresh build folder), so a long
# test does not start last and run on alone at the end.
function(nv_tests name)
  cmake_parse_arguments(T "TSAN" "LABEL;TIMEOUT;COST" "LINKS;SOURCES;DEPENDS;DEFINITIONS;LONG" ${ARGN})
  if(NOT NV_BUILD_TESTS)
    return()
  endif()
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  endif()
  if(NOT T_SOURCES)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(NV_TSAN AND T_TSAN)
    # The folder's label reaches the tests found when ctest runs (a test property cannot hold two).
    set_property(DIRECTORY APPEND PROPERTY LABELS tsan)
  endif()
  nv_require_targets(${name} ${T_LINKS} ${T_DEPENDS})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LINKS} NvTestSupport)
  target_compile_definitions(${name} PRIVATE ${T_DEFINITIONS})
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  if(NV_TSAN AND T_TSAN)
    add_dependencies(nv_tsan_suites ${name})
  endif()
  nv_strict(${name})
  if(NV_SANITIZE)
    # Libraries the tests load (JavaScriptCore) release their own objects through the std templates
    # the dynamic linker binds to this program's copies; the type check in those copies cannot see
    # the library's hidden types and reports its objects. The libraries keep the check.
    target_compile_options(${name} PRIVATE -fno-sanitize=vptr)
  endif()
  if(NV_TSAN AND NOT T_TSAN)
    # The ThreadSanitizer tree compiles every suite (the whole build is checked there, with clang in
    # scripts/test) but runs only those marked for it: the others are compiled without optimisation or
    # instrumentation, which is all that check needs, at a fraction of the cost.
    target_compile_options(${name} PRIVATE -O0 -fno-sanitize=thread)
    return()
  endif()
  # Listing the tests starts the program; a loaded machine can take well over the default 5 s for that.
  set(properties LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
  if(T_COST)
    list(APPEND properties COST ${T_COST})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES ${properties})
  # The tests exist only once ctest has listed them: their costs are set in a file ctest reads after
  # the list (ctest passes over a name that no longer exists; the test then starts in its turn).
  if(T_LONG)
    set(costs "")
    while(T_LONG)
      list(POP_FRONT T_LONG test seconds)
      if(NOT seconds MATCHES "^[0-9]+$")
        message(FATAL_ERROR "nv_tests(${name}): LONG ${test} needs its seconds")
      endif()
      string(APPEND costs "set_tests_properties([==[${test}]==] PROPERTIES COST ${seconds})\n")
    endwhile()
    set(cost_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_costs.cmake)
    file(WRITE ${cost_file} "${costs}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${cost_file})
  endif()
endfunction()
