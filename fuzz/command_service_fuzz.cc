// The command service's replies as the agent decodes them: the body of a poll reply and of a
// content-info reply (through the response layer, as a 200 reply with that body), and the
// stored form of the last execution update that the store reads back after a restart.
//
// Beyond "no crash": whatever decodes re-encodes, and the re-encoded form decodes to a record
// that encodes to the same text (the wire form and the stored forms are fixed points after one
// round), and the log text forms can be built.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "agent/zri/instanceagent/get_instance_agent_command_content_info_request_response.h"
#include "agent/zri/instanceagent/instance_agent_command_content_info.h"
#include "agent/zri/instanceagent/instance_agent_poll_command_info.h"
#include "agent/zri/instanceagent/poll_instance_agent_commands_request_response.h"
#include "agent/zri/instanceagent/update_instance_agent_command_execution_request_response.h"
#include "fuzz/fuzz_util.h"
#include "sdk/common/fields.h"
#include "sdk/common/http.h"
#include "sdk/common/marshal.h"

namespace tolvex::fuzz {
namespace {

namespace ia = instanceagent;

sdk::HttpResponse Reply(std::string body) {
  sdk::HttpResponse r;
  r.status_code = 200;
  r.status = "200 OK";
  r.header.Add("Content-Type", "application/json");
  r.header.Add("etag", "e1");
  r.content_length = static_cast<int64_t>(body.size());
  r.body = std::make_shared<sdk::BytesReader>(std::move(body));
  return r;
}

std::string Text(const nlohmann::json& j) {
  absl::StatusOr<std::string> text = sdk::MarshalJson(j);
  FUZZ_CHECK(text.ok(), text.status().ToString());
  return *text;
}

// The wire form of a decoded body decodes again, to a record with the same wire form.
template <typename Body>
void CheckWireRoundTrip(const Body& body) {
  absl::StatusOr<nlohmann::json> first = sdk::EncodeJsonRecord(body);
  FUZZ_CHECK(first.ok(), first.status().ToString());
  Body again;
  absl::Status decoded = Body::FromJson(*first, again);
  FUZZ_CHECK(decoded.ok(), decoded.ToString() + " for " + Text(*first));
  absl::StatusOr<nlohmann::json> second = sdk::EncodeJsonRecord(again);
  FUZZ_CHECK(second.ok(), second.status().ToString());
  FUZZ_CHECK(Text(*first) == Text(*second), Text(*first) + " became " + Text(*second));
}

void PollReply(std::string body) {
  sdk::HttpResponse reply = Reply(std::move(body));
  ia::PollInstanceAgentCommandsResponse response;
  if (!sdk::UnmarshalResponse(reply, &response).ok()) return;
  FUZZ_CHECK(response.Etag == "e1", "the etag header was lost");
  (void)response.String();
  const ia::InstanceAgentPollCommandInfo& info = response.InstanceAgentPollCommandInfo;
  (void)info.String();
  for (const ia::InstanceAgentCommandInfo& command : info.Commands) (void)command.String();
  CheckWireRoundTrip(info);
}

void ContentInfoReply(std::string body) {
  sdk::HttpResponse reply = Reply(std::move(body));
  ia::GetInstanceAgentCommandContentInfoResponse response;
  if (!sdk::UnmarshalResponse(reply, &response).ok()) return;
  (void)response.String();
  const ia::InstanceAgentCommandContentInfo& info = response.InstanceAgentCommandContentInfo;
  (void)info.String();
  CheckWireRoundTrip(info);
  // The content fetch keeps this copy in the store before it runs anything.
  absl::StatusOr<std::string> stored = ia::EncodeStoredContentInfo(info);
  FUZZ_CHECK(stored.ok(), stored.status().ToString());
}

void StoredUpdate(std::string_view text) {
  absl::StatusOr<ia::UpdateInstanceAgentCommandExecutionRequest> request =
      ia::DecodeStoredUpdateRequest(text);
  if (!request.ok()) return;
  (void)request->String();
  absl::StatusOr<std::string> first = ia::EncodeStoredUpdateRequest(*request);
  FUZZ_CHECK(first.ok(), first.status().ToString());
  absl::StatusOr<ia::UpdateInstanceAgentCommandExecutionRequest> again =
      ia::DecodeStoredUpdateRequest(*first);
  FUZZ_CHECK(again.ok(), again.status().ToString() + " for " + *first);
  absl::StatusOr<std::string> second = ia::EncodeStoredUpdateRequest(*again);
  FUZZ_CHECK(second.ok(), second.status().ToString());
  FUZZ_CHECK(*first == *second, *first + " became " + *second);
}

}  // namespace
}  // namespace tolvex::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = tolvex::fuzz::AsText(data, size);
  tolvex::fuzz::PollReply(std::string(text));
  tolvex::fuzz::ContentInfoReply(std::string(text));
  tolvex::fuzz::StoredUpdate(text);
  return 0;
}
