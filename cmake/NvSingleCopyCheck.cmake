# cmake -DLIBRARIES=a.so;b.so -DPROGRAMS=p;q -DNM=nm -P NvSingleCopyCheck.cmake
# Fails when a function is defined twice in one process: exported by two of the shared libraries, or
# compiled into a program as well as exported by one of the shared libraries (a static copy beside
# the shared one: two of every singleton it holds).
cmake_minimum_required(VERSION 3.25)

function(defined_functions file dynamic out)
  if(dynamic)
    set(table -D)
  else()
    set(table "")
  endif()
  execute_process(COMMAND ${NM} ${table} --defined-only ${file}
    OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} ${file}: ${error}")
  endif()
  # Strong global functions only ("T"): inline and template code ("W") is legitimately in many.
  string(REGEX MATCHALL "[0-9a-f]+ T [^\n]+" lines "${listing}")
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[0-9a-f]+ T " "" name "${line}")
    list(APPEND names "${name}")
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

list(REMOVE_ITEM LIBRARIES "")
list(REMOVE_ITEM PROGRAMS "")
set(faults "")
# Notes each function of the file that a library scanned before already exports; with RECORD, the
# file's own become owners for the files after it.
macro(scan file dynamic record)
  defined_functions(${file} ${dynamic} names)
  get_filename_component(filename ${file} NAME)
  foreach(name IN LISTS names)
    string(MAKE_C_IDENTIFIER "${name}" key)
    if(DEFINED owner_${key})
      list(APPEND faults "${name}: in ${filename} and exported by ${owner_${key}}")
    elseif(${record})
      set(owner_${key} ${filename})
    endif()
  endforeach()
endmacro()

foreach(lib IN LISTS LIBRARIES)
  scan(${lib} TRUE TRUE)
endforeach()
foreach(program IN LISTS PROGRAMS)
  if(EXISTS ${program})
    scan(${program} FALSE FALSE)
  endif()
endforeach()

if(faults)
  list(LENGTH faults count)
  list(SUBLIST faults 0 20 shown)
  string(REPLACE ";" "\n  " shown "${shown}")
  message(FATAL_ERROR "${count} functions are defined twice in one process, e.g.:\n  ${shown}")
endif()
list(LENGTH LIBRARIES libs)
list(LENGTH PROGRAMS programs)
message(STATUS "every function is defined once (${libs} shared libraries, ${programs} programs)")
