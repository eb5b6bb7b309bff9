// FindAlias on a sample BBS of 10,000 aliases, side by side with SQLite's indexed
// lookup of the same names (a prepared statement, WAL and rollback journal modes,
// a read transaction per lookup as another process's changes demand) and a
// std::map in memory as the floor. Every contender hands back the whole record.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bbs/records.h"
#include "bbs/user_files.h"
#include "common/bench_bbs.h"
#include "platform/env.h"
#include "support/bbs/test_installation.h"

namespace {

constexpr int kAliases = 10000;

struct Data {
  benchbbs::Installation bbs{kAliases + 100, kAliases, false};
  std::vector<fixture::Bytes> records = bbs.AliasRecords();
  std::vector<std::string> names;
  std::vector<int> order;  // the lookup sequence, the same for every contender

  Data() {
    for (const fixture::Bytes& r : records)
      names.push_back(fixture::GetText(r, bbs::AliasNameOffset));
    std::mt19937 rng(7);
    for (int i = 0; i < 1 << 16; ++i) order.push_back(static_cast<int>(rng() % names.size()));
  }
  const std::string& Name(int64_t i) const { return names[order[i % order.size()]]; }
};

Data& Shared() {
  static Data data;
  return data;
}

// The one call into the program: the record number found, 0 for none.
bbs::RecordNumber FindAliasOnce(const std::string& name, uint8_t* out) {
  bbs::AliasRecord record;
  bbs::RecordNumber n = 0;
  static_cast<void>(bbs::FindAlias(testbbs::Installed(), platform::Text(name), record, n));
  std::memcpy(out, record.Data(), 100);
  return n;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs lookup for every iteration and files its time per lookup and its misses.
template <typename Lookup>
void Measure(benchmark::State& state, const std::string& figure, Lookup lookup) {
  const Data& data = Shared();
  uint8_t out[256];
  int64_t i = 0, misses = 0;
  double start = Now();
  for (auto _ : state) {
    if (!lookup(data.Name(i++), out)) ++misses;
    benchmark::DoNotOptimize(out[0]);
  }
  double seconds = Now() - start;
  benchbbs::SetFigure(figure + " ns/lookup", seconds / static_cast<double>(i) * 1e9);
  benchbbs::SetFigure(figure + " misses", static_cast<double>(misses));
}

void BM_FindAlias(benchmark::State& state) {
  benchbbs::Restore(Shared().bbs);
  benchbbs::Open();
  Measure(state, "FindAlias",
          [](const std::string& name, uint8_t* out) { return FindAliasOnce(name, out) != 0; });
  benchbbs::Close();
}

// An on-disk SQLite table of the same records with an index on the alias name.
class SqliteAliases {
 public:
  explicit SqliteAliases(bool wal) {
    std::string path = benchbbs::WorkFolder() + (wal ? "/aliases-wal.db" : "/aliases-rollback.db");
    std::remove(path.c_str());
    Check(sqlite3_open(path.c_str(), &db_));
    Exec(wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
    Exec("CREATE TABLE aliases(id INTEGER PRIMARY KEY, name TEXT NOT NULL, record BLOB)");
    Exec("BEGIN");
    sqlite3_stmt* insert = nullptr;
    Check(sqlite3_prepare_v2(db_, "INSERT INTO aliases(name, record) VALUES(?1, ?2)", -1, &insert,
                             nullptr));
    for (const fixture::Bytes& r : Shared().records) {
      std::string name = fixture::GetText(r, bbs::AliasNameOffset);
      sqlite3_bind_text(insert, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_blob(insert, 2, r.data(), static_cast<int>(r.size()), SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Exec("COMMIT");
    Exec("CREATE INDEX aliases_by_name ON aliases(name)");
    Check(sqlite3_prepare_v2(db_, "SELECT id, record FROM aliases WHERE name = ?1", -1, &select_,
                             nullptr));
  }
  ~SqliteAliases() {
    sqlite3_finalize(select_);
    sqlite3_close(db_);
  }

  bool Lookup(const std::string& name, uint8_t* out) {
    sqlite3_bind_text(select_, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    bool found = sqlite3_step(select_) == SQLITE_ROW;
    if (found) {
      int bytes = sqlite3_column_bytes(select_, 1);
      std::memcpy(out, sqlite3_column_blob(select_, 1), bytes < 256 ? bytes : 256);
    }
    sqlite3_reset(select_);
    return found;
  }

 private:
  void Check(int rc) {
    if (rc != SQLITE_OK) {
      std::fprintf(stderr, "sqlite: %s\n", db_ ? sqlite3_errmsg(db_) : "open failed");
      std::abort();
    }
  }
  void Exec(const char* sql) { Check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr)); }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
};

void BM_SqliteLookup(benchmark::State& state) {
  bool wal = state.range(0) != 0;
  SqliteAliases table(wal);
  Measure(state, wal ? "SQLite WAL" : "SQLite rollback",
          [&](const std::string& name, uint8_t* out) { return table.Lookup(name, out); });
}

void BM_MapLookup(benchmark::State& state) {
  std::map<std::string, fixture::Bytes> map;
  for (const fixture::Bytes& r : Shared().records)
    map[fixture::GetText(r, bbs::AliasNameOffset)] = r;
  Measure(state, "std::map", [&](const std::string& name, uint8_t* out) {
    auto found = map.find(name);
    if (found == map.end()) return false;
    std::memcpy(out, found->second.data(), found->second.size());
    return true;
  });
}

// The alias tree searched straight through the platform, the way the engine can
// use it: per record a read at the current position (what the engine asks today),
// a positioned read with its own lock check, or one lock probe over the whole file
// per search and then unchecked positioned reads, through the handle or through
// the read mapping.
enum WalkMode { SeekAndRead, CheckedPread, ProbedPread, ProbedMapping };

bool ReadRecordAt(platform::Env* env, platform::Handle h, WalkMode mode, int32_t at, uint16_t size,
                  uint8_t* out) {
  uint16_t done = 0;
  if (mode == SeekAndRead) {
    return env->Seek(h, at) == 0 && env->Read(h, out, size, &done) == 0 && done == size;
  }
  bool check = mode == CheckedPread;
  return env->PositionedRead(h, out, at, size, &done, check) == 0 && done == size;
}

void BM_PlatformTreeWalk(benchmark::State& state) {
  auto mode = static_cast<WalkMode>(state.range(0));
  const fixture::Bytes& file = Shared().bbs.aliasFile;
  benchbbs::Restore(Shared().bbs);
  platform::Env* env = platform::PosixEnv();
  platform::Handle h;
  env->Open(benchbbs::WorkFolder() + "/ALIAS.SL2", platform::Access::ReadWrite, &h);
  if (mode == ProbedMapping) env->MapForReading(h);
  uint16_t size = fixture::GetU16(file, 2);
  int32_t first = static_cast<int32_t>(fixture::GetU32(file, 4));
  const char* names[] = {"seek+read", "checked pread", "probe+pread", "probe+mapping"};
  Measure(
      state, std::string("tree walk ") + names[mode], [&](const std::string& name, uint8_t* out) {
        if (mode == ProbedPread || mode == ProbedMapping) {
          bool held = true;
          env->ForeignLockHeld(h, 0, 0x7FFFFFFF, &held);
          if (held) mode = CheckedPread;  // never here: nobody else holds a lock
        }
        uint8_t header[12];
        if (!ReadRecordAt(env, h, mode, 12, 12, header)) return false;
        uint32_t node = header[0] | header[1] << 8 | header[2] << 16 | uint32_t{header[3]} << 24;
        while (node != 0) {
          if (!ReadRecordAt(env, h, mode, first + static_cast<int32_t>(node - 1) * size, size,
                            out)) {
            return false;
          }
          const uint8_t* stored = out + bbs::AliasNameOffset;
          int order =
              std::memcmp(name.data(), stored + 1, std::min<size_t>(name.size(), stored[0]));
          if (order == 0) order = static_cast<int>(name.size()) - stored[0];
          if (order == 0) return true;
          int link = order < 0 ? 1 : 5;
          node =
              out[link] | out[link + 1] << 8 | out[link + 2] << 16 | uint32_t{out[link + 3]} << 24;
        }
        return false;
      });
  env->Close(h);
}

BENCHMARK(BM_FindAlias);
BENCHMARK(BM_PlatformTreeWalk)->ArgName("mode")->DenseRange(SeekAndRead, ProbedMapping);
BENCHMARK(BM_SqliteLookup)->ArgName("wal")->Arg(1)->Arg(0);
BENCHMARK(BM_MapLookup);

}  // namespace

BENCHBBS_MAIN({{"FindAlias ns/lookup", "SQLite WAL ns/lookup"},
               {"FindAlias ns/lookup", "SQLite rollback ns/lookup"},
               {"FindAlias ns/lookup", "std::map ns/lookup"},
               {"tree walk seek+read ns/lookup", "SQLite WAL ns/lookup"},
               {"tree walk checked pread ns/lookup", "SQLite WAL ns/lookup"},
               {"tree walk probe+pread ns/lookup", "SQLite WAL ns/lookup"},
               {"tree walk probe+mapping ns/lookup", "SQLite WAL ns/lookup"}})
