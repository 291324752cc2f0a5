// ref_loop: the plain reference host loop of bench/flashrun/turn.sh. One thread, synchronous
// I/O: wait for the target's 'C'/'D', then write a block, read the one reply byte, write the
// next block; EOT, its ACK and the result line. The same image the job sends (the download
// core builds it), on the same paced line, so the job's and the window's throughput can be read
// against a host that adds nothing between the reply and the next block.
//
//   ref_loop.exe <COM number> <file.hex> [baud, default 115200]
//
// Exit code 0 when the target's line contains "success", 1 otherwise, 2 on a usage error.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "brennix/download/block.h"
#include "brennix/download/image.h"

namespace {

bool ReadByte(HANDLE h, uint8_t* b) {
  DWORD n = 0;
  return ReadFile(h, b, 1, &n, nullptr) && n == 1;
}

bool WriteAll(HANDLE h, const uint8_t* p, DWORD count) {
  DWORD n = 0;
  return WriteFile(h, p, count, &n, nullptr) && n == count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: ref_loop <COM number> <file.hex> [baud]\n");
    return 2;
  }
  CDownloadItem item;
  item.fileName = argv[2];
  item.kind = DLK_INTEL_HEX;
  item.flags = DLF_WRITE;
  std::vector<uint8_t> image;
  if (dlcore::BuildImage(item, image) != 0) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 2;
  }
  std::string name = "\\\\.\\COM" + std::string(argv[1]);
  HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "cannot open %s\n", name.c_str());
    return 2;
  }
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  GetCommState(h, &dcb);
  dcb.BaudRate = argc > 3 ? DWORD(std::atoi(argv[3])) : 115200;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = FALSE;
  dcb.fOutX = dcb.fInX = FALSE;
  SetCommState(h, &dcb);
  // A one-byte read returns as soon as its byte is there, or after 10 s without one.
  COMMTIMEOUTS t{0, 0, 10000, 0, 0};
  SetCommTimeouts(h, &t);

  int blockSize = 0;
  for (int i = 0; i < 200 && blockSize == 0; ++i) {
    uint8_t b = 0;
    if (!ReadByte(h, &b)) continue;
    if (b == dlcore::BT_BLOCK_128) blockSize = 128;
    if (b == dlcore::BT_BLOCK_1024) blockSize = 1024;
  }
  if (blockSize == 0) {
    std::fprintf(stderr, "no 'C' or 'D' from the target\n");
    return 1;
  }
  uint8_t frame[dlcore::kMaxFramedBlock];
  uint8_t k = 1;
  int retries = 0;
  for (size_t at = 0; at < image.size(); at += size_t(blockSize), ++k) {
    size_t n = std::min(image.size() - at, size_t(blockSize));
    size_t length = dlcore::BuildSerialBlock(k, image.data() + at, n, size_t(blockSize), frame);
    uint8_t reply = 0;
    for (int tries = 0;; ++tries) {
      if (tries == 10 || !WriteAll(h, frame, DWORD(length))) {
        std::fprintf(stderr, "block %u failed\n", k);
        return 1;
      }
      if (ReadByte(h, &reply) && reply == dlcore::BT_ACK) break;
      ++retries;
    }
  }
  uint8_t eot = dlcore::BT_EOT, reply = 0;
  for (int tries = 0; reply != dlcore::BT_ACK; ++tries) {
    if (tries == 10 || !WriteAll(h, &eot, 1)) return 1;
    ReadByte(h, &reply);
  }
  std::string line;
  for (uint8_t b = 0; ReadByte(h, &b) && b != '\r' && b != 0;) line += char(b);
  CloseHandle(h);
  std::printf("target: %s (retries %d)\n", line.c_str(), retries);
  return line.find("success") != std::string::npos ? 0 : 1;
}
