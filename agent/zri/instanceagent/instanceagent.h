// The command service API: its two clients, the request and response records of the four
// operations the plugin uses, and the service's models.
#pragma once

#include "agent/zri/instanceagent/ack_instance_agent_command_details.h"
#include "agent/zri/instanceagent/ack_instance_agent_command_request_response.h"
#include "agent/zri/instanceagent/compute_instance_agent_internal_client.h"
#include "agent/zri/instanceagent/compute_instance_agent_poller_client.h"
#include "agent/zri/instanceagent/get_instance_agent_command_content_info_request_response.h"
#include "agent/zri/instanceagent/instance_agent_command_content.h"
#include "agent/zri/instanceagent/instance_agent_command_content_info.h"
#include "agent/zri/instanceagent/instance_agent_command_execution_output_content.h"
#include "agent/zri/instanceagent/instance_agent_command_fast_polling_info.h"
#include "agent/zri/instanceagent/instance_agent_command_info.h"
#include "agent/zri/instanceagent/instance_agent_command_output_details.h"
#include "agent/zri/instanceagent/instance_agent_command_polling_override_info.h"
#include "agent/zri/instanceagent/instance_agent_command_source_details.h"
#include "agent/zri/instanceagent/instance_agent_poll_command_info.h"
#include "agent/zri/instanceagent/model_json.h"
#include "agent/zri/instanceagent/model_variant.h"
#include "agent/zri/instanceagent/poll_instance_agent_commands_request_response.h"
#include "agent/zri/instanceagent/service_client.h"
#include "agent/zri/instanceagent/update_instance_agent_command_execution_details.h"
#include "agent/zri/instanceagent/update_instance_agent_command_execution_request_response.h"
