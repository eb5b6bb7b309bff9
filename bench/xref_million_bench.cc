// tarnwickctl repair, check and repair --dry-run on BBSes of 100,000 and
// 1,000,000 users (each a real child process), against one sequential read of
// both data files measured in the same run: the time of each command and its
// ratio to that read, the growth exponent from the smaller to the larger BBS,
// and the peak resident memory of each command (and of a backup and the
// import below) beside the size of the two files; the changes the repair
// makes, made alone through tarnwickctl import, the cost of mending the
// problems apart from finding them; repair of BBSes of the same sizes with
// nothing to mend, the cost of finding them apart from mending them; and the
// peak memory of list and of a rebuild of those BBSes' alias tree, damaged in
// shape.
// The commands run with --settle 0: the second look beside live nodes is still
// taken (the BBS has two nodes), without the wait before it.
// The BBSes are laid out directly (a tree of random insertion order, about one
// problem in a hundred users planted) so that a million users take seconds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/bench_bbs.h"
#include "support/fixture.h"

namespace {

namespace fs = std::filesystem;

// Seven letters, different for every i below 2^32 (odd multiplier, base 26).
std::string Letters(uint32_t i) {
  uint32_t x = i * 2654435761u;
  std::string s(7, 'A');
  for (int k = 6; k >= 0; --k, x /= 26) s[static_cast<size_t>(k)] = static_cast<char>('A' + x % 26);
  return s;
}

// What LayOut plants, and WriteChanges mends: every 100th user has no alias
// record, and users / 200 alias records name nobody (15,000 problems at a
// million users).
bool WithoutAliasRecord(int user) {
  return user % 100 == 7;
}
int OwnerlessAliases(int users) {
  return users / 200;
}

// users users with aliases, with the planted problems when planted.
void LayOut(const std::string& dir, int users, bool planted) {
  fixture::BbsSpec layout;
  layout.config.nodeCount = 2;
  layout.users.reserve(static_cast<size_t>(users));
  for (int i = 0; i < users; ++i) {
    fixture::UserSpec u;
    u.realName = "U" + Letters(static_cast<uint32_t>(i));
    u.aliasName = "A" + Letters(static_cast<uint32_t>(i));
    if (!planted || !WithoutAliasRecord(i)) layout.aliases.push_back({u.realName, u.aliasName, 0});
    layout.users.push_back(std::move(u));
  }
  for (int i = 0; planted && i < OwnerlessAliases(users); ++i) {
    layout.aliases.push_back(
        {"X" + Letters(static_cast<uint32_t>(i)), "Z" + Letters(static_cast<uint32_t>(i)), 0});
  }
  fixture::WriteBbs(dir, layout);
}

// The changes that mend what LayOut planted, as tarnwickctl import reads them:
// an alias record for every user without one, in user order, then the
// deletion of every alias record that names nobody.
void WriteChanges(const std::string& path, int users) {
  std::FILE* out = std::fopen(path.c_str(), "w");
  for (int i = 0; i < users; ++i) {
    if (!WithoutAliasRecord(i)) continue;
    std::string letters = Letters(static_cast<uint32_t>(i));
    std::fprintf(out, "add,U%s,A%s\n", letters.c_str(), letters.c_str());
  }
  for (int i = 0; i < OwnerlessAliases(users); ++i) {
    std::fprintf(out, "delete,,Z%s\n", Letters(static_cast<uint32_t>(i)).c_str());
  }
  std::fclose(out);
}

// Damage that only tarnwickctl repair --rebuild mends: the first record in use
// after record 1 with no left link made to link to record 1, which the tree
// then reaches twice.
void DamageTree(const std::string& path) {
  fixture::Bytes file = fixture::ReadFileBytes(path);
  const size_t size = fixture::GetU16(file, 2), first = fixture::GetU32(file, 4);
  for (size_t at = first + size; size > 0 && at + size <= file.size(); at += size) {
    if (file[at] == 0 && fixture::GetU32(file, at + 1) == 0) {
      fixture::PutU32(file, at + 1, 1);
      break;
    }
  }
  fixture::WriteFileBytes(path, file);
}

// The size of the BBS's two data files in dir, in MB.
double FilesMb(const std::string& dir) {
  return static_cast<double>(fs::file_size(dir + "/USER.SL2") + fs::file_size(dir + "/ALIAS.SL2")) /
         (1024.0 * 1024.0);
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Every byte of both files, read front to back in 1 MB reads.
double ReadBothFiles(const std::string& dir) {
  std::vector<char> buffer(1 << 20);
  auto start = std::chrono::steady_clock::now();
  size_t total = 0;
  for (const char* name : {"/USER.SL2", "/ALIAS.SL2"}) {
    int fd = ::open((dir + name).c_str(), O_RDONLY);
    for (ssize_t r; (r = ::read(fd, buffer.data(), buffer.size())) > 0;) total += size_t(r);
    ::close(fd);
  }
  benchmark::DoNotOptimize(total);
  return Seconds(start);
}

struct ChildRun {
  double seconds = 0;
  double peakMb = 0;
  int status = -1;
};

// tarnwickctl --bbs dir <command...> as a child, its output discarded.
ChildRun RunCtl(const std::string& dir, std::vector<std::string> command) {
  std::vector<std::string> args = {TARNWICKCTL_BINARY, "--bbs", dir};
  args.insert(args.end(), command.begin(), command.end());
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  ChildRun run;
  run.seconds = Seconds(start);
  run.peakMb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  return run;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_CtlAtScale(benchmark::State& state) {
  int users = static_cast<int>(state.range(0));
  fixture::TempDir root;
  std::string pristine = root.File("pristine"), work = root.File("work");
  fs::create_directory(pristine);
  LayOut(pristine, users, true);
  auto restore = [&] {
    fs::remove_all(work);
    fs::copy(pristine, work);
  };
  double fileMb = FilesMb(pristine);
  std::vector<double> repairs, reads;
  ChildRun repair, check, dryRun;
  for (auto _ : state) {
    state.PauseTiming();
    restore();
    reads.push_back(ReadBothFiles(work));
    state.ResumeTiming();
    repair = RunCtl(work, {"repair", "--settle", "0"});
    repairs.push_back(repair.seconds);
  }
  restore();
  check = RunCtl(work, {"check", "--settle", "0"});
  dryRun = RunCtl(work, {"repair", "--dry-run", "--settle", "0"});
  std::string backups = root.File("backups");
  fs::create_directory(backups);
  ChildRun backup = RunCtl(work, {"backup", backups});
  // The repair's changes alone, each through the same alias operations (its
  // lock, its writes, the commit of every 32 records a file grows by): an
  // import of them less an import of none, which makes the same start and the
  // same check of both files; in turns, as often as the repair ran.
  std::string changes = root.File("changes.csv"), none = root.File("none.csv");
  WriteChanges(changes, users);
  std::fclose(std::fopen(none.c_str(), "w"));
  std::vector<double> imports, empties;
  ChildRun import, empty;
  for (size_t k = 0; k < repairs.size(); ++k) {
    restore();
    static_cast<void>(ReadBothFiles(work));
    empty = RunCtl(work, {"import", none});
    empties.push_back(empty.seconds);
    import = RunCtl(work, {"import", changes});
    imports.push_back(import.seconds);
  }
  std::string n = std::to_string(users);
  benchbbs::SetFigure("import of the changes " + n + " ms", Median(imports) * 1000);
  benchbbs::SetFigure("import of no changes " + n + " ms", Median(empties) * 1000);
  benchbbs::SetFigure("the changes alone " + n + " ms", (Median(imports) - Median(empties)) * 1000);
  benchbbs::SetFigure("import of the changes " + n + " exit", import.status);
  benchbbs::SetFigure("import " + n + " peak RSS MB", import.peakMb);
  benchbbs::SetFigure("import of no changes " + n + " exit", empty.status);
  benchbbs::SetFigure("repair " + n + " ms", Median(repairs) * 1000);
  benchbbs::SetFigure("sequential read " + n + " ms", Median(reads) * 1000);
  benchbbs::SetFigure("check " + n + " ms", check.seconds * 1000);
  benchbbs::SetFigure("dry run " + n + " ms", dryRun.seconds * 1000);
  benchbbs::SetFigure("repair " + n + " exit", repair.status);
  benchbbs::SetFigure("check " + n + " exit", check.status);
  benchbbs::SetFigure("dry run " + n + " exit", dryRun.status);
  benchbbs::SetFigure("files " + n + " MB", fileMb);
  benchbbs::SetFigure("files " + n + " MB + 32", fileMb + 32);
  benchbbs::SetFigure("repair " + n + " peak RSS MB", repair.peakMb);
  benchbbs::SetFigure("check " + n + " peak RSS MB", check.peakMb);
  benchbbs::SetFigure("dry run " + n + " peak RSS MB", dryRun.peakMb);
  benchbbs::SetFigure("backup " + n + " peak RSS MB", backup.peakMb);
  benchbbs::SetFigure("backup " + n + " exit", backup.status);
  if (users == 1000000 && benchbbs::Figure("repair 100000 ms") > 0) {
    benchbbs::SetFigure(
        "repair growth exponent 100000 to 1000000",
        std::log10(benchbbs::Figure("repair 1000000 ms") / benchbbs::Figure("repair 100000 ms")));
  }
}
// repair of a BBS with nothing to mend: what finding the problems costs, apart
// from the repairs themselves (their locks, writes and log lines).
void BM_HealthyRepairAtScale(benchmark::State& state) {
  int users = static_cast<int>(state.range(0));
  fixture::TempDir root;
  std::string dir = root.File("healthy");
  fs::create_directory(dir);
  LayOut(dir, users, false);
  std::vector<double> repairs, reads;
  ChildRun repair;
  for (auto _ : state) {
    state.PauseTiming();
    reads.push_back(ReadBothFiles(dir));
    state.ResumeTiming();
    repair = RunCtl(dir, {"repair", "--settle", "0"});
    repairs.push_back(repair.seconds);
  }
  // The alias tree damaged in shape and rebuilt (a backup of it taken first).
  std::string damaged = root.File("damaged");
  fs::copy(dir, damaged);
  DamageTree(damaged + "/ALIAS.SL2");
  ChildRun rebuild = RunCtl(damaged, {"repair", "--rebuild"});
  ChildRun list = RunCtl(dir, {"list"});
  ChildRun listJson = RunCtl(dir, {"list", "--json"});
  std::string n = std::to_string(users);
  benchbbs::SetFigure("list " + n + " peak RSS MB", list.peakMb);
  benchbbs::SetFigure("list --json " + n + " peak RSS MB", listJson.peakMb);
  benchbbs::SetFigure("list " + n + " exit", list.status);
  benchbbs::SetFigure("list --json " + n + " exit", listJson.status);
  benchbbs::SetFigure("rebuild " + n + " peak RSS MB", rebuild.peakMb);
  benchbbs::SetFigure("rebuild " + n + " ms", rebuild.seconds * 1000);
  benchbbs::SetFigure("rebuild " + n + " exit", rebuild.status);
  benchbbs::SetFigure("healthy files " + n + " MB + 32", FilesMb(dir) + 32);
  benchbbs::SetFigure("healthy repair " + n + " ms", Median(repairs) * 1000);
  benchbbs::SetFigure("healthy sequential read " + n + " ms", Median(reads) * 1000);
  benchbbs::SetFigure("healthy repair " + n + " exit", repair.status);
  if (users == 1000000 && benchbbs::Figure("healthy repair 100000 ms") > 0) {
    benchbbs::SetFigure("healthy repair growth exponent 100000 to 1000000",
                        std::log10(benchbbs::Figure("healthy repair 1000000 ms") /
                                   benchbbs::Figure("healthy repair 100000 ms")));
  }
}
BENCHMARK(BM_HealthyRepairAtScale)
    ->ArgName("users")
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

BENCHMARK(BM_CtlAtScale)
    ->ArgName("users")
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHBBS_MAIN({{"repair 100000 ms", "sequential read 100000 ms"},
               {"repair 1000000 ms", "sequential read 1000000 ms"},
               {"the changes alone 1000000 ms", "sequential read 1000000 ms"},
               {"repair 1000000 ms", "the changes alone 1000000 ms"},
               {"healthy repair 100000 ms", "healthy sequential read 100000 ms"},
               {"healthy repair 1000000 ms", "healthy sequential read 1000000 ms"},
               {"check 1000000 ms", "sequential read 1000000 ms"},
               {"dry run 1000000 ms", "sequential read 1000000 ms"},
               {"repair 1000000 peak RSS MB", "files 1000000 MB + 32"},
               {"check 1000000 peak RSS MB", "files 1000000 MB + 32"},
               {"dry run 1000000 peak RSS MB", "files 1000000 MB + 32"},
               {"backup 1000000 peak RSS MB", "files 1000000 MB + 32"},
               {"repair 100000 peak RSS MB", "files 100000 MB + 32"},
               {"check 100000 peak RSS MB", "files 100000 MB + 32"},
               {"dry run 100000 peak RSS MB", "files 100000 MB + 32"},
               {"backup 100000 peak RSS MB", "files 100000 MB + 32"},
               {"rebuild 1000000 peak RSS MB", "healthy files 1000000 MB + 32"},
               {"rebuild 100000 peak RSS MB", "healthy files 100000 MB + 32"},
               {"import 1000000 peak RSS MB", "files 1000000 MB + 32"},
               {"list 1000000 peak RSS MB", "healthy files 1000000 MB + 32"},
               {"list --json 1000000 peak RSS MB", "healthy files 1000000 MB + 32"}})
