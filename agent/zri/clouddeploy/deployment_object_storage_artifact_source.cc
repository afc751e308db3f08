/*
 * Declares the JSON names of the object storage source's three members, all optional, so the
 * shared model helpers can decode and write them.
 */
#include "agent/zri/clouddeploy/deployment_object_storage_artifact_source.h"

namespace tolvex::clouddeploy {

const sdk::FieldTable& DeploymentObjectStorageArtifactSource::Fields() {
  using R = DeploymentObjectStorageArtifactSource;
  static const sdk::FieldTable table = {
      ZFIELD(R, BucketName, .json = "bucketName", .mandatory = "false"),
      ZFIELD(R, NamespaceName, .json = "namespaceName", .mandatory = "false"),
      ZFIELD(R, ObjectNames, .json = "objectNames", .mandatory = "false"),
  };
  return table;
}

}  // namespace tolvex::clouddeploy
