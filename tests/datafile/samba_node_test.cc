// A node on another machine, reaching the data file through Samba: a throw-away
// smbd on loopback (its own configuration, state, lock and private folders in a
// temporary folder, a free high port, stopped by its process id) serves the
// folder, and a real SMB2 client (smb_node.py) plays the node. With the settings
// the README asks for, the node's SMB lock on the header is the header lock
// Tarnwick sees, and Tarnwick's lock is one the node's lock and writes meet.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "datafile/check.h"
#include "datafile/walk.h"
#include "engine_test_support.h"
#include "support/bbs/test_installation.h"
#include "support/child_process.h"
#include "support/file_check.h"

namespace datafile::testing {
namespace {

constexpr const char* kSmbd = "/usr/sbin/smbd";
constexpr const char* kPython = "/usr/bin/python3";
constexpr uint16_t kRecordSize = 64;
constexpr int kFreeRecords = 400;

// A port on loopback that nothing listens on now.
int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(s);
  return port;
}

bool Accepts(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// The settings the README gives for serving the BBS folder.
std::string Config(const std::string& root, int port) {
  std::string c = "[global]\n";
  auto set = [&](const std::string& k, const std::string& v) { c += "  " + k + " = " + v + "\n"; };
  set("netbios name", "TARNWICKTEST");
  set("server role", "standalone server");
  set("smb ports", std::to_string(port));
  set("interfaces", "127.0.0.1");
  set("bind interfaces only", "yes");
  set("private dir", root + "/private");
  set("ncalrpc dir", root + "/ncalrpc");
  for (const char* d : {"lock", "state", "cache", "pid"}) {
    set(std::string(d) + " directory", root + "/" + d);
  }
  set("log file", root + "/smbd.log");
  set("map to guest", "Bad User");
  set("guest account", "root");
  set("load printers", "no");
  set("printcap name", "/dev/null");
  set("disable spoolss", "yes");
  set("server min protocol", "SMB2_02");
  set("posix locking", "yes");
  set("strict locking", "yes");
  set("oplocks", "no");
  set("level2 oplocks", "no");
  set("kernel oplocks", "no");
  c += "[bbs]\n";
  set("path", root + "/share");
  set("read only", "no");
  set("guest ok", "yes");
  set("force user", "root");
  return c;
}

// The node: a python process answering one line per command.
class SmbNode {
 public:
  bool Start(int port, const std::string& file) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::string p = std::to_string(port);
      ::execl(kPython, kPython, SMB_NODE_SCRIPT, p.c_str(), "bbs", file.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
    return pid_ > 0;
  }
  ~SmbNode() { Stop(); }
  // Ends the node before its server goes.
  void Stop() {
    if (to_ != nullptr) {
      Ask("quit");
      std::fclose(to_);
      to_ = nullptr;
    }
    if (from_ != nullptr) std::fclose(from_);
    from_ = nullptr;
    if (pid_ > 0) fixture::WaitAllWithin({pid_}, std::chrono::seconds(30));
    pid_ = -1;
  }
  // Sends a command and returns the node's one-line answer ("" if it ended).
  std::string Ask(const std::string& command) {
    std::fprintf(to_, "%s\n", command.c_str());
    std::fflush(to_);
    char line[256];
    if (std::fgets(line, sizeof line, from_) == nullptr) return "";
    std::string answer(line);
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    return answer;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// Tells the node to let go of its lock once Tarnwick has been refused a given
// number of times, so the wait and the retry are seen without timing anything.
class HandOverEnv : public RecordingEnv {
 public:
  SmbNode* node = nullptr;
  int releaseAfter = 0;
  int refused = 0;
  uint16_t Lock(platform::Handle h, bool unlock, uint32_t o, uint32_t l) override {
    uint16_t code = RecordingEnv::Lock(h, unlock, o, l);
    if (!unlock && code != 0 && ++refused == releaseAfter && node != nullptr) {
      EXPECT_EQ(node->Ask("unlock"), "UNLOCKED");
    }
    return code;
  }
};

class SambaNodeTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (::access(kSmbd, X_OK) != 0 || ::access(kPython, X_OK) != 0) {
      GTEST_SKIP() << "smbd or python3 missing (scripts/packages.sh installs samba and "
                      "python3-impacket)";
    }
    // A node that ended must fail the test, not end it with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    root_ = dir_.File("samba");
    for (const char* d :
         {"", "/private", "/lock", "/state", "/cache", "/pid", "/ncalrpc", "/share"}) {
      ::mkdir((root_ + d).c_str(), 0700);
    }
    port_ = FreePort();
    std::ofstream(root_ + "/smb.conf") << Config(root_, port_);
    const std::string conf = root_ + "/smb.conf";
    smbd_ = ::fork();
    if (smbd_ == 0) {
      // A process group of its own: smbd signals its whole group when it stops.
      // And it stops with the test, however the test ends.
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      std::freopen((root_ + "/smbd.out").c_str(), "w", stdout);
      std::freopen((root_ + "/smbd.out").c_str(), "a", stderr);
      ::execl(kSmbd, kSmbd, "--foreground", "--no-process-group", "--debug-stdout", "-s",
              conf.c_str(), nullptr);
      ::_exit(127);
    }
    // Ready once it accepts connections; a hang guard, not a measurement.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (!Accepts(port_)) {
      const bool ended = ::waitpid(smbd_, &status, WNOHANG) == smbd_;
      if (ended || std::chrono::steady_clock::now() > deadline) {
        if (!ended) {
          ::kill(smbd_, SIGKILL);
          fixture::WaitFor(smbd_);
        }
        smbd_ = -1;
        std::ifstream out(root_ + "/smbd.out");
        std::string said((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
        GTEST_SKIP() << "smbd could not start in this sandbox ("
                     << (ended ? "ended with " + std::to_string(fixture::StatusCode(status))
                               : std::string("no answer on port ") + std::to_string(port_))
                     << "); it said:\n"
                     << said;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A tree file in the share: M F T linked, and free records for both sides.
    fixture::TreeFile t = KeyedTree({"M", "F", "T"}, kRecordSize);
    std::vector<int32_t> free;
    for (int i = 0; i < kFreeRecords; ++i) free.push_back(t.AddRecord());
    t.ChainFree(free);
    t.Write(Share());
    testbbs::SetHost(&env_);
    testbbs::Engine().MultinodeLocking = true;
    ASSERT_TRUE(OpenDataFile(testbbs::Engine(), file_, platform::Text(Share())).IsOk());
    ASSERT_TRUE(node_.Start(port_, "TREE.DAT"));
  }
  void TearDown() override {
    CloseDataFile(file_);
    node_.Stop();
    if (smbd_ > 0) {
      ::kill(smbd_, SIGTERM);
      if (fixture::WaitAllWithin({smbd_}, std::chrono::seconds(30))[0] == -1) {
        ADD_FAILURE() << "smbd did not stop";
      }
    }
    EngineTest::TearDown();
  }
  std::string Share() const { return root_ + "/share/TREE.DAT"; }

  HandOverEnv env_;
  SmbNode node_;
  std::string root_;
  int port_ = 0;
  pid_t smbd_ = -1;
};

TEST_F(SambaNodeTest, ALockHeldOverSmbIsWaitedForRetriedAndRefused) {
  ASSERT_EQ(node_.Ask("lock"), "LOCKED");
  // Held through every attempt: refused after 46, with the LOCK report.
  EXPECT_FALSE(BeginUpdate(file_, 0).IsOk());
  EXPECT_EQ(env_.Of('L').size(), 46u);
  EXPECT_NE(Screen().find("LOCK Error 33"), std::string::npos) << Screen();
  // Let go after the third refusal: the fourth attempt is granted.
  env_.Clear();
  env_.refused = 0;
  env_.node = &node_;
  env_.releaseAfter = 3;
  ASSERT_TRUE(BeginUpdate(file_, 0).IsOk());
  EXPECT_EQ(env_.Of('L').size(), 4u);
  static_cast<void>(EndUpdate(file_));
}

TEST_F(SambaNodeTest, TarnwicksLockRefusesTheNodesLockAndItsWritesIntoTheRange) {
  const fixture::Bytes before = fixture::ReadFileBytes(Share());
  ASSERT_TRUE(BeginUpdate(file_, 0).IsOk());
  EXPECT_EQ(node_.Ask("trylock").rfind("REFUSED", 0), 0u);
  EXPECT_EQ(node_.Ask("write 8 00000000").rfind("DENIED", 0), 0u);
  EXPECT_EQ(fixture::ReadFileBytes(Share()), before);
  static_cast<void>(EndUpdate(file_));
  EXPECT_EQ(node_.Ask("trylock"), "GRANTED");
  EXPECT_EQ(node_.Ask("unlock"), "UNLOCKED");
}

TEST_F(SambaNodeTest, InsertsFromBothSidesAtOnceLoseNothing) {
  constexpr int kNodeKeys = 60;
  constexpr int kMostLocalKeys = 300;  // the free records hold both sides
  // Tarnwick's side, in a child of its own, inserts L0000, L0001, ... until the
  // node has done its keys, then tells how many it inserted.
  fixture::Pipe go, stop, counted;
  pid_t local = fixture::Spawn([&]() -> int {
    fixture::FastClockEnv clock;
    testbbs::SetHost(&clock);
    testbbs::Engine().WaitMethod = platform::WaitTickCounter;
    DataFile own;
    MarkDataFileClosed(testbbs::Engine(), own);
    if (!OpenDataFile(testbbs::Engine(), own, platform::Text(Share())).IsOk()) return 10;
    go.Receive();
    int i = 0;
    for (; i < kMostLocalKeys && !stop.ReceiveWithin(std::chrono::milliseconds(0)); ++i) {
      char key[16];
      std::snprintf(key, sizeof key, "L%04d", i);
      std::vector<uint8_t> record = KeyRecord(own, key);
      RecordNumber inserted = 0;
      InsertOutcome outcome = InsertOutcome::LockRefused;
      while (outcome == InsertOutcome::LockRefused) {
        outcome = TreeInsert(own, record.data(), CompareKeys, 0, inserted).outcome;
      }
      if (outcome != InsertOutcome::Inserted) return 20;
      // About a node's pace, so that most inserts meet the other side's.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    counted.Send(static_cast<char>(i / 2));
    return Failed(testbbs::Engine()) ? 2 : 0;
  });
  go.Send();
  EXPECT_EQ(node_.Ask("insert S " + std::to_string(kNodeKeys)),
            "INSERTED " + std::to_string(kNodeKeys));
  stop.Send();
  char half = 0;
  ASSERT_TRUE(counted.ReceiveWithin(std::chrono::seconds(60), &half));
  EXPECT_EQ(fixture::WaitAllWithin({local}, std::chrono::seconds(60))[0], 0);
  const int localKeys = 2 * static_cast<unsigned char>(half);

  CloseDataFile(file_);
  FileCheck check =
      CheckTreeFileAt(testbbs::Engine(), platform::Text(Share()), CompareKeys, 9 + 26);
  ASSERT_TRUE(check.Clean()) << (check.findings.empty() ? "" : check.findings.front().text);
  ASSERT_TRUE(OpenDataFile(testbbs::Engine(), file_, platform::Text(Share())).IsOk());
  std::set<std::string> keys;
  static_cast<void>(
      WalkInOrder(file_, fixture::RootOf(file_), [&](RecordNumber, const uint8_t* record) {
        keys.insert(KeyOf(record));
        return true;
      }));
  std::set<std::string> expected{"M", "F", "T"};
  char key[16];
  for (int i = 0; i < kNodeKeys; ++i) {
    std::snprintf(key, sizeof key, "S%04d", i);
    expected.insert(key);
  }
  for (int i = 0; i < localKeys; ++i) {
    std::snprintf(key, sizeof key, "L%04d", i);
    expected.insert(key);
  }
  // An odd count: its last key is there too.
  std::snprintf(key, sizeof key, "L%04d", localKeys);
  if (keys.count(key) > 0) expected.insert(key);
  EXPECT_EQ(keys, expected);
  std::fprintf(stderr, "inserted beside each other: %d over SMB, %zu local\n", kNodeKeys,
               keys.size() - 3 - kNodeKeys);
}

}  // namespace
}  // namespace datafile::testing
