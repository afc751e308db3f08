// The upload manager: uploads a local file to an object with the signed object storage API,
// either by one PutObject or, for a file larger than the part size, as a multipart upload whose
// parts a fixed number of worker threads send in parallel. Parts are streamed from the file by
// byte range; no part is held in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "base/context.h"
#include "sdk/common/retry.h"
#include "sdk/objectstorage/objectstorage_client.h"

namespace tolvex::objectstorage::transfer {

inline constexpr int64_t kDefaultPartSize = int64_t{128} * 1024 * 1024;
inline constexpr int kDefaultNumberOfWorkers = 5;

inline constexpr char kSinglePartUpload[] = "SINGLEPARTUPLOAD";
inline constexpr char kMultipartUpload[] = "MULTIPARTUPLOAD";

// What the progress callback learns of a part once its upload has ended.
struct MultiPartUploadPart {
  int64_t Size = 0;
  int64_t Offset = 0;
  int PartNum = 0;  // 1-based, in file order
  int TotalParts = 0;
  std::optional<std::string> Etag;  // set when the part was uploaded
  absl::Status Err;                 // why it was not
};

// Every field is optional; UploadFile applies the defaults (DefaultUploadRetryPolicy for the
// retry policy).
struct UploadRequest {
  std::optional<std::string> NamespaceName;
  std::optional<std::string> BucketName;
  std::optional<std::string> ObjectName;
  std::optional<int64_t> PartSize;            // default kDefaultPartSize; must be above 0
  std::optional<bool> AllowMultipartUploads;  // default true
  std::optional<bool> AllowParrallelUploads;  // default true; false means one worker
  std::optional<int> NumberOfWorkers;         // default (also for 0 or less) 5
  std::shared_ptr<objectstorage::ObjectStorageClient> ObjectStorageClient;  // required
  std::optional<std::string> IfMatch;                                       // PutObject only
  std::optional<std::string> IfNoneMatch;                                   // PutObject only
  std::optional<std::string> ContentMD5;                                    // PutObject only
  std::optional<std::string> ContentType;                      // PutObject, CreateMultipartUpload
  std::optional<std::string> ContentLanguage;                  // PutObject, CreateMultipartUpload
  std::optional<std::string> ContentEncoding;                  // PutObject, CreateMultipartUpload
  std::optional<std::map<std::string, std::string>> Metadata;  // PutObject, CreateMultipartUpload
  // Sent with every request; when absent each request carries one of its own.
  std::optional<std::string> ZvkClientRequestID;
  // The retry policy of PutObject, UploadPart and CommitMultipartUpload;
  // CreateMultipartUpload always makes one attempt.
  sdk::RequestMetadata RequestMetadata;
  // Called on a worker thread after each part's upload has ended (successfully or not); must
  // be thread-safe and must not throw.
  std::function<void(const MultiPartUploadPart&)> CallBack;
  // Per-part MD5 checks are not supported: true is refused.
  std::optional<bool> EnableMultipartChecksumVerification;
};

struct UploadFileRequest : UploadRequest {
  std::optional<std::string> FilePath;
};

struct SinglepartUploadResponse : PutObjectResponse {};

// The commit's response, the upload id and whether the upload was left open (uncommitted) so
// that it can be resumed.
struct MultipartUploadResponse : CommitMultipartUploadResponse {
  std::optional<std::string> UploadID;
  bool IsResumable = false;
};

struct UploadResponse {
  std::string Type;  // kSinglePartUpload, kMultipartUpload, or empty when nothing was sent
  std::optional<objectstorage::transfer::SinglepartUploadResponse> SinglepartUploadResponse;
  std::optional<objectstorage::transfer::MultipartUploadResponse> MultipartUploadResponse;
};

struct UploadResult {
  UploadResponse response;
  absl::Status error;
};

// At most 3 attempts; an attempt is repeated when it ended in an error or in an HTTP status
// outside 200-299, except when it ended because its context did; the wait after failed
// attempt n is 2^(n-1) seconds (1 s, 2 s).
sdk::RetryPolicy DefaultUploadRetryPolicy();

// The two ways of uploading a file; UploadFile has checked the request, applied the defaults
// and measured the file before it calls either.
class FileUploader {
 public:
  virtual ~FileUploader() = default;
  virtual UploadResult UploadFilePutObject(const base::ContextPtr& ctx,
                                           const UploadFileRequest& request,
                                           int64_t file_size) const = 0;
  virtual UploadResult UploadFileMultiparts(const base::ContextPtr& ctx,
                                            const UploadFileRequest& request,
                                            int64_t file_size) const = 0;
};

// The file uploader of NewUploadManager. Threads of one multipart upload: the calling thread,
// one producer, min(NumberOfWorkers, parts) workers and one closer, all joined before the call
// returns. A part that fails after its attempts (or cannot be read) leaves the upload open and
// uncommitted: the result is then resumable, with its upload id.
std::shared_ptr<const FileUploader> NewFileUploader();

class UploadManager {
 public:
  UploadManager() = default;
  explicit UploadManager(std::shared_ptr<const objectstorage::transfer::FileUploader> file_uploader)
      : FileUploader(std::move(file_uploader)) {}

  // Checks the request (the first missing of namespaceName, bucketName, objectName, filePath
  // is reported: "<name> is required"), applies the defaults, measures the file and uploads it:
  // as a multipart upload when multipart uploads are allowed and the part size is below the
  // file size, else by one PutObject. Nothing is sent when the request or the file is wrong.
  // Thread-safe.
  UploadResult UploadFile(const base::ContextPtr& ctx, UploadFileRequest request) const;

  // Constant after construction.
  std::shared_ptr<const objectstorage::transfer::FileUploader> FileUploader;
};

// A manager with the default file uploader.
UploadManager NewUploadManager();

}  // namespace tolvex::objectstorage::transfer
