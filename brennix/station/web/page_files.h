// The page's files as the build embedded them (embed_page.cmake writes the table from the files
// in page/): the server serves them from memory, never from disk.
#pragma once

#include <cstddef>
#include <string_view>

struct CPageFile {
  const char* path;         // "/app.js"
  const char* contentType;  // "text/javascript; charset=utf-8"
  const unsigned char* data;
  size_t size;  // bytes
};

// The file served at path ("/" is /index.html); nullptr when the page has none.
const CPageFile* FindPageFile(std::string_view path);
