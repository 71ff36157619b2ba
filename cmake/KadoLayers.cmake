# The layered libraries, built from the table in cmake/layers.txt.
#
# kado_read_layers() reads the table; kado_add_layers() makes one static
# library per layer from the units the table assigns to it and fails the
# configure step, naming them, when a source file belongs to no layer.
# kado_link_layer(<target> <scope> <layer>...) links layers, whole where the
# table says so; kado_top_layers(<out>) gives the layers that no layer links,
# through which a program reaches every layer.  kado_layer_of_test(<out>
# <file>) gives a test file's layer.  A layer may have no units yet: it is
# then an empty library that names no layer.  The layers compile with
# KADO_COVERAGE_OPTIONS (libFuzzer's counters, in the sanitizer build the
# fuzz stage reuses); kado_add_uncovered_layer(<layer>) makes a copy of a
# layer and of the layers below it without them, <layer>_uncovered, for the
# modules loaded at run time.

set(KADO_LAYER_TABLE ${CMAKE_SOURCE_DIR}/cmake/layers.txt)
set(KADO_PRODUCT_FOLDERS kadoapi common kadolib kadolx stack engine bridge platform)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${KADO_LAYER_TABLE})

# The unit of a source path (relative to the tree): inc/ and src/ dropped,
# the extension dropped.
function(kado_unit_of out path)
  string(REGEX REPLACE "/(inc|src)/" "/" unit "${path}")
  string(REGEX REPLACE "\\.(h|cpp)$" "" unit "${unit}")
  set(${out} "${unit}" PARENT_SCOPE)
endfunction()

function(kado_read_layers)
  file(STRINGS ${KADO_LAYER_TABLE} lines)
  set(layers)
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    if(line MATCHES "^layer +([A-Za-z0-9_]+)( +whole)? *:(.*)$")
      set(name ${CMAKE_MATCH_1})
      string(STRIP "${CMAKE_MATCH_3}" deps)
      separate_arguments(deps)
      foreach(dep IN LISTS deps)
        if(NOT dep IN_LIST layers)
          message(FATAL_ERROR "layers.txt: layer ${name} names ${dep}, which is not a lower layer")
        endif()
      endforeach()
      list(APPEND layers ${name})
      set_property(GLOBAL PROPERTY KADO_LAYER_DEPS_${name} "${deps}")
      if(CMAKE_MATCH_2)
        set_property(GLOBAL PROPERTY KADO_LAYER_WHOLE_${name} TRUE)
      endif()
    elseif(line MATCHES "^room +([^ ]+) +([A-Za-z0-9_]+)$")
      # A folder whose units are all of one layer; tools/check_layers holds
      # the tree and the README's map to it.
      if(NOT CMAKE_MATCH_2 IN_LIST layers)
        message(FATAL_ERROR "layers.txt: room ${CMAKE_MATCH_1} names the unknown layer ${CMAKE_MATCH_2}")
      endif()
    elseif(line MATCHES "^seam +([A-Za-z0-9_]+) +([A-Za-z0-9_]+) +")
      # The units of a lower layer that a layer may include (tools/check_layers).
      if(NOT CMAKE_MATCH_1 IN_LIST layers OR NOT CMAKE_MATCH_2 IN_LIST layers)
        message(FATAL_ERROR "layers.txt: cannot read the seam: ${line}")
      endif()
    elseif(line MATCHES "^([^ ]+) +([A-Za-z0-9_]+)$")
      set(unit ${CMAKE_MATCH_1})
      set(layer ${CMAKE_MATCH_2})
      if(NOT layer IN_LIST layers)
        message(FATAL_ERROR "layers.txt: unit ${unit} names the unknown layer ${layer}")
      endif()
      get_property(known GLOBAL PROPERTY KADO_UNIT_${unit})
      if(known)
        message(FATAL_ERROR "layers.txt: unit ${unit} is listed twice")
      endif()
      set_property(GLOBAL PROPERTY KADO_UNIT_${unit} ${layer})
      get_filename_component(stem ${unit} NAME)
      set_property(GLOBAL APPEND PROPERTY KADO_STEM_${stem} ${layer})
    else()
      message(FATAL_ERROR "layers.txt: cannot read the line: ${line}")
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY KADO_LAYERS "${layers}")
endfunction()

# Links layers to a target; whole-archive for the layers marked "whole".
function(kado_link_layer target scope)
  foreach(layer IN LISTS ARGN)
    get_property(whole GLOBAL PROPERTY KADO_LAYER_WHOLE_${layer})
    if(whole)
      target_link_libraries(${target} ${scope} "$<LINK_LIBRARY:WHOLE_ARCHIVE,${layer}>")
    else()
      target_link_libraries(${target} ${scope} ${layer})
    endif()
  endforeach()
endfunction()

function(kado_top_layers out)
  get_property(layers GLOBAL PROPERTY KADO_LAYERS)
  set(tops ${layers})
  foreach(layer IN LISTS layers)
    get_property(deps GLOBAL PROPERTY KADO_LAYER_DEPS_${layer})
    if(deps)
      list(REMOVE_ITEM tops ${deps})
    endif()
  endforeach()
  set(${out} ${tops} PARENT_SCOPE)
endfunction()

function(kado_add_layers)
  get_property(layers GLOBAL PROPERTY KADO_LAYERS)
  set(files)
  foreach(folder IN LISTS KADO_PRODUCT_FOLDERS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}
         ${CMAKE_SOURCE_DIR}/${folder}/*.cpp ${CMAKE_SOURCE_DIR}/${folder}/*.h)
    list(APPEND files ${found})
  endforeach()
  list(FILTER files EXCLUDE REGEX "^engine/core/main\\.cpp$")
  list(SORT files)
  set(missing)
  foreach(path IN LISTS files)
    kado_unit_of(unit ${path})
    get_property(layer GLOBAL PROPERTY KADO_UNIT_${unit})
    if(NOT layer)
      list(APPEND missing "${path} (unit ${unit})")
      continue()
    endif()
    get_filename_component(dir ${CMAKE_SOURCE_DIR}/${path} DIRECTORY)
    if(path MATCHES "\\.cpp$")
      set_property(GLOBAL APPEND PROPERTY KADO_LAYER_SOURCES_${layer} ${CMAKE_SOURCE_DIR}/${path})
    else()
      set_property(GLOBAL APPEND PROPERTY KADO_LAYER_INCLUDES_${layer} ${dir})
    endif()
  endforeach()
  if(missing)
    list(JOIN missing "\n  " text)
    message(FATAL_ERROR "These source files belong to no layer; give their units a line in "
                        "cmake/layers.txt:\n  ${text}")
  endif()
  foreach(layer IN LISTS layers)
    get_property(sources GLOBAL PROPERTY KADO_LAYER_SOURCES_${layer})
    get_property(includes GLOBAL PROPERTY KADO_LAYER_INCLUDES_${layer})
    get_property(deps GLOBAL PROPERTY KADO_LAYER_DEPS_${layer})
    kado_add_library(${layer} "${sources}")
    if(includes)
      list(REMOVE_DUPLICATES includes)
      target_include_directories(${layer} PUBLIC ${includes})
    endif()
    kado_link_layer(${layer} PUBLIC ${deps})
    if(KADO_COVERAGE_OPTIONS)
      target_compile_options(${layer} PRIVATE ${KADO_COVERAGE_OPTIONS})
    endif()
  endforeach()
endfunction()

# The layer of a test source (relative path): its own line, else the layer of
# the unit it tests (tests/<folder>/<unit>_test.cpp; a unit of that name in
# another folder when the name is unique).
function(kado_layer_of_test out path)
  string(REGEX REPLACE "\\.cpp$" "" own "${path}")
  get_property(layer GLOBAL PROPERTY KADO_UNIT_${own})
  if(NOT layer AND path MATCHES "^tests/([^/]+)/(.+)_test\\.cpp$")
    set(folder ${CMAKE_MATCH_1})
    set(stem ${CMAKE_MATCH_2})
    get_property(layer GLOBAL PROPERTY KADO_UNIT_${folder}/${stem})
    if(NOT layer)
      # A unit of that name in another folder, when the name is unique.
      get_property(layer GLOBAL PROPERTY KADO_STEM_${stem})
      list(LENGTH layer count)
      if(NOT count EQUAL 1)
        set(layer)
      endif()
    endif()
  endif()
  if(NOT layer)
    message(FATAL_ERROR "${path} tests no unit of cmake/layers.txt: give it a line "
                        "'${own} <layer>' there")
  endif()
  set(${out} ${layer} PARENT_SCOPE)
endfunction()

# <layer>_uncovered: the layer's units compiled without the coverage
# options, over the uncovered copies of the layers it links (each made
# once).  Libraries from outside that the layer links are the caller's to
# add.
function(kado_add_uncovered_layer layer)
  if(TARGET ${layer}_uncovered)
    return()
  endif()
  get_property(sources GLOBAL PROPERTY KADO_LAYER_SOURCES_${layer})
  get_property(deps GLOBAL PROPERTY KADO_LAYER_DEPS_${layer})
  kado_add_library(${layer}_uncovered "${sources}")
  foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS)
    set_property(TARGET ${layer}_uncovered PROPERTY ${property}
                 "$<TARGET_PROPERTY:${layer},${property}>")
    set_property(TARGET ${layer}_uncovered PROPERTY INTERFACE_${property}
                 "$<TARGET_PROPERTY:${layer},INTERFACE_${property}>")
  endforeach()
  set(uncovered_deps)
  foreach(dep IN LISTS deps)
    kado_add_uncovered_layer(${dep})
    list(APPEND uncovered_deps ${dep}_uncovered)
  endforeach()
  target_link_libraries(${layer}_uncovered PUBLIC ${uncovered_deps})
endfunction()
