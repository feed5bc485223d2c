# quorvane_layer(<name> [DEPS <target>...] [PRIVATE_DEPS <target>...] [PRIVATE_INCLUDES <dir>...]
#                [EXCLUDE <file>...] [SOURCES <file>...])
#
# The library quorvane_<name> of the layer in the calling folder, built from every .cpp there
# (or from SOURCES alone when given). A folder without sources yet gives an INTERFACE library
# with the same name and public dependencies, so the layers above it link as they will once it
# has code; the glob is re-checked at build time, so the first file turns it into a static
# library.
#
# Headers are included as "<layer>/<file>.hpp", and a layer sees only its own folder and those
# of the layers it lists: each layer's include root holds one link, to its own folder, and the
# roots travel with the public dependencies. A header of a layer that is not listed is not
# found, so an upward include fails the build instead of being a rule on paper.
function(quorvane_layer_root name folder out)
  set(root ${CMAKE_BINARY_DIR}/layers/${name})
  if(NOT EXISTS ${root}/${name})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${folder} ${root}/${name} SYMBOLIC)
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

function(quorvane_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "DEPS;PRIVATE_DEPS;PRIVATE_INCLUDES;EXCLUDE;SOURCES")
  set(target quorvane_${name})
  if(arg_SOURCES)
    list(TRANSFORM arg_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE sources)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  foreach(excluded ${arg_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  get_filename_component(folder_name ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  quorvane_layer_root(${folder_name} ${CMAKE_CURRENT_SOURCE_DIR} root)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${root} PRIVATE ${arg_PRIVATE_INCLUDES})
    target_link_libraries(${target} PUBLIC ${arg_DEPS} PRIVATE ${arg_PRIVATE_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${root})
    target_link_libraries(${target} INTERFACE ${arg_DEPS})
  endif()
endfunction()
