// tarnwickctl under an address-space limit, on a BBS whose USER.SL2 is large
// and sparse: a file past what the format's 32-bit positions address is refused
// with a message naming why, and a file the command cannot hold in memory ends
// it with a message; neither ends in an abort. Each run is a real child process
// with RLIMIT_AS set before it starts the program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ctl/status.h"
#include "sample_bbs.h"
#include "support/fixture.h"

namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

struct Ended {
  int code = -1;       // exit code, or 1000 + signal
  std::string output;  // both streams
};

// tarnwickctl --bbs dir args..., limited to limitBytes of address space.
Ended RunLimited(const std::string& dir, const std::vector<std::string>& args, rlim_t limitBytes,
                 const std::string& outFile) {
  std::vector<std::string> argv = {TARNWICKCTL_BINARY, "--bbs", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    rlimit limit{limitBytes, limitBytes};
    ::setrlimit(RLIMIT_AS, &limit);
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  Ended ended;
  ended.code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  fixture::Bytes output = fixture::ReadFileBytes(outFile);
  ended.output.assign(output.begin(), output.end());
  return ended;
}

TEST(MemoryLimitTest, LargeFilesEndWithAMessageNotAnAbort) {
  if (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer cannot run under RLIMIT_AS";
  struct Case {
    const char* what;
    uintmax_t userFileSize;
    std::vector<std::string> args;
    const char* message;  // in what the command wrote
    int status;
  };
  const rlim_t limit = 256u << 20;
  const std::vector<Case> cases = {
      {"past the format's positions", 3ull << 30, {"check"}, "2 GiB or larger", ctl::kExitDamaged},
      {"past the format's positions, dry run",
       3ull << 30,
       {"repair", "--dry-run"},
       "2 GiB or larger",
       ctl::kExitDamaged},
      {"past the format's positions, repair",
       3ull << 30,
       {"repair"},
       "2 GiB or larger",
       ctl::kExitDamaged},
      {"more than the memory allowed", 1ull << 30, {"check"}, "not enough memory", ctl::kExitSetup},
      {"more than the memory allowed, dry run",
       1ull << 30,
       {"repair", "--dry-run"},
       "not enough memory",
       ctl::kExitSetup},
      {"more than the memory allowed, repair",
       1ull << 30,
       {"repair"},
       "not enough memory",
       ctl::kExitSetup},
  };
  fixture::TempDir root;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string dir = root.File(std::string("bbs") + std::to_string(&c - cases.data()));
    fs::create_directory(dir);
    ASSERT_TRUE(sample::WriteSampleBbs(dir, 20, 10, 7, false));
    // Sparse: blocks of zeros past the records, which read as records in use
    // with empty names.
    fs::resize_file(dir + "/USER.SL2", c.userFileSize);
    Ended ended = RunLimited(dir, c.args, limit, root.File("output"));
    EXPECT_NE(ended.code, 134) << ended.output;
    EXPECT_LT(ended.code, 1000) << "ended by a signal: " << ended.output;
    EXPECT_EQ(ended.code, c.status) << ended.output;
    EXPECT_NE(ended.output.find(c.message), std::string::npos) << ended.output;
  }
}

}  // namespace
