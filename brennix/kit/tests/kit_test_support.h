// What the kit tests share: a scratch folder, and Debian's minisign run as a program to make the
// keys and signatures that the verifier must accept or refuse (BRX_MINISIGN, from CMake).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace kittest {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class CScratch {
 public:
  CScratch() {
    static std::atomic<int> counter{0};
    std::random_device rd;
    for (;;) {
      const fs::path p = fs::temp_directory_path() / ("brx-kit-" + std::to_string(rd() % 1000000) +
                                                      "-" + std::to_string(counter++));
      std::error_code ec;
      if (fs::create_directory(p, ec)) {
        m_dir = p.string() + "/";
        break;
      }
    }
  }
  ~CScratch() {
    std::error_code ec;
    fs::remove_all(fs::path(m_dir), ec);
  }
  CScratch(const CScratch&) = delete;
  CScratch& operator=(const CScratch&) = delete;

  // The folder with its trailing '/'.
  const std::string& Dir() const { return m_dir; }

  // Writes name (folders on the way made) below the folder.
  void Write(const std::string& name, const std::string& bytes) const {
    fs::create_directories(fs::path(m_dir + name).parent_path());
    std::ofstream out(m_dir + name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << m_dir << name;
  }

 private:
  std::string m_dir;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// Runs minisign with args, its input from /dev/null and its output into outputPath (when not
// empty); the exit code, or -1 when it could not be started.
inline int RunMinisign(std::vector<std::string> args, const std::string& outputPath = "") {
  args.insert(args.begin(), BRX_MINISIGN);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = outputPath.empty() ? "/dev/null" : outputPath;
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A key pair made by minisign without a password: <dir><name>.pub and <dir><name>.key, and the
// key ID minisign wrote into the public key's comment.
struct CKeyPair {
  std::string pub;
  std::string key;
  std::string id;
};

inline CKeyPair MakeKeyPair(const std::string& dir, const std::string& name) {
  CKeyPair pair{dir + name + ".pub", dir + name + ".key", ""};
  EXPECT_EQ(RunMinisign({"-G", "-W", "-p", pair.pub, "-s", pair.key}), 0) << name;
  const std::string text = ReadAll(pair.pub);
  const std::string prefix = "untrusted comment: minisign public key ";
  const size_t at = text.find(prefix);
  if (at != std::string::npos) {
    const size_t from = at + prefix.size();
    pair.id = text.substr(from, text.find('\n', from) - from);
  }
  EXPECT_FALSE(pair.id.empty()) << text;
  return pair;
}

// Signs file with key into file + ".minisig" (legacy: the "Ed" form, over the file itself).
inline void Sign(const CKeyPair& pair, const std::string& file, const std::string& comment,
                 bool legacy = false) {
  std::vector<std::string> args = {"-S", "-s", pair.key, "-m", file, "-t", comment};
  if (legacy) args.push_back("-l");
  ASSERT_EQ(RunMinisign(args), 0) << file;
}

}  // namespace kittest
