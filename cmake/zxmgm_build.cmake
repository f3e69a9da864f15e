# Build settings shared by the project's targets. Included by the top-level CMakeLists.txt.

# The warnings that catch silent narrowing, sign changes and shadowed names. Kept per target,
# so a folder can be brought to them on its own: zxmgm_strict_warnings(target).
function(zxmgm_strict_warnings target)
  target_compile_options(${target} PRIVATE -Wconversion -Wsign-conversion -Wshadow)
endfunction()

# A versioned SONAME (libNAME.so.MAJOR) for a library that may be built shared.
function(zxmgm_soversion target)
  set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
endfunction()

# Only what carries ZXMGM_API (<zxmgm/export.h>) is exported, in every build type; the
# library's calls to its own exported functions bind inside it instead of going through the
# PLT, so no other object can interpose them.
function(zxmgm_hidden_internals target)
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  get_target_property(type ${target} TYPE)
  # Objects may end up in a shared library (the Nodrel stand-in's do): the compiler may then
  # inline and call their exported functions directly too.
  if(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY")
    target_compile_options(${target} PRIVATE -fno-semantic-interposition)
  endif()
  if(type STREQUAL "SHARED_LIBRARY")
    target_link_options(${target} PRIVATE LINKER:-Bsymbolic-functions
      LINKER:--version-script=${PROJECT_SOURCE_DIR}/cmake/local_std.map)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS
      ${PROJECT_SOURCE_DIR}/cmake/local_std.map)
  endif()
endfunction()

# What Debian builds its packages with (dpkg-buildflags' hardening): the C library's checked
# variants of memcpy and friends in optimised builds (they need the optimiser), a stack
# protector, and the relocations resolved at load time and then made read-only. The sanitizers
# and libFuzzer bring checks of their own and clash with the fortified calls.
function(zxmgm_build_flags target)
  get_target_property(type ${target} TYPE)
  get_target_property(imported ${target} IMPORTED)
  if(imported OR type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
    return()
  endif()
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic $<$<BOOL:${ZXMGM_WERROR}>:-Werror>)
  if(ZXMGM_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=${ZXMGM_SANITIZE}
      -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=${ZXMGM_SANITIZE})
  elseif(NOT ZXMGM_FUZZ)
    target_compile_options(${target} PRIVATE -fstack-protector-strong
      $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE>
      $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>)
  endif()
  if(NOT type STREQUAL "STATIC_LIBRARY" AND NOT type STREQUAL "OBJECT_LIBRARY")
    target_link_options(${target} PRIVATE LINKER:-z,relro LINKER:-z,now)
  endif()
endfunction()

# Every target the project's folders made, each given the build flags above.
function(zxmgm_apply_build_flags)
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      zxmgm_build_flags(${target})
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
  endwhile()
endfunction()
