// The command store on SQLite 3. Each bucket is a table of BLOB keys and values (BLOBs compare
// with memcmp, so keys iterate in byte order); the waiting queue's counter is a row of its own
// table, written in the same transaction as the queue. The database runs in WAL mode, so a
// read sees a snapshot while a write goes on, with synchronous=FULL so that a committed
// transaction survives a power loss (NORMAL for the Sync::kDeferred writes).
//
// Connections: one writer, used under write_mu_ (SQLite would serialise writers anyway; the
// mutex avoids busy waits), and a pool of readers. Each connection is used by one thread at a
// time, so SQLite's own per-connection mutexes are off (SQLITE_OPEN_NOMUTEX).
//
// Exclusive open: the process holds flock(LOCK_EX) on the database file for the store's
// lifetime. flock locks are separate from the POSIX record locks that SQLite takes on the same
// file, so they do not disturb SQLite's own locking. The descriptor that holds the flock is
// closed only after every SQLite connection is closed: closing any descriptor of the file would
// drop this process's POSIX locks on it while SQLite still relied on them.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <unordered_map>

#include "absl/base/thread_annotations.h"
#include "agent/common/logger/log.h"
#include "base/errors.h"
#include "plugins/tolvex/store/callback_guard.h"
#include "plugins/tolvex/store/store.h"
#include "plugins/tolvex/store/str.h"

namespace tolvex::store {
namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr size_t kMaxIdleReaders = 4;
constexpr std::string_view kWaitingBucket = "waitingBucket";

absl::StatusCode CodeOf(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return absl::StatusCode::kUnavailable;
    case SQLITE_FULL:
    case SQLITE_NOMEM:
      return absl::StatusCode::kResourceExhausted;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return absl::StatusCode::kDataLoss;
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_READONLY:
      return absl::StatusCode::kPermissionDenied;
    default:
      return absl::StatusCode::kInternal;
  }
}

// One SQLite connection with its prepared statements.
class Conn {
 public:
  static absl::StatusOr<std::unique_ptr<Conn>> Open(const std::string& path) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(
        path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
        nullptr);
    auto conn = std::unique_ptr<Conn>(new Conn(db));  // owns db even when opening failed
    if (rc != SQLITE_OK) {
      return absl::Status(CodeOf(rc), internal::Cat("open database ", path, ": ",
                                                    db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    sqlite3_extended_result_codes(db, 1);
    return conn;
  }

  ~Conn() {
    if (absl::Status st = Close(); !st.ok()) {
      TLOG("warning: {}", std::string(st.message()));
    }
  }

  absl::Status Close() {
    for (auto& [sql, stmt] : stmts_) sqlite3_finalize(stmt);
    stmts_.clear();
    if (db_ == nullptr) return absl::OkStatus();
    const int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) {
      absl::Status st = Error(rc, "close database");
      // A connection that refuses to close still goes; close_v2 frees it once it can.
      sqlite3_close_v2(db_);
      db_ = nullptr;
      return st;
    }
    db_ = nullptr;
    return absl::OkStatus();
  }

  absl::Status Error(int rc, std::string_view op) const {
    return absl::Status(CodeOf(rc),
                        internal::Cat(op, ": ", db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)));
  }

  // Runs SQL text that takes no parameters (fixed statements only).
  absl::Status Exec(const char* sql, std::string_view op) {
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return Error(rc, op);
    return absl::OkStatus();
  }

  // A cached statement for `sql`, which must be a string literal (the cache is keyed by its
  // address).
  absl::StatusOr<sqlite3_stmt*> Prepare(const char* sql) {
    if (auto it = stmts_.find(sql); it != stmts_.end()) return it->second;
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) return Error(rc, "prepare statement");
    stmts_.emplace(sql, stmt);
    return stmt;
  }

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::unordered_map<const char*, sqlite3_stmt*> stmts_;
};

// A prepared statement in use: parameters are bound by position, and the statement is reset
// (ending its read) when the guard goes away.
class Stmt {
 public:
  static absl::StatusOr<Stmt> Make(Conn& conn, const char* sql) {
    auto stmt = conn.Prepare(sql);
    if (!stmt.ok()) return stmt.status();
    return Stmt(conn, *stmt);
  }
  Stmt(Stmt&& o) noexcept : conn_(o.conn_), stmt_(o.stmt_), bound_(o.bound_), bind_rc_(o.bind_rc_) {
    o.stmt_ = nullptr;
  }
  ~Stmt() {
    if (stmt_ != nullptr) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }

  Stmt& Blob(std::string_view v) {
    // SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's buffer may go away.
    Check(sqlite3_bind_blob64(stmt_, ++bound_, v.data(), v.size(), SQLITE_TRANSIENT));
    return *this;
  }
  Stmt& Text(std::string_view v) {
    Check(sqlite3_bind_text64(stmt_, ++bound_, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
  }
  Stmt& Int(int64_t v) {
    Check(sqlite3_bind_int64(stmt_, ++bound_, v));
    return *this;
  }

  // True when a row is ready, false when the statement is done.
  absl::StatusOr<bool> Step(std::string_view op) {
    if (bind_rc_ != SQLITE_OK) return conn_.Error(bind_rc_, op);
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return conn_.Error(rc, op);
  }
  // Runs a statement that returns no rows.
  absl::Status Run(std::string_view op) {
    auto r = Step(op);
    return r.ok() ? absl::OkStatus() : r.status();
  }

  std::string ColumnBytes(int i) const {
    const void* p = sqlite3_column_blob(stmt_, i);
    const int n = sqlite3_column_bytes(stmt_, i);
    return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), n);
  }
  int64_t ColumnInt(int i) const { return sqlite3_column_int64(stmt_, i); }

 private:
  Stmt(Conn& conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  void Check(int rc) {
    if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  }

  Conn& conn_;
  sqlite3_stmt* stmt_;
  int bound_ = 0;
  int bind_rc_ = SQLITE_OK;
};

// Fixed SQL. Every value reaches SQLite as a bound parameter.
constexpr const char* kCreateBuckets[] = {
    "CREATE TABLE IF NOT EXISTS commandBucket (k BLOB PRIMARY KEY NOT NULL, v BLOB NOT NULL) "
    "WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS waitingBucket (k BLOB PRIMARY KEY NOT NULL, v BLOB NOT NULL) "
    "WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS bucketSequence (bucket TEXT PRIMARY KEY NOT NULL, "
    "seq INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO bucketSequence (bucket, seq) VALUES ('waitingBucket', 0)",
    "CREATE TABLE IF NOT EXISTS commandRunBucket (k BLOB PRIMARY KEY NOT NULL, v BLOB NOT NULL) "
    "WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS commandProcessBucket (k BLOB PRIMARY KEY NOT NULL, "
    "v BLOB NOT NULL) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS waitingSetAsideBucket (k BLOB PRIMARY KEY NOT NULL, "
    "v BLOB NOT NULL) WITHOUT ROWID",
};
constexpr const char* kGetCommand = "SELECT v FROM commandBucket WHERE k = ?";
constexpr const char* kPutCommand = "INSERT OR REPLACE INTO commandBucket (k, v) VALUES (?, ?)";
constexpr const char* kGetWaiting = "SELECT v FROM waitingBucket WHERE k = ?";
constexpr const char* kPutWaiting = "INSERT INTO waitingBucket (k, v) VALUES (?, ?)";
constexpr const char* kDeleteWaiting = "DELETE FROM waitingBucket WHERE k = ?";
constexpr const char* kBatchWaiting = "SELECT v FROM waitingBucket ORDER BY k LIMIT ?";
constexpr const char* kGetSequence = "SELECT seq FROM bucketSequence WHERE bucket = ?";
constexpr const char* kSetSequence = "UPDATE bucketSequence SET seq = ? WHERE bucket = ?";
constexpr const char* kGetRun = "SELECT v FROM commandRunBucket WHERE k = ?";
constexpr const char* kPutRun = "INSERT OR REPLACE INTO commandRunBucket (k, v) VALUES (?, ?)";
constexpr const char* kGetProcess = "SELECT v FROM commandProcessBucket WHERE k = ?";
constexpr const char* kPutProcess =
    "INSERT OR REPLACE INTO commandProcessBucket (k, v) VALUES (?, ?)";
constexpr const char* kAllWaiting = "SELECT k, v FROM waitingBucket ORDER BY k";
constexpr const char* kPutSetAside =
    "INSERT OR REPLACE INTO waitingSetAsideBucket (k, v) VALUES (?, ?)";
// ACCEPTED is 0, which the stored form leaves out; a value that is not JSON text is read by
// the decoder (and reported) rather than filtered here.
constexpr const char* kAcceptedCommands =
    "SELECT v FROM commandBucket WHERE NOT json_valid(CAST(v AS TEXT)) OR "
    "coalesce(json_extract(CAST(v AS TEXT), '$.commandState'), 0) = 0 ORDER BY k";

absl::Status ClosedError() { return absl::FailedPreconditionError("the command store is closed"); }

absl::Status RequireId(std::string_view commandId) {
  if (commandId.empty()) return absl::InvalidArgumentError("command id required");
  return absl::OkStatus();
}

// Reads one value by key; nullopt when absent.
absl::StatusOr<std::optional<std::string>> GetValue(Conn& conn, const char* sql,
                                                    std::string_view key, std::string_view op) {
  auto stmt = Stmt::Make(conn, sql);
  if (!stmt.ok()) return stmt.status();
  stmt->Blob(key);
  auto row = stmt->Step(op);
  if (!row.ok()) return row.status();
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(stmt->ColumnBytes(0));
}

absl::Status PutValue(Conn& conn, const char* sql, std::string_view key, std::string_view value,
                      std::string_view op) {
  auto stmt = Stmt::Make(conn, sql);
  if (!stmt.ok()) return stmt.status();
  stmt->Blob(key).Blob(value);
  return stmt->Run(op);
}

absl::StatusOr<std::optional<CommandHeader>> DecodeOptional(
    absl::StatusOr<std::optional<std::string>> raw) {
  if (!raw.ok()) return raw.status();
  if (!raw->has_value()) return std::optional<CommandHeader>();
  auto h = DecodeHeader(**raw);
  if (!h.ok()) return h.status();
  return std::optional<CommandHeader>(*std::move(h));
}

class LocalStore final : public FileBackedStore {
 public:
  LocalStore(StateLayout layout, base::Clock& clock, int lock_fd, std::unique_ptr<Conn> writer)
      : FileBackedStore(std::move(layout)),
        clock_(clock),
        lock_fd_(lock_fd),
        writer_(std::move(writer)) {}
  ~LocalStore() override { Close(); }

  absl::Status CommandPut(CommandHeader& header) override {
    if (absl::Status st = RequireId(header.commandid()); !st.ok()) return st;
    SetTimestamp(header.mutable_timeupdated(), clock_.Now());
    const std::string value = EncodeHeader(header);
    return WriteTxn([&](Conn& c) {
      return PutValue(c, kPutCommand, header.commandid(), value, "put command");
    });
  }

  absl::StatusOr<std::optional<CommandHeader>> CommandGet(std::string_view commandId) override {
    return DecodeOptional(ReadTxn<std::optional<std::string>>(
        [&](Conn& c) { return GetValue(c, kGetCommand, commandId, "get command"); }));
  }

  absl::Status CommandAck(CommandHeader& header) override {
    header.set_deliverystate(DeliveryState::ACK);
    return CommandPut(header);
  }

  using CmdStore::UpdateCommand;
  absl::StatusOr<CommandTxn> UpdateCommand(std::string_view commandId,
                                           const std::function<absl::Status(CommandTxn&)>& change,
                                           Sync sync) override {
    CommandTxn result;
    absl::Status st = WriteTxn(sync, [&](Conn& c) -> absl::Status {
      auto current = DecodeOptional(GetValue(c, kGetCommand, commandId, "get command"));
      if (!current.ok()) return current.status();
      if (!current->has_value()) {
        return absl::NotFoundError(internal::Cat("command ", commandId, " not found in the store"));
      }
      auto run = GetValue(c, kGetRun, commandId, "get command run");
      if (!run.ok()) return run.status();
      auto process = GetValue(c, kGetProcess, commandId, "get command process");
      if (!process.ok()) return process.status();
      CommandTxn txn{**std::move(current), *run, *process};
      {
        internal::CallbackScope scope;
        if (absl::Status changed = change(txn); !changed.ok()) return changed;
      }
      if (absl::Status ok = CheckTxn(commandId, txn, *run, *process); !ok.ok()) return ok;
      txn.queued = txn.queue && txn.header.commandstate() == CommandState::ACCEPTED;
      if (txn.queued) {
        auto seq = NextSequence(c);
        if (!seq.ok()) return seq.status();
        txn.header.set_autosequenceid(static_cast<int32_t>(*seq));
        txn.header.set_commandstate(CommandState::WAITING);
      }
      SetTimestamp(txn.header.mutable_timeupdated(), clock_.Now());
      const std::string value = EncodeHeader(txn.header);
      if (absl::Status put = PutValue(c, kPutCommand, commandId, value, "put command"); !put.ok()) {
        return put;
      }
      if (txn.queued) {
        if (absl::Status put = PutValue(c, kPutWaiting, SequenceKey(txn.header.autosequenceid()),
                                        value, "put waiting command");
            !put.ok()) {
          return put;
        }
      }
      if (txn.runRecord && txn.runRecord != *run) {
        if (absl::Status put = PutValue(c, kPutRun, commandId, *txn.runRecord, "put command run");
            !put.ok()) {
          return put;
        }
      }
      if (txn.processRecord && txn.processRecord != *process) {
        if (absl::Status put =
                PutValue(c, kPutProcess, commandId, *txn.processRecord, "put command process");
            !put.ok()) {
          return put;
        }
      }
      result = std::move(txn);
      return absl::OkStatus();
    });
    if (!st.ok()) return st;
    return result;
  }

  absl::StatusOr<std::optional<std::string>> CommandProcessGet(
      std::string_view commandId) override {
    return ReadTxn<std::optional<std::string>>(
        [&](Conn& c) { return GetValue(c, kGetProcess, commandId, "get command process"); });
  }

  absl::StatusOr<std::vector<CommandHeader>> CommandListAccepted() override {
    return ReadTxn<std::vector<CommandHeader>>(
        [&](Conn& c) -> absl::StatusOr<std::vector<CommandHeader>> {
          auto stmt = Stmt::Make(c, kAcceptedCommands);
          if (!stmt.ok()) return stmt.status();
          std::vector<CommandHeader> out;
          while (true) {
            auto row = stmt->Step("read accepted commands");
            if (!row.ok()) return row.status();
            if (!*row) break;
            auto h = DecodeHeader(stmt->ColumnBytes(0));
            if (!h.ok()) return h.status();
            if (h->commandstate() == CommandState::ACCEPTED) out.push_back(*std::move(h));
          }
          return out;
        });
  }

  absl::StatusOr<std::vector<uint64_t>> CommandWaitingSetAside() override {
    std::vector<uint64_t> moved;
    absl::Status st = WriteTxn([&](Conn& c) -> absl::Status {
      moved.clear();
      std::vector<std::pair<std::string, std::string>> bad;
      {
        auto stmt = Stmt::Make(c, kAllWaiting);
        if (!stmt.ok()) return stmt.status();
        while (true) {
          auto row = stmt->Step("read waiting commands");
          if (!row.ok()) return row.status();
          if (!*row) break;
          std::string value = stmt->ColumnBytes(1);
          if (!DecodeHeader(value).ok()) bad.emplace_back(stmt->ColumnBytes(0), std::move(value));
        }
      }
      for (const auto& [key, value] : bad) {
        if (absl::Status s = PutValue(c, kPutSetAside, key, value, "set aside waiting command");
            !s.ok()) {
          return s;
        }
        auto del = Stmt::Make(c, kDeleteWaiting);
        if (!del.ok()) return del.status();
        del->Blob(key);
        if (absl::Status s = del->Run("delete waiting command"); !s.ok()) return s;
        moved.push_back(SequenceOfKey(key));
      }
      return absl::OkStatus();
    });
    if (!st.ok()) return st;
    return moved;
  }

  absl::StatusOr<uint64_t> CommandWaitingPut(CommandHeader& header) override {
    if (absl::Status st = RequireId(header.commandid()); !st.ok()) return st;
    uint64_t seq = 0;
    absl::Status st = WriteTxn([&](Conn& c) -> absl::Status {
      auto next = NextSequence(c);
      if (!next.ok()) return next.status();
      seq = *next;
      header.set_autosequenceid(static_cast<int32_t>(seq));
      header.set_commandstate(CommandState::WAITING);
      SetTimestamp(header.mutable_timeupdated(), clock_.Now());
      const std::string value = EncodeHeader(header);
      if (absl::Status s = PutValue(c, kPutCommand, header.commandid(), value, "put command");
          !s.ok()) {
        return s;
      }
      return PutValue(c, kPutWaiting, SequenceKey(seq), value, "put waiting command");
    });
    if (!st.ok()) return st;
    return seq;
  }

  // Takes the next sequence number of waitingBucket (inside a write transaction).
  static absl::StatusOr<uint64_t> NextSequence(Conn& c) {
    int64_t last = 0;
    {
      auto get = Stmt::Make(c, kGetSequence);
      if (!get.ok()) return get.status();
      get->Text(kWaitingBucket);
      auto row = get->Step("read sequence");
      if (!row.ok()) return row.status();
      if (!*row) return absl::DataLossError("the sequence of waitingBucket is missing");
      last = get->ColumnInt(0);
    }
    // autoSequenceId is 32 bits: a larger number would no longer name its queue entry.
    if (last < 0 || last >= std::numeric_limits<int32_t>::max()) {
      return absl::ResourceExhaustedError(
          internal::Cat("sequence of waitingBucket exhausted at ", last));
    }
    const uint64_t seq = static_cast<uint64_t>(last) + 1;
    auto set = Stmt::Make(c, kSetSequence);
    if (!set.ok()) return set.status();
    set->Int(static_cast<int64_t>(seq)).Text(kWaitingBucket);
    if (absl::Status s = set->Run("write sequence"); !s.ok()) return s;
    return seq;
  }

  absl::StatusOr<std::vector<CommandHeader>> CommandWaitingGetBatch(int n) override {
    if (n <= 0) {
      if (absl::Status st = internal::CheckNotInCallback(); !st.ok()) return st;
      return std::vector<CommandHeader>();
    }
    return ReadTxn<std::vector<CommandHeader>>(
        [&](Conn& c) -> absl::StatusOr<std::vector<CommandHeader>> {
          auto stmt = Stmt::Make(c, kBatchWaiting);
          if (!stmt.ok()) return stmt.status();
          stmt->Int(n);
          std::vector<CommandHeader> out;
          while (true) {
            auto row = stmt->Step("read waiting commands");
            if (!row.ok()) return row.status();
            if (!*row) break;
            auto h = DecodeHeader(stmt->ColumnBytes(0));
            if (!h.ok()) return h.status();
            out.push_back(*std::move(h));
          }
          return out;
        });
  }

  absl::StatusOr<std::optional<CommandHeader>> CommandWaitingGet(uint64_t seq) override {
    const std::string key = SequenceKey(seq);
    return DecodeOptional(ReadTxn<std::optional<std::string>>(
        [&](Conn& c) { return GetValue(c, kGetWaiting, key, "get waiting command"); }));
  }

  absl::Status CommandWaitingDelete(uint64_t seq) override {
    const std::string key = SequenceKey(seq);
    return WriteTxn(Sync::kDeferred, [&](Conn& c) -> absl::Status {
      auto stmt = Stmt::Make(c, kDeleteWaiting);
      if (!stmt.ok()) return stmt.status();
      stmt->Blob(key);
      return stmt->Run("delete waiting command");
    });
  }

  absl::Status CommandRunPut(std::string_view commandId, std::string_view requestJson) override {
    if (absl::Status st = RequireId(commandId); !st.ok()) return st;
    if (!IsJsonObject(requestJson)) {
      return absl::InvalidArgumentError("command run record is not a JSON object");
    }
    return WriteTxn(
        [&](Conn& c) { return PutValue(c, kPutRun, commandId, requestJson, "put command run"); });
  }

  absl::StatusOr<std::optional<std::string>> CommandRunGet(std::string_view commandId) override {
    auto raw = ReadTxn<std::optional<std::string>>(
        [&](Conn& c) { return GetValue(c, kGetRun, commandId, "get command run"); });
    if (!raw.ok() || !raw->has_value()) return raw;
    if (!IsJsonObject(**raw)) {
      return absl::DataLossError("decode command run record: not a JSON object");
    }
    return raw;
  }

  void Close() override {
    if (!internal::CheckNotInCallback().ok()) {
      TLOG("warning: the command store cannot be closed from inside an UpdateHeader change");
      return;
    }
    std::unique_lock life(life_mu_);
    if (closed_) return;
    closed_ = true;
    std::vector<std::unique_ptr<Conn>> readers;
    {
      std::lock_guard l(readers_mu_);
      readers.swap(idle_readers_);
    }
    absl::Status st;
    for (auto& r : readers) st.Update(r->Close());
    {
      std::lock_guard l(write_mu_);
      st.Update(writer_->Close());
      writer_.reset();
    }
    if (!st.ok()) TLOG("warning: {}", std::string(st.message()));
    // Last, and only now: see the note on locks at the top of this file.
    ::close(lock_fd_);
    lock_fd_ = -1;
  }

 private:
  static bool IsJsonObject(std::string_view text) {
    const auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    return !doc.is_discarded() && doc.is_object();
  }

  // Runs `body` in one write transaction on the writer connection; commits when it succeeds,
  // rolls back otherwise.
  absl::Status WriteTxn(const std::function<absl::Status(Conn&)>& body) {
    return WriteTxn(Sync::kDurable, body);
  }
  absl::Status WriteTxn(Sync sync, const std::function<absl::Status(Conn&)>& body) {
    if (absl::Status st = internal::CheckNotInCallback(); !st.ok()) return st;
    std::shared_lock life(life_mu_);
    if (closed_) return ClosedError();
    std::lock_guard l(write_mu_);
    Conn& c = *writer_;
    // The level can only change between transactions. In WAL mode a FULL commit syncs the
    // log, and with it every NORMAL commit written before it: the log is only ever appended
    // to, and recovery keeps the longest intact prefix of it.
    if (sync != writer_sync_) {
      const bool durable = sync == Sync::kDurable;
      absl::Status set =
          c.Exec(durable ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL",
                 "set synchronous mode");
      if (set.ok()) {
        writer_sync_ = sync;
      } else if (durable) {
        return set;  // never a durable write at a lower level
      }
      // A deferred write that stays at FULL is merely durable.
    }
    // IMMEDIATE takes the write lock at once instead of upgrading a read lock later.
    if (absl::Status st = c.Exec("BEGIN IMMEDIATE", "begin transaction"); !st.ok()) return st;
    absl::Status st = body(c);
    if (st.ok()) st = c.Exec("COMMIT", "commit transaction");
    if (!st.ok()) {
      // After a failed COMMIT SQLite may already have rolled back; the error is then moot.
      (void)c.Exec("ROLLBACK", "roll back transaction");
    }
    return st;
  }

  // Runs `body` on a reader connection. A single SELECT is its own read transaction, a
  // consistent snapshot of the database.
  template <typename T>
  absl::StatusOr<T> ReadTxn(const std::function<absl::StatusOr<T>(Conn&)>& body) {
    if (absl::Status st = internal::CheckNotInCallback(); !st.ok()) return st;
    std::shared_lock life(life_mu_);
    if (closed_) return ClosedError();
    auto conn = AcquireReader();
    if (!conn.ok()) return conn.status();
    absl::StatusOr<T> result = body(**conn);
    ReleaseReader(*std::move(conn));
    return result;
  }

  absl::StatusOr<std::unique_ptr<Conn>> AcquireReader() {
    {
      std::lock_guard l(readers_mu_);
      if (!idle_readers_.empty()) {
        auto c = std::move(idle_readers_.back());
        idle_readers_.pop_back();
        return c;
      }
    }
    auto c = Conn::Open(Layout().DatabasePath());
    if (!c.ok()) return c.status();
    if (absl::Status st = (*c)->Exec("PRAGMA query_only = 1", "open reader"); !st.ok()) return st;
    return c;
  }

  void ReleaseReader(std::unique_ptr<Conn> c) {
    std::lock_guard l(readers_mu_);
    if (idle_readers_.size() < kMaxIdleReaders) idle_readers_.push_back(std::move(c));
  }

  base::Clock& clock_;  // constant after construction
  int lock_fd_;         // holds the flock; guarded by life_mu_ (exclusive)

  // Shared by every operation while it runs, exclusive for Close: Close waits for operations
  // in flight and later operations see closed_.
  std::shared_mutex life_mu_;
  bool closed_ ABSL_GUARDED_BY(life_mu_) = false;

  std::mutex write_mu_;
  std::unique_ptr<Conn> writer_ ABSL_GUARDED_BY(write_mu_);
  // The synchronous level the writer is set to (FULL when opened).
  Sync writer_sync_ ABSL_GUARDED_BY(write_mu_) = Sync::kDurable;

  std::mutex readers_mu_;
  std::vector<std::unique_ptr<Conn>> idle_readers_ ABSL_GUARDED_BY(readers_mu_);
};

// Takes flock(LOCK_EX) on `fd`, trying again every kLockRetryInterval until kLockTimeout has
// passed. The budget is counted both in requested sleeps and on the clock, so a sleeper that
// returns at once (tests) still ends the wait, and a slow real one never stretches it.
absl::Status LockExclusive(int fd, const std::string& path, base::Clock& clock,
                           base::Sleeper& sleeper) {
  const base::MonoTime start = clock.MonoNow();
  base::Duration slept{0};
  while (true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return absl::OkStatus();
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return base::ErrnoError("lock", path, errno);
    if (slept >= kLockTimeout || clock.MonoNow() - start >= kLockTimeout) {
      return absl::DeadlineExceededError(
          internal::Cat("timeout: database ", path, " is locked by another process"));
    }
    sleeper.Sleep(kLockRetryInterval);
    slept += kLockRetryInterval;
  }
}

}  // namespace

absl::StatusOr<CommandHeader> FileBackedStore::UpdateHeader(
    std::string_view commandId, const std::function<absl::Status(CommandHeader&)>& change) {
  auto txn = UpdateCommand(commandId, [&](CommandTxn& t) { return change(t.header); });
  if (!txn.ok()) return txn.status();
  return std::move(txn->header);
}

absl::Status FileBackedStore::CheckTxn(std::string_view commandId, const CommandTxn& txn,
                                       const std::optional<std::string>& storedRun,
                                       const std::optional<std::string>& storedProcess) {
  if (txn.header.commandid() != commandId) {
    return absl::InvalidArgumentError(
        internal::Cat("update of command ", commandId, " changed its id"));
  }
  for (const auto& [record, stored] :
       {std::pair(&txn.runRecord, &storedRun), std::pair(&txn.processRecord, &storedProcess)}) {
    if (!record->has_value() || *record == *stored) continue;
    const auto doc = nlohmann::json::parse(**record, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      return absl::InvalidArgumentError(
          internal::Cat("record of command ", commandId, " is not a JSON object"));
    }
  }
  return absl::OkStatus();
}

absl::StatusOr<std::unique_ptr<CmdStore>> NewLocalStore(const StoreOptions& options) {
  StateLayout layout(options.stateRoot);
  base::Clock& clock = options.clock ? *options.clock : base::Clock::Real();
  base::ClockSleeper real_sleeper(base::Clock::Real(), 1.0);
  base::Sleeper& sleeper = options.sleeper ? *options.sleeper : real_sleeper;

  for (const std::string& dir :
       {layout.ContentDir(), layout.WorkingDirRoot(), layout.DatabaseDir()}) {
    if (absl::Status st = MkdirAll(dir, kPrivateDirMode); !st.ok())
      TLOG("warning: {}", std::string(st.message()));
  }
  // Directories left by an older installation (made before the umask) are made private too:
  // the working directories under them hold scripts that root runs.
  for (const std::string& dir : {layout.CommandsRoot(), layout.ContentDir(),
                                 layout.WorkingDirRoot(), layout.DatabaseDir()}) {
    if (::chmod(dir.c_str(), kPrivateDirMode) != 0 && errno != ENOENT) {
      TLOG("warning: {}", std::string(base::ErrnoError("chmod", dir, errno).message()));
    }
  }

  // Created here rather than by SQLite so that the database (which holds command outputs)
  // is readable by its owner only; SQLite gives its -wal and -shm files the same mode.
  const std::string path = layout.DatabasePath();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::ErrnoError("open", path, errno);
  if (absl::Status st = LockExclusive(fd, path, clock, sleeper); !st.ok()) {
    ::close(fd);
    return st;
  }

  auto writer = Conn::Open(path);
  absl::Status st = writer.status();
  if (st.ok()) {
    // journal_mode answers with the mode in force; anything but "wal" means it did not take.
    auto mode = Stmt::Make(**writer, "PRAGMA journal_mode = WAL");
    if (!mode.ok()) {
      st = mode.status();
    } else if (auto row = mode->Step("set journal mode"); !row.ok()) {
      st = row.status();
    } else if (!*row || mode->ColumnBytes(0) != "wal") {
      st = absl::InternalError(internal::Cat("open database ", path, ": WAL mode not available"));
    }
  }
  if (st.ok()) st = (*writer)->Exec("PRAGMA synchronous = FULL", "set synchronous mode");
  if (st.ok()) {
    for (const char* sql : kCreateBuckets) {
      const std::string txn = internal::Cat("BEGIN IMMEDIATE;", sql, ";COMMIT");
      // The error reads "create bucket: <cause>".
      st = (*writer)->Exec(txn.c_str(), "create bucket");
      if (!st.ok()) {
        (void)(*writer)->Exec("ROLLBACK", "roll back transaction");
        break;
      }
    }
  }
  if (!st.ok()) {
    if (writer.ok()) writer->reset();  // every connection closed before the lock goes
    ::close(fd);
    return st;
  }
  return std::unique_ptr<CmdStore>(
      std::make_unique<LocalStore>(std::move(layout), clock, fd, *std::move(writer)));
}

}  // namespace tolvex::store
