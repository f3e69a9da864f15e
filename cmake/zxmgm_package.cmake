# What the install adds besides the targets, and the Debian packages (cpack -G DEB), one per
# install component:
#   runtime      libzxmgmN      the shared libraries (versioned SONAMEs)
#   development  libzxmgm-dev   headers, namelinks, static archives, CMake package, pkg-config
#   tools        zxmgm-tools    every program, host descriptions, MIB module, Prometheus rules,
#                               systemd units, man pages
# A folder's programs join the tools package by installing at all: "tools" is the default
# component (CMAKE_INSTALL_DEFAULT_COMPONENT_NAME in the top-level CMakeLists.txt).

# ---- pkg-config: zxmgm.pc (the library), zxmgm-health.pc (the health model) and
# zxmgm-zxcomm.pc (the command library stand-in), beside the CMake package. Paths are relative to the file, so an unpacked or relocated tree
# works as an installed one.
set(ZXMGM_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH ZXMGM_PC_TO_PREFIX /prefix/${ZXMGM_PKGCONFIG_DIR} /prefix)
string(REGEX REPLACE "/$" "" ZXMGM_PC_TO_PREFIX "${ZXMGM_PC_TO_PREFIX}")
# A static build needs the libraries that the shared ones carry as their own dependencies.
if(BUILD_SHARED_LIBS)
  set(ZXMGM_PC_ZXCOMM_PRIVATE "")
else()
  set(ZXMGM_PC_ZXCOMM_PRIVATE "-lzxmgm_record -lzxmgm_sim")
  if(CMAKE_DL_LIBS)
    string(APPEND ZXMGM_PC_ZXCOMM_PRIVATE " -l${CMAKE_DL_LIBS}")
  endif()
endif()
foreach(pc zxmgm zxmgm-zxcomm zxmgm-health)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${ZXMGM_PKGCONFIG_DIR}
    COMPONENT development)
endforeach()

# ---- man pages: every man/NAME.SECTION, compressed as Debian installs them.
find_program(ZXMGM_GZIP gzip REQUIRED)
file(GLOB zxmgm_man_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.[1-8])
set(zxmgm_man_outputs "")
foreach(page ${zxmgm_man_pages})
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE "^.*\\.([1-8])$" "\\1" section ${name})
  set(out ${PROJECT_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${ZXMGM_GZIP} -9nc ${page} > ${out}
    DEPENDS ${page} VERBATIM)
  list(APPEND zxmgm_man_outputs ${out})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT tools)
endforeach()
add_custom_target(zxmgm_man_pages ALL DEPENDS ${zxmgm_man_outputs})

# ---- data of the tools: Prometheus rules, the Alertmanager configuration, systemd units of the programs that are built.
file(GLOB zxmgm_prometheus_rules CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/contrib/prometheus/*.yml ${PROJECT_SOURCE_DIR}/contrib/prometheus/*.yaml)
if(zxmgm_prometheus_rules)
  install(FILES ${zxmgm_prometheus_rules} DESTINATION ${CMAKE_INSTALL_DATADIR}/zxmgm/prometheus
    COMPONENT tools)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/contrib/alertmanager/alertmanager.yml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/zxmgm/alertmanager COMPONENT tools)
# The programs: every executable target of the program folders, by its installed name
# (OUTPUT_NAME, else the target's name). The tests check each one's man page and package.
set(ZXMGM_PROGRAM_TARGETS "")
# The program folders are added only with ZXMGM_CLI (the top-level CMakeLists.txt); the targets
# of a folder never added cannot be asked for.
foreach(dir ${ZXMGM_PROGRAM_FOLDERS})
  if(ZXMGM_CLI)
    get_property(targets DIRECTORY ${PROJECT_SOURCE_DIR}/${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "EXECUTABLE")
        list(APPEND ZXMGM_PROGRAM_TARGETS ${target})
      endif()
    endforeach()
  endif()
endforeach()
function(zxmgm_program_name target out)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# The units of each program that has them in contrib/systemd: NAME.service, and NAME.socket
# for a program that takes its socket from socket activation.
set(ZXMGM_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
  "Where systemd units are installed, relative to the prefix")
set(ZXMGM_UNITS "")
foreach(target ${ZXMGM_PROGRAM_TARGETS})
  zxmgm_program_name(${target} name)
  foreach(unit ${name}.service ${name}.socket)
    if(EXISTS ${PROJECT_SOURCE_DIR}/contrib/systemd/${unit})
      list(APPEND ZXMGM_UNITS ${unit})
      install(FILES ${PROJECT_SOURCE_DIR}/contrib/systemd/${unit}
        DESTINATION ${ZXMGM_SYSTEMD_UNIT_DIR} COMPONENT tools)
    endif()
  endforeach()
endforeach()

# ---- the operators' group, made by systemd-sysusers when the tools package is configured.
set(ZXMGM_SYSUSERS_DIR lib/sysusers.d CACHE STRING
  "Where sysusers.d files are installed, relative to the prefix")
install(FILES ${PROJECT_SOURCE_DIR}/contrib/sysusers/zxmgm.conf DESTINATION ${ZXMGM_SYSUSERS_DIR}
  COMPONENT tools)

# ---- maintainer scripts of the tools package, the Debian way: debhelper's snippets make the
# group, enable every unit on installation, start them (restart them on an upgrade), stop them
# on removal and forget them on purge. debhelper is a build dependency (tools/deps.sh).
set(ZXMGM_DEBHELPER_AUTOSCRIPTS /usr/share/debhelper/autoscripts CACHE PATH
  "debhelper's snippets for maintainer scripts")
function(zxmgm_autoscript out name)
  set(file ${ZXMGM_DEBHELPER_AUTOSCRIPTS}/${name})
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${file} not found: install debhelper (tools/deps.sh), or configure with "
      "-DZXMGM_INSTALL=OFF")
  endif()
  file(READ ${file} text)
  # The replacements as pairs: "#TOKEN#" value ...
  set(pairs ${ARGN})
  list(LENGTH pairs n)
  if(n GREATER 0)
    math(EXPR last "${n} - 1")
    foreach(i RANGE 0 ${last} 2)
      math(EXPR j "${i} + 1")
      list(GET pairs ${i} token)
      list(GET pairs ${j} value)
      string(REPLACE "${token}" "${value}" text "${text}")
    endforeach()
  endif()
  set(${out} "${${out}}# Added from debhelper's ${name}\n${text}\n" PARENT_SCOPE)
endfunction()
set(zxmgm_quoted_units "")
foreach(unit ${ZXMGM_UNITS})
  string(APPEND zxmgm_quoted_units " '${unit}'")
endforeach()
string(STRIP "${zxmgm_quoted_units}" zxmgm_quoted_units)
set(zxmgm_postinst "")
zxmgm_autoscript(zxmgm_postinst postinst-sysusers "#CONFILE_BASENAME#" zxmgm.conf)
foreach(unit ${ZXMGM_UNITS})
  zxmgm_autoscript(zxmgm_postinst postinst-systemd-enable "#UNITFILE#" "'${unit}'")
endforeach()
set(zxmgm_prerm "")
set(zxmgm_postrm "")
if(ZXMGM_UNITS)
  zxmgm_autoscript(zxmgm_postinst postinst-systemd-restart "#UNITFILES#" "${zxmgm_quoted_units}"
    "#RESTART_ACTION#" restart)
  zxmgm_autoscript(zxmgm_prerm prerm-systemd-restart "#UNITFILES#" "${zxmgm_quoted_units}")
  zxmgm_autoscript(zxmgm_postrm postrm-systemd "#UNITFILES#" "${zxmgm_quoted_units}")
  zxmgm_autoscript(zxmgm_postrm postrm-systemd-reload-only)
endif()
set(ZXMGM_TOOLS_SCRIPTS "")
foreach(script postinst prerm postrm)
  set(ZXMGM_SCRIPT ${script})
  set(ZXMGM_DEB_PACKAGE zxmgm-tools)
  set(ZXMGM_SNIPPETS "${zxmgm_${script}}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/tools/maintscript.in
    ${PROJECT_BINARY_DIR}/debian/tools/${script} @ONLY)
  file(CHMOD ${PROJECT_BINARY_DIR}/debian/tools/${script} PERMISSIONS OWNER_READ OWNER_WRITE
    OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  list(APPEND ZXMGM_TOOLS_SCRIPTS ${PROJECT_BINARY_DIR}/debian/tools/${script})
endforeach()

# ---- Debian metadata of every package: copyright and changelog.
set(ZXMGM_DEB_MAINTAINER "zxmgm developers <zxmgm@packages.invalid>" CACHE STRING
  "Maintainer field of the Debian packages")
# $SOURCE_DATE_EPOCH, when set, makes the date that of the sources (reproducible builds).
string(TIMESTAMP ZXMGM_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ZXMGM_DEB_PACKAGES_runtime libzxmgm${PROJECT_VERSION_MAJOR})
set(ZXMGM_DEB_PACKAGES_development libzxmgm-dev)
set(ZXMGM_DEB_PACKAGES_tools zxmgm-tools)
set(ZXMGM_DEB_PACKAGES_python python3-zxmgm)
# The Python module has a package of its own when it is built (python/CMakeLists.txt), and
# only beside the shared library it loads.
set(ZXMGM_DEB_COMPONENTS runtime development tools)
if(TARGET zxmgm_python AND BUILD_SHARED_LIBS)
  list(APPEND ZXMGM_DEB_COMPONENTS python)
endif()
foreach(component ${ZXMGM_DEB_COMPONENTS})
  set(package ${ZXMGM_DEB_PACKAGES_${component}})
  set(ZXMGM_DEB_PACKAGE ${package})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in
    ${PROJECT_BINARY_DIR}/debian/${package}/changelog @ONLY)
  execute_process(COMMAND ${ZXMGM_GZIP} -9nf ${PROJECT_BINARY_DIR}/debian/${package}/changelog
    COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${PROJECT_BINARY_DIR}/debian/${package}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} RENAME changelog.Debian.gz
    COMPONENT ${component})
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

# ---- documentation: the README with the library, and with the programs beside the console's
# tour, where Debian keeps a package's documents; with them every file their links reach, at
# the same place relative to them, so that each link resolves in the installed tree.
function(zxmgm_doc_closure out)
  set(todo ${ARGN})
  set(done "")
  while(todo)
    list(POP_FRONT todo doc)
    # What a link names outside the tree, or a folder, stays unshipped; the test of the
    # installed documents says which links do not resolve.
    if(doc IN_LIST done OR doc MATCHES "^\\.\\./" OR NOT EXISTS ${PROJECT_SOURCE_DIR}/${doc}
       OR IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${doc})
      continue()
    endif()
    list(APPEND done ${doc})
    if(NOT doc MATCHES "\\.md$")
      continue()
    endif()
    file(READ ${PROJECT_SOURCE_DIR}/${doc} text)
    get_filename_component(dir ${doc} DIRECTORY)
    # Relative links only: (path) after ], without a scheme, an anchor alone or a query. The
    # bracket is taken out first: in a CMake list it would join the elements.
    string(REPLACE "](" "<link>" text "${text}")
    string(REGEX MATCHALL "<link>[^):#?]+[)#]" links "${text}")
    foreach(link ${links})
      string(REGEX REPLACE "^<link>([^):#?]+)[)#]$" "\\1" path "${link}")
      if(dir)
        set(path ${dir}/${path})
      endif()
      cmake_path(NORMAL_PATH path)
      list(APPEND todo ${path})
    endforeach()
  endwhile()
  set(${out} ${done} PARENT_SCOPE)
endfunction()
set(zxmgm_doc_components development tools)
if(python IN_LIST ZXMGM_DEB_COMPONENTS)
  list(APPEND zxmgm_doc_components python)
endif()
foreach(component ${zxmgm_doc_components})
  if(component STREQUAL "tools")
    zxmgm_doc_closure(docs README.md docs/console.md)
  elseif(component STREQUAL "python")
    zxmgm_doc_closure(docs docs/python.md)
  else()
    zxmgm_doc_closure(docs README.md)
  endif()
  foreach(doc ${docs})
    get_filename_component(dir ${doc} DIRECTORY)
    install(FILES ${PROJECT_SOURCE_DIR}/${doc}
      DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${ZXMGM_DEB_PACKAGES_${component}}/${dir}
      COMPONENT ${component})
  endforeach()
endforeach()

# ---- CPack
set(CPACK_PACKAGE_NAME zxmgm)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "zxmgm")
set(CPACK_PACKAGE_CONTACT "${ZXMGM_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_DEB_COMPONENT_INSTALL ON)
# A static build has no shared libraries: no runtime package then, and nothing depends on it.
if(BUILD_SHARED_LIBS)
  set(CPACK_COMPONENTS_ALL ${ZXMGM_DEB_COMPONENTS})
else()
  set(CPACK_COMPONENTS_ALL development tools)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZXMGM_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Dependencies on Debian's libraries come from dpkg-shlibdeps; those between the packages are
# exact, since they are built together.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps runs in each component's staging directory; the project's own libraries are
# found in the runtime component's (and, having no Debian package yet, are covered by the
# exact dependencies below).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ../runtime/usr/${CMAKE_INSTALL_LIBDIR})
set(zxmgm_deb_version "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${ZXMGM_DEB_PACKAGES_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# A shlibs file, so that packages built against these libraries depend on this version or later.
# Written here for the versioned libraries only (those with a SOVERSION, in whatever folder):
# CPack's own would take in the tools package's SNMP module too, a module that snmpd loads by
# its path and that has no SONAME by intent.
function(zxmgm_versioned_libraries out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(found "")
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(soversion ${target} SOVERSION)
    if(type STREQUAL "SHARED_LIBRARY" AND NOT soversion STREQUAL "soversion-NOTFOUND")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    zxmgm_versioned_libraries(more ${sub})
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
function(zxmgm_write_shlibs)
  zxmgm_versioned_libraries(libraries ${PROJECT_SOURCE_DIR})
  set(lines "")
  foreach(target ${libraries})
    get_target_property(soversion ${target} SOVERSION)
    string(APPEND lines "$<TARGET_FILE_PREFIX:${target}>$<TARGET_FILE_BASE_NAME:${target}> "
      "${soversion} ${ZXMGM_DEB_PACKAGES_runtime} (>= ${PROJECT_VERSION}-1)\n")
  endforeach()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/debian/runtime/shlibs CONTENT "${lines}")
endfunction()
# Once every folder has made its targets.
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL zxmgm_write_shlibs)
# The dynamic linker's cache learns of the libraries through dpkg's ldconfig trigger; the
# package's own maintainer scripts keep CPack from adding ones that run ldconfig themselves.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/runtime/triggers
  ${PROJECT_SOURCE_DIR}/cmake/debian/runtime/postinst ${PROJECT_SOURCE_DIR}/cmake/debian/runtime/postrm
  ${PROJECT_BINARY_DIR}/debian/runtime/shlibs)
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${ZXMGM_TOOLS_SCRIPTS})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${ZXMGM_DEB_PACKAGES_development})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
if(BUILD_SHARED_LIBS)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${ZXMGM_DEB_PACKAGES_runtime} (= ${zxmgm_deb_version})")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${ZXMGM_DEB_PACKAGES_runtime} (= ${zxmgm_deb_version})")
endif()
# The extension is built for the Python of this build (its ABI tag is in the file's name).
if(python IN_LIST ZXMGM_DEB_COMPONENTS)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${ZXMGM_DEB_PACKAGES_python})
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  math(EXPR zxmgm_python_minor_next "${ZXMGM_PYTHON_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${ZXMGM_DEB_PACKAGES_runtime} (= ${zxmgm_deb_version}), \
python3 (>= ${ZXMGM_PYTHON_MAJOR}.${ZXMGM_PYTHON_MINOR}~), \
python3 (<< ${ZXMGM_PYTHON_MAJOR}.${zxmgm_python_minor_next})")
endif()
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${ZXMGM_DEB_PACKAGES_tools})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "snmpd, prometheus")
# Each package's own synopsis (the first line): CPack prepends the project's summary to a
# component's description unless the summary is CPack's default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(zxmgm_deb_about "zxmgm manages the wide-area-network adapter cards of one host: cards, line
ports, dialers, protocol services and frame relay circuits, through the
adapters' management agent.
")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "management library for WAN adapter cards
${zxmgm_deb_about}
This package holds the shared libraries: the library itself, the command
library with its simulated management agent, the recording agents and the
health model.")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "management library for WAN adapter cards (development files)
${zxmgm_deb_about}
This package holds the C++20 headers, the CMake package (find_package(zxmgm))
and the pkg-config files zxmgm, zxmgm-health and zxmgm-zxcomm.")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "console, agent daemon and monitoring for WAN adapter cards
${zxmgm_deb_about}
This package holds the programs built on the library: the console zxmgm, the
agent daemon and the monitoring programs, with their systemd units and manual
pages, host descriptions of simulated hosts, the MIB module and Prometheus
rules.")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python module for WAN adapter cards
${zxmgm_deb_about}
This package holds the Python 3 module zxmgm: the sweep of a host as an
iterator of records, the health model's findings, and the library's node
tree, with type stubs.")
include(CPack)
