# quorvane_layer(<name> [DEPS <target>...] [PRIVATE_DEPS <target>...] [PRIVATE_INCLUDES <dir>...]
#                [EXCLUDE <file>...])
#
# The library quorvane_<name> of the layer in the calling folder, built from every .cpp there;
# include paths start at src/. A folder without sources yet gives an INTERFACE library with the
# same name and public dependencies, so the layers above it link as they will once it has code;
# the glob is re-checked at build time, so the first file turns it into a static library.
function(quorvane_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "DEPS;PRIVATE_DEPS;PRIVATE_INCLUDES;EXCLUDE")
  set(target quorvane_${name})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(excluded ${arg_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${QUORVANE_SRC} PRIVATE ${arg_PRIVATE_INCLUDES})
    target_link_libraries(${target} PUBLIC ${arg_DEPS} PRIVATE ${arg_PRIVATE_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${QUORVANE_SRC})
    target_link_libraries(${target} INTERFACE ${arg_DEPS})
  endif()
endfunction()
