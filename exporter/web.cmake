# The web view: its history, its API and its page, the page's files built into the program.
find_package(nlohmann_json 3 REQUIRED)
file(GLOB zxmgm_web_assets CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/web/*)
set(zxmgm_web_generated ${CMAKE_CURRENT_BINARY_DIR}/web_assets.cpp)
add_custom_command(OUTPUT ${zxmgm_web_generated}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${zxmgm_web_generated} "-DINPUTS=${zxmgm_web_assets}"
    -P ${CMAKE_CURRENT_SOURCE_DIR}/web-embed.cmake
  DEPENDS ${zxmgm_web_assets} ${CMAKE_CURRENT_SOURCE_DIR}/web-embed.cmake
  COMMENT "Building the web view's files into the exporter" VERBATIM)
target_sources(zxmgm_exporter_core PRIVATE history.cpp web.cpp ${zxmgm_web_generated})
target_link_libraries(zxmgm_exporter_core PRIVATE nlohmann_json::nlohmann_json)

# Its benchmark, in a folder of its own so that it is not taken for one of the programs.
if(ZXMGM_BENCH)
  add_subdirectory(web-bench)
endif()
