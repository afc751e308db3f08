/*
 * Tests the region tables against fake sources. A Harness builds a RegionTables whose home
 * directory is a temporary directory, whose environment is an in-memory map, whose regionInfo
 * fetcher replays scripted answers and whose debug log is recorded, so each test can check the
 * canonical region returned, the exact debug lines and how often each source was read. The tests
 * cover built-in data, the lookup order for unrecognised text (file, then environment, then
 * metadata service), the one-time switch of each source, how records enter the tables, endpoint
 * templates and overrides, home-directory choice and concurrent use.
 */
#include "sdk/common/region/region.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "testing_util/temp_dir.h"

namespace tolvex::sdk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The exact debug texts the tables log for each source; tests compare them with ElementsAre,
// Contains or equality, so these constants must match the implementation word for word.
constexpr char kNoFileLine[] = "No Region Metadata Config File provided.";
// Logged for every later unrecognised text once the file switch is off, whatever the first read
// found.
constexpr char kFileCheckedLine[] =
    "metadata region config file had already been checked, no need to check again.";
// Logged when the environment lookup answers nullopt; after that first read the env-checked line
// replaces it.
constexpr char kNoEnvLine[] =
    "The Region Metadata Schema wasn't set in env variable - ZRI_REGION_METADATA.";
constexpr char kEnvCheckedLine[] =
    "metadata region env variable had already been checked, no need to check again.";
// Logged both while the metadata switch was never enabled and after a successful lookup turned it
// off, so the text alone cannot tell these two states apart.
constexpr char kImdsOffLine[] =
    "check from IMDS is disabled or IMDS had already been successfully visited, no need to check "
    "again.";

// The first line of every lookup that misses both the built-in and the learned tables; the text is
// embedded exactly as given, not lower-cased, as the "Us-Nowhere-9" case checks.
std::string NotRecognizedLine(std::string_view text) {
  return "region named: " + std::string(text) +
         ", is not recognized from hard-coded region list, will check Region metadata info";
}

// Builds one JSON record with the four members RegionMetadata reads, in order regionKey, realmKey,
// regionIdentifier, realmDomainComponent. Values are inserted unescaped, so callers pass plain
// text; RecordJson("abc", "zr9", "xx-abc-1", "") yields a record whose realmDomainComponent is the
// empty string.
std::string RecordJson(std::string_view key, std::string_view realm, std::string_view id,
                       std::string_view domain) {
  return "{\"regionKey\":\"" + std::string(key) + "\",\"realmKey\":\"" + std::string(realm) +
         "\",\"regionIdentifier\":\"" + std::string(id) + "\",\"realmDomainComponent\":\"" +
         std::string(domain) + "\"}";
}

// A RegionTables with fake sources: a temporary home directory, an environment map, a
// scripted metadata service and a recorder of debug lines.
class Harness {
 public:
  // With with_fetcher false, Options::fetch_region_info stays empty, so the tables start with no
  // metadata source until SetRegionInfoFetcher is called.
  explicit Harness(bool with_fetcher = true) {
    RegionTables::Options options;
    // Every fake captures this, so the Harness must outlive tables_; tables_ is the last member
    // declared, hence destroyed first, before the fields these lambdas touch.
    options.home_directory = [this] { return home_; };
    // Each read of any name counts in env_reads_, which lets tests prove the variable is read at
    // most once per RegionTables.
    options.getenv = [this](const std::string& name) -> std::optional<std::string> {
      std::lock_guard lock(mu_);
      ++env_reads_;
      auto it = env_.find(name);
      if (it == env_.end()) {
        return std::nullopt;
      }
      return it->second;
    };
    if (with_fetcher) {
      options.fetch_region_info = [this]() -> absl::StatusOr<std::string> {
        std::lock_guard lock(mu_);
        ++metadata_calls_;
        // An empty script answers Unavailable, which the tables handle like any other failed call.
        if (metadata_answers_.empty()) {
          return absl::UnavailableError("no scripted answer");
        }
        absl::StatusOr<std::string> answer = metadata_answers_.front();
        // The last answer is never popped, so it repeats: a one-answer script serves every later
        // call, and the fourth call in the failure test replays the third answer.
        if (metadata_answers_.size() > 1) {
          metadata_answers_.pop_front();
        }
        return answer;
      };
    }
    // Recorded under mu_ because the concurrency test logs from several threads at once.
    options.debug_log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    tables_ = std::make_unique<RegionTables>(std::move(options));
  }

  RegionTables& tables() { return *tables_; }

  // Creates or overwrites .zri/regions-config.json under the temporary home; the ofstream is a
  // temporary, so it flushes and closes at the end of the statement and the file is complete
  // before the next lookup.
  void WriteRegionFile(std::string_view content) {
    std::filesystem::create_directories(std::filesystem::path(home_) / ".zri");
    std::ofstream(std::filesystem::path(home_) / ".zri" / "regions-config.json") << content;
  }
  void SetEnv(std::string value) {
    std::lock_guard lock(mu_);
    env_["ZRI_REGION_METADATA"] = std::move(value);
  }
  // The metadata service answers these in turn; the last one repeats.
  void ScriptMetadata(std::vector<absl::StatusOr<std::string>> answers) {
    // Replaces any earlier script rather than appending to it.
    std::lock_guard lock(mu_);
    metadata_answers_.assign(answers.begin(), answers.end());
  }
  int env_reads() {
    std::lock_guard lock(mu_);
    return env_reads_;
  }
  int metadata_calls() {
    std::lock_guard lock(mu_);
    return metadata_calls_;
  }
  // The debug lines so far; clears the record.
  std::vector<std::string> TakeLines() {
    std::lock_guard lock(mu_);
    // Exchanging instead of copying means each check sees only the lines logged since the previous
    // TakeLines.
    return std::exchange(lines_, {});
  }

 private:
  // dir_ is declared before home_, so the temporary directory exists when home_ is initialised
  // from its path.
  testing_util::TempDir dir_{"region_test"};
  std::string home_ = dir_.path();
  // One mutex guards the environment map, both counters, the script and the recorded lines, since
  // the fakes are called from several threads in the concurrency test.
  std::mutex mu_;
  std::map<std::string, std::string> env_;
  int env_reads_ = 0;
  std::deque<absl::StatusOr<std::string>> metadata_answers_;
  int metadata_calls_ = 0;
  std::vector<std::string> lines_;
  std::unique_ptr<RegionTables> tables_;
};

// Pins the sizes of the built-in tables and checks their cross-references: region keys unique and
// lower-case, realm keys unique with non-empty domains, the default realm present, every region's
// realm known, and every short code unique, three lower-case characters long and naming a known
// region.
TEST(BuiltInRegionsTest, TablesAreConsistent) {
  const BuiltInRegionData& data = BuiltInRegions();
  // Adding a built-in region, short code or realm means updating these counts as well.
  EXPECT_EQ(data.short_codes.size(), 24u);
  EXPECT_EQ(data.region_realms.size(), 28u);
  EXPECT_EQ(data.realm_domains.size(), 5u);

  std::set<std::string_view> regions, realms, codes;
  for (const auto& e : data.region_realms) {
    EXPECT_TRUE(regions.insert(e.key).second) << "duplicate region " << e.key;
    EXPECT_EQ(e.key, absl::AsciiStrToLower(std::string(e.key)));
  }
  for (const auto& e : data.realm_domains) {
    EXPECT_TRUE(realms.insert(e.key).second) << "duplicate realm " << e.key;
    EXPECT_FALSE(e.value.empty());
  }
  EXPECT_TRUE(realms.contains(kDefaultRealm));
  for (const auto& e : data.region_realms) {
    EXPECT_TRUE(realms.contains(e.value)) << e.key << " is in unknown realm " << e.value;
  }
  for (const auto& e : data.short_codes) {
    EXPECT_TRUE(codes.insert(e.key).second) << "duplicate short code " << e.key;
    EXPECT_EQ(e.key.size(), 3u) << e.key;
    EXPECT_EQ(e.key, absl::AsciiStrToLower(std::string(e.key)));
    EXPECT_TRUE(regions.contains(e.value)) << e.key << " names unknown region " << e.value;
  }
}

// Short codes and identifiers in any case resolve from the built-in tables alone, so no debug line
// is logged, the environment is never read and the metadata service is never called.
TEST(StringToRegionTest, KnownTextsNeedNoExtraSource) {
  struct Case {
    std::string text;
    std::string region;
  } cases[] = {
      {"SEA", "us-seattle-1"},
      {"sea", "us-seattle-1"},
      {"us-seattle-1", "us-seattle-1"},
      {"US-Seattle-1", "us-seattle-1"},
      {"phx", "us-phoenix-1"},
      {"RnO", "us-gov-reno-1"},
      {"me-dedicated-doha-1", "me-dedicated-doha-1"},
  };
  Harness h;
  // The metadata switch is turned on first to show that recognised texts never reach that source
  // even when it is allowed.
  h.tables().EnableInstanceMetadataLookup();
  for (const Case& c : cases) {
    EXPECT_EQ(h.tables().StringToRegion(c.text).str(), c.region) << c.text;
  }
  EXPECT_THAT(h.TakeLines(), IsEmpty());
  EXPECT_EQ(h.env_reads(), 0);
  EXPECT_EQ(h.metadata_calls(), 0);
}

// Uses RegionTables::Default() and the free StringToRegion, so it depends on the built-in data;
// both texts are known, so no extra source of the process is consulted.
TEST(StringToRegionTest, ProcessWideTables) {
  EXPECT_EQ(StringToRegion("SEA"), Region("us-seattle-1"));
  EXPECT_EQ(StringToRegion("us-gov-tulsa-1").Endpoint("auth"),
            "auth.us-gov-tulsa-1.zembragovcloud.example");
}

TEST(StringToRegionTest, UnknownTextWithoutSourcesIsReturnedUnchangedAndUsesDefaultRealm) {
  Harness h;
  // Mixed case, an embedded space and the empty string are all kept exactly as given; only
  // recognised text is lower-cased.
  for (std::string text : {"Us-Nowhere-9", "us east 1", ""}) {
    SCOPED_TRACE(text);
    Region region = h.tables().StringToRegion(text);
    EXPECT_EQ(region.str(), text);
  }
  // Each source is tried once; afterwards only the "already checked" lines remain.
  EXPECT_THAT(
      h.TakeLines(),
      ElementsAre(NotRecognizedLine("Us-Nowhere-9"), kNoFileLine, kNoEnvLine, kImdsOffLine,
                  NotRecognizedLine("us east 1"), kFileCheckedLine, kEnvCheckedLine, kImdsOffLine,
                  NotRecognizedLine(""), kFileCheckedLine, kEnvCheckedLine, kImdsOffLine));
  // Only the first text reads the environment; for the other two the env-checked line is logged
  // without a read.
  EXPECT_EQ(h.env_reads(), 1);

  // Built directly, bypassing StringToRegion; its realm is unknown, so the template is filled with
  // the default realm's domain and one debug line is logged.
  Region unknown("us-nowhere-9");
  EXPECT_EQ(unknown.EndpointForTemplate("iaas", kIaasEndpoint.endpoint_template, h.tables()),
            "https://iaas.us-nowhere-9.zembracloud.example");
  EXPECT_THAT(h.TakeLines(), ElementsAre("cannot find realm for region : us-nowhere-9, return "
                                         "default realm value."));
}

// RealmForRegion and DomainForRealm answer nullopt for missing keys, while secondLevelDomain never
// fails and falls back to the default realm's domain with a debug line.
TEST(RealmTest, RealmAndDomainLookups) {
  Harness h;
  RegionTables& t = h.tables();
  EXPECT_EQ(t.RealmForRegion("us-gov-tulsa-1"), "zr2");
  EXPECT_EQ(t.RealmForRegion("us-seattle-1"), "zr1");
  EXPECT_EQ(t.RealmForRegion("sea"), std::nullopt);  // short codes are not regions
  EXPECT_EQ(t.RealmForRegion("xx-none-1"), std::nullopt);
  EXPECT_EQ(t.DomainForRealm("zr4"), "zembrasovereign.example");
  EXPECT_EQ(t.DomainForRealm("zr99"), std::nullopt);
  // The lookup goes region to realm to domain in two steps, so a region of a non-default realm
  // gets that realm's domain.
  EXPECT_EQ(Region("uk-gov-belfast-1").secondLevelDomain(t), "zembragovcloud-uk.example");
  EXPECT_EQ(Region("xx-none-1").secondLevelDomain(t), "zembracloud.example");
  EXPECT_THAT(h.TakeLines(), ElementsAre("cannot find realm for region : xx-none-1, return "
                                         "default realm value."));
}

// Each case fills a template for a region of a different realm; the later cases show that only the
// first occurrence of each placeholder is replaced and that templates without the domain
// placeholder give the same result whatever the realm.
TEST(EndpointTest, Templates) {
  struct Case {
    std::string region;
    std::string service;
    std::string endpoint_template;
    std::string want;
  } cases[] = {
      {"us-seattle-1", "instance-agent", std::string(kInstanceAgentEndpoint.endpoint_template),
       "https://instance-agent.us-seattle-1.zri.zembracloud.example"},
      {"us-gov-reno-1", "objectstorage", std::string(kObjectStorageEndpoint.endpoint_template),
       "https://objectstorage.us-gov-reno-1.zembragovcloud.example"},
      {"eu-sov-bonn-1", "secrets", std::string(kSecretsEndpoint.endpoint_template),
       "https://secrets.vaults.eu-sov-bonn-1.zri.zembrasovereign.example"},
      {"uk-gov-bristol-1", "artifacts", std::string(kArtifactsEndpoint.endpoint_template),
       "https://artifacts.uk-gov-bristol-1.zri.zembragovcloud-uk.example"},
      {"ap-dedicated-kobe-1", "genericartifactscontent",
       std::string(kGenericArtifactsContentEndpoint.endpoint_template),
       "https://generic.artifacts.ap-dedicated-kobe-1.zri.zembradedicated.example"},
      {"ap-perth-1", "iaas", std::string(kIaasEndpoint.endpoint_template),
       "https://iaas.ap-perth-1.zembracloud.example"},
      // An empty template falls back to the plain endpoint, without a scheme.
      {"us-gov-reno-1", "auth", "", "auth.us-gov-reno-1.zembragovcloud.example"},
      // Only the first occurrence of each placeholder is filled.
      {"us-denver-1", "x", "https://{region}.{region}.{secondLevelDomain}",
       "https://us-denver-1.{region}.zembracloud.example"},
      {"us-denver-1", "svc", "https://{serviceEndpointPrefix}.{region}.{secondLevelDomain}",
       "https://svc.us-denver-1.zembracloud.example"},
      // Templates without the domain placeholder do not need the realm.
      {"us-denver-1", "svc", "https://{serviceEndpointPrefix}.{region}.internal",
       "https://svc.us-denver-1.internal"},
      {"us-denver-1", "svc", "https://fixed.example", "https://fixed.example"},
  };
  Harness h;
  for (const Case& c : cases) {
    EXPECT_EQ(Region(c.region).EndpointForTemplate(c.service, c.endpoint_template, h.tables()),
              c.want)
        << c.region << " " << c.endpoint_template;
  }
  EXPECT_EQ(Region("us-seattle-1").Endpoint("auth", h.tables()),
            "auth.us-seattle-1.zembracloud.example");
}

// Only the service prefixes with a template constant resolve; "auth" has none by design and
// "compute" is unknown, both giving nullopt.
TEST(EndpointTest, TemplateForService) {
  EXPECT_EQ(EndpointTemplateForService("instance-agent"),
            "https://instance-agent.{region}.zri.{secondLevelDomain}");
  EXPECT_EQ(EndpointTemplateForService("secrets"),
            "https://secrets.vaults.{region}.zri.{secondLevelDomain}");
  EXPECT_EQ(EndpointTemplateForService("auth"), std::nullopt);
  EXPECT_EQ(EndpointTemplateForService("compute"), std::nullopt);
}

TEST(EndpointOverrideTest, OverridesWinOverTemplates) {
  EndpointOverrides overrides = {
      {"instance-agent", "http://127.0.0.1:18443/"},
      {"objectstorage", ""},
      {"auth", "https://auth.localhost:9443"},
      {"artifacts", "///"},
  };
  Harness h;
  Region region("us-gov-reno-1");
  struct Case {
    std::string service;
    std::string want;
  } cases[] = {
      {"instance-agent", "http://127.0.0.1:18443"},
      {"objectstorage", "https://objectstorage.us-gov-reno-1.zembragovcloud.example"},
      {"auth", "https://auth.localhost:9443"},
      {"artifacts", "https://artifacts.us-gov-reno-1.zri.zembragovcloud.example"},
      {"iaas", "https://iaas.us-gov-reno-1.zembragovcloud.example"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ServiceEndpoint(region, c.service, overrides, h.tables()), c.want) << c.service;
  }
  // Without overrides, auth has no template, so ServiceEndpoint uses Region::Endpoint and the
  // result has no scheme.
  EXPECT_EQ(ServiceEndpoint(region, "auth", {}, h.tables()),
            "auth.us-gov-reno-1.zembragovcloud.example");
  // ApplyEndpointOverride ignores the given endpoint when an override exists and returns it
  // unchanged when the override is empty.
  EXPECT_EQ(ApplyEndpointOverride(overrides, "instance-agent", "https://fixed.example"),
            "http://127.0.0.1:18443");
  EXPECT_EQ(ApplyEndpointOverride(overrides, "objectstorage", "https://fixed.example"),
            "https://fixed.example");
  EXPECT_EQ(EndpointOverride(overrides, "secrets"), std::nullopt);
}

// One row of the file tests; name feeds both PrintTo and the generated test name.
struct FileCase {
  std::string name;
  std::string content;
  std::string text;
  std::string want_region;
  // Expected lines after the "not recognized" one, up to the env line.
  std::string want_file_line_prefix;
  // A region whose domain the file should (or should not) have taught the tables.
  std::string learned_region;
  // nullopt means learned_region must stay out of the realm table after the lookup.
  std::optional<std::string> learned_domain;
  friend void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }
};

class RegionFileTest : public ::testing::TestWithParam<FileCase> {};

// Each case writes a file, resolves one text, checks the first debug line and optionally the
// second, then checks whether the file taught the tables a region and which domain it serves.
TEST_P(RegionFileTest, ReadsRecordsOnce) {
  const FileCase& c = GetParam();
  Harness h;
  h.WriteRegionFile(c.content);
  EXPECT_EQ(h.tables().StringToRegion(c.text).str(), c.want_region);
  std::vector<std::string> lines = h.TakeLines();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0], NotRecognizedLine(c.text));
  // An empty prefix skips the check of the line after the not-recognized one.
  if (!c.want_file_line_prefix.empty()) {
    ASSERT_GE(lines.size(), 2u);
    EXPECT_THAT(lines[1], StartsWith(c.want_file_line_prefix));
  }
  // The file's records reach the tables; its domain serves the new region.
  EXPECT_EQ(h.tables().RealmForRegion(c.learned_region).has_value(), c.learned_domain.has_value());
  if (c.learned_domain) {
    EXPECT_EQ(Region(c.learned_region).secondLevelDomain(h.tables()), *c.learned_domain);
  }
}

// Records apply in file order to the text as already replaced: in LaterRecordSeesReplacedText
// "abc" becomes "xx-abc-1", which the second record's regionKey then matches, giving "yy-def-1". A
// non-matching record is still added, an invalid record is skipped while its valid neighbours are
// kept, and a parse error, including an object instead of an array or a number member, drops the
// whole file.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegionFileTest,
    ::testing::Values(
        FileCase{"MatchByIdentifier",
                 "[" + RecordJson("abc", "zr9", "xx-abc-1", "zembra-nine.example") + "]",
                 "xx-abc-1", "xx-abc-1", "", "xx-abc-1", "zembra-nine.example"},
        FileCase{"MatchByShortCode",
                 "[" + RecordJson("abc", "zr9", "xx-abc-1", "zembra-nine.example") + "]", "abc",
                 "xx-abc-1", "", "xx-abc-1", "zembra-nine.example"},
        FileCase{"ValuesAreLowerCasedAndMatchIgnoresCase",
                 "[" + RecordJson("ABC", "ZR9", "XX-Abc-1", "Zembra-Nine.Example") + "]", "ABC",
                 "xx-abc-1", "", "xx-abc-1", "zembra-nine.example"},
        FileCase{"LaterRecordSeesReplacedText",
                 "[" + RecordJson("abc", "zr9", "xx-abc-1", "zembra-nine.example") + "," +
                     RecordJson("xx-abc-1", "zr9", "yy-def-1", "zembra-nine.example") + "]",
                 "abc", "yy-def-1", "", "yy-def-1", "zembra-nine.example"},
        FileCase{"NonMatchingRecordIsStillAdded",
                 "[" + RecordJson("abc", "zr9", "xx-abc-1", "zembra-nine.example") + "]",
                 "xx-other-1", "xx-other-1", "", "xx-abc-1", "zembra-nine.example"},
        FileCase{"EmptyDomainIgnoresRecord", "[" + RecordJson("abc", "zr9", "xx-abc-1", "") + "]",
                 "xx-abc-1", "xx-abc-1",
                 "Region metadata is missing the value of realmDomainComponent", "xx-abc-1",
                 std::nullopt},
        FileCase{"MissingMemberIgnoresOnlyThatRecord",
                 R"([{"regionKey":"abc","realmKey":"zr9","regionIdentifier":"xx-abc-1"},)" +
                     RecordJson("def", "zr9", "xx-def-1", "zembra-nine.example") + "]",
                 "def", "xx-def-1", "Region metadata is missing the value of realmDomainComponent",
                 "xx-abc-1", std::nullopt},
        FileCase{"MalformedJson", "[{\"regionKey\":", "xx-abc-1", "xx-abc-1",
                 "Can't unmarshal config file, the error info is ", "xx-abc-1", std::nullopt},
        FileCase{"ObjectInsteadOfArray", RecordJson("abc", "zr9", "xx-abc-1", "d.example"),
                 "xx-abc-1", "xx-abc-1", "Can't unmarshal config file, the error info is ",
                 "xx-abc-1", std::nullopt},
        FileCase{"MemberOfWrongType",
                 R"([{"regionKey":"abc","realmKey":9,"regionIdentifier":"xx-abc-1",)"
                 R"("realmDomainComponent":"d.example"}])",
                 "xx-abc-1", "xx-abc-1", "Can't unmarshal config file, the error info is ",
                 "xx-abc-1", std::nullopt},
        // A record cannot redirect what the tables already know.
        FileCase{"KnownEntriesAreNotReplaced",
                 "[" + RecordJson("sea", "zr1", "xx-new-1", "evil.example") + "]", "xx-new-1",
                 "xx-new-1", "", "us-seattle-1", "zembracloud.example"}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return info.param.name; });

// The "sea" record collides with a known short code and does not change where "sea" resolves. The
// "new" record is learned, but its realm zr2 already exists, so xx-new-2 gets zr2's built-in
// domain rather than the record's evil.example.
TEST(RegionFileTest, RecordsCannotRedirectKnownEntries) {
  Harness h;
  h.WriteRegionFile("[" + RecordJson("sea", "zr1", "xx-new-1", "evil.example") + "," +
                    RecordJson("new", "zr2", "xx-new-2", "evil.example") + "]");
  EXPECT_EQ(h.tables().StringToRegion("xx-new-1").str(), "xx-new-1");
  EXPECT_EQ(h.tables().StringToRegion("sea").str(), "us-seattle-1");
  EXPECT_EQ(h.tables().StringToRegion("new").str(), "xx-new-2");
  EXPECT_EQ(Region("xx-new-2").secondLevelDomain(h.tables()), "zembragovcloud.example");
  EXPECT_EQ(Region("us-seattle-1").secondLevelDomain(h.tables()), "zembracloud.example");
}

TEST(RegionFileTest, FileIsReadOnlyOnceAndAMatchSkipsTheOtherSources) {
  Harness h;
  h.tables().EnableInstanceMetadataLookup();
  h.WriteRegionFile("[" + RecordJson("abc", "zr9", "xx-abc-1", "zembra-nine.example") + "]");
  h.SetEnv(RecordJson("def", "zr9", "xx-def-1", "zembra-nine.example"));
  h.ScriptMetadata({RecordJson("ghi", "zr9", "xx-ghi-1", "zembra-nine.example")});

  // A file match ends the lookup: the environment is not read, the metadata service is not called
  // and only the not-recognized line is logged.
  EXPECT_EQ(h.tables().StringToRegion("abc").str(), "xx-abc-1");
  EXPECT_EQ(h.env_reads(), 0);
  EXPECT_EQ(h.metadata_calls(), 0);
  EXPECT_THAT(h.TakeLines(), ElementsAre(NotRecognizedLine("abc")));

  // Learned records are known without any source.
  EXPECT_EQ(h.tables().StringToRegion("ABC").str(), "xx-abc-1");
  EXPECT_THAT(h.TakeLines(), IsEmpty());

  // A record added to the file later is never seen; the environment, still unused, is.
  h.WriteRegionFile("[" + RecordJson("jkl", "zr9", "xx-jkl-1", "zembra-nine.example") + "]");
  // The file switch is already off, so the rewritten file is never read again; the environment,
  // untouched until now, supplies the def record.
  EXPECT_EQ(h.tables().StringToRegion("def").str(), "xx-def-1");
  EXPECT_THAT(h.TakeLines(), ElementsAre(NotRecognizedLine("def"), kFileCheckedLine));
  // The jkl record exists only in the rewritten file, so the text comes back unchanged; together
  // the def and jkl lookups make exactly one metadata call.
  EXPECT_EQ(h.tables().StringToRegion("jkl").str(), "jkl");
  EXPECT_EQ(h.env_reads(), 1);
  EXPECT_EQ(h.metadata_calls(), 1);
}

// One row of the environment tests; value nullopt leaves the variable unset.
struct EnvCase {
  std::string name;
  std::optional<std::string> value;
  std::string text;
  std::string want_region;
  std::string want_line_prefix;  // the line after the "no file" line
  friend void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }
};

class RegionEnvTest : public ::testing::TestWithParam<EnvCase> {};

// No file is written, so lines[1] is always the no-file line and any environment outcome shows up
// from lines[2] on.
TEST_P(RegionEnvTest, ReadsVariableOnce) {
  const EnvCase& c = GetParam();
  Harness h;
  if (c.value) {
    h.SetEnv(*c.value);
  }
  EXPECT_EQ(h.tables().StringToRegion(c.text).str(), c.want_region);
  std::vector<std::string> lines = h.TakeLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], kNoFileLine);
  // An empty prefix expects exactly two lines, so a match in the environment must stop before the
  // metadata source logs anything.
  if (c.want_line_prefix.empty()) {
    EXPECT_EQ(lines.size(), 2u) << lines.back();
  } else {
    ASSERT_GE(lines.size(), 3u);
    EXPECT_THAT(lines[2], StartsWith(c.want_line_prefix));
  }
  // Whatever the outcome, the variable is not read again.
  h.tables().StringToRegion("xx-later-1");
  EXPECT_EQ(h.env_reads(), 1);
  EXPECT_THAT(h.TakeLines(), ::testing::Contains(kEnvCheckedLine));
}

// "Mno" matches "mno" because values are lower-cased when read; NoMatch falls through to the
// disabled metadata source; an array is rejected because the variable holds one record, not a
// list; an empty regionKey makes the record invalid.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegionEnvTest,
    ::testing::Values(
        EnvCase{"MatchByShortCode", RecordJson("Mno", "zr9", "xx-mno-1", "zembra-nine.example"),
                "mno", "xx-mno-1", ""},
        EnvCase{"NoMatch", RecordJson("mno", "zr9", "xx-mno-1", "zembra-nine.example"),
                "xx-other-1", "xx-other-1", kImdsOffLine},
        EnvCase{"Unset", std::nullopt, "mno", "mno", kNoEnvLine},
        EnvCase{"Malformed", "{not json", "mno", "mno",
                "Can't unmarshal env variable ZRI_REGION_METADATA, the error info is "},
        EnvCase{"Array", "[" + RecordJson("mno", "zr9", "xx-mno-1", "d.example") + "]", "mno",
                "mno", "Can't unmarshal env variable ZRI_REGION_METADATA, the error info is "},
        EnvCase{"EmptyRegionKey", RecordJson("", "zr9", "xx-mno-1", "zembra-nine.example"),
                "xx-mno-1", "xx-mno-1", "Region metadata is missing the value of regionKey"}),
    [](const ::testing::TestParamInfo<EnvCase>& info) { return info.param.name; });

// Until EnableInstanceMetadataLookup the fetcher is never called, even with an answer scripted;
// afterwards the same text resolves and the record's domain reaches endpoint building.
TEST(RegionMetadataServiceTest, SwitchIsOffUntilEnabled) {
  Harness h;
  h.ScriptMetadata({RecordJson("pqr", "zr9", "xx-pqr-1", "zembra-nine.example")});
  EXPECT_EQ(h.tables().StringToRegion("pqr").str(), "pqr");
  EXPECT_EQ(h.metadata_calls(), 0);
  // The last line of the lookup is the metadata one, here the disabled text.
  EXPECT_EQ(h.TakeLines().back(), kImdsOffLine);

  h.tables().EnableInstanceMetadataLookup();
  EXPECT_EQ(h.tables().StringToRegion("pqr").str(), "xx-pqr-1");
  EXPECT_EQ(h.metadata_calls(), 1);
  EXPECT_EQ(Region("xx-pqr-1").Endpoint("auth", h.tables()), "auth.xx-pqr-1.zembra-nine.example");
}

// The script answers a transport error, then a 404 status error, then a valid record; each failure
// logs its text and leaves the switch on, so the next lookup calls again.
TEST(RegionMetadataServiceTest, FailedCallsKeepTheSwitchOnAndSuccessTurnsItOff) {
  Harness h;
  h.tables().EnableInstanceMetadataLookup();
  h.ScriptMetadata({
      RegionInfoTransportError("dial tcp 169.254.169.254:80: connect: connection refused"),
      RegionInfoStatusError("http://169.254.169.254/zvk/v2/instance/regionInfo", "404 Not Found",
                            "not here"),
      RecordJson("pqr", "zr9", "xx-pqr-1", "zembra-nine.example"),
  });

  EXPECT_EQ(h.tables().StringToRegion("pqr").str(), "pqr");
  EXPECT_EQ(h.TakeLines().back(),
            "Failed to get instance metadata. Error: Failed to call instance metadata service. "
            "Error: dial tcp 169.254.169.254:80: connect: connection refused");
  EXPECT_EQ(h.tables().StringToRegion("pqr").str(), "pqr");
  EXPECT_EQ(h.TakeLines().back(),
            "Failed to get instance metadata. Error: HTTP Get failed: URL: "
            "http://169.254.169.254/zvk/v2/instance/regionInfo, Status: 404 Not Found, Message: "
            "not here");
  // The third call succeeds, which turns the switch off.
  EXPECT_EQ(h.tables().StringToRegion("pqr").str(), "xx-pqr-1");
  EXPECT_EQ(h.metadata_calls(), 3);

  // After a successful lookup another unrecognised region does not call the service again.
  EXPECT_EQ(h.tables().StringToRegion("xx-stu-1").str(), "xx-stu-1");
  EXPECT_EQ(h.metadata_calls(), 3);
  EXPECT_EQ(h.TakeLines().back(), kImdsOffLine);

  // Enabling again (a new instance-principal provider) allows one more lookup.
  h.tables().EnableInstanceMetadataLookup();
  h.tables().StringToRegion("xx-stu-1");
  // The re-enabled lookup makes one more call, which replays the last scripted answer.
  EXPECT_EQ(h.metadata_calls(), 4);
}

// One row of the bad-body tests.
struct MetadataBodyCase {
  std::string name;
  std::string body;
  std::string want_line;  // exact, or a prefix when ending in "Error: "
  friend void PrintTo(const MetadataBodyCase& c, std::ostream* os) { *os << c.name; }
};

class RegionMetadataBodyTest : public ::testing::TestWithParam<MetadataBodyCase> {};

// A body that arrives but cannot be used still turns the switch off: the second lookup makes no
// further call, and nothing from the body reaches the tables.
TEST_P(RegionMetadataBodyTest, BadBodyTurnsSwitchOffAndLeavesRegionUnrecognised) {
  const MetadataBodyCase& c = GetParam();
  Harness h;
  h.tables().EnableInstanceMetadataLookup();
  h.ScriptMetadata({c.body});
  EXPECT_EQ(h.tables().StringToRegion("pqr").str(), "pqr");
  std::string last = h.TakeLines().back();
  // Parser messages vary, so for those lines only the fixed prefix is compared and some message
  // text must follow it.
  if (absl::EndsWith(c.want_line, "Error: ")) {
    EXPECT_THAT(last, StartsWith(c.want_line));
    EXPECT_GT(last.size(), c.want_line.size());
  } else {
    EXPECT_EQ(last, c.want_line);
  }
  h.tables().StringToRegion("pqr");
  EXPECT_EQ(h.metadata_calls(), 1);
  EXPECT_EQ(h.tables().RealmForRegion("xx-pqr-1"), std::nullopt);
}

// The unmarshal line quotes the body, then a space and a line feed, then the parser's message; an
// empty realmDomainComponent and a null realmKey both give the not-valid line instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegionMetadataBodyTest,
    ::testing::Values(
        MetadataBodyCase{"Malformed", "{\"regionKey\":",
                         "Failed to unmarshal the response content: {\"regionKey\": \nError: "},
        MetadataBodyCase{"WrongMemberType",
                         R"({"regionKey":["pqr"],"realmKey":"zr9","regionIdentifier":"xx-pqr-1",)"
                         R"("realmDomainComponent":"d.example"})",
                         R"(Failed to unmarshal the response content: {"regionKey":["pqr"],)"
                         R"("realmKey":"zr9","regionIdentifier":"xx-pqr-1",)"
                         R"("realmDomainComponent":"d.example"} )"
                         "\nError: "},
        MetadataBodyCase{"EmptyRealmDomain", RecordJson("pqr", "zr9", "xx-pqr-1", ""),
                         "Region information is not valid."},
        MetadataBodyCase{"MissingRealmKey",
                         R"({"regionKey":"pqr","regionIdentifier":"xx-pqr-1",)"
                         R"("realmDomainComponent":"d.example","realmKey":null})",
                         "Region information is not valid."}),
    [](const ::testing::TestParamInfo<MetadataBodyCase>& info) { return info.param.name; });

// With no fetcher, the lookup fails like a failed call and leaves the switch on; the failure text
// comes from the tables' default, so only its prefix is checked.
TEST(RegionMetadataServiceTest, WithoutFetcherTheLookupFailsAndStaysOn) {
  Harness h(/*with_fetcher=*/false);
  h.tables().EnableInstanceMetadataLookup();
  EXPECT_EQ(h.tables().StringToRegion("pqr").str(), "pqr");
  EXPECT_THAT(h.TakeLines().back(), StartsWith("Failed to get instance metadata. Error: "));

  int calls = 0;
  // The switch is still on after the failure, so the fetcher plugged in here is used by the very
  // next lookup.
  h.tables().SetRegionInfoFetcher([&calls]() -> absl::StatusOr<std::string> {
    ++calls;
    return RecordJson("pqr", "zr9", "xx-pqr-1", "zembra-nine.example");
  });
  EXPECT_EQ(h.tables().StringToRegion("pqr").str(), "xx-pqr-1");
  EXPECT_EQ(calls, 1);
}

TEST(RegionInfoTest, AddressAndErrorTexts) {
  EXPECT_EQ(RegionInfoUrl("169.254.169.254"), "http://169.254.169.254/zvk/v2/instance/regionInfo");
  EXPECT_EQ(RegionInfoUrl("127.0.0.1:18080"), "http://127.0.0.1:18080/zvk/v2/instance/regionInfo");
  EXPECT_EQ(RegionInfoBodyReadError("unexpected EOF").message(),
            "Failed to get region information from response body. Error: unexpected EOF");
  EXPECT_FALSE(RegionInfoTransportError("x").ok());
  EXPECT_FALSE(RegionInfoStatusError("u", "500 Internal Server Error", "").ok());
}

// The account's home wins when non-empty; an empty HOME counts as unset, so USERPROFILE is used;
// with nothing set the result is empty.
TEST(HomeDirectoryTest, AccountThenHomeThenUserProfile) {
  struct Case {
    std::string account;
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {"/root", {{"HOME", "/home/x"}, {"USERPROFILE", "/u"}}, "/root"},
      {"", {{"HOME", "/home/x"}, {"USERPROFILE", "/u"}}, "/home/x"},
      {"", {{"HOME", ""}, {"USERPROFILE", "/u"}}, "/u"},
      {"", {}, ""},
  };
  for (const Case& c : cases) {
    EnvLookup env = [&c](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) {
        return std::nullopt;
      }
      return it->second;
    };
    EXPECT_EQ(ChooseHomeDirectory(c.account, env), c.want);
  }
}

// An empty home directory skips the file as if it were absent, logging the no-file line; the
// environment answers nullopt and no fetcher or enable is set, so each of the three sources logs
// its line.
TEST(RegionFileTest, NoHomeDirectoryMeansNoFile) {
  std::vector<std::string> lines;
  RegionTables::Options options;
  options.home_directory = [] { return std::string(); };
  options.getenv = [](const std::string&) { return std::nullopt; };
  options.debug_log = [&lines](std::string_view line) { lines.emplace_back(line); };
  RegionTables tables(std::move(options));
  EXPECT_EQ(tables.StringToRegion("abc").str(), "abc");
  EXPECT_THAT(lines, ElementsAre(NotRecognizedLine("abc"), kNoFileLine, kNoEnvLine, kImdsOffLine));
}

// Lookups from many tasks at once while the sources add regions: every task sees a
// consistent answer and the file and the environment are still read only once.
TEST(RegionConcurrencyTest, ParallelLookupsAndAdditions) {
  Harness h;
  h.tables().EnableInstanceMetadataLookup();
  h.WriteRegionFile("[" + RecordJson("fa1", "zr9", "xx-fa-1", "zembra-nine.example") + "]");
  h.SetEnv(RecordJson("en1", "zr8", "xx-en-1", "zembra-eight.example"));
  h.ScriptMetadata({RecordJson("md1", "zr7", "xx-md-1", "zembra-seven.example")});

  // Eight threads each run 50 rounds of known, file-learned and unknown lookups plus a built-in
  // domain query; wrong counts any answer that differs from the expected one.
  constexpr int kThreads = 8;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&h, &wrong, i] {
      for (int round = 0; round < 50; ++round) {
        const std::pair<std::string, std::string> lookups[] = {
            {"fa1", "xx-fa-1"}, {"SEA", "us-seattle-1"}, {"unknown-" + std::to_string(i), ""}};
        for (const auto& [text, want] : lookups) {
          std::string got = h.tables().StringToRegion(text).str();
          if (!want.empty() && got != want) {
            ++wrong;
          }
        }
        if (Region("us-gov-reno-1").secondLevelDomain(h.tables()) != "zembragovcloud.example") {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  // The metadata count is only bounded below: the call runs outside the lock, so several threads
  // may each call before one records the success.
  EXPECT_EQ(h.env_reads(), 1);
  EXPECT_GE(h.metadata_calls(), 1);
  // Nothing asked for en1 or md1, yet both now resolve: the environment and metadata records were
  // added during the threaded rounds although they matched no text.
  EXPECT_EQ(h.tables().StringToRegion("en1").str(), "xx-en-1");
  EXPECT_EQ(h.tables().StringToRegion("md1").str(), "xx-md-1");
}

}  // namespace
}  // namespace tolvex::sdk
