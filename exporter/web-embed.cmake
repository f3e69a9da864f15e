# Turns the web view's files into a source file, so that the program serves them without any
# file installed beside it: cmake -DOUTPUT=FILE -DINPUTS="a;b" -P web-embed.cmake. index.html is
# served at /, every other file at /NAME.
set(assets "")
set(table "")
set(i 0)
foreach(input IN LISTS INPUTS)
  get_filename_component(name ${input} NAME)
  get_filename_component(ext ${input} LAST_EXT)
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  else()
    message(FATAL_ERROR "${input}: no content type for ${ext}")
  endif()
  if(name STREQUAL "index.html")
    set(path "/")
  else()
    set(path "/${name}")
  endif()
  file(READ ${input} hex HEX)
  string(LENGTH "${hex}" length)
  math(EXPR size "${length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND assets "constexpr unsigned char kAsset${i}[] = {${bytes}0};\n")
  string(APPEND table
    "    {\"${path}\", \"${type}\", {reinterpret_cast<const char*>(kAsset${i}), ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUTPUT}.tmp "// Generated from exporter/web/ by exporter/web-embed.cmake: edit those.
#include \"web.h\"

namespace zxexp {
namespace {
${assets}}  // namespace

const WebAsset kWebAssets[] = {
${table}};
const std::size_t kWebAssetCount = ${i};

}  // namespace zxexp
")
# Unchanged text keeps its time stamp, so that nothing is rebuilt for nothing.
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
