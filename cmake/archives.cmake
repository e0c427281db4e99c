# Links the libraries that never handle a byte from the network from their
# archives instead of their shared objects. Every shared library costs, at each
# start, the pages of its symbol tables and relocations that the dynamic loader
# reads (a 64 KiB read-around each time): for these five, about 1.2 MiB of the
# idle resident set and 2 ms of start-up. OpenSSL and libxcrypt, which handle
# what clients send, stay shared, so that the distribution's security updates
# reach them without a rebuild. Where an archive is missing, the shared library
# is linked as before.
option(CORVANE_LINK_ARCHIVES
       "Link protobuf, RE2, yaml-cpp, zstd and zlib from their archives" ON)

# corvane_link_archive(<imported target> <library name> [<dependency>...])
#
# Points <imported target> at lib<library name>.a, which then needs the
# dependencies after it on the link line.
function(corvane_link_archive target name)
  find_library(CORVANE_ARCHIVE_${name} NAMES lib${name}.a)
  if(NOT CORVANE_ARCHIVE_${name})
    message(STATUS "lib${name}.a not found: ${name} is linked shared")
    return()
  endif()
  set(archive ${CORVANE_ARCHIVE_${name}})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")  # what pkg_check_modules makes
    set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${archive} ${ARGN})
    return()
  endif()
  get_target_property(configs ${target} IMPORTED_CONFIGURATIONS)
  if(configs)
    foreach(config IN LISTS configs)
      set_property(TARGET ${target} PROPERTY IMPORTED_LOCATION_${config} ${archive})
    endforeach()
  endif()
  set_property(TARGET ${target} PROPERTY IMPORTED_LOCATION ${archive})
  if(ARGN)
    set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${ARGN})
  endif()
endfunction()

if(CORVANE_LINK_ARCHIVES)
  corvane_link_archive(protobuf::libprotobuf protobuf ZLIB::ZLIB Threads::Threads)
  corvane_link_archive(yaml-cpp yaml-cpp)
  corvane_link_archive(PkgConfig::RE2 re2 Threads::Threads)
  corvane_link_archive(PkgConfig::ZSTD zstd Threads::Threads)
  corvane_link_archive(ZLIB::ZLIB z)
endif()
