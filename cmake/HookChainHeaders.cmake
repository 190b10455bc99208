# hook_chain_headers(TARGET [FOLDER folder] [DIRECTORY dir]): puts the headers
# of one folder, and only those, on TARGET's include path, still included with
# the folder's name ("driver/tove.hpp"). FOLDER defaults to the target's name,
# DIRECTORY to the current source directory. A library exports them to whoever
# links it (PUBLIC, or INTERFACE for a header-only one); an executable keeps
# them to itself.
#
# The include directory is one of the build tree holding a single link, named
# after the folder, to the folder itself: include/driver/driver -> driver/. The
# project root is on nobody's include path, so a header across an arrow the
# design forbids (fixtures/ from runner/) fails to compile, not just to link.
function(hook_chain_headers target)
  cmake_parse_arguments(arg "" "FOLDER;DIRECTORY" "" ${ARGN})
  if(NOT arg_FOLDER)
    set(arg_FOLDER ${target})
  endif()
  if(NOT arg_DIRECTORY)
    set(arg_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(include_dir ${PROJECT_BINARY_DIR}/include/${arg_FOLDER})
  file(MAKE_DIRECTORY ${include_dir})
  file(CREATE_LINK ${arg_DIRECTORY} ${include_dir}/${arg_FOLDER} SYMBOLIC)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${include_dir})
  elseif(type STREQUAL "EXECUTABLE")
    target_include_directories(${target} PRIVATE ${include_dir})
  else()
    target_include_directories(${target} PUBLIC ${include_dir})
  endif()
endfunction()
