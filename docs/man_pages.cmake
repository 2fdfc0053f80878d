# SPDX-License-Identifier: MIT
# Finishes the man3 pages that Doxygen wrote into DIR.
# Usage: cmake -DDIR=man/man3 -P man_pages.cmake
#
# - Doxygen copies a code line's ending backslash (the status table's line
#   continuations) into a page as it is, where roff takes it for a line
#   continuation and runs the whole table into one line: it becomes roff's
#   printable backslash, \e.
# - The status constants' enum has no name, so its link page is "@0.3":
#   it goes; each constant has a link page of its own.
if(NOT DIR)
  message(FATAL_ERROR "man_pages.cmake: DIR is not set")
endif()
file(GLOB pages "${DIR}/*.3")
if(NOT pages)
  message(FATAL_ERROR "man_pages.cmake: no man3 pages in ${DIR}")
endif()
foreach(page IN LISTS pages)
  get_filename_component(name "${page}" NAME)
  if(name MATCHES "^@")
    file(REMOVE "${page}")
    continue()
  endif()
  file(READ "${page}" text)
  string(REGEX REPLACE "([^\\\\])\\\\\n" "\\1\\\\e\n" fixed "${text}")
  if(NOT fixed STREQUAL text)
    file(WRITE "${page}" "${fixed}")
  endif()
endforeach()
