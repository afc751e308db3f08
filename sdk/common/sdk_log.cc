/*
 * Formats and routes the SDK's own log lines and sets up the process-wide logger. Write drops
 * messages above the logger's level. A capturing logger stores the bare message; any other logger
 * builds "prefix timestamp file:line: message", ends it with a line feed and hands it to its sink.
 * FromEnvironment takes the level from ZRI_SDK_DEBUG and picks the outputs from the output mode:
 * standard error, a file opened by OpenLogFile, or both, behind one LineWriter. InitSdkLog
 * publishes one logger through an atomic pointer; DefaultSdkLogger returns it, or else a
 * stderr-only logger built once.
 */
#include "sdk/common/sdk_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "absl/strings/ascii.h"
#include "base/errors.h"
#include "sdk/common/strings.h"

namespace tolvex::sdk {
namespace {

// kInfo and every other level fall to "INFO "; kNone never gets here because Enabled rejects it.
std::string_view Prefix(SdkLogLevel level) {
  switch (level) {
    case SdkLogLevel::kVerbose:
      return "VERBOSE ";
    case SdkLogLevel::kDebug:
      return "DEBUG ";
    default:
      return "INFO ";
  }
}

std::string_view BaseName(const char* file) {
  std::string_view path(file ? file : "???");
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "2006/01/02 15:04:05.000000 " in local time.
std::string Timestamp() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the additions.
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(tv.tv_usec));
}

// Writes whole lines to a set of files; each line under one lock so lines never interleave.
class LineWriter {
 public:
  explicit LineWriter(std::vector<FILE*> outs) : outs_(std::move(outs)) {}
  // Each output is flushed while the lock is held, so a line is complete in every output before
  // another thread writes.
  void Write(std::string_view line) {
    std::lock_guard<std::mutex> lock(mu_);
    for (FILE* out : outs_) {
      fwrite(line.data(), 1, line.size(), out);
      fflush(out);
    }
  }

 private:
  std::mutex mu_;
  const std::vector<FILE*> outs_;
};

// nullopt only for an unset variable; a set but empty one gives an empty string.
std::optional<std::string> ProcessGetenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Opens `path` for appending. A file made here gets exactly kLogFileMode: open applies the
// umask, and setting the umask around the call instead would change it for every file that
// other threads create meanwhile. An existing file keeps its mode.
absl::StatusOr<FILE*> OpenLogFile(const std::string& path) {
  constexpr mode_t kLogFileMode = 0644;
  int fd = -1;
  // A file removed between the two opens is made on the next round.
  for (int round = 0; round < 3 && fd < 0; ++round) {
    // O_EXCL makes this fail with EEXIST when the file exists, so only a file this call created
    // gets the fchmod below.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, kLogFileMode);
    if (fd >= 0) {
      // Sets exactly 0644, restoring any bits the umask removed at creation.
      if (::fchmod(fd, kLogFileMode) != 0) {
        absl::Status err = base::ErrnoError("chmod", path);
        ::close(fd);
        return err;
      }
      break;
    }
    if (errno != EEXIST) return base::ErrnoError("open", path);
    // The file exists, so it is opened without O_CREAT. ENOENT means it was removed meanwhile, and
    // the loop tries creating it again, for three rounds in all.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) return base::ErrnoError("open", path);
  }
  // After three rounds lost to removals, errno is still the ENOENT from the last open.
  if (fd < 0) return base::ErrnoError("open", path);
  // Mode "a" matches the O_APPEND descriptor; once fdopen succeeds, the FILE owns fd.
  FILE* file = ::fdopen(fd, "a");
  if (file == nullptr) {
    // fdopen failed, so the descriptor is still open here and must be closed by this code.
    absl::Status err = base::ErrnoError("open", path);
    ::close(fd);
    return err;
  }
  return file;
}

}  // namespace

SdkLogger::SdkLogger(SdkLogLevel level, Sink sink) : level_(level), sink_(std::move(sink)) {}

SdkLogLevel SdkLogger::ParseLevel(const std::optional<std::string>& value) {
  // Unset means no logging; the matching below ignores case.
  if (!value) return SdkLogLevel::kNone;
  std::string v = ToLower(*value);
  if (v == "null") return SdkLogLevel::kNone;
  if (v == "i" || v == "info") return SdkLogLevel::kInfo;
  if (v == "d" || v == "debug") return SdkLogLevel::kDebug;
  if (v == "v" || v == "verbose" || v == "1") return SdkLogLevel::kVerbose;
  // Any other set value, including an empty string or "2", gives kInfo; "1" is the only digit that
  // selects verbose.
  return SdkLogLevel::kInfo;
}

absl::StatusOr<std::shared_ptr<SdkLogger>> SdkLogger::FromEnvironment(const EnvLookup& getenv_in) {
  // A null lookup reads the real process environment.
  EnvLookup getenv = getenv_in ? getenv_in : EnvLookup(ProcessGetenv);
  std::optional<std::string> debug = getenv("ZRI_SDK_DEBUG");
  SdkLogLevel level = ParseLevel(debug);
  std::vector<FILE*> outs{stderr};
  // Output mode and file apply whenever ZRI_SDK_DEBUG is set, even to a value that parses to
  // kNone.
  if (debug) {
    std::string mode = ToLower(getenv("ZRI_SDK_LOG_OUTPUT_MODE").value_or(""));
    bool to_file = mode == "file" || mode == "f";
    bool combine = mode == "combine" || mode == "c";
    if (to_file || combine) {
      std::string path = getenv("ZRI_SDK_LOG_FILE").value_or("");
      if (path.empty()) {
        // With no name given, the file is named from the current Unix time in seconds, relative to
        // the working directory.
        path = fmt::format("logging_{}.log", static_cast<long long>(std::time(nullptr)));
      }
      // Kept open for the life of the process.
      absl::StatusOr<FILE*> file = OpenLogFile(path);
      if (!file.ok()) {
        // The logger being built does not exist yet, so a temporary verbose logger writing
        // straight to standard error reports the open error.
        SdkLogger(SdkLogLevel::kVerbose, [](SdkLogLevel, std::string_view line) {
          fwrite(line.data(), 1, line.size(), stderr);
          fflush(stderr);
        }).Write(SdkLogLevel::kVerbose, __FILE__, __LINE__, Msg(file.status()));
        return file.status();
      }
      // "file" writes only to the file; "combine" writes to standard error and the file.
      outs = to_file ? std::vector<FILE*>{*file} : std::vector<FILE*>{stderr, *file};
    }
  }
  // Every copy of the sink shares this one LineWriter, so its lock orders lines from all threads.
  auto writer = std::make_shared<LineWriter>(std::move(outs));
  auto logger = std::make_shared<SdkLogger>(
      level, [writer](SdkLogLevel, std::string_view line) { writer->Write(line); });
  if (debug) {
    // Written at info level, so it appears at every level except kNone.
    logger->Write(SdkLogLevel::kInfo, __FILE__, __LINE__,
                  fmt::format("logger level set to:  {}", static_cast<int>(level)));
  }
  return logger;
}

std::shared_ptr<SdkLogger> SdkLogger::Capturing(SdkLogLevel level) {
  auto capture = std::make_shared<Capture>();
  // The null sink never runs, because Write takes the capture branch first.
  auto logger = std::make_shared<SdkLogger>(level, nullptr);
  logger->capture_ = capture;
  return logger;
}

void SdkLogger::Write(SdkLogLevel at, const char* file, int line, std::string_view message) const {
  if (!Enabled(at)) return;
  // Captures the bare message, before any prefix or line-feed handling.
  if (capture_) {
    std::lock_guard<std::mutex> lock(capture_->mu);
    capture_->lines.emplace_back(message);
    return;
  }
  if (!sink_) return;
  std::string text =
      fmt::format("{}{}{}:{}: {}", Prefix(at), Timestamp(), BaseName(file), line, message);
  // Adds a line feed only when missing, so "done\n" stays one line instead of gaining an empty
  // one.
  if (text.empty() || text.back() != '\n') text += '\n';
  sink_(at, text);
}

std::vector<std::string> SdkLogger::Captured() const {
  if (!capture_) return {};
  std::lock_guard<std::mutex> lock(capture_->mu);
  // Returns a copy taken under the lock.
  return capture_->lines;
}

namespace {

// Set once by InitSdkLog before any thread starts; never freed (loggers outlive every thread).
std::atomic<const std::shared_ptr<SdkLogger>*> installed_logger{nullptr};

}  // namespace

absl::Status InitSdkLog(const SdkLogger::EnvLookup& getenv) {
  // A second call sees the pointer the first one stored and fails. On error nothing is stored.
  if (installed_logger.load(std::memory_order_acquire) != nullptr) {
    return absl::FailedPreconditionError("the SDK log is already set up");
  }
  absl::StatusOr<std::shared_ptr<SdkLogger>> logger = SdkLogger::FromEnvironment(getenv);
  if (!logger.ok()) return logger.status();
  installed_logger.store(new std::shared_ptr<SdkLogger>(*std::move(logger)),
                         std::memory_order_release);
  return absl::OkStatus();
}

const std::shared_ptr<SdkLogger>& DefaultSdkLogger() {
  // Once InitSdkLog has stored a logger, every call returns that one.
  if (const std::shared_ptr<SdkLogger>* logger = installed_logger.load(std::memory_order_acquire)) {
    return *logger;
  }
  // Without the output mode no file is opened, so this cannot fail and touches nothing on disk.
  static const std::shared_ptr<SdkLogger>* standard_error = new std::shared_ptr<SdkLogger>(
      *SdkLogger::FromEnvironment([](const std::string& name) -> std::optional<std::string> {
        // Only the output mode is hidden, so the level still follows ZRI_SDK_DEBUG.
        if (name == "ZRI_SDK_LOG_OUTPUT_MODE") return std::nullopt;
        return ProcessGetenv(name);
      }));
  // The function-local static is built on the first call made without an installed logger and
  // reused afterwards.
  return *standard_error;
}

}  // namespace tolvex::sdk
