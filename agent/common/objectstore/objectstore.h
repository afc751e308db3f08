// Upload of one local file to object storage through a pre-authenticated URL: plain HTTP
// requests whose URL carries the access right. A file of one part goes up in one PUT; a larger
// one as a multipart upload whose parts are streamed from the file by byte range in parallel
// (mapreduce engine), then committed, or cancelled when anything failed, so that no partial
// object is ever committed. URLs appear in errors and logs as scheme://host only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "agent/common/mapreduce/mapreduce.h"
#include "base/context.h"
#include "sdk/common/fields.h"
#include "sdk/common/http.h"

namespace tolvex::objectstore {

using HeaderMap = std::map<std::string, std::string>;

inline constexpr int64_t kMaxObjectSize = int64_t{10} << 40;    // 10 TiB
inline constexpr int64_t kDefaultPartSize = int64_t{32} << 20;  // 32 MiB
inline constexpr int64_t kMaxPartSize = int64_t{50} << 30;      // 50 GiB
inline constexpr int64_t kMaxParts = 10000;
inline constexpr int kDefaultParallelism = 4;

// One part of an upload.
struct objectPartByUrl {
  std::string url;                              // where the part is PUT
  std::shared_ptr<const std::string> filePath;  // shared by all parts
  std::optional<HeaderMap> zvkMeta;             // extra headers; a one-part upload only
  int64_t offset = 0;
  int64_t size = 0;
};

// The answer to the creation of a multipart upload. Only AccessUri is used: the path, on the
// upload URL's scheme and host, under which parts, commit and cancel are addressed.
struct createMultiPartUploadResp {
  std::string Namespace;
  std::string Bucket;
  std::string Object;
  std::string UploadId;
  std::optional<std::string> TimeCreated;
  std::optional<std::string> StorageTier;
  std::string AccessUri;
  static const sdk::FieldTable& Fields();
};

// Uploads the file at `path` to `url`. `partSize` outside 1 byte..50 GiB means 32 MiB;
// `parallelism` of 0 or less means 4. Returns the part errors the merger took (in order), then
// the engine's error if any, then the outcome of the commit or cancel; OK entries are empty.
// The upload succeeded exactly when every entry is OK; callers report the first error.
std::vector<absl::Status> ZriUploadFileByUrl(const base::ContextPtr& ctx,
                                             sdk::HTTPRequestDispatcher& dispatcher,
                                             const std::string& path, const std::string& url,
                                             const std::optional<HeaderMap>& extraHeaders,
                                             int64_t partSize, int64_t parallelism);

// The parts of an upload and, for a multipart upload, its base URL.
struct objectParts {
  std::vector<objectPartByUrl> parts;
  std::optional<std::string> baseUrl;
};

// Splits a file of `fileSize` bytes into parts of `partSize` (which must be positive). One
// part needs no request; more create the multipart upload (a PUT with "zvk-multipart: true")
// and address the parts under the answer's accessUri. An answer without an accessUri that is
// a path fails with "failed to create multipart upload to <scheme://host>: the answer has no
// accessUri path".
absl::StatusOr<objectParts> makeObjectPartsByUrl(const base::ContextPtr& ctx,
                                                 sdk::HTTPRequestDispatcher& dispatcher,
                                                 std::shared_ptr<const std::string> filePath,
                                                 int64_t fileSize, const std::string& url,
                                                 const std::optional<HeaderMap>& extraHeaders,
                                                 int64_t partSize);

// The map function of an upload: PUTs one objectPartByUrl, streamed from the file, and gives a
// mapreduce::MergedResult with the response body and the part's error, if any.
mapreduce::Item putPartByUrl(const base::ContextPtr& ctx, sdk::HTTPRequestDispatcher& dispatcher,
                             const mapreduce::Item& item);

// Commits (POST) or cancels (DELETE) the multipart upload at `baseUrl`; nothing to do without
// one.
absl::Status cancelOrCommitMultiPartUpload(const base::ContextPtr& ctx,
                                           sdk::HTTPRequestDispatcher& dispatcher,
                                           const std::optional<std::string>& baseUrl, bool commit);

}  // namespace tolvex::objectstore
