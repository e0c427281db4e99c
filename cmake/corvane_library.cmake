# corvane_library(<folder> SOURCES <files...> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
#
# One folder of src/ as the static library corvane_<folder>. Its headers are
# reachable as "<folder>/x.h" through an include directory of its own, which
# holds that folder alone; a library sees the headers of the libraries it
# links and of nothing else, so an include that goes against the layering
# fails to build.
#
# Every header also gets a translation unit of its own that includes only it
# (target corvane_header_check), so a header that compiles only because
# another came first fails there.
function(corvane_library folder)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(target corvane_${folder})
  add_library(${target} STATIC ${ARG_SOURCES})
  set(include_dir ${PROJECT_BINARY_DIR}/include/${folder})
  file(MAKE_DIRECTORY ${include_dir})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${include_dir}/${folder} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${include_dir})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})

  file(GLOB headers RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  set(units)
  foreach(header ${headers})
    set(unit ${PROJECT_BINARY_DIR}/header_check/${folder}/${header}.cc)
    file(CONFIGURE OUTPUT ${unit} CONTENT "#include \"${folder}/${header}\"\n")
    list(APPEND units ${unit})
  endforeach()
  if(units)
    add_library(${target}_headers OBJECT EXCLUDE_FROM_ALL ${units})
    target_link_libraries(${target}_headers PRIVATE ${target})
    add_dependencies(corvane_header_check ${target}_headers)
  endif()
endfunction()
