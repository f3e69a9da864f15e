# Install, then configure, build and run the consumer against the installed package only.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGV}\n${out}\n${err}")
  endif()
endfunction()
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# Every installed shared library carries a versioned SONAME (libNAME.so.MAJOR).
file(GLOB_RECURSE libraries ${prefix}/lib*/*.so.*)
foreach(library IN LISTS libraries)
  if(IS_SYMLINK ${library})
    continue()
  endif()
  execute_process(COMMAND readelf -d ${library} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[([^]]*\\.so\\.[0-9]+)\\]")
    message(FATAL_ERROR "${library}: no versioned SONAME")
  endif()
endforeach()
file(GLOB_RECURSE unversioned ${prefix}/lib*/*.so)
foreach(library IN LISTS unversioned)
  # lib/.../zxmgm/ holds modules that programs load by path (snmpd's dlmod), never linked.
  if(library MATCHES "/lib[^/]*/([^/]+/)?zxmgm/[^/]+\\.so$")
    continue()
  endif()
  # Python's extension modules, which the interpreter loads by path.
  if(library MATCHES "/python3[^/]*/dist-packages/.+\\.so$")
    continue()
  endif()
  if(NOT IS_SYMLINK ${library})
    message(FATAL_ERROR "${library}: a shared library without a version in its name")
  endif()
endforeach()
set(flags "")
if(SANITIZE)
  set(flags "-fsanitize=${SANITIZE}")
endif()
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_PREFIX_PATH=${prefix}
    "-DCMAKE_CXX_FLAGS=${flags}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${WORK_DIR}/build/consumer)

# The same consumer against the build tree itself (its export()), nothing installed.
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/build-tree -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -Dzxmgm_DIR=${BUILD_DIR}
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF "-DCMAKE_CXX_FLAGS=${flags}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build-tree)
run(${WORK_DIR}/build-tree/consumer)
