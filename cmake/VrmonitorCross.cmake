# What a cross build takes from the build machine: header-only libraries, which are the same
# for every target. Each is offered through a package redirect that names its headers alone,
# so that the build machine's own include folder (its C library's headers) never reaches the
# target's compiler.
set(vrmonitor_cross_headers ${CMAKE_BINARY_DIR}/cross-headers)
file(MAKE_DIRECTORY ${vrmonitor_cross_headers})
if(NOT EXISTS ${vrmonitor_cross_headers}/nlohmann AND EXISTS /usr/include/nlohmann)
  file(CREATE_LINK /usr/include/nlohmann ${vrmonitor_cross_headers}/nlohmann SYMBOLIC)
endif()
file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/nlohmann_json-config.cmake "
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${vrmonitor_cross_headers})
endif()
")

# A MinGW program needs the compiler's runtime DLLs: beside the programs in the build tree (a
# program that cannot find one exits with status 53 before main) and in the installation.
if(WIN32)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
                  OUTPUT_VARIABLE vrmonitor_libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libgcc_s_seh-1.dll
                  OUTPUT_VARIABLE vrmonitor_libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libwinpthread-1.dll
                  OUTPUT_VARIABLE vrmonitor_winpthread OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${vrmonitor_winpthread}")
    find_file(vrmonitor_winpthread libwinpthread-1.dll PATH_SUFFIXES lib bin)
  endif()
  set(vrmonitor_runtime_dlls ${vrmonitor_libstdcxx} ${vrmonitor_libgcc} ${vrmonitor_winpthread})
  foreach(dll IN LISTS vrmonitor_runtime_dlls)
    if(NOT IS_ABSOLUTE "${dll}" OR NOT EXISTS "${dll}")
      message(FATAL_ERROR "The compiler's runtime DLL ${dll} was not found")
    endif()
  endforeach()
  file(COPY ${vrmonitor_runtime_dlls} DESTINATION ${CMAKE_BINARY_DIR}/bin)
  install(FILES ${vrmonitor_runtime_dlls} DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
