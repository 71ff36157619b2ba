# Helpers shared by the top-level build and the tests.

# kado_glob_sources(<out-var> <folder>...): the .cpp files directly in each
# folder (relative to the source tree), re-globbed when files are added.
function(kado_glob_sources out)
  set(result)
  foreach(dir IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND result ${found})
  endforeach()
  list(SORT result)
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# kado_add_library(<name> <sources>): a static library; a folder that holds
# no sources yet still gives a (empty) library so that targets can link it.
function(kado_add_library name sources)
  if(NOT sources)
    set(anchor ${CMAKE_BINARY_DIR}/generated/${name}_anchor.cpp)
    file(WRITE ${anchor} "// ${name} has no sources yet.\n")
    set(sources ${anchor})
  endif()
  add_library(${name} STATIC ${sources})
  # A library's files compile in batches of eight, so that the headers they
  # share are parsed once a batch.  Where two files' local names would meet,
  # each says what it is; helpers written alike in several files are shared
  # through a small internal header of their folder.
  if(KADO_UNITY_LIBRARIES)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()

# kado_link_whole(<target> <scope> <lib>...): link the libraries whole, so
# that objects referenced only through static registration are kept.
function(kado_link_whole target scope)
  foreach(lib IN LISTS ARGN)
    target_link_libraries(${target} ${scope} "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
  endforeach()
endfunction()
