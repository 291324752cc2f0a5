// dl_image_dump: builds the download image of each firmware file named on the command line and
// writes it to a file, so other tools (the cross-check script, a developer with a hex viewer)
// can see exactly what the target's loader would receive. Many files per run, because under
// Wine every start of a program costs far more than building an image.
//
//   dl_image_dump [-t] [-f FLAGS] IN OUT [IN OUT ...]
//     -t        the files are hex-text files (default: Intel HEX)
//     -f FLAGS  download flags byte, hexadecimal (default 04)
// Prints "IN CODE" per file (CODE 0 means OUT was written); exits 0 when every file was read.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "brennix/download/image.h"

int main(int argc, char** argv) {
  CDownloadItem item;
  item.kind = DLK_INTEL_HEX;
  item.flags = DLF_WRITE;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (std::strcmp(argv[i], "-t") == 0) {
      item.kind = DLK_HEX_TEXT;
    } else if (std::strcmp(argv[i], "-f") == 0 && i + 1 < argc) {
      item.flags = static_cast<uint8_t>(std::strtoul(argv[++i], nullptr, 16));
    } else {
      std::fprintf(stderr, "usage: dl_image_dump [-t] [-f FLAGS] IN OUT [IN OUT ...]\n");
      return 2;
    }
  }
  if (i == argc || (argc - i) % 2 != 0) {
    std::fprintf(stderr, "usage: dl_image_dump [-t] [-f FLAGS] IN OUT [IN OUT ...]\n");
    return 2;
  }
  int status = 0;
  std::vector<uint8_t> image;
  for (; i + 1 < argc; i += 2) {
    item.fileName = argv[i];
    const int r = dlcore::BuildImage(item, image);
    if (r == 0) {
      std::FILE* out = std::fopen(argv[i + 1], "wb");
      if (!out || std::fwrite(image.data(), 1, image.size(), out) != image.size()) {
        std::fprintf(stderr, "dl_image_dump: cannot write %s\n", argv[i + 1]);
        status = 1;
      }
      if (out && std::fclose(out) != 0) status = 1;
    } else {
      status = 1;
    }
    std::printf("%s %d\n", argv[i], r);
  }
  return status;
}
