# SPDX-License-Identifier: MIT
# The library's export list, read from its one home: the KAVRI_CALL
# declarations of include/kavrimod.h. From it come the linker version script
# for ELF builds and the module-definition file for the Windows DLL, both
# under the build tree (KAVRI_EXPORTS_MAP, KAVRI_EXPORTS_DEF).
set(KAVRI_PUBLIC_HEADER ${PROJECT_SOURCE_DIR}/include/kavrimod.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KAVRI_PUBLIC_HEADER})
file(STRINGS ${KAVRI_PUBLIC_HEADER} declarations REGEX "KAVRI_CALL \\*?Kavri[A-Za-z0-9]*\\(")
set(KAVRI_EXPORTS "")
foreach(declaration IN LISTS declarations)
  string(REGEX REPLACE ".*KAVRI_CALL \\*?(Kavri[A-Za-z0-9]*)\\(.*" "\\1" name "${declaration}")
  list(APPEND KAVRI_EXPORTS ${name})
endforeach()
list(LENGTH KAVRI_EXPORTS count)
if(NOT count EQUAL 34)
  message(FATAL_ERROR "include/kavrimod.h declares ${count} exported functions, not 34")
endif()

list(JOIN KAVRI_EXPORTS ";\n    " KAVRI_MAP_SYMBOLS)
list(JOIN KAVRI_EXPORTS "\n  " KAVRI_DEF_SYMBOLS)
set(KAVRI_EXPORTS_MAP ${PROJECT_BINARY_DIR}/library/kavrimod.map)
set(KAVRI_EXPORTS_DEF ${PROJECT_BINARY_DIR}/library/kavrimod.def)
configure_file(${PROJECT_SOURCE_DIR}/library/kavrimod.map.in ${KAVRI_EXPORTS_MAP} @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/library/kavrimod.def.in ${KAVRI_EXPORTS_DEF} @ONLY)
