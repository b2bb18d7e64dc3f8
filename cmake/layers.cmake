# The folder layers: one static library per source folder, linking only the layers below it that
# it uses. The build enforces that: before a folder's target is built, scripts/check-layers.py reads
# every source and header of the folder and fails when one includes a header of a layer that the
# target does not link, or when the declared links form a cycle. An upward include is therefore a
# build error, not a habit (docs/architecture.md draws the layers).

find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(VX_LAYER_MAP ${CMAKE_BINARY_DIR}/layers/layers.txt)
set_property(GLOBAL PROPERTY VX_LAYERS "")

# Adds the include check of `target`, whose sources are the files of `folder` (relative to the
# source root), linking the layers `deps`.
function(vx_check_layer target folder)
  set(deps ${ARGN})
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.h
       ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  list(JOIN deps " " depsText)
  set_property(GLOBAL APPEND PROPERTY VX_LAYERS "${target}|${folder}|${depsText}")
  set(stamp ${CMAKE_BINARY_DIR}/layers/${target}.checked)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/check-layers.py --root
            ${CMAKE_SOURCE_DIR} --map ${VX_LAYER_MAP} --target ${target} --stamp ${stamp}
    DEPENDS ${files} ${VX_LAYER_MAP} ${CMAKE_SOURCE_DIR}/scripts/check-layers.py
    COMMENT "Checking that ${folder} includes only the layers ${target} links"
    VERBATIM)
  target_sources(${target} PRIVATE ${stamp})
endfunction()

# vx_layer_library(NAME FOLDER folder [LAYERS layer...] [LIBS library...]): the static library
# NAME of the sources of `folder`, linking the project layers LAYERS and the external LIBS.
function(vx_layer_library name)
  cmake_parse_arguments(ARG "" "FOLDER" "LAYERS;LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${ARG_FOLDER}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LAYERS} ${ARG_LIBS})
  vx_check_layer(${name} ${ARG_FOLDER} ${ARG_LAYERS})
endfunction()

# Writes the map the checks read; called once every layer is declared. The file is rewritten only
# when a layer changed, so that a new configuration does not re-run every check.
function(vx_write_layer_map)
  get_property(layers GLOBAL PROPERTY VX_LAYERS)
  list(JOIN layers "\n" text)
  file(CONFIGURE OUTPUT ${VX_LAYER_MAP} CONTENT "${text}\n" @ONLY)
endfunction()
