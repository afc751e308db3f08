// What only the SQLite store has: files on disk, the stored bytes, restarts, the process lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "plugins/tolvex/store/test_util.h"
#include "testing_util/files.h"
#include "testing_util/log_capture.h"
#include "testing_util/temp_dir.h"

namespace tolvex::store {
namespace {

using fakes::RawDb;
using testing_util::LogCapture;
using testing_util::PermissionsOf;
using testing_util::TempDir;

// Every test gets its own temporary state root and a fake clock fixed at 1700000000 s. That fixed
// time is why stored headers show timeUpdated seconds 1700000000.
class LocalStoreTest : public ::testing::Test {
 protected:
  // A null clock falls back to the fixture's clock. The sleeper is passed through as given,
  // nullptr included.
  absl::StatusOr<std::unique_ptr<CmdStore>> Open(base::Sleeper* sleeper = nullptr,
                                                 base::Clock* clock = nullptr) {
    StoreOptions opts;
    opts.stateRoot = dir_.path();
    opts.clock = clock != nullptr ? clock : &clock_;
    opts.sleeper = sleeper;
    return NewLocalStore(opts);
  }
  // A failure here is recorded without stopping the test and returns nullptr, so callers check the
  // pointer before using it.
  std::unique_ptr<CmdStore> MustOpen() {
    auto s = Open();
    EXPECT_TRUE(s.ok()) << s.status();
    return s.ok() ? *std::move(s) : nullptr;
  }
  std::string DbPath() const { return StateLayout(dir_.path()).DatabasePath(); }

  TempDir dir_;
  base::FakeClock clock_{base::TimePoint(std::chrono::seconds(1700000000))};
};

// Every directory starts out as 0777 before the store opens. Opening must bring each one,
// CommandsRoot included, down to 0700.
TEST_F(LocalStoreTest, DirectoriesOfAnOlderInstallationAreMadePrivate) {
  const StateLayout l(dir_.path());
  for (const std::string& d : {l.ContentDir(), l.WorkingDirRoot(), l.DatabaseDir()}) {
    std::filesystem::create_directories(d);
    std::filesystem::permissions(d, std::filesystem::perms::all);
  }
  std::filesystem::permissions(l.CommandsRoot(), std::filesystem::perms::all);
  auto store = MustOpen();
  ASSERT_TRUE(store);
  for (const std::string& d :
       {l.CommandsRoot(), l.ContentDir(), l.WorkingDirRoot(), l.DatabaseDir()}) {
    EXPECT_EQ(PermissionsOf(d), 0700) << d;
  }
}

TEST_F(LocalStoreTest, FreshRootGetsDirectoriesDatabaseAndBuckets) {
  auto store = MustOpen();
  ASSERT_TRUE(store);
  const StateLayout l(dir_.path());
  // Private whatever the umask: scripts, URLs with access rights and outputs live below.
  for (const std::string& d : {l.ContentDir(), l.WorkingDirRoot(), l.DatabaseDir()}) {
    EXPECT_EQ(PermissionsOf(d), 0700) << d;
  }
  // Owner only: the database holds command outputs.
  EXPECT_EQ(PermissionsOf(DbPath()), 0600);

  RawDb raw(DbPath());
  // SQLite reports the journal mode in lower case, and "wal" means write-ahead logging was
  // switched on.
  EXPECT_EQ(raw.Query("PRAGMA journal_mode"), (std::vector<std::string>{"wal"}));
  EXPECT_EQ(raw.Query("SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE "
                      "'%Bucket' ORDER BY name"),
            (std::vector<std::string>{"commandBucket", "commandProcessBucket", "commandRunBucket",
                                      "waitingBucket", "waitingSetAsideBucket"}));

  CommandHeader h;
  h.set_commandid("first");
  // The queue counter starts at 0 on a fresh database, so the first queued command gets 1.
  EXPECT_EQ(*store->CommandWaitingPut(h), 1u);
}

TEST_F(LocalStoreTest, HeadersAreStoredAsTheirJsonText) {
  auto store = MustOpen();
  CommandHeader h;
  h.set_commandid("zrid1.cmd.a");
  h.set_backendsequencenumber(1690000000);
  h.set_deliverystate(DeliveryState::PENDING);
  h.mutable_timereceived()->set_seconds(1699999999);
  h.mutable_timereceived()->set_nanos(10);
  ASSERT_TRUE(store->CommandPut(h).ok());
  // CommandWaitingPut writes through the caller's header, setting autoSequenceId and commandState.
  // That is why both appear in the expected text even though the test never sets them.
  ASSERT_EQ(*store->CommandWaitingPut(h), 1u);

  // Enums appear as numbers, and the zero nanos of timeUpdated are left out. The same text is
  // expected in both buckets, because queueing rewrites the header row too.
  const std::string want =
      R"({"autoSequenceId":1,"backendSequenceNumber":1690000000,"commandId":"zrid1.cmd.a",)"
      R"("commandState":1,"deliveryState":1,"timeReceived":{"seconds":1699999999,"nanos":10},)"
      R"("timeUpdated":{"seconds":1700000000}})";
  RawDb raw(DbPath());
  EXPECT_EQ(raw.Query("SELECT v FROM commandBucket WHERE k = ?", {"zrid1.cmd.a"}),
            (std::vector<std::string>{want}));
  // The queue key is the sequence number as 8 big-endian bytes; the value the same text.
  EXPECT_EQ(raw.Query("SELECT k FROM waitingBucket"),
            (std::vector<std::string>{std::string("\0\0\0\0\0\0\0\x01", 8)}));
  EXPECT_EQ(raw.Query("SELECT v FROM waitingBucket"), (std::vector<std::string>{want}));
}

TEST_F(LocalStoreTest, EverythingSurvivesReopening) {
  {
    auto store = MustOpen();
    for (const char* id : {"a", "b", "c"}) {
      CommandHeader h;
      h.set_commandid(id);
      ASSERT_TRUE(store->CommandWaitingPut(h).ok());
    }
    // Deleting a queue entry removes only that entry. The header of "b" is still readable after
    // the reopen.
    ASSERT_TRUE(store->CommandWaitingDelete(1).ok());
    ASSERT_TRUE(store->CommandWaitingDelete(2).ok());
    ASSERT_TRUE(store->CommandWaitingDelete(3).ok());
    ASSERT_TRUE(store->CommandRunPut("a", R"({"lifecycleState":"SUCCEEDED"})").ok());
    store->Close();
  }
  auto store = MustOpen();
  CommandHeader d;
  d.set_commandid("d");
  // The counter survives the reopen: after three numbers were handed out, "d" gets 4 even though
  // the queue was empty.
  EXPECT_EQ(*store->CommandWaitingPut(d), 4u);
  EXPECT_EQ((*store->CommandGet("b"))->autosequenceid(), 2);
  EXPECT_EQ(**store->CommandRunGet("a"), R"({"lifecycleState":"SUCCEEDED"})");
  auto batch = store->CommandWaitingGetBatch(5);
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_EQ((*batch)[0].commandid(), "d");
}

TEST_F(LocalStoreTest, FailedQueueingLeavesBothBucketsAndTheCounterAlone) {
  auto store = MustOpen();
  CommandHeader h;
  h.set_commandid("a");
  ASSERT_TRUE(store->CommandPut(h).ok());
  // This is the encoded header as CommandPut left it, captured so it can be compared byte for byte
  // after the failed attempt.
  const std::string before = RawDb(DbPath()).Query("SELECT v FROM commandBucket")[0];

  // The queue insert comes after the header write in the same transaction; make it fail.
  RawDb(DbPath()).Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON waitingBucket BEGIN SELECT RAISE(ABORT, "
      "'injected'); END");
  // The trigger aborts the whole transaction, so the header rewrite that ran before the queue
  // insert is rolled back as well.
  auto failed = store->CommandWaitingPut(h);
  EXPECT_FALSE(failed.ok());
  EXPECT_NE(std::string(failed.status().message()).find("injected"), std::string::npos);
  EXPECT_EQ(h.commandstate(), CommandState::WAITING);  // the in-memory header keeps step 2
  EXPECT_EQ(RawDb(DbPath()).Query("SELECT v FROM commandBucket"),
            (std::vector<std::string>{before}));
  // The stored state is still the ACCEPTED that CommandPut wrote, even though the caller's header
  // now says WAITING.
  EXPECT_EQ((*store->CommandGet("a"))->commandstate(), CommandState::ACCEPTED);

  RawDb(DbPath()).Exec("DROP TRIGGER refuse");
  EXPECT_EQ(*store->CommandWaitingPut(h), 1u);  // the failed attempt consumed no number
}

TEST_F(LocalStoreTest, SequenceStopsWhereAutoSequenceIdWouldOverflow) {
  auto store = MustOpen();
  const int64_t max = std::numeric_limits<int32_t>::max();
  // The counter is set to 2147483646, so exactly one more number, 2147483647, can still be handed
  // out.
  RawDb(DbPath()).Exec("UPDATE bucketSequence SET seq = " + std::to_string(max - 1));
  CommandHeader h;
  h.set_commandid("last");
  EXPECT_EQ(*store->CommandWaitingPut(h), static_cast<uint64_t>(max));
  EXPECT_EQ(h.autosequenceid(), max);
  CommandHeader next;
  next.set_commandid("one too many");
  EXPECT_EQ(store->CommandWaitingPut(next).status().code(), absl::StatusCode::kResourceExhausted);
  // The refused put writes no header at all, not just no queue entry.
  EXPECT_FALSE(store->CommandGet("one too many")->has_value());
}

// A sleeper that moves a fake clock as if the sleeps took `step` each.
class AdvancingSleeper final : public base::Sleeper {
 public:
  AdvancingSleeper(base::FakeClock& clock, base::Duration step) : clock_(clock), step_(step) {}
  // The requested duration is recorded, but the clock always moves by step, whatever was asked.
  // The Waitable is ignored.
  bool Sleep(base::Duration d, const base::Waitable* = nullptr) override {
    requested.push_back(d);
    clock_.Advance(step_);
    return true;
  }
  std::vector<base::Duration> requested;

 private:
  base::FakeClock& clock_;
  base::Duration step_;
};

TEST_F(LocalStoreTest, SecondProcessWaitsFiveSecondsForTheLockThenFails) {
  // locked carries the child's one-byte open result to the parent, and closing release tells the
  // child to finish.
  int locked[2], release[2];
  ASSERT_EQ(::pipe(locked), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The other process: hold the store open until the parent closes `release`.
    ::close(locked[0]);
    ::close(release[1]);
    // The child blocks on release until it reads end-of-file. That end-of-file arrives only once
    // every write end is closed, which is why the child closes its own copy first.
    StoreOptions opts;
    opts.stateRoot = dir_.path();
    auto store = NewLocalStore(opts);
    const char ok = store.ok() ? 'L' : 'E';
    // _exit skips atexit handlers and stdio flushing, so the forked copy of the test runner does
    // not run the parent's cleanup. Exit code 3 marks a failed report.
    if (::write(locked[1], &ok, 1) != 1) ::_exit(3);
    char c;
    while (::read(release[0], &c, 1) > 0) {
    }
    if (store.ok()) (*store)->Close();
    ::_exit(0);
  }
  ::close(locked[1]);
  ::close(release[0]);
  char state = 0;
  // The parent blocks until the child reports, so the timed open below only starts once the lock
  // is surely held.
  ASSERT_EQ(::read(locked[0], &state, 1), 1);
  ASSERT_EQ(state, 'L');

  base::RecordingSleeper sleeper;
  auto second = Open(&sleeper);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_EQ(second.status().message(),
            "timeout: database " + DbPath() + " is locked by another process");
  const auto sleeps = sleeper.Sleeps();
  ASSERT_EQ(sleeps.size(), 100u);  // every 50 ms for 5 s
  for (const auto& d : sleeps) EXPECT_EQ(d, std::chrono::milliseconds(50));

  // The wait also ends by the clock, whatever the sleeps really took.
  base::FakeClock clock;
  // Each sleep still asks for 50 ms, but the clock jumps 2 s per sleep, so the five-second
  // deadline is reached after far fewer sleeps than 100.
  AdvancingSleeper slow(clock, std::chrono::seconds(2));
  EXPECT_EQ(Open(&slow, &clock).status().code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_EQ(slow.requested.size(), 3u);  // tried at 0, 2, 4 and 6 s, where it gives up

  ::close(release[1]);
  int status = 0;
  // Reaping the child checks that it closed its store and exited with 0 once release was closed.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(locked[0]);

  base::RecordingSleeper none;
  auto after = Open(&none);
  ASSERT_TRUE(after.ok()) << after.status();
  // With the lock free, the first attempt succeeds and no sleep is requested.
  EXPECT_TRUE(none.Sleeps().empty());
}

TEST_F(LocalStoreTest, CloseLetsTheNextOpenerIn) {
  auto first = MustOpen();
  base::RecordingSleeper sleeper;
  // A second opener in the same process is held off just like another process. The same sleeper
  // then serves the retry after Close.
  EXPECT_EQ(Open(&sleeper).status().code(), absl::StatusCode::kDeadlineExceeded);
  first->Close();
  auto second = Open(&sleeper);
  EXPECT_TRUE(second.ok()) << second.status();
}

TEST_F(LocalStoreTest, FileThatIsNotADatabaseFailsToOpen) {
  const StateLayout l(dir_.path());
  ASSERT_TRUE(MkdirAll(l.DatabaseDir(), 0755).ok());
  // A file of 8192 'x' bytes at the database path makes SQLite reject it as "not a database".
  std::ofstream(l.DatabasePath()) << std::string(8192, 'x');
  auto store = Open();
  ASSERT_FALSE(store.ok());
  EXPECT_NE(std::string(store.status().message()).find("not a database"), std::string::npos)
      << store.status();
  // The lock went with the failure.
  std::ofstream(l.DatabasePath(), std::ios::trunc).close();
  // An empty file counts as a new SQLite database, so only a lock left behind by the failed open
  // could make this fail.
  EXPECT_TRUE(Open().ok());
}

TEST_F(LocalStoreTest, UncreatableStateDirectoriesAreWarnedAboutThenOpeningFails) {
  // A regular file used as the state root makes every mkdir below it fail. The store only logs a
  // warning for that and fails later, when it tries to open root/db/tolvex.db.
  const std::string root = dir_.path() + "/file";
  std::ofstream(root) << "not a directory";
  LogCapture log;
  StoreOptions opts;
  opts.stateRoot = root;
  auto store = NewLocalStore(opts);
  EXPECT_FALSE(store.ok());
  EXPECT_NE(log.Text().find("warning: mkdir " + root), std::string::npos) << log.Text();
  EXPECT_NE(std::string(store.status().message()).find(root + "/db/tolvex.db"), std::string::npos)
      << store.status();
}

// A VFS over the default one that counts the syncs of every file, made the default while it
// lives, so that a store opened meanwhile runs on it.
class SyncCountingVfs {
 public:
  // The wrapper copies the default VFS, renames it, and grows szOsFile so that each open file has
  // room for a File followed by the real file. It then registers itself as the default. Open finds
  // the wrapped VFS through the static current_, so only one instance may exist at a time.
  SyncCountingVfs() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = "tolvex-sync-counting";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.pNext = nullptr;
    vfs_.xOpen = &Open;
    current_ = this;
    EXPECT_EQ(sqlite3_vfs_register(&vfs_, /*makeDflt=*/1), SQLITE_OK);
  }
  // Once unregistered, the wrapper is no longer the default VFS for later opens.
  ~SyncCountingVfs() {
    sqlite3_vfs_unregister(&vfs_);
    current_ = nullptr;
  }
  int Syncs() const { return syncs_.load(); }

 private:
  struct File {
    // base must come first, so the sqlite3_file pointer SQLite hands back can be cast to File.
    sqlite3_file base;
    sqlite3_file* real;  // the default VFS's file, right behind this one
  };
  static sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  static int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
    auto* f = reinterpret_cast<File*>(file);
    // f + 1 is the space just past the wrapper within the szOsFile bytes SQLite allocated, where
    // the real file lives.
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    const int rc = current_->real_->xOpen(current_->real_, name, f->real, flags, out);
    // SQLite does not call xClose on a file whose pMethods is null. The wrapper copies that null
    // from a failed real open, so the real file is never closed twice or closed without having
    // been opened.
    f->base.pMethods = f->real->pMethods != nullptr ? &kMethods : nullptr;
    return rc;
  }

  static inline SyncCountingVfs* current_ = nullptr;
  static inline std::atomic<int> syncs_{0};
  // Version 3 includes the shared-memory and memory-map methods that WAL mode uses. Every method
  // forwards to the real file, and only xSync also counts.
  static constexpr sqlite3_io_methods kMethods = {
      3,
      [](sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); },
      [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
        return Real(f)->pMethods->xRead(Real(f), b, n, o);
      },
      [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
        return Real(f)->pMethods->xWrite(Real(f), b, n, o);
      },
      [](sqlite3_file* f, sqlite3_int64 n) { return Real(f)->pMethods->xTruncate(Real(f), n); },
      [](sqlite3_file* f, int flags) {
        // Syncs of every file are counted, the database and its WAL alike.
        ++syncs_;
        return Real(f)->pMethods->xSync(Real(f), flags);
      },
      [](sqlite3_file* f, sqlite3_int64* n) { return Real(f)->pMethods->xFileSize(Real(f), n); },
      [](sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); },
      [](sqlite3_file* f, int l) { return Real(f)->pMethods->xUnlock(Real(f), l); },
      [](sqlite3_file* f, int* r) { return Real(f)->pMethods->xCheckReservedLock(Real(f), r); },
      [](sqlite3_file* f, int op, void* a) {
        return Real(f)->pMethods->xFileControl(Real(f), op, a);
      },
      [](sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); },
      [](sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); },
      [](sqlite3_file* f, int i, int n, int e, void volatile** p) {
        return Real(f)->pMethods->xShmMap(Real(f), i, n, e, p);
      },
      [](sqlite3_file* f, int o, int n, int fl) {
        return Real(f)->pMethods->xShmLock(Real(f), o, n, fl);
      },
      [](sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); },
      [](sqlite3_file* f, int d) { return Real(f)->pMethods->xShmUnmap(Real(f), d); },
      [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
        return Real(f)->pMethods->xFetch(Real(f), o, n, p);
      },
      [](sqlite3_file* f, sqlite3_int64 o, void* p) {
        return Real(f)->pMethods->xUnfetch(Real(f), o, p);
      },
  };

  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
};

TEST_F(LocalStoreTest, DeferredWritesReachTheDiskWithTheNextDurableOne) {
  SyncCountingVfs vfs;
  auto store = MustOpen();
  ASSERT_TRUE(store);
  CommandHeader h;
  h.set_commandid("a");
  ASSERT_TRUE(store->CommandWaitingPut(h).ok());
  // Each update adds one to countRuns, so the final count shows which updates landed.
  auto update = [&](CmdStore::Sync sync) {
    return store
        ->UpdateCommand(
            "a",
            [](CmdStore::CommandTxn& txn) {
              txn.header.set_countruns(txn.header.countruns() + 1);
              return absl::OkStatus();
            },
            sync)
        .status();
  };
  // In order: the level goes down for a deferred write and back up for the next durable one.
  struct Step {
    std::string name;
    std::function<absl::Status()> write;
    bool synced;
  };
  // The steps run in this order because each step's expected result depends on the sync level the
  // previous one left behind.
  const std::vector<Step> steps = {
      {"durable update", [&] { return update(CmdStore::Sync::kDurable); }, true},
      {"deferred update", [&] { return update(CmdStore::Sync::kDeferred); }, false},
      {"queue removal", [&] { return store->CommandWaitingDelete(1); }, false},
      {"durable update after deferred ones", [&] { return update(CmdStore::Sync::kDurable); },
       true},
      {"header put", [&] { return store->CommandPut(h); }, true},
      {"deferred update again", [&] { return update(CmdStore::Sync::kDeferred); }, false},
      {"default update", [&] { return update(CmdStore::Sync::kDurable); }, true},
  };
  for (const Step& step : steps) {
    const int before = vfs.Syncs();
    ASSERT_TRUE(step.write().ok()) << step.name;
    // Only whether any sync happened is compared, not how many.
    EXPECT_EQ(vfs.Syncs() > before, step.synced) << step.name;
  }
  // Every write is there, deferred or not: the put set the count back to 0, two updates since.
  auto stored = store->CommandGet("a");
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->countruns(), 2);
  // The queue removal was a deferred write, yet it is visible to later reads.
  EXPECT_FALSE(store->CommandWaitingGet(1)->has_value());
  // Resetting here closes the store's files while the wrapper is still registered.
  store.reset();
}

}  // namespace
}  // namespace tolvex::store
