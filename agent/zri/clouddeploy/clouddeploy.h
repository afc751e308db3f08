// The deployment manifest model: every type and the parse and write functions.
#pragma once

#include "agent/zri/clouddeploy/deployment_artifact.h"
#include "agent/zri/clouddeploy/deployment_artifact_collection.h"
#include "agent/zri/clouddeploy/deployment_artifact_source.h"
#include "agent/zri/clouddeploy/deployment_command_step.h"
#include "agent/zri/clouddeploy/deployment_env.h"
#include "agent/zri/clouddeploy/deployment_file_copy.h"
#include "agent/zri/clouddeploy/deployment_generic_artifact_source.h"
#include "agent/zri/clouddeploy/deployment_manifest.h"
#include "agent/zri/clouddeploy/deployment_object_storage_artifact_source.h"
#include "agent/zri/clouddeploy/deployment_spec.h"
#include "agent/zri/clouddeploy/deployment_step.h"
#include "agent/zri/clouddeploy/model_json.h"
