// The store is read with SQLite alone, never through the agent's store (which opens the
// database for writing, makes directories and holds the agent's exclusive lock). How the
// database is opened depends on whether the agent holds it:
//
// - The agent holds flock(LOCK_EX) on the database file for as long as its store is open. A
//   shared flock that cannot be had therefore means the agent runs; its -wal and -shm files
//   exist, and a plain read-only connection takes part in the WAL protocol like any reader
//   (it reads the log and marks its place in the -shm index, never the database or the log).
// - A shared flock that is granted means the agent is stopped, and holding it keeps an agent
//   that starts now waiting (for at most its lock time-out) until we are done. A read-only
//   connection would create the -wal and -shm files if they were missing, so:
//   - no log, or an empty one (the agent closed the store cleanly): everything is in the
//     database file, which is opened as immutable (no locks, no other files);
//   - a log with content (the agent was killed): it is read with the -shm index opened
//     read-only (readonly_shm; SQLite then builds its index in memory when needed);
//   - a log with content but no index: refused, since reading would create the index.
//
// Everything that is shown passes through one redaction (Redacted below) whether it is
// printed as a table or as JSON, so both forms show the same.
#include "plugins/tolvex/inspect/inspect.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/errors.h"
#include "base/format.h"
#include "plugins/tolvex/cmdproto/text.h"
#include "plugins/tolvex/config/config.h"
#include "plugins/tolvex/config/flagset.h"
#include "plugins/tolvex/store/content_store.h"
#include "plugins/tolvex/store/dirs.h"
#include "plugins/tolvex/store/serialize.h"
#include "sdk/common/http.h"
#include "sdk/common/sdk_time.h"

namespace tolvex::inspect {
namespace {

using Json = nlohmann::ordered_json;
using store::CommandHeader;

constexpr std::string_view kProgram = "tolvex-state";
// Records bigger than this are not read into memory: a content record holds the script
// inline, which the service bounds far below this.
constexpr size_t kMaxRecordBytes = 4 << 20;
// At most this many files of one command are listed.
constexpr size_t kMaxFiles = 1000;

// ------------------------------------------------------------------------------ options

// Listed by name in the usage text.
const plugin::Flag<Invocation> kFlags[] = {
    {.name = "agent-config",
     .help = "agent config yml file whose stateRoot is used (default: where the agent looks)",
     .string_field = &Invocation::agentConfig},
    {.name = "json",
     .help = "print one JSON document instead of a table",
     .bool_field = &Invocation::json},
    {.name = "show-secrets",
     .help = "show script text, command output and pre-authenticated URLs in full (root only)",
     .bool_field = &Invocation::showSecrets},
    {.name = "state-root",
     .help = "state root of the agent (default: stateRoot of config.yml)",
     .string_field = &Invocation::stateRoot},
};

// ------------------------------------------------------------------------------ redaction

// The words of a member name: "objectStoragePar" -> object, storage, par; "textSha256" ->
// text, sha256; "ZvkRetryToken" -> zvk, retry, token; "SOURCE_URI" -> source, uri.
std::vector<std::string> NameWords(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (!std::isalnum(c)) {
      flush();
      continue;
    }
    if (std::isupper(c) && !word.empty()) {
      const auto prev = static_cast<unsigned char>(name[i - 1]);
      const bool next_lower =
          i + 1 < name.size() && std::islower(static_cast<unsigned char>(name[i + 1]));
      // A capital starts a word after a lower-case letter or digit, and ends an acronym when
      // a lower-case letter follows it ("PARUrl" -> par, url).
      if (std::islower(prev) || std::isdigit(prev) || (std::isupper(prev) && next_lower)) flush();
    }
    word.push_back(static_cast<char>(std::tolower(c)));
  }
  flush();
  return words;
}

bool IsOneOf(const std::string& word, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

enum class FieldKind { kPlain, kUrl, kSecret };

// What a string member holds, by its name. A name that ends in a word naming a property of a
// value (its digest, type, size, identifier) names no secret even when an earlier word does
// ("textSha256", "outputType", "secretId").
FieldKind KindOf(std::string_view name) {
  const std::vector<std::string> words = NameWords(name);
  if (words.empty()) return FieldKind::kPlain;
  if (IsOneOf(words.back(),
              {"sha256", "sha1", "md5", "digest", "hash", "checksum", "type", "id", "ids", "length",
               "size", "bytes", "count", "name", "state", "status", "code"})) {
    return FieldKind::kPlain;
  }
  for (const std::string& w : words) {
    if (IsOneOf(w, {"uri", "uris", "url", "urls", "par", "pars", "location", "href", "link"})) {
      return FieldKind::kUrl;
    }
  }
  for (const std::string& w : words) {
    if (IsOneOf(w,
                {"text", "script", "scripts", "content", "contents", "output", "secret", "secrets",
                 "password", "passphrase", "token", "credential", "credentials", "private"})) {
      return FieldKind::kSecret;
    }
  }
  return FieldKind::kPlain;
}

std::string Hidden(size_t bytes) { return fmt::format("<{} bytes, hidden>", bytes); }

bool IsSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool EndsUrl(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' ||
         c == '>' || c == '\\' || c == '`';
}

// Free text with every "scheme://..." in it cut to scheme://host.
std::string ScrubUrls(std::string_view text) {
  std::string out;
  size_t copied = 0;  // text before this is in `out`
  size_t from = 0;    // where to look for the next "://"
  for (size_t sep; (sep = text.find("://", from)) != std::string_view::npos;) {
    from = sep + 3;
    size_t start = sep;
    while (start > copied && IsSchemeChar(text[start - 1])) --start;
    while (start < sep && !std::isalpha(static_cast<unsigned char>(text[start]))) ++start;
    if (start == sep) continue;  // no scheme before "://"
    size_t end = sep + 3;
    while (end < text.size() && !EndsUrl(text[end])) ++end;
    out.append(text.substr(copied, start - copied));
    out += sdk::RedactedUrl(text.substr(start, end - start));
    copied = from = end;
  }
  out.append(text.substr(copied));
  return out;
}

// A URL value as it may be shown: scheme://host; a value that names no host is hidden.
std::string ShownUrl(std::string_view value) {
  std::string shown = sdk::RedactedUrl(value);
  if (shown.find("://") == std::string::npos || shown.ends_with("://")) {
    return Hidden(value.size());
  }
  return shown;
}

// `value` (a member named `name`, or inside one) as it may be shown. Applied once, to the
// whole document (a hidden value's placeholder is a text too).
Json Redacted(const Json& value, std::string_view name) {
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, member] : value.items()) out[key] = Redacted(member, key);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& element : value) out.push_back(Redacted(element, name));
    return out;
  }
  if (!value.is_string()) return value;
  const std::string& text = value.get_ref<const std::string&>();
  switch (KindOf(name)) {
    case FieldKind::kSecret:
      return Hidden(text.size());
    case FieldKind::kUrl:
      return ShownUrl(text);
    case FieldKind::kPlain:
      break;
  }
  return ScrubUrls(text);
}

// A stored JSON record (run, process, content), or, when it is not a JSON object, only its
// size and why (its bytes could be anything).
Json RecordJson(const std::string& raw) {
  Json doc = Json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Json{{"error", "not a JSON object"}, {"bytes", raw.size()}};
  }
  return doc;
}

// ------------------------------------------------------------------------------ header

std::string TimeText(const google::protobuf::Timestamp& ts) {
  return sdk::SDKTime::FromUnix(ts.seconds(), ts.nanos()).Format();
}

// Every field of the header in declaration order, by its declared name: enumerations by
// their names, timestamps as RFC 3339 text (null when unset).
Json HeaderJson(const CommandHeader& h) {
  using google::protobuf::FieldDescriptor;
  Json out = Json::object();
  const auto* descriptor = h.GetDescriptor();
  const auto* reflection = h.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* f = descriptor->field(i);
    const std::string& name = f->name();
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        out[name] = reflection->GetInt32(h, f);
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        out[name] = reflection->GetInt64(h, f);
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        out[name] = reflection->GetUInt32(h, f);
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        out[name] = reflection->GetUInt64(h, f);
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        out[name] = reflection->GetBool(h, f);
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        out[name] = reflection->GetString(h, f);
        break;
      case FieldDescriptor::CPPTYPE_ENUM: {
        const int v = reflection->GetEnumValue(h, f);
        if (f->enum_type() == ::cmdproto::CommandState_descriptor()) {
          out[name] = cmdproto::CommandStateName(v);
        } else if (f->enum_type() == ::cmdproto::DeliveryState_descriptor()) {
          out[name] = cmdproto::DeliveryStateName(v);
        } else {
          const auto* value = f->enum_type()->FindValueByNumber(v);
          out[name] = value != nullptr ? value->name() : std::to_string(v);
        }
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        if (f->message_type() == google::protobuf::Timestamp::descriptor()) {
          out[name] = reflection->HasField(h, f)
                          ? Json(TimeText(static_cast<const google::protobuf::Timestamp&>(
                                reflection->GetMessage(h, f))))
                          : Json(nullptr);
        } else {
          out[name] = reflection->HasField(h, f) ? Json("(set)") : Json(nullptr);
        }
        break;
      default:
        out[name] = "(unsupported field type)";
    }
  }
  return out;
}

Json OptionalTime(bool has, const google::protobuf::Timestamp& ts) {
  return has ? Json(TimeText(ts)) : Json(nullptr);
}

// ------------------------------------------------------------------------------ database

// A read-only connection to the store's database, opened as described at the top of this
// file. Closes the connection before it lets go of the lock descriptor (closing any
// descriptor of the file drops this process's POSIX locks on it).
class ReadOnlyDb {
 public:
  static absl::StatusOr<std::unique_ptr<ReadOnlyDb>> Open(const std::string& path,
                                                          base::Clock& clock,
                                                          base::Sleeper& sleeper);
  ~ReadOnlyDb() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  ReadOnlyDb(const ReadOnlyDb&) = delete;
  ReadOnlyDb& operator=(const ReadOnlyDb&) = delete;

  // One read transaction: every query between Begin and End sees the same snapshot.
  absl::Status Begin() { return Exec("BEGIN", "begin read"); }
  void End() { (void)Exec("COMMIT", "end read"); }

  // Runs fixed SQL with `keys` bound as BLOBs; `row` gets each row's columns as bytes.
  absl::Status Query(const char* sql, const std::vector<std::string>& keys,
                     const std::function<void(const std::vector<std::string>&)>& row) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return Error(rc, "read the command store");
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(stmt, sqlite3_finalize);
    for (size_t i = 0; i < keys.size(); ++i) {
      rc = sqlite3_bind_blob64(stmt, static_cast<int>(i + 1), keys[i].data(), keys[i].size(),
                               SQLITE_TRANSIENT);
      if (rc != SQLITE_OK) return Error(rc, "read the command store");
    }
    const int columns = sqlite3_column_count(stmt);
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::vector<std::string> values;
      for (int c = 0; c < columns; ++c) {
        const void* p = sqlite3_column_blob(stmt, c);
        const int n = sqlite3_column_bytes(stmt, c);
        values.emplace_back(p == nullptr ? "" : std::string(static_cast<const char*>(p), n));
      }
      row(values);
    }
    if (rc != SQLITE_DONE) return Error(rc, "read the command store");
    return absl::OkStatus();
  }

  // The tables in the database (an older agent may not have made them all).
  absl::StatusOr<std::set<std::string>> Tables() {
    std::set<std::string> tables;
    absl::Status st = Query("SELECT name FROM sqlite_master WHERE type = 'table'", {},
                            [&](const std::vector<std::string>& r) { tables.insert(r[0]); });
    if (!st.ok()) return st;
    return tables;
  }

 private:
  ReadOnlyDb(base::Clock& clock, base::Sleeper& sleeper) : clock_(clock), sleeper_(sleeper) {}

  absl::Status Exec(const char* sql, std::string_view op) {
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return Error(rc, op);
    return absl::OkStatus();
  }

  absl::Status Error(int rc, std::string_view op) const {
    return absl::UnavailableError(fmt::format(
        "{} {}: {}", op, path_, db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)));
  }

  // SQLite's busy handler: waits kBusyRetryInterval through the sleeper until kBusyTimeout
  // has passed, counted both in requested sleeps and on the clock (a sleeper that returns at
  // once still ends the wait; a slow one never stretches it).
  static int OnBusy(void* self, int attempts) {
    auto* db = static_cast<ReadOnlyDb*>(self);
    if (attempts == 0) db->busy_start_ = db->clock_.MonoNow();
    const base::Duration slept = kBusyRetryInterval * attempts;
    if (slept >= kBusyTimeout || db->clock_.MonoNow() - db->busy_start_ >= kBusyTimeout) return 0;
    db->sleeper_.Sleep(kBusyRetryInterval);
    return 1;
  }

  base::Clock& clock_;
  base::Sleeper& sleeper_;
  base::MonoTime busy_start_{};
  std::string path_;
  sqlite3* db_ = nullptr;
  int lock_fd_ = -1;  // holds the shared flock while the agent is stopped
};

bool Exists(const std::string& path, struct stat* st) { return ::lstat(path.c_str(), st) == 0; }

// "file:" URI of `path`, with everything but unreserved characters and '/' percent-escaped.
std::string FileUri(const std::string& path, std::string_view params) {
  std::string out = "file:";
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  out += "?";
  out += params;
  return out;
}

absl::StatusOr<std::unique_ptr<ReadOnlyDb>> ReadOnlyDb::Open(const std::string& path,
                                                             base::Clock& clock,
                                                             base::Sleeper& sleeper) {
  auto db = std::unique_ptr<ReadOnlyDb>(new ReadOnlyDb(clock, sleeper));
  db->path_ = path;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return absl::NotFoundError(fmt::format("no command store at {}", path));
    }
    return base::ErrnoError("open", path, errno);
  }
  db->lock_fd_ = fd;
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::ErrnoError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) {
    return absl::FailedPreconditionError(
        fmt::format("no command store at {}: not a regular file", path));
  }

  std::string params;
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    // The agent holds it (or the lock cannot be asked for): read as one more reader.
    ::close(db->lock_fd_);
    db->lock_fd_ = -1;
    params = "mode=ro";
  } else {
    struct stat wal;
    struct stat shm;
    if (!Exists(path + "-wal", &wal) || wal.st_size == 0) {
      params = "mode=ro&immutable=1";
    } else if (Exists(path + "-shm", &shm)) {
      params = "mode=ro&readonly_shm=1";
    } else {
      return absl::FailedPreconditionError(fmt::format(
          "{}-wal holds changes that are not in the database yet and its index {}-shm is "
          "missing; reading them would create it. Start the agent (it recovers the log) and "
          "try again",
          path, path));
    }
  }

  const int rc =
      sqlite3_open_v2(FileUri(path, params).c_str(), &db->db_,
                      SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return db->Error(rc, "open database");
  sqlite3_extended_result_codes(db->db_, 1);
  sqlite3_busy_handler(db->db_, &ReadOnlyDb::OnBusy, db.get());
  return db;
}

// ------------------------------------------------------------------------------ reads

struct StoredHeader {
  std::string key;  // the commandBucket key: the command id
  std::optional<CommandHeader> header;
  std::string error;  // when the value does not decode
};

StoredHeader DecodeStored(std::string key, const std::string& value) {
  StoredHeader out{std::move(key), std::nullopt, ""};
  absl::StatusOr<CommandHeader> h = store::DecodeHeader(value);
  if (h.ok()) {
    out.header = *std::move(h);
  } else {
    out.error = std::string(h.status().message());
  }
  return out;
}

// The number a process record keeps of how often the command was taken to run.
Json PicksOf(const std::optional<std::string>& record) {
  if (!record) return nullptr;
  const Json doc = Json::parse(*record, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return nullptr;
  auto picks = doc.find("picks");
  return picks != doc.end() && picks->is_number_integer() ? *picks : Json(nullptr);
}

absl::StatusOr<Json> ListJson(ReadOnlyDb& db, const std::set<std::string>& tables) {
  std::vector<StoredHeader> headers;
  std::map<std::string, std::string> processes;
  if (tables.count("commandBucket")) {
    absl::Status st = db.Query(
        "SELECT k, v FROM commandBucket ORDER BY k", {},
        [&](const std::vector<std::string>& r) { headers.push_back(DecodeStored(r[0], r[1])); });
    if (!st.ok()) return st;
  }
  if (tables.count("commandProcessBucket")) {
    absl::Status st = db.Query("SELECT k, v FROM commandProcessBucket", {},
                               [&](const std::vector<std::string>& r) { processes[r[0]] = r[1]; });
    if (!st.ok()) return st;
  }
  // By time created, then id; headers that do not decode last.
  std::stable_sort(
      headers.begin(), headers.end(), [](const StoredHeader& a, const StoredHeader& b) {
        if (a.header.has_value() != b.header.has_value()) return a.header.has_value();
        if (!a.header) return false;
        const auto& ta = a.header->timecreated();
        const auto& tb = b.header->timecreated();
        return std::pair(ta.seconds(), ta.nanos()) < std::pair(tb.seconds(), tb.nanos());
      });
  Json out = Json::array();
  for (const StoredHeader& s : headers) {
    Json row = Json::object();
    row["commandId"] = s.key;
    auto process = processes.find(s.key);
    const std::optional<std::string> record =
        process == processes.end() ? std::nullopt : std::optional<std::string>(process->second);
    if (s.header) {
      const CommandHeader& h = *s.header;
      row["state"] = cmdproto::CommandStateName(h.commandstate());
      row["deliveryState"] = cmdproto::DeliveryStateName(h.deliverystate());
      row["countRuns"] = h.countruns();
      row["picks"] = PicksOf(record);
      row["countAck"] = h.countack();
      row["timeCreated"] = OptionalTime(h.has_timecreated(), h.timecreated());
      row["timeUpdated"] = OptionalTime(h.has_timeupdated(), h.timeupdated());
    } else {
      row["error"] = s.error;
      row["picks"] = PicksOf(record);
    }
    out.push_back(std::move(row));
  }
  return out;
}

absl::StatusOr<Json> QueueJson(ReadOnlyDb& db, const std::set<std::string>& tables) {
  Json waiting = Json::array();
  Json set_aside = Json::array();
  Json last_sequence = nullptr;
  struct Entry {
    uint64_t seq;
    std::string value;
  };
  std::vector<Entry> entries;
  if (tables.count("waitingBucket")) {
    absl::Status st = db.Query("SELECT k, v FROM waitingBucket ORDER BY k", {},
                               [&](const std::vector<std::string>& r) {
                                 entries.push_back({store::SequenceOfKey(r[0]), r[1]});
                               });
    if (!st.ok()) return st;
  }
  for (const Entry& e : entries) {
    Json row = Json::object();
    row["sequence"] = e.seq;
    absl::StatusOr<CommandHeader> queued = store::DecodeHeader(e.value);
    if (!queued.ok()) {
      row["error"] = std::string(queued.status().message());
      row["bytes"] = e.value.size();
      waiting.push_back(std::move(row));
      continue;
    }
    row["commandId"] = queued->commandid();
    // The state the command is in now (the entry keeps the header as it was when queued).
    Json state = nullptr;
    if (tables.count("commandBucket")) {
      absl::Status st =
          db.Query("SELECT v FROM commandBucket WHERE k = ?", {queued->commandid()},
                   [&](const std::vector<std::string>& r) {
                     absl::StatusOr<CommandHeader> now = store::DecodeHeader(r[0]);
                     state = now.ok() ? Json(cmdproto::CommandStateName(now->commandstate()))
                                      : Json("(header does not decode)");
                   });
      if (!st.ok()) return st;
    }
    row["state"] = state;
    waiting.push_back(std::move(row));
  }
  if (tables.count("waitingSetAsideBucket")) {
    absl::Status st =
        db.Query("SELECT k, v FROM waitingSetAsideBucket ORDER BY k", {},
                 [&](const std::vector<std::string>& r) {
                   absl::StatusOr<CommandHeader> h = store::DecodeHeader(r[1]);
                   Json row = Json::object();
                   row["sequence"] = store::SequenceOfKey(r[0]);
                   row["bytes"] = r[1].size();
                   row["error"] = h.ok() ? Json(nullptr) : Json(std::string(h.status().message()));
                   set_aside.push_back(std::move(row));
                 });
    if (!st.ok()) return st;
  }
  if (tables.count("bucketSequence")) {
    absl::Status st = db.Query("SELECT seq FROM bucketSequence WHERE bucket = 'waitingBucket'", {},
                               [&](const std::vector<std::string>& r) {
                                 last_sequence = std::strtoll(r[0].c_str(), nullptr, 10);
                               });
    if (!st.ok()) return st;
  }
  Json out = Json::object();
  out["waiting"] = std::move(waiting);
  out["setAside"] = std::move(set_aside);
  out["lastSequence"] = std::move(last_sequence);
  return out;
}

std::string ModeText(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

std::string TypeOf(mode_t mode) {
  if (S_ISREG(mode)) return "file";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISLNK(mode)) return "symlink";
  return "other";
}

Json FileJson(const std::string& path, const struct stat& st) {
  Json f = Json::object();
  f["path"] = path;
  f["type"] = TypeOf(st.st_mode);
  f["size"] = static_cast<int64_t>(st.st_size);
  f["mode"] = ModeText(st.st_mode);
  return f;
}

// The command's files: its content record and everything under its working directory, by
// path, without following links. Entries that cannot be read are skipped.
Json FilesJson(const store::StateLayout& layout, const std::string& commandId, size_t* omitted) {
  std::vector<std::pair<std::string, struct stat>> found;
  struct stat st;
  if (auto key = store::ContentKey(commandId); key.ok()) {
    if (auto path = layout.AbsPath(*key); path.ok() && Exists(*path, &st)) {
      found.emplace_back(*path, st);
    }
  }
  if (auto wd = layout.AbsCommandWD(commandId); wd.ok() && Exists(*wd, &st)) {
    found.emplace_back(*wd, st);
    if (S_ISDIR(st.st_mode)) {
      std::error_code ec;
      std::filesystem::recursive_directory_iterator it(
          *wd, std::filesystem::directory_options::skip_permission_denied, ec);
      for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string path = it->path().string();
        if (Exists(path, &st)) found.emplace_back(path, st);
      }
    }
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  *omitted = found.size() > kMaxFiles ? found.size() - kMaxFiles : 0;
  Json out = Json::array();
  for (size_t i = 0; i < found.size() && i < kMaxFiles; ++i) {
    out.push_back(FileJson(found[i].first, found[i].second));
  }
  return out;
}

absl::StatusOr<Json> ShowJson(ReadOnlyDb& db, const std::set<std::string>& tables,
                              const store::StateLayout& layout, const std::string& commandId) {
  if (absl::Status st = store::ValidateKey(commandId); !st.ok()) return st;
  auto get = [&](const char* table, const char* sql) -> absl::StatusOr<std::optional<std::string>> {
    std::optional<std::string> value;
    if (!tables.count(table)) return value;
    absl::Status st =
        db.Query(sql, {commandId}, [&](const std::vector<std::string>& r) { value = r[0]; });
    if (!st.ok()) return st;
    return value;
  };
  auto header = get("commandBucket", "SELECT v FROM commandBucket WHERE k = ?");
  if (!header.ok()) return header.status();
  auto run = get("commandRunBucket", "SELECT v FROM commandRunBucket WHERE k = ?");
  if (!run.ok()) return run.status();
  auto process = get("commandProcessBucket", "SELECT v FROM commandProcessBucket WHERE k = ?");
  if (!process.ok()) return process.status();

  std::optional<std::string> content;
  Json content_json = nullptr;
  if (auto key = store::ContentKey(commandId); key.ok()) {
    const store::ContentStore files(layout);
    if (absl::StatusOr<std::string> text = files.Read(*key, kMaxRecordBytes + 1); text.ok()) {
      content = *std::move(text);
      content_json = content->size() > kMaxRecordBytes
                         ? Json{{"error", "too large to read"}, {"bytes", content->size()}}
                         : RecordJson(*content);
    }
  }
  size_t omitted = 0;
  Json files = FilesJson(layout, commandId, &omitted);
  if (!header->has_value() && !run->has_value() && !process->has_value() && files.empty()) {
    return absl::NotFoundError(fmt::format("command {} is not in the store", commandId));
  }

  Json out = Json::object();
  out["commandId"] = commandId;
  if (header->has_value()) {
    StoredHeader s = DecodeStored(commandId, **header);
    if (s.header) {
      out["header"] = HeaderJson(*s.header);
    } else {
      out["header"] = Json{{"error", s.error}, {"bytes", (*header)->size()}};
    }
  } else {
    out["header"] = nullptr;
  }
  out["processRecord"] = process->has_value() ? RecordJson(**process) : Json(nullptr);
  out["lastReport"] = run->has_value() ? RecordJson(**run) : Json(nullptr);
  out["content"] = std::move(content_json);
  out["files"] = std::move(files);
  if (omitted > 0) out["filesNotShown"] = omitted;
  return out;
}

// ------------------------------------------------------------------------------ tables

// A value for a table cell: text as it is when it is printable, %q-quoted otherwise (so
// that stored bytes cannot move the cursor or change the terminal); null as "-".
std::string Cell(const Json& v) {
  if (v.is_null()) return "-";
  if (!v.is_string()) return v.dump(-1, ' ', false, Json::error_handler_t::replace);
  const std::string& s = v.get_ref<const std::string&>();
  // Quote escapes '"' and '\\' in any text; anything else it escapes is what must not reach
  // the terminal as it is.
  std::string plain = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') plain.push_back('\\');
    plain.push_back(c);
  }
  plain.push_back('"');
  std::string quoted = base::Quote(s);
  return !s.empty() && quoted == plain ? s : quoted;
}

// Rows under a header line, columns padded to their widest cell.
std::string Table(const std::vector<std::string>& head,
                  const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> width(head.size());
  for (size_t c = 0; c < head.size(); ++c) width[c] = head[c].size();
  for (const auto& r : rows) {
    for (size_t c = 0; c < r.size() && c < width.size(); ++c)
      width[c] = std::max(width[c], r[c].size());
  }
  std::string out;
  auto line = [&](const std::vector<std::string>& cells) {
    std::string l;
    for (size_t c = 0; c < cells.size(); ++c) {
      l += cells[c];
      if (c + 1 < cells.size()) l.append(width[c] - cells[c].size() + 2, ' ');
    }
    out += l + "\n";
  };
  line(head);
  for (const auto& r : rows) line(r);
  return out;
}

std::string ListTable(const Json& list) {
  if (list.empty()) return "no commands in the store\n";
  std::vector<std::vector<std::string>> rows;
  for (const Json& r : list) {
    if (r.contains("error")) {
      rows.push_back({Cell(r["commandId"]), "(header does not decode: " + Cell(r["error"]) + ")"});
      continue;
    }
    rows.push_back({Cell(r["commandId"]), Cell(r["state"]), Cell(r["deliveryState"]),
                    Cell(r["countRuns"]), Cell(r["picks"]), Cell(r["timeCreated"]),
                    Cell(r["timeUpdated"])});
  }
  return Table({"COMMAND ID", "STATE", "DELIVERY", "RUNS", "PICKS", "CREATED", "UPDATED"}, rows);
}

std::string QueueTable(const Json& queue) {
  std::string out;
  const Json& waiting = queue["waiting"];
  if (waiting.empty()) {
    out += "the waiting queue is empty\n";
  } else {
    std::vector<std::vector<std::string>> rows;
    for (const Json& r : waiting) {
      if (r.contains("error")) {
        rows.push_back({Cell(r["sequence"]), "(entry does not decode: " + Cell(r["error"]) + ")"});
      } else {
        rows.push_back({Cell(r["sequence"]), Cell(r["commandId"]), Cell(r["state"])});
      }
    }
    out += Table({"SEQ", "COMMAND ID", "STATE"}, rows);
  }
  out += "last sequence number: " + Cell(queue["lastSequence"]) + "\n";
  const Json& set_aside = queue["setAside"];
  if (!set_aside.empty()) {
    out += "\nset aside (queue entries that did not decode):\n";
    std::vector<std::vector<std::string>> rows;
    for (const Json& r : set_aside) {
      rows.push_back({Cell(r["sequence"]), Cell(r["bytes"]), Cell(r["error"])});
    }
    out += Table({"SEQ", "BYTES", "ERROR"}, rows);
  }
  return out;
}

// An object as "name  value" lines, nested members as dotted names ("outputContent.exitCode").
void Flatten(const Json& v, const std::string& prefix,
             std::vector<std::vector<std::string>>& rows) {
  if (v.is_object() && !v.empty()) {
    for (const auto& [key, member] : v.items()) {
      Flatten(member, prefix.empty() ? key : prefix + "." + key, rows);
    }
  } else if (v.is_array() && !v.empty()) {
    for (size_t i = 0; i < v.size(); ++i) Flatten(v[i], fmt::format("{}[{}]", prefix, i), rows);
  } else {
    rows.push_back({"  " + prefix, Cell(v)});
  }
}

std::string Section(std::string_view title, const Json& record) {
  std::string out = std::string(title) + "\n";
  if (record.is_null()) return out + "  (none)\n";
  std::vector<std::vector<std::string>> rows;
  Flatten(record, "", rows);
  std::string table = Table({"", ""}, rows);
  return out + table.substr(table.find('\n') + 1);  // without the empty header line
}

std::string ShowTable(const Json& show) {
  std::string out = "command " + Cell(show["commandId"]) + "\n\n";
  out += Section("header (commandBucket)", show["header"]) + "\n";
  out += Section("process record (commandProcessBucket)", show["processRecord"]) + "\n";
  out += Section("last report (commandRunBucket)", show["lastReport"]) + "\n";
  out += Section("content (commands/content)", show["content"]) + "\n";
  out += "files\n";
  const Json& files = show["files"];
  if (files.empty()) return out + "  (none)\n";
  std::vector<std::vector<std::string>> rows;
  for (const Json& f : files) {
    rows.push_back({"  " + Cell(f["type"]), Cell(f["mode"]), Cell(f["size"]), Cell(f["path"])});
  }
  out += Table({"  TYPE", "MODE", "SIZE", "PATH"}, rows);
  if (show.contains("filesNotShown")) {
    out += fmt::format("  ... and {} more\n", show["filesNotShown"].get<size_t>());
  }
  return out;
}

Outcome Failure(std::string_view message) {
  return Outcome{1, "", fmt::format("{}: {}\n", kProgram, message)};
}
Outcome Failure(const absl::Status& status) { return Failure(std::string(status.message())); }

}  // namespace

std::string UsageText(std::string_view program, std::string_view version) {
  std::string out = fmt::format(
      "{} (tolvex {}): shows what the agent's local command store holds, without changing it.\n"
      "\nUsage: {} [options] list | queue | show ID\n"
      "  list     every command: state, delivery state, runs started, times taken, times\n"
      "  queue    the waiting queue in its order, and the entries set aside\n"
      "  show ID  one command: header, process record, last report, content and files\n\n"
      "Options:\n",
      kProgram, version, program);
  out += plugin::FlagUsage(kFlags);
  out += "  -h\tthis text\n";
  return out;
}

ParseResult ParseArgs(const std::vector<std::string>& args, std::string_view version) {
  ParseResult result;
  const std::string program = args.empty() ? std::string(kProgram) : args[0];
  auto fail = [&](const std::string& error) {
    result.output = error + "\n" + UsageText(program, version);
    result.exitStatus = 2;
    return result;
  };
  plugin::FlagScan scan =
      plugin::ParseFlagTable(args, kFlags, plugin::Positionals::kInterleaved, result.invocation);
  if (scan.status == plugin::FlagScan::Status::kHelp) {
    result.output = UsageText(program, version);
    result.exitStatus = 0;
    return result;
  }
  if (scan.status == plugin::FlagScan::Status::kError) return fail(scan.error);
  const std::vector<std::string>& positional = scan.args;
  if (positional.empty()) return fail("missing sub-command: list, queue or show ID");
  const std::string& command = positional[0];
  size_t want = 1;
  if (command == "list") {
    result.invocation.command = Command::kList;
  } else if (command == "queue") {
    result.invocation.command = Command::kQueue;
  } else if (command == "show") {
    result.invocation.command = Command::kShow;
    if (positional.size() < 2) return fail("show needs a command id");
    result.invocation.commandId = positional[1];
    want = 2;
  } else {
    return fail("unknown sub-command " + base::Quote(command));
  }
  if (positional.size() > want) {
    return fail("unexpected argument " + base::Quote(positional[want]) + " after " + command);
  }
  return result;
}

std::string ResolveStateRoot(const Invocation& invocation) {
  if (!invocation.stateRoot.empty()) return invocation.stateRoot;
  for (const std::string& path : plugin::ConfigCandidates(invocation.agentConfig)) {
    plugin::CommandConfig config;
    if (plugin::DecodeConfigFile(path, config).ok()) {
      return config.StateRoot.empty() ? std::string(store::kDefaultStateRoot) : config.StateRoot;
    }
  }
  return std::string(store::kDefaultStateRoot);
}

Outcome Run(const Invocation& invocation, const Environment& env) {
  if (invocation.showSecrets && env.euid != 0) {
    return Failure(
        "-show-secrets shows script text and pre-authenticated URLs and is for root only "
        "(effective uid 0)");
  }
  const store::StateLayout layout(ResolveStateRoot(invocation));
  base::Clock& clock = env.clock != nullptr ? *env.clock : base::Clock::Real();
  base::ClockSleeper real_sleeper(base::Clock::Real(), 1.0);
  base::Sleeper& sleeper = env.sleeper != nullptr ? *env.sleeper : real_sleeper;

  absl::StatusOr<std::unique_ptr<ReadOnlyDb>> db =
      ReadOnlyDb::Open(layout.DatabasePath(), clock, sleeper);
  if (!db.ok()) return Failure(db.status());
  if (absl::Status st = (*db)->Begin(); !st.ok()) return Failure(st);
  absl::StatusOr<Json> doc = absl::UnknownError("no sub-command");
  absl::StatusOr<std::set<std::string>> tables = (*db)->Tables();
  if (!tables.ok()) {
    doc = tables.status();
  } else {
    switch (invocation.command) {
      case Command::kList:
        doc = ListJson(**db, *tables);
        break;
      case Command::kQueue:
        doc = QueueJson(**db, *tables);
        break;
      case Command::kShow:
        doc = ShowJson(**db, *tables, layout, invocation.commandId);
        break;
    }
  }
  (*db)->End();
  db->reset();
  if (!doc.ok()) return Failure(doc.status());
  if (!invocation.showSecrets) doc = Redacted(*doc, "");

  Outcome out;
  if (invocation.json) {
    out.out = doc->dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    return out;
  }
  switch (invocation.command) {
    case Command::kList:
      out.out = ListTable(*doc);
      break;
    case Command::kQueue:
      out.out = QueueTable(*doc);
      break;
    case Command::kShow:
      out.out = ShowTable(*doc);
      break;
  }
  return out;
}

}  // namespace tolvex::inspect
