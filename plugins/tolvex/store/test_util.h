// Helpers for the store's tests: raw access to the database and the engines under test.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plugins/tolvex/store/memory_store.h"
#include "plugins/tolvex/store/store.h"

namespace tolvex::store::fakes {

// A raw connection to a store's database file, next to the store itself, for looking at and
// planting stored bytes. SQL here is the tests' own fixed text with bound values.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db_);
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close(db_); }

  void Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err ? err : "?");
    }
    sqlite3_free(err);
  }

  // Runs `sql` with `params` bound as BLOBs; returns the first column of every row.
  std::vector<std::string> Query(const std::string& sql,
                                 const std::vector<std::string>& params = {}) {
    std::vector<std::string> rows;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return rows;
    }
    for (size_t i = 0; i < params.size(); ++i) {
      sqlite3_bind_blob(stmt, static_cast<int>(i + 1), params[i].data(),
                        static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const void* p = sqlite3_column_blob(stmt, 0);
      rows.emplace_back(p ? static_cast<const char*>(p) : "", sqlite3_column_bytes(stmt, 0));
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

inline const char* TableOf(MemoryStore::Bucket b) {
  switch (b) {
    case MemoryStore::Bucket::kCommand:
      return "commandBucket";
    case MemoryStore::Bucket::kWaiting:
      return "waitingBucket";
    case MemoryStore::Bucket::kCommandRun:
      return "commandRunBucket";
    case MemoryStore::Bucket::kCommandProcess:
      return "commandProcessBucket";
  }
  return "";
}

// One engine under the shared tests.
struct Backend {
  std::string name;
  std::function<std::unique_ptr<CmdStore>(const std::string& root, base::Clock& clock)> open;
  // Stores raw bytes under a key of a bucket of an open store.
  std::function<void(CmdStore& store, const std::string& root, MemoryStore::Bucket bucket,
                     const std::string& key, const std::string& value)>
      plant;
};

inline std::vector<Backend> AllBackends() {
  return {
      {"sqlite",
       [](const std::string& root, base::Clock& clock) {
         StoreOptions opts;
         opts.stateRoot = root;
         opts.clock = &clock;
         auto s = NewLocalStore(opts);
         EXPECT_TRUE(s.ok()) << s.status();
         return s.ok() ? *std::move(s) : nullptr;
       },
       [](CmdStore&, const std::string& root, MemoryStore::Bucket bucket, const std::string& key,
          const std::string& value) {
         RawDb db(StateLayout(root).DatabasePath());
         db.Query(
             std::string("INSERT OR REPLACE INTO ") + TableOf(bucket) + " (k, v) VALUES (?, ?)",
             {key, value});
       }},
      {"memory",
       [](const std::string& root, base::Clock& clock) -> std::unique_ptr<CmdStore> {
         return std::make_unique<MemoryStore>(StateLayout(root), clock);
       },
       [](CmdStore& store, const std::string&, MemoryStore::Bucket bucket, const std::string& key,
          const std::string& value) {
         static_cast<MemoryStore&>(store).SetRawValue(bucket, key, value);
       }},
  };
}

}  // namespace tolvex::store::fakes
