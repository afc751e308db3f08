// The host agent's plugin catalogue as the instance metadata lists it. Configuration data of
// the Zembra cloud.
#include "agent/zri/instancemetadata/model.h"

namespace tolvex::instancemetadata {

const std::vector<PluginNameEntry>& PluginNameTable() {
  static const std::vector<PluginNameEntry> table = {
      {"tolvex", "Tolvex Run Command"},
      {"metrics", "Instance Metrics Collector"},
      {"logship", "Log Shipper"},
      {"patchkeeper", "Patch Keeper"},
      {"jumphost", "Jump Host Access"},
      {"diskwatch", "Disk Attachment Watcher"},
      {"scanner", "Host Vulnerability Scanner"},
      {"fleetops", "Fleet Operations Agent"},
      {"runtimeinventory", "Runtime Inventory"},
      {"gpuhealth", "GPU Health Reporter"},
      {"fabricauth", "Cluster Fabric Authentication"},
      {"fabricconfig", "Cluster Fabric Configuration"},
      {"guardian", "Workload Guardian"},
      {"selfheal", "Self-Healing OS Updates"},
      {"consolebridge", "Serial Console Bridge"},
  };
  return table;
}

}  // namespace tolvex::instancemetadata
