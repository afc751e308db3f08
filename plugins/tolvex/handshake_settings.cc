/*
 * Loads the settings shared with the host from an optional JSON file, starting from the built-in
 * values and overwriting only the keys the file supplies. Validation runs on the merged result, so
 * built-in values are checked exactly like file values. DefaultHandshakeSettingsPath gives the
 * usual location to load from.
 */
#include "plugins/tolvex/handshake_settings.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

namespace tolvex::plugin {
namespace {

bool IsCookieForm(const std::string& v) {
  // For example, "0123ABCD-4567-89EF-0A1B-2C3D4E5F6789" passes: 36 characters, dashes at 8, 13, 18
  // and 23, upper-case hex elsewhere.
  if (v.size() != 36) return false;
  for (size_t i = 0; i < v.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = v[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

absl::StatusOr<HandshakeSettings> LoadHandshakeSettings(const std::filesystem::path& file) {
  HandshakeSettings settings;
  std::error_code ec;
  // With an error_code, exists reports false on failure too, so an uncheckable path also yields
  // the built-in values.
  if (!std::filesystem::exists(file, ec)) return settings;
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) return absl::InvalidArgumentError("cannot read " + file.string());
  nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return absl::InvalidArgumentError(file.string() + ": not a JSON object");
  }
  struct Field {
    const char* key;
    std::string* value;
  };
  for (Field f : {Field{"cookieValue", &settings.cookieValue},
                  Field{"certOrganization", &settings.certOrganization}}) {
    auto it = doc.find(f.key);
    // An absent key keeps the built-in value; unknown keys are never looked at.
    if (it == doc.end()) continue;
    if (!it->is_string()) {
      return absl::InvalidArgumentError(file.string() + ": " + f.key + " must be a text");
    }
    *f.value = it->get<std::string>();
  }
  if (!IsCookieForm(settings.cookieValue)) {
    return absl::InvalidArgumentError(
        file.string() + ": cookieValue must be upper-case hex in the 8-4-4-4-12 form");
  }
  if (settings.certOrganization.empty()) {
    return absl::InvalidArgumentError(file.string() + ": certOrganization must not be empty");
  }
  return settings;
}

std::filesystem::path DefaultHandshakeSettingsPath() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without /proc the bare name is returned, which resolves against the working directory.
  if (ec) return kHandshakeSettingsFile;
  return exe.parent_path() / kHandshakeSettingsFile;
}

}  // namespace tolvex::plugin
