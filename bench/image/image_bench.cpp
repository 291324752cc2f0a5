// Throughput of the download core: Intel HEX image building (from bytes in memory and from
// disk) against srec_cat's conversion of the same file, CRC-16, and the peak memory of one
// BuildImage. Ratios are taken from one run, so machine load affects both sides alike.
//
//   download_image_bench [benchmark flags]   runs everything and prints the ratios and goals
//   download_image_bench --peak-rss FILE     (internal) builds FILE's image in a fresh process
//                                            and prints the growth of its peak resident set
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "brennix/download/crc16.h"
#include "brennix/download/image.h"

namespace {

namespace fs = std::filesystem;

struct Fixture {
  fs::path dir;
  fs::path hexFile;
  fs::path binFile;
  std::string text;            // the hex file's bytes
  std::vector<uint8_t> data;   // the data it places, from address 0 upward
};

Fixture* g_fixture = nullptr;

// About 32 MB of Intel HEX: 16-byte data records with CR LF line ends, an extended linear
// address record at every 64 KiB.
void MakeFixture(Fixture& f) {
  // Eleven MiB of data makes about 32.4 MB of text. Each 16-byte data line is 45 characters
  // (colon, 8 header digits, 32 data digits, 2 checksum digits, CR LF), and 11534336 / 16 × 45 =
  // 32440320. The 4096 spare bytes of the reserve cover the 176 extended address lines of 17
  // characters each, plus the end record.
  constexpr size_t kDataBytes = 11u << 20;
  // A fixed seed gives the same data on every run, so timings and the comparison with srec_cat's
  // output can be repeated.
  std::mt19937 gen(42);
  f.data.resize(kDataBytes);
  for (uint8_t& b : f.data) b = static_cast<uint8_t>(gen());
  f.text.reserve(kDataBytes * 45 / 16 + 4096);
  char line[64];
  // The checksum is the two's complement of the low byte of the sum of the count, both address
  // bytes, the type and the data. For the end record (n 0, address 0, type 1) the sum is 1, so the
  // checksum is FF.
  auto record = [&](uint8_t type, uint16_t address, const uint8_t* bytes, int n) {
    unsigned sum = n + (address >> 8) + (address & 0xFF) + type;
    int at = std::snprintf(line, sizeof line, ":%02X%04X%02X", n, address, type);
    for (int i = 0; i < n; ++i) {
      at += std::snprintf(line + at, sizeof line - at, "%02X", bytes[i]);
      sum += bytes[i];
    }
    // The final & 0xFF turns a low byte of 0 into checksum 00 instead of 0x100.
    std::snprintf(line + at, sizeof line - at, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
    f.text += line;
  };
  for (size_t a = 0; a < kDataBytes; a += 16) {
    // This also fires at address 0, so the file opens with an upper-address record. Its two bytes
    // are address bits 31..24 and 23..16, and the data record below keeps only the low 16 bits.
    if (a % 0x10000 == 0) {
      const uint8_t upper[2] = {static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16)};
      record(4, 0, upper, 2);
    }
    record(0, static_cast<uint16_t>(a), &f.data[a], 16);
  }
  record(1, 0, nullptr, 0);

  // The process id in the name keeps simultaneous runs from sharing or deleting each other's
  // files.
  f.dir = fs::temp_directory_path() / ("image_bench_" + std::to_string(getpid()));
  fs::create_directories(f.dir);
  f.hexFile = f.dir / "in.hex";
  f.binFile = f.dir / "out.bin";
  // Binary mode writes the CR LF line ends byte for byte.
  std::ofstream(f.hexFile, std::ios::binary).write(f.text.data(), std::streamsize(f.text.size()));
}

CDownloadItem HexItem(const fs::path& p) {
  CDownloadItem item;
  item.fileName = p.string();
  item.kind = DLK_INTEL_HEX;
  item.flags = DLF_WRITE;
  return item;
}

// The text is already in memory, so only parsing and building are timed. The image vector is
// reused across iterations. Bytes processed count hex text, so the rate is MB of text per second.
void BM_BuildHexImage_InMemory(benchmark::State& state) {
  const Fixture& f = *g_fixture;
  const CDownloadItem item = HexItem(f.hexFile);
  std::vector<uint8_t> image;
  for (auto _ : state) {
    if (dlcore::BuildHexImage(item, reinterpret_cast<const uint8_t*>(f.text.data()), f.text.size(),
                              image) != 0)
      state.SkipWithError("BuildHexImage failed");
    benchmark::DoNotOptimize(image.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.text.size()));
}

// Unlike the in-memory case, each iteration also reads the file from disk.
void BM_BuildImage_FromDisk(benchmark::State& state) {
  const Fixture& f = *g_fixture;
  const CDownloadItem item = HexItem(f.hexFile);
  std::vector<uint8_t> image;
  for (auto _ : state) {
    if (dlcore::BuildImage(item, image) != 0) state.SkipWithError("BuildImage failed");
    benchmark::DoNotOptimize(image.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.text.size()));
}

// Returns srec_cat's exit status, or -1 when fork or waitpid fails or the child did not exit
// normally. If exec fails, the child leaves through _exit(127) and never runs the parent's
// benchmark code.
int RunSrecCat(const Fixture& f) {
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("srec_cat", "srec_cat", f.hexFile.c_str(), "-intel", "-o", f.binFile.c_str(), "-binary",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_SrecCat(benchmark::State& state) {
  const Fixture& f = *g_fixture;
  for (auto _ : state) {
    if (RunSrecCat(f) != 0) state.SkipWithError("srec_cat failed (is srecord installed?)");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.text.size()));
}

void BM_Crc16(benchmark::State& state) {
  std::vector<uint8_t> block(size_t(state.range(0)));
  std::mt19937 gen(1);
  for (uint8_t& b : block) b = static_cast<uint8_t>(gen());
  for (auto _ : state) {
    benchmark::DoNotOptimize(dlcore::Crc16(block.data(), block.size()));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

BENCHMARK(BM_BuildHexImage_InMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BuildImage_FromDisk)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
// Each iteration starts a process, so three fixed iterations stand in for a minimum time. The same
// run writes out.bin, which SameAsSrecCat later reads.
BENCHMARK(BM_SrecCat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// Main reads only the 1 MiB run for its CRC goal.
BENCHMARK(BM_Crc16)->Arg(1024)->Arg(1 << 20);

// Keeps each benchmark's real time per iteration for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Skips failed runs and aggregate rows, keeping mean real seconds per iteration. The
  // bytes_per_second counter comes from each benchmark's SetBytesProcessed.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      seconds[r.benchmark_name()] = r.real_accumulated_time / double(r.iterations);
      if (r.counters.count("bytes_per_second"))
        bytesPerSecond[r.benchmark_name()] = r.counters.at("bytes_per_second");
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
  std::map<std::string, double> bytesPerSecond;
};

// On Linux ru_maxrss is in KiB and only ever grows, so a later value minus an earlier one gives
// how far the peak rose in between.
long MaxRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// In a fresh process: how far one BuildImage raises the peak resident set, in KiB.
int PeakRssChild(const char* file) {
  const long before = MaxRssKiB();
  std::vector<uint8_t> image;
  if (dlcore::BuildImage(HexItem(file), image) != 0) return 1;
  const long after = MaxRssKiB();
  // Prints the growth and the image size on one line, in the form MeasurePeak's fscanf expects.
  std::printf("%ld %zu\n", after - before, image.size());
  return 0;
}

bool MeasurePeak(const Fixture& f, long& growthKiB, size_t& imageSize) {
  // popen runs a shell, for which /proc/self/exe would be the shell: resolve it here.
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  // popen passes the command to a shell, so the quotes keep each path as one argument.
  const std::string command = "'" + self.string() + "' --peak-rss '" + f.hexFile.string() + "'";
  std::FILE* p = popen(command.c_str(), "r");
  if (!p) return false;
  const bool ok = std::fscanf(p, "%ld %zu", &growthKiB, &imageSize) == 2;
  // Succeeds only when both numbers were read and the child exited with status 0.
  return pclose(p) == 0 && ok;
}

// The image's data, segment by segment, must be srec_cat's binary: same file, same bytes.
bool SameAsSrecCat(const Fixture& f) {
  std::vector<uint8_t> image;
  if (dlcore::BuildImage(HexItem(f.hexFile), image) != 0) return false;
  std::vector<uint8_t> placed;
  size_t pos = dlcore::kImageHeaderSize;
  for (;;) {
    const uint8_t* r = &image[pos];
    // The segment length is little-endian in bytes 4 to 7. The cast on r[7] keeps a high byte of
    // 0x80 or more from overflowing an int shift. For example, bytes 00 00 B0 00 give 0x00B00000,
    // which is 11534336, the fixture's 11 MiB.
    const uint32_t len = r[4] | r[5] << 8 | r[6] << 16 | uint32_t(r[7]) << 24;
    pos += dlcore::kSegmentRecordSize;
    // A record whose first eight bytes are all zero ends the list. Its own bytes were already
    // skipped above.
    if (len == 0 && r[0] == 0 && r[1] == 0 && r[2] == 0 && r[3] == 0) break;
    placed.insert(placed.end(), image.begin() + long(pos), image.begin() + long(pos + len));
    pos += len;
  }
  std::ifstream bin(f.binFile, std::ios::binary);
  const std::vector<uint8_t> srec((std::istreambuf_iterator<char>(bin)), std::istreambuf_iterator<char>());
  // Both the concatenated segments and srec_cat's binary must equal the generated data. The
  // fixture fills from address 0 with no gaps, so the binary has no leading fill.
  return placed == f.data && srec == f.data;
}

}  // namespace

int main(int argc, char** argv) {
  // Child mode is checked before benchmark::Initialize, so its flag is never read as a benchmark
  // flag. Running in a fresh process keeps the fixture's own memory out of the baseline.
  if (argc == 3 && std::strcmp(argv[1], "--peak-rss") == 0) return PeakRssChild(argv[2]);

  benchmark::Initialize(&argc, argv);
  Fixture fixture;
  MakeFixture(fixture);
  g_fixture = &fixture;
  std::printf("hex file: %zu bytes (%zu data bytes, 16-byte records, CR LF, linear record per 64 KiB)\n",
              fixture.text.size(), fixture.data.size());

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // These keys must match the names that the registration options produce. A name that does not
  // match makes operator[] insert 0, which silently skips the ratios below.
  const double mem = reporter.seconds["BM_BuildHexImage_InMemory/min_time:2.000/real_time"];
  const double disk = reporter.seconds["BM_BuildImage_FromDisk/min_time:2.000/real_time"];
  const double srec = reporter.seconds["BM_SrecCat/iterations:3/real_time"];
  const double crc = reporter.bytesPerSecond["BM_Crc16/1048576"];
  const double mb = 1e6;
  std::printf("\n");
  // Requiring srec > 0 also means BM_SrecCat succeeded, so out.bin exists for SameAsSrecCat.
  if (mem > 0 && disk > 0 && srec > 0) {
    std::printf("image from memory: %.0f MB/s of hex text, %.1f times srec_cat (goal >= 10)\n",
                double(fixture.text.size()) / mem / mb, srec / mem);
    std::printf("BuildImage from disk: %.0f MB/s, %.1f times srec_cat (goal >= 5)\n",
                double(fixture.text.size()) / disk / mb, srec / disk);
    std::printf("srec_cat: %.0f MB/s (%.0f ms per conversion)\n",
                double(fixture.text.size()) / srec / mb, srec * 1e3);
    std::printf("image data equals srec_cat's binary: %s\n", SameAsSrecCat(fixture) ? "yes" : "NO");
  }
  if (crc > 0) std::printf("CRC-16: %.0f MB/s over 1 MiB (goal >= 400)\n", crc / mb);

  long growthKiB = 0;
  size_t imageSize = 0;
  if (MeasurePeak(fixture, growthKiB, imageSize)) {
    // The goal allows 10% over the file size plus the image size. The growth is turned from KiB
    // into decimal MB.
    const double limit = (double(fixture.text.size()) + double(imageSize)) * 1.10;
    std::printf("peak memory of BuildImage: %.1f MB over file %.1f MB + image %.1f MB "
                "(goal <= %.1f MB)\n",
                growthKiB * 1024.0 / mb, double(fixture.text.size()) / mb, double(imageSize) / mb,
                limit / mb);
  } else {
    std::printf("peak memory: measurement failed\n");
  }

  // The error_code overload keeps a failed cleanup from throwing at exit.
  std::error_code ec;
  fs::remove_all(fixture.dir, ec);
  benchmark::Shutdown();
  return 0;
}
