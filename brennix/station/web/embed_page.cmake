# Run as a script (cmake -P) at build time: writes OUT, a C++ source holding every file of the
# page (FILES, a list joined by |) as bytes, and the table FindPageFile searches. A file whose
# name is not a plain URL segment (letters, digits, . _ -), a hidden file or an editor's backup
# is left out, with a warning.
string(REPLACE "|" ";" FILES "${FILES}")
list(SORT FILES)
set(arrays "")
set(table "")
set(n 0)
foreach(f IN LISTS FILES)
  get_filename_component(name "${f}" NAME)
  if(IS_DIRECTORY "${f}")
    continue()
  endif()
  if(NOT name MATCHES "^[A-Za-z0-9_-][A-Za-z0-9._-]*$" OR name MATCHES "~$")
    message(WARNING "page file ${f} is not embedded: its name is not a plain URL segment")
    continue()
  endif()
  get_filename_component(ext "${name}" LAST_EXT)
  string(TOLOWER "${ext}" ext)
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  elseif(ext STREQUAL ".png")
    set(type "image/png")
  elseif(ext STREQUAL ".ico")
    set(type "image/x-icon")
  elseif(ext STREQUAL ".json")
    set(type "application/json")
  elseif(ext STREQUAL ".txt")
    set(type "text/plain; charset=utf-8")
  else()
    set(type "application/octet-stream")
  endif()
  file(READ "${f}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Sixteen bytes a line keeps the generated source readable for a compiler's messages.
  string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
  string(APPEND arrays "// ${name}\nconst unsigned char kFile${n}[] = {\n    ${bytes}0x00};\n\n")
  string(APPEND table "    {\"/${name}\", \"${type}\", kFile${n}, ${size}},\n")
  math(EXPR n "${n} + 1")
endforeach()

set(text "// Written by embed_page.cmake from brennix/station/web/page at build time; do not edit.
#include \"brennix/station/web/page_files.h\"

namespace {

${arrays}const CPageFile kPageFiles[] = {
${table}    {nullptr, nullptr, nullptr, 0},
};

}  // namespace

const CPageFile* FindPageFile(std::string_view path) {
  if (path == \"/\") path = \"/index.html\";
  for (const CPageFile* file = kPageFiles; file->path != nullptr; ++file) {
    if (path == file->path) return file;
  }
  return nullptr;
}
")
file(WRITE "${OUT}" "${text}")
