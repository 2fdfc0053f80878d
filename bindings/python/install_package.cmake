# SPDX-License-Identifier: MIT
# Installs the Python package where the prefix's interpreter looks for it
# (install_dir.py), with a link to the installed library beside it. Run by
# `cmake --install`, so the prefix is the one given there; DESTDIR is honoured.
# Expects KAVRI_PYTHON_INSTALLER (an interpreter), KAVRI_INSTALL_PYTHONDIR
# (empty: ask the interpreter), KAVRI_PACKAGE_SOURCE, KAVRI_INSTALL_LIBDIR,
# KAVRI_SONAME and KAVRI_LINK_DIR (a scratch directory of the build).
set(python_dir "${KAVRI_INSTALL_PYTHONDIR}")
if(NOT python_dir)
  # The prefix's own interpreter when it has one (a virtual environment,
  # /usr), the one the build was configured with, the system's: the first
  # that looks under the prefix by itself decides; with none, the first one's
  # PREFIX/lib/python3.X/site-packages.
  set(candidates "${KAVRI_PYTHON_INSTALLER}")
  if(EXISTS "${CMAKE_INSTALL_PREFIX}/bin/python3")
    list(PREPEND candidates "${CMAKE_INSTALL_PREFIX}/bin/python3")
  endif()
  if(EXISTS /usr/bin/python3)
    list(APPEND candidates /usr/bin/python3)
  endif()
  unset(fallback)
  foreach(python IN LISTS candidates)
    execute_process(COMMAND "${python}" "${CMAKE_CURRENT_LIST_DIR}/install_dir.py" "${CMAKE_INSTALL_PREFIX}"
      OUTPUT_VARIABLE answer OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
    if(status EQUAL 0)
      set(python_dir "${answer}")
      break()
    elseif(status EQUAL 3 AND NOT DEFINED fallback)
      set(fallback "${answer}")
    endif()
  endforeach()
  if(NOT python_dir)
    if(NOT DEFINED fallback)
      message(FATAL_ERROR "No Python interpreter of ${candidates} says where to install the package")
    endif()
    set(python_dir "${fallback}")
  endif()
endif()
set(package_dir "${CMAKE_INSTALL_PREFIX}/${python_dir}/kavrimod")
file(INSTALL "${KAVRI_PACKAGE_SOURCE}" DESTINATION "${CMAKE_INSTALL_PREFIX}/${python_dir}"
  PATTERN "__pycache__" EXCLUDE)

file(RELATIVE_PATH to_libdir "${package_dir}" "${CMAKE_INSTALL_PREFIX}/${KAVRI_INSTALL_LIBDIR}")
file(MAKE_DIRECTORY "${KAVRI_LINK_DIR}")
file(REMOVE "${KAVRI_LINK_DIR}/${KAVRI_SONAME}")
file(CREATE_LINK "${to_libdir}/${KAVRI_SONAME}" "${KAVRI_LINK_DIR}/${KAVRI_SONAME}" SYMBOLIC)
file(INSTALL "${KAVRI_LINK_DIR}/${KAVRI_SONAME}" DESTINATION "${package_dir}")
