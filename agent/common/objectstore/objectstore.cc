/*
 * Uploads one local file through an HTTP URL that carries its own access right, in one PUT or as a
 * multipart upload. ZriUploadFileByUrl stats the file and clamps the part size, then asks
 * makeObjectPartsByUrl for the parts. Only when more than one part is needed does that create the
 * upload with a PUT and address the parts under the returned accessUri. It then runs putPartByUrl
 * over the parts in the mapreduce engine, and finally commits the upload, or cancels it if
 * anything failed. Every request goes through Exchange, which builds and sends the request, closes
 * both bodies and reads the answer whole into a Reply. URLs reach errors and logs only through
 * sdk::RedactedUrl.
 */
#include "agent/common/objectstore/objectstore.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <functional>
#include <utility>

#include "agent/common/logger/log.h"
#include "base/errors.h"
#include "base/format.h"
#include "sdk/common/file_body.h"

namespace tolvex::objectstore {
namespace {

// What one exchange gave: the status line and the whole response body (these answers are
// small; the merger caps them overall).
struct Reply {
  // Stays 0 until an answer arrives; Ok() accepts only 200..299.
  int code = 0;
  std::string status;
  std::string body;
  bool Ok() const { return code >= 200 && code <= 299; }
};

// Elapsed monotonic time on the context's clock, so a fake clock yields a fixed "took" text.
base::Duration Since(const base::ContextPtr& ctx, base::MonoTime start) {
  return ctx->clock().MonoNow() - start;
}

std::string StatusLine(const sdk::HttpResponse& response) {
  // When the transport gives no status line, the text is derived from the numeric code instead.
  return response.status.empty() ? sdk::StatusText(response.status_code) : response.status;
}

// Appends the rest of `body` to `out`; on a read failure `out` keeps what was read.
absl::Status ReadWhole(sdk::BodyReader& body, std::string& out) {
  // A 16 KiB stack buffer is refilled until the body reports a zero-length read, which ends the
  // body.
  char buf[16 * 1024];
  for (;;) {
    absl::StatusOr<size_t> n = body.Read(buf, sizeof(buf));
    if (!n.ok()) return n.status();
    if (*n == 0) return absl::OkStatus();
    out.append(buf, *n);
  }
}

// Sends one request under `ctx` and reads the answer whole; the response body is closed on
// every path. `set_body` may add a body (its failure is returned). When the body read fails,
// `partial` (if given) receives what was read so far.
absl::StatusOr<Reply> Exchange(const base::ContextPtr& ctx, sdk::HTTPRequestDispatcher& dispatcher,
                               std::string method, const std::string& url,
                               const std::optional<HeaderMap>& headers,
                               const std::function<absl::Status(sdk::HttpRequest&)>& set_body,
                               std::string* partial = nullptr) {
  sdk::HttpRequest request;
  request.method = std::move(method);
  absl::StatusOr<sdk::Url> parsed = sdk::Url::Parse(url);
  // The parser's own error would quote the URL, credential and all.
  if (!parsed.ok()) return absl::InvalidArgumentError("invalid URL " + sdk::RedactedUrl(url));
  request.url = *std::move(parsed);
  // The request carries `ctx`, so cancelling that context reaches the transport while the request
  // is in flight.
  request.context = ctx;
  if (headers) {
    for (const auto& [name, value] : *headers) request.header.Add(name, value);
  }
  if (set_body) {
    // A body that cannot be set, such as an unreadable file range, fails before anything is sent.
    if (absl::Status s = set_body(request); !s.ok()) return s;
  }
  absl::StatusOr<sdk::HttpResponse> response = dispatcher.Do(request);
  // The request body is closed whether or not Do succeeded; a close failure is ignored because the
  // answer decides the outcome.
  if (request.body) request.body->Close().IgnoreError();
  if (!response.ok()) return response.status();
  Reply reply{response->status_code, StatusLine(*response), ""};
  if (response->body) {
    absl::Status read = ReadWhole(*response->body, reply.body);
    // The response body is closed before the read result is checked, so it is closed on the
    // failure path too.
    sdk::CloseBodyIfValid(&*response);
    if (!read.ok()) {
      // Hands back the bytes read before the failure so that putPartByUrl can report them.
      if (partial != nullptr) *partial = std::move(reply.body);
      return read;
    }
  }
  return reply;
}

absl::Status EmptyBody(sdk::HttpRequest& request) {
  // Sends an explicit zero-length body; creation and commit use this, while cancel sends none.
  request.SetBytesBody("");
  return absl::OkStatus();
}

absl::Status HttpFailure(const Reply& reply, std::string message) {
  // The HTTP code is attached to the status so that callers can read it back, for example 403 for
  // a refused part.
  absl::Status s = absl::UnknownError(std::move(message));
  base::SetHttpStatus(s, reply.code);
  return s;
}

}  // namespace

// Maps the JSON keys of the creation answer onto the members for sdk::DecodeJsonRecord.
const sdk::FieldTable& createMultiPartUploadResp::Fields() {
  static const sdk::FieldTable table = {
      ZFIELD(createMultiPartUploadResp, Namespace, .json = "namespace"),
      ZFIELD(createMultiPartUploadResp, Bucket, .json = "bucket"),
      ZFIELD(createMultiPartUploadResp, Object, .json = "object"),
      ZFIELD(createMultiPartUploadResp, UploadId, .json = "uploadId"),
      ZFIELD(createMultiPartUploadResp, TimeCreated, .json = "timeCreated"),
      ZFIELD(createMultiPartUploadResp, StorageTier, .json = "storageTier"),
      ZFIELD(createMultiPartUploadResp, AccessUri, .json = "accessUri"),
  };
  return table;
}

absl::StatusOr<objectParts> makeObjectPartsByUrl(const base::ContextPtr& ctx,
                                                 sdk::HTTPRequestDispatcher& dispatcher,
                                                 std::shared_ptr<const std::string> filePath,
                                                 int64_t fileSize, const std::string& url,
                                                 const std::optional<HeaderMap>& extraHeaders,
                                                 int64_t partSize) {
  if (partSize <= 0) return absl::InvalidArgumentError("part size must be positive");
  // Ceiling division: 10 MiB + 5 bytes in 1 MiB parts gives 10 + 1 = 11 parts. An empty file gives
  // 0, which the n <= 1 branch treats as one part of size 0.
  const int64_t n = fileSize / partSize + (fileSize % partSize != 0 ? 1 : 0);
  // Checked before any request, so 10000 × 32 MiB + 1 bytes (10001 parts) is refused without
  // contacting the store.
  if (n > kMaxParts) {
    return absl::InvalidArgumentError(fmt::format(
        "objectstore does not support more than {} parts of size {} bytes ", kMaxParts, partSize));
  }
  objectParts out;
  if (n <= 1) {
    // A single part needs no creation request; it uses the original URL and extra headers and
    // covers the whole file from offset 0.
    out.parts.push_back(objectPartByUrl{url, std::move(filePath), extraHeaders, 0, fileSize});
    return out;
  }

  const base::MonoTime start = ctx->clock().MonoNow();
  std::optional<HeaderMap> headers = HeaderMap{{"zvk-multipart", "true"}};
  if (extraHeaders) {
    // std::map::emplace keeps an existing key, so an extra header named "zvk-multipart" cannot
    // replace the marker.
    for (const auto& [name, value] : *extraHeaders) headers->emplace(name, value);
  }
  absl::StatusOr<Reply> reply = Exchange(ctx, dispatcher, "PUT", url, headers, EmptyBody);
  if (!reply.ok()) return reply.status();
  const std::string took = base::FormatElapsed(Since(ctx, start));
  if (!reply->Ok()) {
    return HttpFailure(*reply,
                       fmt::format("failed to create multipart upload to {}: status {}; took: {}; "
                                   "message {}",
                                   sdk::RedactedUrl(url), reply->status, took, reply->body));
  }
  TDEBUG("Successfully created multipart upload: status: {}; took: {}\n", reply->status, took);
  // A non-JSON answer, such as an HTML page, fails here with the parser's status.
  absl::StatusOr<nlohmann::json> doc = sdk::ParseJson(reply->body);
  if (!doc.ok()) return doc.status();
  createMultiPartUploadResp resp;
  if (absl::Status s = sdk::DecodeJsonRecord(*doc, resp); !s.ok()) return s;
  // Parsed again only to take the scheme and host for the part URLs.
  absl::StatusOr<sdk::Url> parsed = sdk::Url::Parse(url);
  if (!parsed.ok()) return absl::InvalidArgumentError("invalid URL " + sdk::RedactedUrl(url));
  // Parts, commit and cancel are addressed under this path; without it there is nothing to
  // address them by (and a URL built from nothing would be the creation URL's host root).
  if (resp.AccessUri.empty() || resp.AccessUri.front() != '/') {
    return absl::InvalidArgumentError(
        fmt::format("failed to create multipart upload to {}: the answer has no accessUri path",
                    sdk::RedactedUrl(url)));
  }

  // The original path and query are dropped. Parts are addressed as base + number, which relies on
  // accessUri ending where a number can follow.
  const std::string base = parsed->scheme + "://" + parsed->host + resp.AccessUri;
  out.parts.reserve(static_cast<size_t>(n));
  // Parts are numbered from 1. For 10 bytes in 3-byte parts, n is 4 with offsets 0, 3, 6 and 9,
  // and the last part takes 10 - 9 = 1 byte.
  for (int64_t i = 1; i <= n; ++i) {
    const int64_t offset = (i - 1) * partSize;
    const int64_t size = i == n ? fileSize - offset : partSize;
    out.parts.push_back(
        objectPartByUrl{base + std::to_string(i), filePath, std::nullopt, offset, size});
  }
  // The base URL is set only on this path, so its presence marks an upload that must later be
  // committed or cancelled.
  out.baseUrl = base;
  return out;
}

mapreduce::Item putPartByUrl(const base::ContextPtr& ctx, sdk::HTTPRequestDispatcher& dispatcher,
                             const mapreduce::Item& item) {
  // std::any_cast on a pointer yields nullptr when the item holds any other type.
  const auto* part = std::any_cast<objectPartByUrl>(&item);
  if (part == nullptr) {
    return mapreduce::MergedResult{"", absl::InvalidArgumentError("putPartByUrl: not a part: " +
                                                                  mapreduce::ItemTypeName(item))};
  }
  const base::MonoTime start = ctx->clock().MonoNow();
  std::string partial;
  absl::StatusOr<Reply> reply = Exchange(
      ctx, dispatcher, "PUT", part->url, part->zvkMeta,
      [&](sdk::HttpRequest& request) {
        // Each part streams only its own byte range of the shared file path.
        return sdk::SetFileRangeBody(request, *part->filePath, part->offset, part->size);
      },
      &partial);
  // A transport or read failure reports the error together with whatever part of the answer body
  // was read.
  if (!reply.ok()) return mapreduce::MergedResult{std::move(partial), reply.status()};
  const std::string took = base::FormatElapsed(Since(ctx, start));
  if (reply->Ok()) {
    TDEBUG("Successfully uploaded part to {}, took: {}\n", sdk::RedactedUrl(part->url), took);
    return mapreduce::MergedResult{std::move(reply->body), absl::OkStatus()};
  }
  absl::Status err = HttpFailure(
      *reply, fmt::format("failed to upload part to {}: status {}; took: {}; message {}",
                          sdk::RedactedUrl(part->url), reply->status, took, reply->body));
  // An HTTP failure reports both the answer body and an error that carries the code.
  return mapreduce::MergedResult{std::move(reply->body), std::move(err)};
}

absl::Status cancelOrCommitMultiPartUpload(const base::ContextPtr& ctx,
                                           sdk::HTTPRequestDispatcher& dispatcher,
                                           const std::optional<std::string>& baseUrl, bool commit) {
  // A single-part upload has nothing to finish, so OK is returned and the caller still gets an OK
  // last entry.
  if (!baseUrl) return absl::OkStatus();
  const std::string_view word = commit ? "commit" : "cancel";
  const base::MonoTime start = ctx->clock().MonoNow();
  // Commit is a POST with an empty body; cancel is a DELETE with no body.
  absl::StatusOr<Reply> reply =
      commit ? Exchange(ctx, dispatcher, "POST", *baseUrl, std::nullopt, EmptyBody)
             : Exchange(ctx, dispatcher, "DELETE", *baseUrl, std::nullopt, nullptr);
  if (!reply.ok()) return reply.status();
  const std::string took = base::FormatElapsed(Since(ctx, start));
  if (!reply->Ok()) {
    return HttpFailure(*reply, fmt::format("failed to {} MultiPart Upload: status {}, took: {}",
                                           word, reply->status, took));
  }
  TDEBUG("Successful {} of MultiPart Upload: status {}, took: {}, content: {}", word, reply->status,
         took, reply->body);
  return absl::OkStatus();
}

std::vector<absl::Status> ZriUploadFileByUrl(const base::ContextPtr& ctx,
                                             sdk::HTTPRequestDispatcher& dispatcher,
                                             const std::string& path, const std::string& url,
                                             const std::optional<HeaderMap>& extraHeaders,
                                             int64_t partSize, int64_t parallelism) {
  struct stat st {};
  // A stat failure is the only entry, and no request is sent.
  if (::stat(path.c_str(), &st) != 0) return {base::ErrnoError("stat", path)};
  const int64_t fileSize = st.st_size;
  if (fileSize > kMaxObjectSize) {
    return {absl::InvalidArgumentError(
        "objectstore does not allow uploads of objects greater than 10TiB")};
  }
  // Zero, negative or over-50-GiB part sizes fall back to 32 MiB rather than failing.
  if (partSize <= 0 || partSize > kMaxPartSize) partSize = kDefaultPartSize;
  const base::MonoTime start = ctx->clock().MonoNow();

  absl::StatusOr<objectParts> split =
      makeObjectPartsByUrl(ctx, dispatcher, std::make_shared<const std::string>(path), fileSize,
                           url, extraHeaders, partSize);
  // A split or creation failure returns only its own error; there is no base URL yet, so nothing
  // is cancelled.
  if (!split.ok()) return {split.status()};

  const mapreduce::MapReducer engine{parallelism > 0 ? parallelism : kDefaultParallelism,
                                     base::Duration::zero()};
  mapreduce::Merger merger = mapreduce::MakeDefaultMerger();
  mapreduce::reduceOutput out = engine.MapReduce(
      ctx,
      [&dispatcher](const base::ContextPtr& c, const mapreduce::Item& item) {
        return putPartByUrl(c, dispatcher, item);
      },
      merger, mapreduce::InterfaceSlice(split->parts));

  std::vector<absl::Status> errs;
  // Part errors come from the merged results when the merger produced them; OK entries are
  // skipped.
  if (const auto* merged = std::any_cast<mapreduce::MergedResults>(&out.result)) {
    for (const absl::Status& e : merged->Errs) {
      if (e.ok()) continue;
      TDEBUG("{}\n", base::ErrorText(e));
      errs.push_back(e);
    }
  }
  // The engine's own error, such as a cancelled run, is appended after the part errors.
  if (!out.err.ok()) {
    TDEBUG("{}\n", base::ErrorText(out.err));
    errs.push_back(out.err);
  }
  // Commits only when no error was collected, otherwise cancels. For example, a refused part 2
  // followed by a DELETE answered 204 yields [part error, OK].
  errs.push_back(cancelOrCommitMultiPartUpload(ctx, dispatcher, split->baseUrl, errs.empty()));
  TDEBUG("Completed object upload: took {}\n", base::FormatElapsed(Since(ctx, start)));
  return errs;
}

}  // namespace tolvex::objectstore
