# Each library of the project has an include root of its own, holding only its rooms: a
# target that links it can write #include "osc/QOROscSource.h", and a target that does not
# link it finds no such file and fails to compile. The roots live in the build tree, at
# rooms/<target>/, each room a symbolic link named for the room to its folder in the source
# tree, so that the headers stay where they are and the installed package keeps its layout.
#
#   vrmonitor_rooms(<target> <folder>...)
#
# Each folder (relative to the calling CMakeLists.txt, or absolute) becomes the room named by
# its last component, and the root goes on the target's PUBLIC include path for the build
# tree only: what is installed says where its headers are itself.
function(vrmonitor_rooms target)
  set(root ${CMAKE_BINARY_DIR}/rooms/${target})
  # Made afresh at each configure, so that a room moved out of a library leaves no link behind.
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  foreach(folder IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH folder BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE source)
    cmake_path(GET source FILENAME room)
    if(NOT IS_DIRECTORY ${source})
      message(FATAL_ERROR "vrmonitor_rooms(${target}): no folder ${source}")
    endif()
    file(CREATE_LINK ${source} ${root}/${room} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${root}>)
endfunction()
