#include "sdk/common/marshal.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "sdk/common/strings.h"
#include "sdk/common/version.h"

namespace tolvex::sdk {
namespace {

// Annotation booleans of header, header-collection and query fields: lower-cased first, and
// anything unknown counts as false.
bool LenientBool(const char* tag) {
  if (tag == nullptr) return false;
  return ParseBoolText(ToLower(tag)).value_or(false);
}

absl::Status Unsupported(const FieldDescriptor& f) {
  return absl::InvalidArgumentError(
      Cat("marshaling structure to a http.Request does not support field named: ", f.name,
          " of type: ", f.ops->TypeName()));
}

absl::StatusOr<std::string> FieldText(const FieldDescriptor& f, const void* value) {
  absl::StatusOr<std::string> text = f.ops->ToText(value);
  if (!text.ok() && text.status().code() == absl::StatusCode::kUnimplemented) {
    return Unsupported(f);
  }
  return text;
}

absl::Status AddHeader(const FieldDescriptor& f, const void* record, HttpRequest& request,
                       const SdkLogger& log) {
  if (f.tags.name == nullptr) {
    return absl::InvalidArgumentError(
        Cat("marshaling request to a header requires the 'name' tag for field: ", f.name));
  }
  std::string_view name = f.tags.name;
  const void* value = f.Get(record);
  bool absent = f.ops->IsAbsent(value);
  if (LenientBool(f.tags.mandatory) && absent) {
    return absl::InvalidArgumentError(
        Cat("marshaling request to a header requires not nil pointer for field: ", f.name));
  }
  std::string text;
  if (absent && (name == "zvk-request-id" || name == "zvk-client-request-id")) {
    absl::StatusOr<std::string> id = GenerateRequestId();
    if (id.ok()) {
      ZSDK_DEBUG(log, "add request id for header: {}, with value: {}", name, *id);
      text = *std::move(id);
      absent = false;
    } else {
      ZSDK_DEBUG(log, "unable to generate zvk-request-id. {}", Msg(id.status()));
    }
  } else if (!absent) {
    absl::StatusOr<std::string> t = FieldText(f, value);
    if (!t.ok()) return t.status();
    text = *std::move(t);
  }
  if (absent) {
    ZSDK_DEBUG(log,
               "Header value is not mandatory and is nil pointer in field: {}. Skipping header",
               f.name);
    return absl::OkStatus();
  }
  if (EqualsIgnoreCase(name, "content-length")) {
    int64_t length = 0;
    absl::Status s = internal::ParseIntText(text, &length);
    if (!s.ok()) return s;
    request.content_length = length;
    // One value: the default "0" of a new request is replaced, not joined.
    request.header.Set(name, std::move(text));
    return absl::OkStatus();
  }
  if (EqualsIgnoreCase(name, "Content-Type")) {
    request.header.Set(name, std::move(text));
  } else {
    request.header.Add(name, std::move(text));
  }
  return absl::OkStatus();
}

absl::Status AddHeaderCollection(const FieldDescriptor& f, const void* record,
                                 HttpRequest& request) {
  if (f.tags.prefix == nullptr) {
    return absl::InvalidArgumentError(
        Cat("marshaling request to a header requires the 'prefix' tag for field: ", f.name));
  }
  const void* value = f.Get(record);
  bool absent = f.ops->IsAbsent(value);
  if (LenientBool(f.tags.mandatory) && absent) {
    return absl::InvalidArgumentError(
        Cat("marshaling request to a header requires not nil pointer for field: ", f.name));
  }
  if (absent) return absl::OkStatus();
  const std::map<std::string, std::string>* map = f.ops->StringMap(value);
  if (map == nullptr) {
    return absl::InvalidArgumentError("header fields need to be of type map[string]string");
  }
  for (const auto& [key, v] : *map) {
    request.header.Set(Cat(f.tags.prefix, key), v);
  }
  return absl::OkStatus();
}

absl::Status AddQuery(const FieldDescriptor& f, const void* record, HttpRequest& request,
                      const SdkLogger& log) {
  if (f.tags.name == nullptr) {
    return absl::InvalidArgumentError(
        Cat("marshaling request to a query requires the 'name' tag for field: ", f.name, " "));
  }
  const void* value = f.Get(record);
  bool absent = f.ops->IsAbsent(value);
  if (LenientBool(f.tags.mandatory) && absent) {
    return absl::InvalidArgumentError(
        Cat("marshaling request to a query requires not nil pointer for field: ", f.name));
  }
  if (absent) {
    ZSDK_DEBUG(log,
               "Query parameter value is not mandatory and is nil pointer in field: {}. Skipping "
               "query",
               f.name);
    return absl::OkStatus();
  }
  std::string format = f.tags.collectionFormat ? ToLower(f.tags.collectionFormat) : "";
  std::string text;
  std::vector<std::string> elements;
  if (format.empty()) {
    absl::StatusOr<std::string> t = FieldText(f, value);
    if (!t.ok()) return t.status();
    text = *std::move(t);
  } else if (format == "csv" || format == "multi") {
    absl::StatusOr<std::vector<std::string>> list = f.ops->ListTexts(value);
    if (!list.ok()) {
      if (list.status().code() == absl::StatusCode::kUnimplemented) {
        // Either the field is no list, or an element has no text form.
        if (f.ops->KindName() != "slice" && f.ops->KindName() != "array" &&
            f.ops->TypeName().rfind("*[", 0) != 0) {
          return absl::InvalidArgumentError(Cat(
              "query parameter is tagged as csv or multi yet its type is neither an Array nor a "
              "Slice: ",
              f.name));
        }
        return Unsupported(f);
      }
      return list.status();
    }
    elements = *std::move(list);
    text = Join(elements, ",");
  } else {
    return absl::InvalidArgumentError(
        Cat("encoding of type ", format, " is not supported for query param: ", f.name));
  }
  if (f.tags.omitEmpty != nullptr && LenientBool(f.tags.omitEmpty) && text.empty()) {
    ZSDK_DEBUG(log, "Omitting {}, is empty and omitEmpty tag is set", f.name);
    return absl::OkStatus();
  }
  QueryValues query = ParseQuery(request.url.raw_query);
  std::string name = f.tags.name;
  if (format == "multi") {
    for (std::string& e : elements) query[name].push_back(std::move(e));
  } else {
    query[name] = {std::move(text)};
  }
  request.url.raw_query = EncodeQuery(query);
  return absl::OkStatus();
}

bool HasPlaceholder(std::string_view path) {
  size_t open = path.find('{');
  if (open == std::string_view::npos) return false;
  size_t close = path.find('}', open + 1);
  return close != std::string_view::npos && close > open + 1;
}

absl::Status AddPath(const FieldDescriptor& f, const void* record, HttpRequest& request) {
  absl::StatusOr<std::string> text = FieldText(f, f.Get(record));
  if (!text.ok()) {
    return absl::InvalidArgumentError(Cat("can not marshal to path in request for field ", f.name,
                                          ". Due to ", Msg(text.status())));
  }
  if (text->empty()) {
    return absl::InvalidArgumentError(Cat("value cannot be empty for field ", f.name, " in path"));
  }
  std::string path = request.url.path;
  if (HasPlaceholder(path)) {
    if (f.tags.name == nullptr) {
      return absl::InvalidArgumentError(
          Cat("marshaling request to path name and template requires a 'name' tag for field: ",
              f.name));
    }
    path = ReplaceAll(path, Cat("{", f.tags.name, "}"), *text);
  } else {
    path = Cat(path, "/", *text);
  }
  request.url.SetPath(std::move(path));
  return absl::OkStatus();
}

absl::Status AddBody(const FieldDescriptor& f, const void* record, HttpRequest& request,
                     const SdkLogger& log) {
  if (request.body) {
    ZSDK_INFO(log, "The body of the request is already set. Structure: {} will overwrite it\n",
              f.name);
  }
  const void* value = f.Get(record);
  if (f.tags.encoding != nullptr && std::string_view(f.tags.encoding) == "binary") {
    std::optional<bool> mandatory = ParseBoolText(f.tags.mandatory ? f.tags.mandatory : "");
    if (!mandatory) {
      return absl::InvalidArgumentError(Cat("mandatory tag is not valid for field ", f.name));
    }
    std::shared_ptr<BodyReader> stream;
    bool is_stream = f.ops->Stream(value, &stream);
    if (!is_stream || !stream) {
      if (*mandatory) {
        return absl::InvalidArgumentError(Cat("byte-stream body of field ", f.name,
                                              " is mandatory and must be a readable stream"));
      }
      return absl::OkStatus();
    }
    // A record is marshalled once per attempt: a body that can be read again is opened afresh
    // each time, so that a retry never sends what an earlier attempt left of the stream.
    if (auto reopenable = std::dynamic_pointer_cast<ReopenableBody>(stream)) {
      absl::StatusOr<std::shared_ptr<BodyReader>> fresh = reopenable->Reopen();
      if (!fresh.ok()) return fresh.status();
      request.body = *std::move(fresh);
      request.get_body = [reopenable] { return reopenable->Reopen(); };
    } else {
      request.body = std::move(stream);
      request.get_body = nullptr;
    }
    if (!request.header.Has("Content-Type")) {
      request.header.Set("Content-Type", "application/octet-stream");
    }
    return absl::OkStatus();
  }
  absl::StatusOr<nlohmann::json> json = f.ops->ToJson(value);
  if (!json.ok()) return json.status();
  absl::StatusOr<std::string> text = MarshalJson(*json);
  if (!text.ok()) return text.status();
  if (log.IfVerbose()) ZSDK_DEBUG(log, "Marshaled body is: {}\n", *text);
  request.header.Set("Content-Length", std::to_string(text->size()));
  request.header.Set("Content-Type", "application/json");
  request.SetBytesBody(*std::move(text));
  return absl::OkStatus();
}

absl::Status SetResponseHeader(const FieldDescriptor& f, const HttpResponse& response, void* record,
                               const SdkLogger& log) {
  if (f.tags.name == nullptr) {
    return absl::InvalidArgumentError(
        Cat("unmarshaling response to a header requires the 'name' tag for field: ", f.name));
  }
  std::string value = response.header.Get(f.tags.name);
  if (value.empty()) {
    ZSDK_DEBUG(log, "Unmarshalling did not find header with name:{}", f.tags.name);
    return absl::OkStatus();
  }
  bool date_field = EqualsIgnoreCase(f.name, "Date") || EqualsIgnoreCase(f.name, "LastModified");
  absl::Status s = f.ops->SetHeaderText(f.GetMut(record), value, date_field);
  if (!s.ok()) {
    return WithMessage(
        s, Cat("unmarshaling response to a header failed for field ", f.name, ", due to ", Msg(s)));
  }
  return absl::OkStatus();
}

absl::Status CannotSet(const FieldDescriptor& f) {
  return absl::InvalidArgumentError(
      Cat("can not set field name: ", f.name, " of type: ", f.ops->TypeName()));
}

absl::Status SetResponseBody(const FieldDescriptor& f, HttpResponse& response, void* record,
                             const SdkLogger& log) {
  if (!response.body) {
    ZSDK_DEBUG(log, "Unmarshaling body skipped due to nil body content for field: {}", f.name);
    return absl::OkStatus();
  }
  std::string_view encoding = f.tags.encoding ? f.tags.encoding : "";
  if (encoding == "binary") {
    if (!f.ops->SetStream(f.GetMut(record), response.body)) return CannotSet(f);
    return absl::OkStatus();
  }
  absl::StatusOr<std::string> body = ReadAll(*response.body);
  if (!body.ok()) return body.status();
  if (encoding == "plain-text") {
    if (!f.ops->SetPlainText(f.GetMut(record), *std::move(body))) return CannotSet(f);
    return absl::OkStatus();
  }
  absl::StatusOr<nlohmann::json> json = ParseJson(*body);
  if (!json.ok()) return json.status();
  return f.ops->FromJson(f.GetMut(record), *json);
}

}  // namespace

HttpRequest MakeDefaultHTTPRequest(std::string_view method, std::string_view path,
                                   base::Clock& clock) {
  HttpRequest request;
  request.method = std::string(method);
  request.url.SetPath(std::string(path));
  request.header.Set("Content-Length", "0");
  request.header.Set("Date", FormatHTTPDate(clock.Now()));
  request.header.Set("zvk-client-info", ClientInfo());
  request.header.Set("Accept", "*/*");
  return request;
}

absl::Status HTTPRequestMarshaller(const FieldTable& table, const void* record,
                                   HttpRequest& request, const SdkLogger& log) {
  if (record == nullptr) {
    return absl::InvalidArgumentError("can not marshal to request a nil structure");
  }
  absl::Status err;
  for (const FieldDescriptor& f : table) {
    if (!err.ok()) break;
    if (f.tags.contributesTo == nullptr) {
      ZSDK_DEBUG(log, "{} does not contain contributes tag. Skipping.", f.name);
      continue;
    }
    std::string_view to = f.tags.contributesTo;
    if (to == "header") {
      err = AddHeader(f, record, request, log);
    } else if (to == "header-collection") {
      err = AddHeaderCollection(f, record, request);
    } else if (to == "path") {
      err = AddPath(f, record, request);
    } else if (to == "query") {
      err = AddQuery(f, record, request, log);
    } else if (to == "body") {
      err = AddBody(f, record, request, log);
    } else {
      err = absl::InvalidArgumentError(
          Cat("can not marshal field: ", f.name, ". It needs to contain valid contributesTo tag"));
    }
  }
  if (err.ok() && !request.header.empty() && !request.header.Has("Content-Type")) {
    request.header.Set("Content-Type", "application/json");
  }
  return err;
}

absl::Status UnmarshalResponse(HttpResponse& response, const FieldTable& table, void* record,
                               const SdkLogger& log) {
  if (record == nullptr) {
    return absl::InvalidArgumentError("can not unmarshal to response a nil structure");
  }
  for (const FieldDescriptor& f : table) {
    if (f.tags.presentIn == nullptr) {
      ZSDK_DEBUG(log, "{} does not contain presentIn tag. Skipping", f.name);
      continue;
    }
    std::string_view in = f.tags.presentIn;
    absl::Status err;
    if (in == "header") {
      err = SetResponseHeader(f, response, record, log);
    } else if (in == "header-collection") {
      if (f.tags.prefix == nullptr) {
        return absl::InvalidArgumentError(Cat(
            "Unmarshaling response to a header-collection requires the 'prefix' tag for field: ",
            f.name));
      }
      std::string prefix = f.tags.prefix;
      std::map<std::string, std::string> map;
      for (const auto& [name, values] : response.header.fields()) {
        std::string lower = ToLower(name);
        if (!lower.starts_with(prefix)) continue;
        map[lower.substr(prefix.size())] = values.empty() ? "" : values.front();
      }
      if (!f.ops->SetStringMap(f.GetMut(record), std::move(map))) err = CannotSet(f);
    } else if (in == "body") {
      err = SetResponseBody(f, response, record, log);
    } else {
      err = absl::InvalidArgumentError(
          Cat("can not unmarshal field: ", f.name, ". It needs to contain valid presentIn tag"));
    }
    if (!err.ok()) return err;
  }
  return absl::OkStatus();
}

bool TakesBodyStream(const FieldTable& table) {
  for (const FieldDescriptor& f : table) {
    if (f.tags.presentIn != nullptr && std::string_view(f.tags.presentIn) == "body" &&
        f.tags.encoding != nullptr && std::string_view(f.tags.encoding) == "binary") {
      return true;
    }
  }
  return false;
}

absl::StatusOr<std::string> GenerateRequestId() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
    unsigned long code = ERR_get_error();
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    return absl::InternalError(buf);
  }
  static constexpr char kHexLower[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (unsigned char b : bytes) {
    id += kHexLower[b >> 4];
    id += kHexLower[b & 15];
  }
  return id;
}

}  // namespace tolvex::sdk
