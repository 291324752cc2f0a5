// The list-time scan that the flash utility runs over every firmware file of a description when
// its window opens, against the image builder of a download start over the same files, and the
// peak memory of listing. Ratios are taken from one run, so machine load affects both sides.
//
//   listing_bench [benchmark flags]          runs everything and prints the ratio and the goals
//   listing_bench --peak-rss FOLDER INF      (internal) lists FOLDER/INF with LoadFileList in a
//                                            fresh process and prints the growth of its peak
//                                            resident set in KiB and the number of rows
#include <benchmark/benchmark.h>

#include <sys/resource.h>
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

#include "brennix/description/file_list.h"
#include "brennix/description/null_description_host.h"
#include "brennix/download/image.h"

namespace {

namespace fs = std::filesystem;

constexpr int kKitFiles = 16;
constexpr uint32_t kWindow = 0x10000;         // one extended linear address record per 64 KiB
constexpr uint32_t kWindowsPerFile = 13;      // 832 KiB of data, about 2.05 MB of text per file
constexpr uint32_t kFileSpacing = 0x100000;   // file i places its data at i MiB: no overlaps

struct KitFile {
  std::string name;
  uint32_t start = 0;
  uint32_t dataBytes = 0;
  uint64_t size = 0;  // bytes of text
};

struct Fixture {
  fs::path dir;
  std::vector<KitFile> kit;
  uint64_t kitBytes = 0;
  uint64_t largestKitFile = 0;
  uint64_t bigFileBytes = 0;  // one file holding as much data as the whole kit
};

Fixture* g_fixture = nullptr;

// Intel HEX text for dataBytes random bytes from address start upward: 32-byte data records,
// CR LF line ends, an extended linear address record at every 64 KiB, an end-of-file record.
std::string MakeHex(uint32_t start, uint32_t dataBytes, uint32_t seed) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::mt19937 gen(seed);
  std::string text;
  text.reserve(size_t(dataBytes) / 32 * 77 + size_t(dataBytes) / kWindow * 17 + 64);
  auto put = [&](uint8_t b) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  };
  auto record = [&](uint8_t type, uint16_t address, const uint8_t* bytes, int n) {
    unsigned sum = unsigned(n) + (address >> 8) + (address & 0xFF) + type;
    text += ':';
    put(uint8_t(n));
    put(uint8_t(address >> 8));
    put(uint8_t(address));
    put(type);
    for (int i = 0; i < n; ++i) {
      put(bytes[i]);
      sum += bytes[i];
    }
    put(uint8_t(0x100 - (sum & 0xFF)));
    text += "\r\n";
  };
  uint8_t data[32];
  for (uint32_t a = start; a < start + dataBytes; a += 32) {
    if (a == start || a % kWindow == 0) {
      const uint8_t upper[2] = {uint8_t(a >> 24), uint8_t(a >> 16)};
      record(4, 0, upper, 2);
    }
    for (uint8_t& b : data) b = uint8_t(gen());
    record(0, uint16_t(a), data, 32);
  }
  record(1, 0, nullptr, 0);
  return text;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

void MakeFixture(Fixture& f) {
  f.dir = fs::temp_directory_path() / ("listing_bench_" + std::to_string(getpid()));
  fs::create_directories(f.dir);
  std::string description = "[Version]\r\nClass=Firmware\r\n[DownloadFiles]\r\n";
  for (int i = 0; i < kKitFiles; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "fw%02d.hex", i + 1);
    KitFile k{name, uint32_t(i) * kFileSpacing, kWindowsPerFile * kWindow, 0};
    const std::string text = MakeHex(k.start, k.dataBytes, uint32_t(i + 1));
    WriteFile(f.dir / name, text);
    k.size = text.size();
    f.kitBytes += k.size;
    if (k.size > f.largestKitFile) f.largestKitFile = k.size;
    f.kit.push_back(k);
    description += "File=" + k.name + "\r\n";
  }
  WriteFile(f.dir / "kit.inf", description);
  const std::string big = MakeHex(0, kKitFiles * kWindowsPerFile * kWindow, 99);
  f.bigFileBytes = big.size();
  WriteFile(f.dir / "big.hex", big);
  WriteFile(f.dir / "big.inf", "[Version]\r\nClass=Firmware\r\n[DownloadFiles]\r\nFile=big.hex\r\n");
}

// The dialog as listing needs it: no controls (CNullDescriptionHost), rows kept only as a count.
class CountingView : public CFileListView {
 public:
  int rows = 0;
  int GetRowCount() const override { return rows; }
  void DeleteAllRows() override { rows = 0; }
  int InsertRow(int index, const std::string&, CFlashFileEntry*) override {
    ++rows;
    return index;
  }
  void SetRowText(int, int, const std::string&) override {}
  std::string GetRowText(int, int) const override { return std::string(); }
  void SetRowIcon(int, int) override {}
  CFlashFileEntry* GetRowEntry(int) const override { return nullptr; }
  int GetFirstSelectedRow() const override { return -1; }
  void SortRows(const CRowCompare&) override {}
};

std::string Folder(const Fixture& f) { return f.dir.string() + "/"; }

// AddFileEntry over the kit; false unless every file shows the range it was written with.
bool ListKit(const Fixture& f, CFileListModel& model) {
  model.ClearFileList();
  const std::string folder = Folder(f);
  for (const KitFile& k : f.kit) model.AddFileEntry(folder, k.name, false, false);
  for (size_t i = 0; i < f.kit.size(); ++i) {
    const CFlashFileEntry& e = *model.m_fileEntries[i];
    if (e.missing || e.segments.size() != 1 || uint32_t(e.segments[0]->start) != f.kit[i].start ||
        uint32_t(e.segments[0]->length) != f.kit[i].dataBytes)
      return false;
  }
  return true;
}

void BM_ListKit(benchmark::State& state) {
  const Fixture& f = *g_fixture;
  CNullDescriptionHost host;
  CountingView view;
  CFileListModel model(host, view);
  for (auto _ : state) {
    if (!ListKit(f, model)) state.SkipWithError("the scan found wrong ranges");
    benchmark::DoNotOptimize(model.m_fileEntries.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.kitBytes));
}

void BM_BuildImageKit(benchmark::State& state) {
  const Fixture& f = *g_fixture;
  std::vector<CDownloadItem> items;
  for (const KitFile& k : f.kit) {
    CDownloadItem item;
    item.fileName = (f.dir / k.name).string();
    item.kind = DLK_INTEL_HEX;
    item.flags = DLF_WRITE;
    items.push_back(item);
  }
  std::vector<uint8_t> image;
  for (auto _ : state) {
    for (const CDownloadItem& item : items) {
      if (dlcore::BuildImage(item, image) != 0) state.SkipWithError("BuildImage failed");
      benchmark::DoNotOptimize(image.data());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.kitBytes));
}

BENCHMARK(BM_ListKit)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BuildImageKit)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Keeps each benchmark's real time per iteration for the ratio printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      seconds[r.benchmark_name()] = r.real_accumulated_time / double(r.iterations);
      cpuSeconds[r.benchmark_name()] = r.cpu_accumulated_time / double(r.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
  std::map<std::string, double> cpuSeconds;
};

long MaxRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// In a fresh process: how far listing one description raises the peak resident set, in KiB.
int PeakRssChild(const char* folder, const char* inf) {
  CNullDescriptionHost host;
  host.fields.m_directory = std::string(folder) + "/";
  host.fields.m_flashFile = inf;
  CountingView view;
  CFileListModel model(host, view);
  const long before = MaxRssKiB();
  if (!model.LoadFileList()) return 1;
  const long after = MaxRssKiB();
  std::printf("%ld %d\n", after - before, view.rows);
  return 0;
}

bool MeasurePeak(const Fixture& f, const char* inf, long& growthKiB, int& rows) {
  // popen runs a shell, for which /proc/self/exe would be the shell: resolve it here.
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  const std::string command =
      "'" + self.string() + "' --peak-rss '" + f.dir.string() + "' '" + inf + "'";
  std::FILE* p = popen(command.c_str(), "r");
  if (!p) return false;
  const bool ok = std::fscanf(p, "%ld %d", &growthKiB, &rows) == 2;
  return pclose(p) == 0 && ok;
}

void PrintPeak(const Fixture& f, const char* what, const char* inf, uint64_t largest,
               int wantRows) {
  long growthKiB = 0;
  int rows = 0;
  const double mb = 1e6;
  if (!MeasurePeak(f, inf, growthKiB, rows) || rows != wantRows) {
    std::printf("peak memory, %s: measurement failed\n", what);
    return;
  }
  std::printf("peak memory of listing %s: %.1f MB over a largest file of %.1f MB "
              "(goal <= %.1f MB)\n",
              what, growthKiB * 1024.0 / mb, double(largest) / mb, (double(largest) + 16e6) / mb);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--peak-rss") == 0) return PeakRssChild(argv[2], argv[3]);

  benchmark::Initialize(&argc, argv);
  Fixture fixture;
  MakeFixture(fixture);
  g_fixture = &fixture;
  std::printf("kit: %d Intel HEX files, %.1f MB in all (largest %.2f MB), 32-byte data records, "
              "CR LF, a linear address record per 64 KiB\n",
              kKitFiles, double(fixture.kitBytes) / 1e6, double(fixture.largestKitFile) / 1e6);

  {
    CNullDescriptionHost host;
    CountingView view;
    CFileListModel model(host, view);
    if (!ListKit(fixture, model)) std::printf("THE SCAN FOUND WRONG RANGES\n");
  }

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const std::string scanName = "BM_ListKit/min_time:2.000/real_time";
  const std::string imageName = "BM_BuildImageKit/min_time:2.000/real_time";
  const double scan = reporter.seconds[scanName];
  const double image = reporter.seconds[imageName];
  const double mb = 1e6;
  std::printf("\n");
  if (scan > 0 && image > 0) {
    std::printf("list-time scan (AddFileEntry x %d): %.0f MB/s (%.1f ms, %.1f ms CPU)\n", kKitFiles,
                double(fixture.kitBytes) / scan / mb, scan * 1e3, reporter.cpuSeconds[scanName] * 1e3);
    std::printf("image builder (BuildImage x %d): %.0f MB/s (%.1f ms, %.1f ms CPU)\n", kKitFiles,
                double(fixture.kitBytes) / image / mb, image * 1e3,
                reporter.cpuSeconds[imageName] * 1e3);
    std::printf("scan speed / image builder speed: %.0f %% (goal >= 50 %%)\n", 100.0 * image / scan);
  }
  PrintPeak(fixture, "the kit", "kit.inf", fixture.largestKitFile, kKitFiles);
  PrintPeak(fixture, "one file as large as the kit", "big.inf", fixture.bigFileBytes, 1);

  std::error_code ec;
  fs::remove_all(fixture.dir, ec);
  benchmark::Shutdown();
  return 0;
}
