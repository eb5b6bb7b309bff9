// FindAlias on a sample BBS of 10,000 aliases, side by side with SQLite's indexed
// lookup of the same names (a prepared statement, WAL and rollback journal modes,
// a read transaction per lookup as another process's changes demand), LMDB (a
// read transaction per lookup, renewed), a std::map in memory, and the floor the
// lock protocol allows: one lock query over the whole file, then a walk of the
// tree where the read mapping holds it. Every contender hands back the whole
// record.
#include <benchmark/benchmark.h>
#include <lmdb.h>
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
  std::vector<platform::Text> texts;  // the same names as the program takes them
  std::vector<int> order;             // the lookup sequence, the same for every contender

  Data() {
    for (const fixture::Bytes& r : records)
      names.push_back(fixture::GetText(r, bbs::AliasNameOffset));
    for (const std::string& name : names) texts.emplace_back(name);
    std::mt19937 rng(7);
    for (int i = 0; i < 1 << 16; ++i) order.push_back(static_cast<int>(rng() % names.size()));
  }
  int Index(int64_t i) const { return order[i % order.size()]; }
};

Data& Shared() {
  static Data data;
  return data;
}

// The one call into the program: the record number found, 0 for none.
bbs::RecordNumber FindAliasOnce(const platform::Text& name, uint8_t* out) {
  bbs::AliasRecord record;
  bbs::RecordNumber n = 0;
  static_cast<void>(bbs::FindAlias(testbbs::Installed(), name, record, n));
  std::memcpy(out, record.Data(), 100);
  return n;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs lookup (given the index of a name) for every iteration and files its time per lookup and its
// misses.
template <typename Lookup>
void Measure(benchmark::State& state, const std::string& figure, Lookup lookup) {
  const Data& data = Shared();
  uint8_t out[256];
  int64_t i = 0, misses = 0;
  double start = Now();
  for (auto _ : state) {
    if (!lookup(data.Index(i++), out)) ++misses;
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
          [](int k, uint8_t* out) { return FindAliasOnce(Shared().texts[k], out) != 0; });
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
  Measure(state, wal ? "SQLite WAL" : "SQLite rollback", [&](int k, uint8_t* out) {
    const std::string& name = Shared().names[k];
    return table.Lookup(name, out);
  });
}

void BM_MapLookup(benchmark::State& state) {
  std::map<std::string, fixture::Bytes> map;
  for (const fixture::Bytes& r : Shared().records)
    map[fixture::GetText(r, bbs::AliasNameOffset)] = r;
  Measure(state, "std::map", [&](int k, uint8_t* out) {
    const std::string& name = Shared().names[k];
    auto found = map.find(name);
    if (found == map.end()) return false;
    std::memcpy(out, found->second.data(), found->second.size());
    return true;
  });
}

// An LMDB environment of the same records keyed by alias name, in one file, read in one read-only
// transaction per lookup (reset and renewed, as a long-lived reader does).
class LmdbAliases {
 public:
  LmdbAliases() {
    std::string path = benchbbs::WorkFolder() + "/aliases.mdb";
    std::remove(path.c_str());
    std::remove((path + "-lock").c_str());
    Check(mdb_env_create(&env_));
    Check(mdb_env_set_mapsize(env_, size_t{256} << 20));
    Check(mdb_env_open(env_, path.c_str(), MDB_NOSUBDIR | MDB_NOSYNC, 0644));
    MDB_txn* txn = nullptr;
    Check(mdb_txn_begin(env_, nullptr, 0, &txn));
    Check(mdb_dbi_open(txn, nullptr, 0, &dbi_));
    for (const fixture::Bytes& r : Shared().records) {
      std::string name = fixture::GetText(r, bbs::AliasNameOffset);
      MDB_val key{name.size(), name.data()};
      MDB_val value{r.size(), const_cast<uint8_t*>(r.data())};
      Check(mdb_put(txn, dbi_, &key, &value, 0));
    }
    Check(mdb_txn_commit(txn));
    Check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &reader_));
    mdb_txn_reset(reader_);
  }
  ~LmdbAliases() {
    mdb_txn_abort(reader_);
    mdb_env_close(env_);
  }

  bool Lookup(const std::string& name, uint8_t* out) {
    Check(mdb_txn_renew(reader_));
    MDB_val key{name.size(), const_cast<char*>(name.data())};
    MDB_val value{};
    bool found = mdb_get(reader_, dbi_, &key, &value) == 0;
    if (found) std::memcpy(out, value.mv_data, std::min<size_t>(value.mv_size, 256));
    mdb_txn_reset(reader_);
    return found;
  }

 private:
  static void Check(int rc) {
    if (rc != 0) {
      std::fprintf(stderr, "lmdb: %s\n", mdb_strerror(rc));
      std::abort();
    }
  }
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
  MDB_txn* reader_ = nullptr;
};

void BM_LmdbLookup(benchmark::State& state) {
  LmdbAliases table;
  Measure(state, "LMDB", [&](int k, uint8_t* out) {
    const std::string& name = Shared().names[k];
    return table.Lookup(name, out);
  });
}

// Compares name with the alias name of a stored record as the alias file orders
// them: byte order, then length.
int CompareStored(const uint8_t* name, size_t length, const uint8_t* record) {
  const uint8_t* stored = record + bbs::AliasNameOffset;
  int order = std::memcmp(name, stored + 1, std::min<size_t>(length, stored[0]));
  return order != 0 ? order : static_cast<int>(length) - stored[0];
}
int CompareStored(const std::string& name, const uint8_t* record) {
  return CompareStored(reinterpret_cast<const uint8_t*>(name.data()), name.size(), record);
}

uint32_t LinkAt(const uint8_t* bytes) {
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t{bytes[3]} << 24;
}

// The floor: what a lookup cannot do without under the lock protocol (one lock
// query over the whole file, then the walk where the mapping holds the tree),
// or the same walk without even the lock query.
class FloorWalk {
 public:
  FloorWalk() {
    const fixture::Bytes& file = Shared().bbs.aliasFile;
    env_->Open(benchbbs::WorkFolder() + "/ALIAS.SL2", platform::Access::ReadWrite, &handle_);
    env_->MapForReading(handle_);
    view_ = env_->ViewMapping(handle_);
    size_ = fixture::GetU16(file, 2);
    first_ = fixture::GetU32(file, 4);
  }
  ~FloorWalk() { env_->Close(handle_); }

  // The name as FindAlias takes it (the same Text object), so that both read
  // their input from the same memory.
  bool Lookup(int k, uint8_t* out, bool probe) {
    const platform::Text& name = Shared().texts[k];
    if (probe) {
      bool held = true;
      env_->ForeignLockHeld(handle_, 0, 0x7FFFFFFF, &held);
      if (held) return false;  // never here: nobody else holds a lock
    }
    uint32_t node = LinkAt(view_.base + 12);
    while (node != 0) {
      const uint8_t* record = view_.base + first_ + int64_t{node - 1} * size_;
      int order = CompareStored(name.Data(), static_cast<size_t>(name.Length()), record);
      if (order == 0) {
        std::memcpy(out, record, size_);
        return true;
      }
      node = LinkAt(record + (order < 0 ? 1 : 5));
    }
    return false;
  }

 private:
  platform::Env* env_ = platform::PosixEnv();
  platform::Handle handle_ = platform::kNoHandle;
  platform::MappedView view_;
  uint16_t size_ = 0;
  int64_t first_ = 0;
};

void BM_MappedWalk(benchmark::State& state) {
  const bool probe = state.range(0) != 0;
  benchbbs::Restore(Shared().bbs);
  FloorWalk floor;
  Measure(state, probe ? "floor: lock query + mapped walk" : "mapped walk, no lock query",
          [&](int k, uint8_t* out) { return floor.Lookup(k, out, probe); });
}

// FindAlias and the floor in turns of 64 lookups each, so that a machine whose
// load changes during the run weighs on both alike: the fairest ratio of the
// two. Each turn takes the next 64 names of the one lookup sequence, so neither
// finds in the processor's cache the nodes and names the other just visited.
void BM_FindAliasBesideFloor(benchmark::State& state) {
  constexpr int kTurn = 64;
  benchbbs::Restore(Shared().bbs);
  benchbbs::Open();
  FloorWalk floor;
  const Data& data = Shared();
  uint8_t out[256];
  int64_t i = 0;
  double engine = 0, reference = 0;
  for (auto _ : state) {
    double start = Now();
    for (int j = 0; j < kTurn; ++j) {
      benchmark::DoNotOptimize(FindAliasOnce(data.texts[data.Index(i + j)], out));
    }
    double middle = Now();
    for (int j = kTurn; j < 2 * kTurn; ++j) {
      benchmark::DoNotOptimize(floor.Lookup(data.Index(i + j), out, true));
    }
    reference += Now() - middle;
    engine += middle - start;
    i += 2 * kTurn;
  }
  const double each = static_cast<double>(i / 2);  // lookups made by each contender
  benchbbs::SetFigure("in turns: FindAlias ns/lookup", engine / each * 1e9);
  benchbbs::SetFigure("in turns: floor ns/lookup", reference / each * 1e9);
  benchbbs::Close();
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
  Measure(state, std::string("tree walk ") + names[mode], [&](int k, uint8_t* out) {
    const std::string& name = Shared().names[k];
    if (mode == ProbedPread || mode == ProbedMapping) {
      bool held = true;
      env->ForeignLockHeld(h, 0, 0x7FFFFFFF, &held);
      if (held) mode = CheckedPread;  // never here: nobody else holds a lock
    }
    uint8_t header[12];
    if (!ReadRecordAt(env, h, mode, 12, 12, header)) return false;
    uint32_t node = LinkAt(header);
    while (node != 0) {
      if (!ReadRecordAt(env, h, mode, first + static_cast<int32_t>(node - 1) * size, size, out)) {
        return false;
      }
      int order = CompareStored(name, out);
      if (order == 0) return true;
      node = LinkAt(out + (order < 0 ? 1 : 5));
    }
    return false;
  });
  env->Close(h);
}

BENCHMARK(BM_FindAlias);
BENCHMARK(BM_MappedWalk)->ArgName("probe")->Arg(1)->Arg(0);
BENCHMARK(BM_FindAliasBesideFloor);
BENCHMARK(BM_PlatformTreeWalk)->ArgName("mode")->DenseRange(SeekAndRead, ProbedMapping);
BENCHMARK(BM_SqliteLookup)->ArgName("wal")->Arg(1)->Arg(0);
BENCHMARK(BM_LmdbLookup);
BENCHMARK(BM_MapLookup);

}  // namespace

BENCHBBS_MAIN({{"in turns: FindAlias ns/lookup", "in turns: floor ns/lookup"},
               {"FindAlias ns/lookup", "floor: lock query + mapped walk ns/lookup"},
               {"FindAlias ns/lookup", "SQLite WAL ns/lookup"},
               {"FindAlias ns/lookup", "SQLite rollback ns/lookup"},
               {"FindAlias ns/lookup", "LMDB ns/lookup"},
               {"FindAlias ns/lookup", "std::map ns/lookup"},
               {"floor: lock query + mapped walk ns/lookup",
                "mapped walk, no lock query ns/lookup"},
               {"tree walk seek+read ns/lookup", "SQLite WAL ns/lookup"},
               {"tree walk checked pread ns/lookup", "SQLite WAL ns/lookup"},
               {"tree walk probe+pread ns/lookup", "SQLite WAL ns/lookup"},
               {"tree walk probe+mapping ns/lookup", "SQLite WAL ns/lookup"}})
