/*
 * Downloads a deployment artifact from a generic artifact repository, checks its SHA-256 and
 * expands it into the working directory. downloadArtifact accepts only a generic source and takes
 * the region from the fourth dot-separated field of the repository id. downloadGenericArtifact
 * checks the artifact path, streams the content into the object store under a key made from the
 * deployment id and the path's directories, and closes the body. It then calls
 * verifyDigestOfDownloadedArtifact, which asks a second client, pointed at the "generic." host,
 * for the expected digest and hashes the stored file. Progress and failures go to the main log
 * and, when given, to the stage log.
 */
#include "plugins/tolvex/deploy/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "agent/common/logger/log.h"
#include "base/errors.h"
#include "base/format.h"
#include "plugins/tolvex/deploy/deployutils/deploy_download_expand.h"
#include "sdk/common/body_istream.h"
#include "sdk/common/crypto.h"
#include "sdk/common/http.h"

namespace tolvex::plugin {
namespace {

using deployutils::DeployLevel;
using deployutils::WriteDeploymentLog;

constexpr size_t kHashChunk = 64 * 1024;

// Empty pieces are kept: "a//b" gives a, "" and b, and "" gives one empty piece; the last piece is
// always pushed, so there is one more entry than separators.
std::vector<std::string_view> SplitOn(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t begin = 0;
  for (size_t end; (end = text.find(sep, begin)) != std::string_view::npos; begin = end + 1) {
    out.push_back(text.substr(begin, end - begin));
  }
  out.push_back(text.substr(begin));
  return out;
}

// An artifact path names a file below the deployment's working directory: it must not be able
// to name anything outside it.
absl::Status CheckArtifactPath(const std::optional<std::string>& path) {
  if (!path.has_value() || path->empty()) {
    return absl::InvalidArgumentError("invalid artifactPath: must not be empty");
  }
  if (path->front() == '/') {
    return absl::InvalidArgumentError("invalid artifactPath \"" + *path +
                                      "\": must be a relative path");
  }
  // Only whole segments equal to ".." are refused: "a/..b" and "..." pass, as do "." segments,
  // which stay inside the directory.
  for (const std::string_view segment : SplitOn(*path, '/')) {
    if (segment == "..") {
      return absl::InvalidArgumentError("invalid artifactPath \"" + *path +
                                        "\": must not contain a \"..\" path segment");
    }
  }
  return absl::OkStatus();
}

// Each byte gives two digits, high nibble first: 0x3a gives "3a".
std::string HexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

// The SHA-256 of what remains to be read from `fd`, as 64 lower-case hexadecimal digits.
absl::StatusOr<std::string> Sha256HexOf(int fd, const std::string& path) {
  // The unique_ptr frees the context on every return path.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return absl::InternalError(sdk::OpenSSLErrorText("sha256 init failed"));
  }
  // Reads in 64 KiB chunks so the file is never held whole in memory, starting from the
  // descriptor's current offset, which is the start for a freshly opened file.
  std::vector<char> buf(kHashChunk);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("read", path);
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n)) != 1) {
      return absl::InternalError(sdk::OpenSSLErrorText("sha256 update failed"));
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1) {
    return absl::InternalError(sdk::OpenSSLErrorText("sha256 final failed"));
  }
  // len is 32 for SHA-256, giving 64 digits.
  return HexLower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

void Info(deployutils::DeploymentLogger* log, std::string_view message) {
  WriteDeploymentLog(log, message, DeployLevel::kInfo);
}
void Error(deployutils::DeploymentLogger* log, std::string_view message) {
  WriteDeploymentLog(log, message, DeployLevel::kError);
}

}  // namespace

absl::StatusOr<sdk::Region> getRegionFromRepositoryID(
    std::string_view repositoryId, const std::function<sdk::Region(std::string_view)>& toRegion) {
  const std::vector<std::string_view> fields = SplitOn(repositoryId, '.');
  // With fewer than four fields there is no region field; for "a.b.c.d.e", index 3 is "d".
  if (fields.size() < 4) {
    return absl::InvalidArgumentError("invalid repository id \"" + std::string(repositoryId) +
                                      "\": expected at least four dot-separated fields");
  }
  // The mapping from text to region is left to the caller's function; nothing here checks what it
  // returns for an unknown name.
  return toRegion(fields[3]);
}

absl::StatusOr<std::string> overrideEndpoint(std::string_view host) {
  absl::StatusOr<sdk::Url> url = sdk::Url::Parse(host);
  // Refuses parse failures, URLs without a scheme or host, and a host starting with ':'. Only the
  // scheme and host are kept, so any path of the given URL is dropped.
  if (!url.ok() || url->scheme.empty() || url->host.empty() || url->host.front() == ':') {
    return absl::InvalidArgumentError("failed to form an overriding host url");
  }
  return absl::StrCat(url->scheme, "://generic.", url->host);
}

absl::Status downloadArtifact(const base::ContextPtr& ctx, const ArtifactDownloadDeps& deps,
                              std::string_view deploymentId, const std::string& workingDir,
                              const clouddeploy::DeploymentArtifact& artifact,
                              deployutils::DeploymentLogger* log) {
  Info(log, absl::StrCat("downloading artifact name:", artifact.DisplayName.value_or(""),
                         ", type:", artifact.ArtifactType.value_or(""), ", "));
  // A missing or non-generic source is logged as an error but returns OK, so the caller goes on as
  // if there were nothing to download.
  if (artifact.ArtifactSource == nullptr) {
    Error(log, "artifact source is nil");
    return absl::OkStatus();
  }
  const auto* generic = dynamic_cast<const clouddeploy::DeploymentGenericArtifactSource*>(
      artifact.ArtifactSource.get());
  if (generic == nullptr) {
    Error(log, "cannot recognize artifact source. Only generic artifact sourceis supported");
    return absl::OkStatus();
  }
  Info(log, "downloading generic artifact source");
  // A missing repository id becomes "", which has one field and fails the four-field check.
  absl::StatusOr<sdk::Region> region = getRegionFromRepositoryID(
      generic->RepositoryId.value_or(""),
      [&deps](std::string_view text) { return deps.clients.StringToRegion(text); });
  if (!region.ok()) return region.status();
  return downloadGenericArtifact(ctx, deps, deploymentId, workingDir, *generic, *region, log);
}

absl::Status downloadGenericArtifact(const base::ContextPtr& ctx, const ArtifactDownloadDeps& deps,
                                     std::string_view deploymentId, const std::string& workingDir,
                                     const clouddeploy::DeploymentGenericArtifactSource& source,
                                     const sdk::Region& region,
                                     deployutils::DeploymentLogger* log) {
  // The path is checked before any request, so a path leaving the working directory never reaches
  // the store or the expansion.
  if (absl::Status st = CheckArtifactPath(source.ArtifactPath); !st.ok()) return st;
  const std::string repositoryId = source.RepositoryId.value_or("");
  const std::string artifactPath = *source.ArtifactPath;
  const std::string version = source.Version.value_or("");

  genericartifact::GetGenericArtifactContentByPathRequest request;
  request.RepositoryId = repositoryId;
  request.ArtifactPath = artifactPath;
  request.Version = version;
  Info(log, absl::StrCat("downloading generic artifact: ", request.String()));

  absl::StatusOr<std::shared_ptr<genericartifact::GenericArtifactsContentClient>> client =
      deps.clients.newGenericArtifactsContentClient(region);
  if (!client.ok()) {
    Error(log, "failed to initialize generic artifact content client");
    return client.status();
  }

  // ctx is checked once here; the download itself runs under a background context, with no
  // deadline from ctx.
  if (absl::Status ended = ctx->Err(); !ended.ok()) return ended;
  const base::MonoTime start = deps.clock.MonoNow();
  // Not bound to the command's time limit: an artifact takes as long as it takes, within the
  // transport's own limits.
  sdk::OperationOutcome<genericartifact::GetGenericArtifactContentByPathResponse> out =
      (*client)->GetGenericArtifactContentByPath(base::Context::Background(deps.clock), request);
  // Closes the content and the raw response on every return, errors included; it is invoked by
  // hand after the store write so the body is released before the digest request.
  absl::Cleanup closeBody = [&out] {
    if (out.response.Content) out.response.Content->Close().IgnoreError();
    sdk::CloseBodyIfValid(out.response.RawResponse.get());
  };
  if (!out.error.ok()) {
    Error(log, absl::StrCat("failed to download generic artifact, repositoryId:[", repositoryId,
                            "], artifactPath:[", artifactPath, "], version:[", version, "], err: [",
                            base::ErrorText(out.error), "]"));
    return out.error;
  }
  const base::Duration took = deps.clock.MonoNow() - start;
  // The status is logged as 0 when there is no raw response.
  const int status = out.response.RawResponse ? out.response.RawResponse->status_code : 0;
  Info(log,
       absl::StrCat("downloaded generic artifact: ", artifactPath, " status: ", status, "; took: ",
                    base::FormatGoDuration(base::RoundDuration(took, std::chrono::milliseconds(1))),
                    "; with zvk-request-id:", out.response.ZvkRequestId.value_or(""), "; "));

  if (out.response.Content == nullptr) {
    return absl::InternalError("generic artifact content response has no body");
  }
  // The store writes one file name below a key: the artifact path's directories join the key.
  const size_t slash = artifactPath.rfind('/');
  // For example, deployment "d1" with path "bin/app.tar" gives key "d1/bin" and name "app.tar"; a
  // path without a slash gives key "d1" and the whole path as the name.
  const std::string key = slash == std::string::npos
                              ? std::string(deploymentId)
                              : std::string(deploymentId) + "/" + artifactPath.substr(0, slash);
  const std::string name =
      slash == std::string::npos ? artifactPath : artifactPath.substr(slash + 1);
  // The file path is taken from the store's layout before writing; it is what the digest check and
  // the expansion read afterwards.
  absl::StatusOr<std::string> filePath = deps.store.Layout().AbsObjectFilePath(key, name);
  if (!filePath.ok()) return filePath.status();
  sdk::BodyIStream in(*out.response.Content);
  absl::Status written = deps.store.WriteObjectStream(key, name, in);
  // A read failure of the response body is returned in preference to the store's own status.
  if (!in.error().ok()) return in.error();
  if (!written.ok()) return written;
  std::move(closeBody).Invoke();

  if (absl::Status verified = verifyDigestOfDownloadedArtifact(
          ctx, deps.clients, region, repositoryId, artifactPath, version, *filePath, log);
      !verified.ok()) {
    Error(log, "Failed to verify digest of downloaded artifact(s) failed");
    return verified;
  }
  // Expansion is reached only after the digest has matched.
  return deployutils::Expand(*filePath, workingDir, log);
}

absl::Status verifyDigestOfDownloadedArtifact(
    const base::ContextPtr& ctx, DeploymentClients& clients, const sdk::Region& region,
    const std::string& repositoryId, const std::string& artifactPath, const std::string& version,
    const std::string& filePath, deployutils::DeploymentLogger* log) {
  absl::StatusOr<std::shared_ptr<genericartifact::ArtifactsClient>> client =
      clients.newArtifactsClient(region);
  if (!client.ok()) {
    Error(log, "failed to initialize generic artifact client");
    return client.status();
  }
  absl::StatusOr<std::string> host = overrideEndpoint((*client)->Host());
  if (!host.ok()) {
    Error(log, "failed to override generic artifact endpoint");
    return host.status();
  }
  (*client)->SetHost(*std::move(host));

  genericartifact::GetGenericArtifactByPathRequest request;
  request.RepositoryId = repositoryId;
  request.ArtifactPath = artifactPath;
  request.Version = version;
  if (absl::Status ended = ctx->Err(); !ended.ok()) return ended;
  sdk::OperationOutcome<genericartifact::GetGenericArtifactByPathResponse> out =
      (*client)->GetGenericArtifactByPath(base::Context::Background(), request);
  if (!out.error.ok()) {
    Error(log, absl::StrCat("failed to get generic artifact, repositoryId:[", repositoryId,
                            "], artifactPath:[", artifactPath, "], version:[", version, "], err: [",
                            base::ErrorText(out.error), "]"));
    return out.error;
  }

  // Hashes the file on disk as the store wrote it, not the bytes received.
  const int fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    absl::Status err = base::ErrnoError("open", filePath);
    Error(log, "failed to open downloaded artifact");
    return err;
  }
  absl::StatusOr<std::string> digest = Sha256HexOf(fd, filePath);
  ::close(fd);
  if (!digest.ok()) {
    Error(log, "failed to load downloaded artifact to Sha256 hasher");
    return digest.status();
  }
  const std::optional<std::string>& expected = out.response.GenericArtifact.Sha256;
  // A response without Sha256 fails as a mismatch; the comparison is exact, so the expected value
  // must be in the same 64 lower-case hex digits that Sha256HexOf produces.
  if (!expected.has_value() || *expected != *digest) {
    Error(log, "The Sha256 of downloaded artifact does not match the expected value");
    return absl::FailedPreconditionError(
        "the Sha256 of downloaded artifact does not match the expected value");
  }
  return absl::OkStatus();
}

}  // namespace tolvex::plugin
