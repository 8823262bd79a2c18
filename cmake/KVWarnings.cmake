# kv_warnings_as_errors()
#
# Makes every warning an error in the project's own C and C++ sources: the files of every
# target that lie under the source tree. Code the build generates (moc, uic, rcc, configured
# files under the build tree) keeps its warnings as warnings, and the headers of Qt and the
# other libraries are system headers whose warnings the compiler does not report.
# Call it once, after every add_subdirectory.

function(_kv_werror_in_directory dir)
  get_property(_targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_t IN LISTS _targets)
    get_target_property(_type ${_t} TYPE)
    if(_type STREQUAL "INTERFACE_LIBRARY" OR _type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(_srcs ${_t} SOURCES)
    get_target_property(_srcdir ${_t} SOURCE_DIR)
    foreach(_s IN LISTS _srcs)
      if(_s MATCHES "^\\$<" OR NOT _s MATCHES "\\.(c|cc|cpp|cxx)$")
        continue()
      endif()
      if(NOT IS_ABSOLUTE "${_s}")
        set(_s "${_srcdir}/${_s}")
      endif()
      cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${_s}" NORMALIZE _generated)
      cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${_s}" NORMALIZE _ours)
      if(_ours AND NOT _generated)
        set_property(SOURCE "${_s}" TARGET_DIRECTORY ${_t} APPEND PROPERTY COMPILE_OPTIONS -Werror)
      endif()
    endforeach()
  endforeach()
  get_property(_subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(_d IN LISTS _subdirs)
    _kv_werror_in_directory("${_d}")
  endforeach()
endfunction()

function(kv_warnings_as_errors)
  _kv_werror_in_directory("${CMAKE_SOURCE_DIR}")
endfunction()
