#include "sdk/objectstorage/transfer/upload_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/errors.h"
#include "sdk/common/file_body.h"
#include "sdk/common/sdk_log.h"
#include "sdk/common/strings.h"

namespace tolvex::objectstorage::transfer {
namespace {

// One part of a multipart upload on its way from the producer through a worker to the
// manifest. `body` is the open byte range of the file until the part has been sent.
struct Part {
  int64_t size = 0;
  int64_t offset = 0;
  int num = 0;
  int total = 0;
  std::shared_ptr<sdk::FileRangeReader> body;
  std::optional<std::string> etag;
  absl::Status err;
};

MultiPartUploadPart PublicView(const Part& part) {
  return MultiPartUploadPart{part.size, part.offset, part.num, part.total, part.etag, part.err};
}

sdk::RequestMetadata RetryMetadata(const UploadRequest& request) {
  sdk::RequestMetadata metadata = request.RequestMetadata;
  if (!metadata.RetryPolicy) metadata.RetryPolicy = DefaultUploadRetryPolicy();
  return metadata;
}

// The size of the file, which must be a regular file that can be opened for reading.
absl::StatusOr<int64_t> FileSize(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("open", path);
  struct stat st {};
  int rc = ::fstat(fd, &st);
  int err = errno;
  ::close(fd);
  if (rc != 0) return base::ErrnoError("stat", path, err);
  if (!S_ISREG(st.st_mode)) {
    return absl::InvalidArgumentError(sdk::Cat(path, " is not a regular file"));
  }
  return static_cast<int64_t>(st.st_size);
}

// The request layer's log of the client (its debug level is where the upload's messages go).
std::shared_ptr<const sdk::SdkLogger> LoggerOf(const ObjectStorageClient& client) {
  sdk::BaseClient base = client.BaseClient();
  if (base.Logger) return base.Logger;
  return sdk::DefaultSdkLogger();
}

class DefaultFileUploader final : public FileUploader {
 public:
  UploadResult UploadFilePutObject(const base::ContextPtr& ctx, const UploadFileRequest& request,
                                   int64_t file_size) const override;
  UploadResult UploadFileMultiparts(const base::ContextPtr& ctx, const UploadFileRequest& request,
                                    int64_t file_size) const override;
};

UploadResult DefaultFileUploader::UploadFilePutObject(const base::ContextPtr& ctx,
                                                      const UploadFileRequest& request,
                                                      int64_t file_size) const {
  UploadResult result;
  result.response.Type = kSinglePartUpload;
  absl::StatusOr<std::shared_ptr<sdk::FileRangeReader>> body =
      sdk::FileRangeReader::Open(*request.FilePath, 0, file_size);
  if (!body.ok()) {
    result.error = body.status();
    return result;
  }
  PutObjectRequest put;
  put.NamespaceName = *request.NamespaceName;
  put.BucketName = *request.BucketName;
  put.ObjectName = *request.ObjectName;
  put.ContentLength = file_size;
  put.PutObjectBody = *std::move(body);
  put.IfMatch = request.IfMatch;
  put.IfNoneMatch = request.IfNoneMatch;
  put.ZvkClientRequestId = request.ZvkClientRequestID;
  put.ContentMD5 = request.ContentMD5;
  put.ContentType = request.ContentType;
  put.ContentLanguage = request.ContentLanguage;
  put.ContentEncoding = request.ContentEncoding;
  put.ZvkMeta = request.Metadata;
  put.RequestMetadata = RetryMetadata(request);
  auto [response, err] = request.ObjectStorageClient->PutObject(ctx, put);
  if (!err.ok()) {
    result.error = err;
    return result;
  }
  SinglepartUploadResponse single;
  static_cast<PutObjectResponse&>(single) = std::move(response);
  result.response.SinglepartUploadResponse = std::move(single);
  return result;
}

// One multipart upload from its creation to its commit; lives on the calling thread's stack
// while its threads run.
class MultipartUploader {
 public:
  MultipartUploader(const base::ContextPtr& ctx, const UploadFileRequest& request,
                    int64_t file_size, int total_parts)
      : ctx_(ctx),
        request_(request),
        client_(*request.ObjectStorageClient),
        logger_(LoggerOf(client_)),
        file_size_(file_size),
        part_size_(*request.PartSize),
        total_parts_(total_parts),
        workers_(std::min(*request.NumberOfWorkers, total_parts_)) {}

  UploadResult Run();

 private:
  absl::Status CreateMultipartUpload();
  // The producer: cuts the file into parts and hands them over one at a time.
  void SplitFileToParts();
  // One worker: uploads parts until there are no more (or one could not be read).
  void UploadParts();
  void UploadPart(Part& part);
  // Fills the manifest from the results until the closer closes them; runs the threads and
  // joins them all.
  absl::Status StartConcurrentUpload();
  sdk::OperationOutcome<CommitMultipartUploadResponse> Commit();

  const base::ContextPtr ctx_;
  const UploadFileRequest& request_;
  const ObjectStorageClient& client_;
  const std::shared_ptr<const sdk::SdkLogger> logger_;
  const sdk::SdkLogger& log_ = *logger_;
  const int64_t file_size_;
  const int64_t part_size_;
  const int total_parts_;
  const int workers_;
  std::string upload_id_;  // set before any thread starts

  // The producer and the workers meet here. Closed by the producer when it has handed over
  // every part, and by the calling thread once the upload is finished, which releases a
  // producer still waiting to hand over a part nobody will take.
  base::Channel<Part> parts_{0};
  // Parts whose upload ended, for the calling thread. Closed by the closer when every worker
  // has stopped.
  base::Channel<Part> results_{0};
  // Only the calling thread touches it, after the threads have been started.
  std::map<int, Part> manifest_;
};

absl::Status MultipartUploader::CreateMultipartUpload() {
  CreateMultipartUploadRequest create;
  create.NamespaceName = *request_.NamespaceName;
  create.BucketName = *request_.BucketName;
  create.CreateMultipartUploadDetails.Object = *request_.ObjectName;
  create.CreateMultipartUploadDetails.ContentType = request_.ContentType;
  create.CreateMultipartUploadDetails.ContentLanguage = request_.ContentLanguage;
  create.CreateMultipartUploadDetails.ContentEncoding = request_.ContentEncoding;
  create.CreateMultipartUploadDetails.Metadata = request_.Metadata;
  create.ZvkClientRequestId = request_.ZvkClientRequestID;
  create.RequestMetadata.RetryPolicy = sdk::NoRetryPolicy();
  auto [response, err] = client_.CreateMultipartUpload(ctx_, create);
  if (!err.ok()) return err;
  if (!response.MultipartUpload.UploadId || response.MultipartUpload.UploadId->empty()) {
    return absl::InternalError("the multipart upload was created without an upload id");
  }
  upload_id_ = *response.MultipartUpload.UploadId;
  return absl::OkStatus();
}

void MultipartUploader::SplitFileToParts() {
  for (int num = 1; num <= total_parts_; ++num) {
    Part part;
    part.num = num;
    part.total = total_parts_;
    part.offset = static_cast<int64_t>(num - 1) * part_size_;
    part.size = std::min(part_size_, file_size_ - part.offset);
    absl::StatusOr<std::shared_ptr<sdk::FileRangeReader>> body =
        sdk::FileRangeReader::Open(*request_.FilePath, part.offset, part.size);
    if (body.ok()) {
      part.body = *std::move(body);
    } else {
      part.err = body.status();
    }
    if (!parts_.Send(std::move(part))) break;  // the upload has finished
  }
  ZSDK_DEBUG(log_, "closing parts channel from splitFileParts");
  parts_.Close();
}

void MultipartUploader::UploadPart(Part& part) {
  UploadPartRequest upload;
  upload.NamespaceName = *request_.NamespaceName;
  upload.BucketName = *request_.BucketName;
  upload.ObjectName = *request_.ObjectName;
  upload.UploadId = upload_id_;
  upload.UploadPartNum = part.num;
  upload.ContentLength = part.size;
  upload.UploadPartBody = part.body;
  upload.ZvkClientRequestId = request_.ZvkClientRequestID;
  upload.RequestMetadata = RetryMetadata(request_);
  auto [response, err] = client_.UploadPart(ctx_, upload);
  // The range is opened afresh by every attempt; the part's own reader is no longer needed.
  part.body.reset();
  if (!err.ok()) {
    ZSDK_DEBUG(log_, "upload error {}\n", sdk::Msg(err));
    part.err = err;
    return;
  }
  if (!response.ETag || response.ETag->empty()) {
    // Committing needs every part's etag: without one the part counts as failed.
    part.err = absl::InternalError(sdk::Cat("part ", part.num, " was uploaded without an etag"));
    return;
  }
  part.etag = response.ETag;
}

void MultipartUploader::UploadParts() {
  while (std::optional<Part> part = parts_.Receive()) {
    if (!part->err.ok()) {
      results_.Send(*std::move(part));
      return;
    }
    if (absl::Status ended = ctx_->Err(); !ended.ok()) {
      part->body.reset();
      part->err = ended;
    } else {
      UploadPart(*part);
    }
    const MultiPartUploadPart view = PublicView(*part);
    if (!results_.Send(*std::move(part))) {
      ZSDK_DEBUG(log_, "uploadParts received Done");
      return;
    }
    if (request_.CallBack) request_.CallBack(view);
    ZSDK_DEBUG(log_, "uploadParts resp {}, {}\n", view.PartNum, view.Etag.value_or("<nil>"));
  }
}

absl::Status MultipartUploader::StartConcurrentUpload() {
  std::thread producer;
  std::vector<std::thread> workers;
  std::thread closer;
  // Whatever happens, no thread outlives this call: on the way out both queues are closed (a
  // no-op on the normal path, where they are closed already or no one waits on them) and every
  // thread is joined. The closer joins the workers it was started for.
  auto join_all = [&] {
    parts_.Close();
    results_.Close();
    if (closer.joinable()) closer.join();
    for (std::thread& w : workers) {
      if (w.joinable()) w.join();
    }
    if (producer.joinable()) producer.join();
  };
  try {
    producer = std::thread([this] { SplitFileToParts(); });
    workers.reserve(static_cast<size_t>(workers_));
    for (int i = 0; i < workers_; ++i) workers.emplace_back([this] { UploadParts(); });
    closer = std::thread([this, &workers] {
      for (std::thread& w : workers) w.join();
      results_.Close();
    });
  } catch (const std::system_error& e) {
    join_all();
    return absl::ResourceExhaustedError(sdk::Cat("can not start the upload threads: ", e.what()));
  }
  while (std::optional<Part> result = results_.Receive()) {
    const int num = result->num;
    manifest_[num] = *std::move(result);
  }
  join_all();
  return absl::OkStatus();
}

sdk::OperationOutcome<CommitMultipartUploadResponse> MultipartUploader::Commit() {
  CommitMultipartUploadRequest commit;
  for (const auto& [num, part] : manifest_) {
    if (!part.etag) {
      ZSDK_DEBUG(log_, "uploadPart has error: {}\n", sdk::Msg(part.err));
      return {{}, part.err};
    }
    commit.CommitMultipartUploadDetails.PartsToCommit.push_back({num, *part.etag});
  }
  if (static_cast<int>(manifest_.size()) != total_parts_) {
    return {{},
            absl::InternalError(
                sdk::Cat("only ", manifest_.size(), " of ", total_parts_, " parts were uploaded"))};
  }
  commit.NamespaceName = *request_.NamespaceName;
  commit.BucketName = *request_.BucketName;
  commit.ObjectName = *request_.ObjectName;
  commit.UploadId = upload_id_;
  commit.ZvkClientRequestId = request_.ZvkClientRequestID;
  commit.RequestMetadata = RetryMetadata(request_);
  return client_.CommitMultipartUpload(ctx_, commit);
}

UploadResult MultipartUploader::Run() {
  UploadResult result;
  result.response.Type = kMultipartUpload;
  if (absl::Status err = CreateMultipartUpload(); !err.ok()) {
    result.error = err;
    return result;
  }
  absl::Status started = StartConcurrentUpload();
  auto [response, err] =
      started.ok() ? Commit() : sdk::OperationOutcome<CommitMultipartUploadResponse>{{}, started};
  MultipartUploadResponse multipart;
  multipart.UploadID = upload_id_;
  if (!err.ok()) {
    ZSDK_DEBUG(log_, "failed to commit with error: {}\n", sdk::Msg(err));
    multipart.IsResumable = true;
    result.response.MultipartUploadResponse = std::move(multipart);
    result.error = err;
    return result;
  }
  static_cast<CommitMultipartUploadResponse&>(multipart) = std::move(response);
  result.response.MultipartUploadResponse = std::move(multipart);
  return result;
}

UploadResult DefaultFileUploader::UploadFileMultiparts(const base::ContextPtr& ctx,
                                                       const UploadFileRequest& request,
                                                       int64_t file_size) const {
  const int64_t parts = file_size / *request.PartSize + (file_size % *request.PartSize ? 1 : 0);
  if (parts > std::numeric_limits<int>::max()) {
    return {{kMultipartUpload, {}, {}},
            absl::InvalidArgumentError(sdk::Cat("a file of ", file_size,
                                                " bytes makes too many parts of ",
                                                *request.PartSize, " bytes"))};
  }
  return MultipartUploader(ctx, request, file_size, static_cast<int>(parts)).Run();
}

}  // namespace

sdk::RetryPolicy DefaultUploadRetryPolicy() {
  sdk::RetryPolicy policy;
  policy.MaximumNumberAttempts = 3;
  policy.ShouldRetryOperation = [](const sdk::ZRIResponse* response, const absl::Status& error,
                                   uint64_t) {
    // A request whose context has ended is not worth repeating: the caller has stopped
    // waiting, and another attempt would only keep the request layer busy in the background.
    if (error.code() == absl::StatusCode::kCancelled ||
        sdk::GetTransportErrorKind(error) == sdk::TransportErrorKind::kCanceled) {
      return false;
    }
    if (!error.ok()) return true;
    const sdk::HttpResponse* http = response != nullptr ? response->HTTPResponse() : nullptr;
    return http == nullptr || http->status_code < 200 || http->status_code > 299;
  };
  policy.NextDuration = [](const sdk::ZRIResponse*, const absl::Status&, uint64_t attempt) {
    return std::chrono::duration_cast<base::Duration>(
        std::chrono::seconds(int64_t{1} << (attempt - 1)));
  };
  return policy;
}

std::shared_ptr<const FileUploader> NewFileUploader() {
  return std::make_shared<const DefaultFileUploader>();
}

UploadManager NewUploadManager() { return UploadManager(NewFileUploader()); }

UploadResult UploadManager::UploadFile(const base::ContextPtr& ctx,
                                       UploadFileRequest request) const {
  const std::pair<const char*, const std::optional<std::string>*> required[] = {
      {"namespaceName", &request.NamespaceName},
      {"bucketName", &request.BucketName},
      {"objectName", &request.ObjectName},
      {"filePath", &request.FilePath},
  };
  for (const auto& [name, value] : required) {
    if (!value->has_value())
      return {{}, absl::InvalidArgumentError(sdk::Cat(name, " is required"))};
  }
  if (!request.ObjectStorageClient) {
    return {{}, absl::InvalidArgumentError("objectStorageClient is required")};
  }
  if (!request.PartSize) request.PartSize = kDefaultPartSize;
  if (*request.PartSize <= 0) {
    return {{}, absl::InvalidArgumentError("partSize must be greater than 0")};
  }
  if (!request.NumberOfWorkers || *request.NumberOfWorkers <= 0) {
    request.NumberOfWorkers = kDefaultNumberOfWorkers;
  }
  if (!request.AllowMultipartUploads) request.AllowMultipartUploads = true;
  if (!request.AllowParrallelUploads) request.AllowParrallelUploads = true;
  if (!*request.AllowParrallelUploads) request.NumberOfWorkers = 1;
  if (request.EnableMultipartChecksumVerification.value_or(false)) {
    return {{}, absl::UnimplementedError("multipart checksum verification is not supported")};
  }
  if (!FileUploader) {
    return {{},
            absl::FailedPreconditionError(
                "fileUploader is required, use NewUploadManager for default implementation")};
  }
  absl::StatusOr<int64_t> size = FileSize(*request.FilePath);
  if (!size.ok()) return {{}, size.status()};
  if (*request.AllowMultipartUploads && *request.PartSize < *size) {
    return FileUploader->UploadFileMultiparts(ctx, request, *size);
  }
  return FileUploader->UploadFilePutObject(ctx, request, *size);
}

}  // namespace tolvex::objectstorage::transfer
