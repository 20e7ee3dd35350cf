cmake_minimum_required(VERSION 3.16)
# Fails when the link list LINKS names any of FORBIDDEN.
foreach(item IN LISTS FORBIDDEN)
  if(item IN_LIST LINKS)
    message(FATAL_ERROR "the link list names ${item}: ${LINKS}")
  endif()
endforeach()
message(STATUS "none of ${FORBIDDEN} in: ${LINKS}")
