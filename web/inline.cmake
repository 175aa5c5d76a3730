cmake_minimum_required(VERSION 3.25)
# Builds the page: the template with the style and the scripts put in place, and a C++ source
# that holds the same bytes for impact-cfg serve.
#   cmake -DTEMPLATE= -DSTYLE= -DSCRIPTS=a.js|b.js -DOUT= -DCPP= -P inline.cmake
file(READ ${TEMPLATE} page)
file(READ ${STYLE} style)
set(script "")
string(REPLACE "|" ";" SCRIPTS "${SCRIPTS}")
foreach(js ${SCRIPTS})
  file(READ ${js} text)
  # An inline script ends at the first "</script"; none of ours may hold one.
  string(FIND "${text}" "</script" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${js} holds \"</script\", which would end the inline script")
  endif()
  string(APPEND script "${text}\n")
endforeach()
string(REPLACE "/*@STYLE@*/" "${style}" page "${page}")
string(REPLACE "/*@SCRIPT@*/" "${script}" page "${page}")
file(WRITE ${OUT} "${page}")

file(READ ${OUT} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR bytes "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" hex "${hex}")
file(WRITE ${CPP} "// Generated from web/ by inline.cmake; do not edit.\n#include \"web_page.h\"\n\n"
  "namespace {\nconst unsigned char kPage[${bytes}] = {\n${hex}};\n}  // namespace\n\n"
  "const std::string& web_page() {\n"
  "  static const std::string page(reinterpret_cast<const char*>(kPage), sizeof kPage);\n"
  "  return page;\n}\n")
