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
function(zxmgm_hardening)
  if(NOT ZXMGM_SANITIZE AND NOT ZXMGM_FUZZ)
    add_compile_options(-fstack-protector-strong
      $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE>
      $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>)
  endif()
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endfunction()
