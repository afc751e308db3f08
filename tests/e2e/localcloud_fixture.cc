/*
 * Starts the local cloud script as a python3 child connected by two close-on-exec pipes, reads the
 * one JSON line of addresses it prints on standard output, and then acts as a client of its
 * control interface. Start is the only way to get an instance: it fills the pid, both descriptors,
 * addresses_ and admin_client_ before anything else runs. Address, endpoint_overrides and every
 * admin path read addresses_. Admin encodes JSON and hands it to AdminBytes, and Set, Requests,
 * the waits and LastRequestSeq build their paths on Admin. Stop, which the destructor runs, closes
 * the child's stdin, sends SIGTERM and reaps the child, then resets the pid and both descriptors
 * to -1 so that a second Stop does nothing.
 */
#include "tests/e2e/localcloud_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/errors.h"
#include "sdk/common/curl_client.h"
#include "sdk/common/strings.h"

namespace tolvex::e2e {
namespace {

// Used both as the program execv runs and as argv[0].
constexpr char kPython[] = "/usr/bin/python3";
// One deadline for the whole addresses line, counted from the start of the read and not per byte.
constexpr auto kStartLimit = std::chrono::seconds(60);

// Reads one line from `fd` before `deadline` (a guard against a child that never answers).
absl::StatusOr<std::string> ReadLine(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  char c;
  for (;;) {
    // The time left is worked out again on every pass, so retries after EINTR and byte-by-byte
    // reads all share one deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return absl::DeadlineExceededError("no addresses line from localcloud");
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("poll", "localcloud stdout");
    }
    // A poll that times out loops back, and the next pass sees no time left and returns
    // DeadlineExceeded.
    if (ready == 0) continue;
    // One byte at a time, so nothing after the newline is taken out of the pipe.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("read", "localcloud stdout");
    }
    // End of file before a newline: the child exited or closed its stdout, for example when execv
    // failed and the child called _exit(127).
    if (n == 0) return absl::UnavailableError("localcloud ended before printing its addresses");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

absl::StatusOr<std::string> SourceDir() {
  const char* dir = std::getenv("TOLVEX_SOURCE_DIR");
  // An empty value counts as unset.
  if (dir == nullptr || *dir == '\0') {
    return absl::FailedPreconditionError("TOLVEX_SOURCE_DIR is not set");
  }
  return std::string(dir);
}

std::optional<std::string> LeftoversDir() {
  const char* dir = std::getenv("TOLVEX_E2E_LEFTOVERS");
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  std::error_code ec;
  // Creation errors are ignored here; the path is still returned, and a later mkdtemp under it
  // reports the failure.
  std::filesystem::create_directories(dir, ec);
  return std::string(dir);
}

absl::StatusOr<std::string> MakeUniqueDir(const std::string& parent, const std::string& prefix) {
  std::string pattern = parent + "/" + prefix + "XXXXXX";
  // mkdtemp replaces the trailing six X's in the buffer itself, so the returned pattern is the
  // created path.
  if (::mkdtemp(pattern.data()) == nullptr) return base::ErrnoError("mkdtemp", pattern);
  return pattern;
}

absl::StatusOr<std::unique_ptr<LocalCloud>> LocalCloud::Start(std::vector<std::string> extra_args) {
  absl::StatusOr<std::string> source = SourceDir();
  if (!source.ok()) return source.status();
  std::string script = *source + "/localcloud/localcloud.py";

  // --exit-on-stdin-eof ties the child's life to our end of the stdin pipe.
  std::vector<std::string> args = {kPython, script, "--exit-on-stdin-eof"};
  if (std::optional<std::string> leftovers = LeftoversDir()) {
    absl::StatusOr<std::string> data = MakeUniqueDir(*leftovers, "localcloud-");
    if (!data.ok()) return data.status();
    // The same fresh directory serves as both the data directory and the record directory.
    args.insert(args.end(), {"--data-dir", *data, "--record-dir", *data});
  }
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  // argv points into args, so args must stay alive and unchanged until execv.
  for (std::string& a : args) argv.push_back(a.data());
  // execv requires a null-terminated argument list.
  argv.push_back(nullptr);

  int in[2];
  int out[2];
  // O_CLOEXEC keeps these ends out of any other program that gets exec'd. In the child, the copies
  // made by dup2 do not carry the flag, so they survive execv as stdin and stdout.
  if (::pipe2(in, O_CLOEXEC) != 0) return base::ErrnoError("pipe", "");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return base::ErrnoError("pipe", "");
  }
  pid_t pid = ::fork();
  if (pid < 0) return base::ErrnoError("fork", "");
  // In the child, if execv returns, _exit(127) ends it without running the parent's cleanup; the
  // parent then sees end of file in ReadLine.
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::execv(kPython, argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);

  // The constructor is private, hence new. The fields are set before ReadLine so that any early
  // return below destroys the object, and Stop kills and reaps the child.
  std::unique_ptr<LocalCloud> cloud(new LocalCloud());
  cloud->pid_ = pid;
  cloud->stdin_fd_ = in[1];
  cloud->stdout_fd_ = out[0];

  absl::StatusOr<std::string> line =
      ReadLine(cloud->stdout_fd_, std::chrono::steady_clock::now() + kStartLimit);
  if (!line.ok()) return line.status();
  // With exceptions off, bad input parses to a discarded value, which the is_object check rejects
  // along with any non-object JSON.
  cloud->addresses_ = nlohmann::json::parse(*line, nullptr, false);
  if (!cloud->addresses_.is_object()) {
    return absl::InternalError("localcloud printed no JSON addresses: " + *line);
  }
  sdk::HttpClientOptions options;
  options.timeout = std::chrono::seconds(30);
  // Admin calls go straight to the local addresses and ignore any proxy set in the environment.
  options.proxy_from_environment = false;
  absl::StatusOr<std::shared_ptr<sdk::CurlHttpClient>> admin = sdk::CurlHttpClient::Create(options);
  if (!admin.ok()) return admin.status();
  cloud->admin_client_ = *std::move(admin);
  return cloud;
}

LocalCloud::~LocalCloud() { Stop(); }

void LocalCloud::Stop() {
  // Closing stdin first lets the child see end of file even before SIGTERM arrives.
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // waitpid is retried only after EINTR; it blocks until the child has exited.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  stdout_fd_ = -1;
}

std::string LocalCloud::Address(std::string_view key) const {
  auto it = addresses_.find(key);
  // Missing or non-text members give "", so an absent "admin" leaves the request URL as the bare
  // path.
  if (it == addresses_.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

sdk::EndpointOverrides LocalCloud::endpoint_overrides() const {
  sdk::EndpointOverrides overrides;
  auto it = addresses_.find("endpointOverrides");
  if (it == addresses_.end() || !it->is_object()) return overrides;
  for (const auto& [service, url] : it->items()) {
    // Non-text entries are skipped, not reported.
    if (url.is_string()) overrides[service] = url.get<std::string>();
  }
  return overrides;
}

absl::StatusOr<std::string> LocalCloud::AdminBytes(std::string_view method,
                                                   std::string_view path_and_query,
                                                   const std::string* body,
                                                   std::string_view content_type) const {
  sdk::HttpRequest request;
  request.method = std::string(method);
  // The admin address is prefixed to the path, e.g. "<admin>" + "/settings?x=1".
  absl::StatusOr<sdk::Url> url = sdk::Url::Parse(sdk::Cat(Address("admin"), path_and_query));
  if (!url.ok()) return url.status();
  request.url = *std::move(url);
  // A Content-Type header is set only when there is a body.
  if (body != nullptr) {
    request.header.Set("Content-Type", std::string(content_type));
    request.SetBytesBody(*body);
  }
  absl::StatusOr<sdk::HttpResponse> response = admin_client_->Do(request);
  if (!response.ok()) return response.status();
  // Starts as an empty string, so a response without a body reads as "".
  absl::StatusOr<std::string> text = std::string();
  if (response->body) text = sdk::ReadAll(*response->body);
  // The body is closed before either the read status or the HTTP status is checked, so every path
  // below releases it.
  sdk::CloseBodyIfValid(&*response);
  if (!text.ok()) return text.status();
  // Only 200 counts as success; a 204, for instance, comes back as an error carrying the status
  // and body text.
  if (response->status_code != 200) {
    return absl::InternalError(sdk::Cat("localcloud admin ", method, " ", path_and_query, ": ",
                                        response->status, " ", *text));
  }
  return text;
}

absl::StatusOr<nlohmann::json> LocalCloud::Admin(std::string_view method,
                                                 std::string_view path_and_query,
                                                 const nlohmann::json* body) const {
  std::optional<std::string> bytes;
  if (body != nullptr) bytes = body->dump();
  absl::StatusOr<std::string> text =
      AdminBytes(method, path_and_query, bytes ? &*bytes : nullptr, "application/json");
  if (!text.ok()) return text.status();
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded()) return absl::InternalError("localcloud admin answered no JSON: " + *text);
  return j;
}

absl::Status LocalCloud::Set(const nlohmann::json& settings) const {
  return Admin("POST", "/settings", &settings).status();
}

absl::StatusOr<nlohmann::json> LocalCloud::Requests(std::string_view query) const {
  // An empty query gives "/requests"; "service=imds" gives "/requests?service=imds".
  return Admin("GET", query.empty() ? std::string("/requests") : sdk::Cat("/requests?", query));
}

absl::StatusOr<nlohmann::json> LocalCloud::WaitCommand(std::string_view id,
                                                       const Conditions& conditions,
                                                       int timeout_seconds) const {
  // The id and each condition name and value are query-escaped; the timeout is sent so the local
  // cloud bounds its own wait.
  std::string path = sdk::Cat("/wait?commandId=", sdk::QueryEscape(id),
                              "&timeoutSeconds=", std::to_string(timeout_seconds));
  for (const auto& [name, value] : conditions) {
    path += sdk::Cat("&", sdk::QueryEscape(name), "=", sdk::QueryEscape(value));
  }
  return Admin("GET", path);
}

absl::StatusOr<nlohmann::json> LocalCloud::WaitRequests(std::string_view filter, int count,
                                                        int timeout_seconds) const {
  // The filter goes in unescaped, with "&" only when it is non-empty. Filter "op=poll", count 2,
  // timeout 25 gives "/wait-requests?op=poll&count=2&timeoutSeconds=25".
  std::string path = sdk::Cat("/wait-requests?", filter, filter.empty() ? "" : "&",
                              "count=", std::to_string(count),
                              "&timeoutSeconds=", std::to_string(timeout_seconds));
  return Admin("GET", path);
}

absl::StatusOr<int64_t> LocalCloud::LastRequestSeq() const {
  absl::StatusOr<nlohmann::json> requests = Requests();
  if (!requests.ok()) return requests.status();
  int64_t seq = 0;
  // The maximum over all entries; entries without "seq" count as 0, and an empty log gives 0.
  for (const auto& r : *requests) seq = std::max(seq, r.value("seq", int64_t{0}));
  return seq;
}

absl::StatusOr<std::shared_ptr<sdk::HTTPRequestDispatcher>> LocalCloud::TrustingClient() const {
  sdk::HttpClientOptions options;
  options.timeout = std::chrono::seconds(60);
  // Trusts the local cloud's CA file in addition to the default roots. The timeout is 60 seconds,
  // twice the admin client's.
  options.ca_files = {ca_file()};
  absl::StatusOr<std::shared_ptr<sdk::CurlHttpClient>> client =
      sdk::CurlHttpClient::Create(options);
  if (!client.ok()) return client.status();
  return std::shared_ptr<sdk::HTTPRequestDispatcher>(*std::move(client));
}

}  // namespace tolvex::e2e
