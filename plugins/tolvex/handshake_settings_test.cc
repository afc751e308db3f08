/*
 * Tests the settings loader in two ways. One test checks that the JSON file shipped in the source
 * tree equals the compiled-in constants. The other test is a table of file contents, each written
 * to its own temporary file, with the result expected for each.
 */
#include "plugins/tolvex/handshake_settings.h"

#include <filesystem>
#include <fstream>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing_util/temp_dir.h"

namespace tolvex::plugin {
namespace {

TEST(HandshakeSettingsTest, TheShippedFileHoldsTheBuiltInValues) {
  // The test needs this variable to find the source tree; without it the test fails instead of
  // silently passing.
  const char* source = std::getenv("TOLVEX_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  auto settings = LoadHandshakeSettings(std::filesystem::path(source) / "plugins/tolvex" /
                                        kHandshakeSettingsFile);
  ASSERT_TRUE(settings.ok()) << settings.status();
  EXPECT_EQ(settings->cookieValue, kHandshakeCookieValue);
  EXPECT_EQ(settings->certOrganization, kCertOrganization);
}

TEST(HandshakeSettingsTest, ReadsTheFileOrKeepsTheDefaults) {
  testing_util::TempDir dir("handshake");
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    bool ok;
    std::string cookie;
    std::string org;
  };
  const std::string def = kHandshakeCookieValue;
  // "dash misplaced" is still 36 characters, but index 8 holds '4', not '-'. "too short" has 35
  // characters.
  const Case cases[] = {
      {"no file", std::nullopt, true, def, kCertOrganization},
      {"empty object", "{}", true, def, kCertOrganization},
      {"both", R"({"cookieValue":"0123ABCD-4567-89EF-0A1B-2C3D4E5F6789","certOrganization":"X"})",
       true, "0123ABCD-4567-89EF-0A1B-2C3D4E5F6789", "X"},
      {"unknown keys are ignored", R"({"certOrganization":"Y","other":1})", true, def, "Y"},
      {"lower-case hex", R"({"cookieValue":"0123abcd-4567-89EF-0A1B-2C3D4E5F6789"})", false, "",
       ""},
      {"dash misplaced", R"({"cookieValue":"0123ABCD4-567-89EF-0A1B-2C3D4E5F6789"})", false, "",
       ""},
      {"too short", R"({"cookieValue":"0123ABCD-4567-89EF-0A1B-2C3D4E5F678"})", false, "", ""},
      {"not a text", R"({"cookieValue":5})", false, "", ""},
      {"empty organisation", R"({"certOrganization":""})", false, "", ""},
      {"not JSON", "cookieValue=1", false, "", ""},
      {"not an object", "[]", false, "", ""},
  };
  for (const Case& c : cases) {
    std::filesystem::path file = dir.Path(c.name + ".json");
    // A case with no content writes no file, so the loader's missing-file path returns the
    // defaults.
    if (c.content) std::ofstream(file) << *c.content;
    auto got = LoadHandshakeSettings(file);
    ASSERT_EQ(got.ok(), c.ok) << c.name << ": " << got.status();
    // For failing cases only the failure itself is checked; the expected cookie and organisation
    // are left empty and never compared.
    if (!c.ok) continue;
    EXPECT_EQ(got->cookieValue, c.cookie) << c.name;
    EXPECT_EQ(got->certOrganization, c.org) << c.name;
  }
}

}  // namespace
}  // namespace tolvex::plugin
