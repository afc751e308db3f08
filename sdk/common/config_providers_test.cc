/*
 * Tests the configuration providers against files written under a temporary home directory and
 * against process variables changed per test. ProvidersTest points every provider at that home
 * through Options(), so "~/" paths and the default file locations resolve inside the temporary
 * directory, and it unsets every variable the providers read, so the machine running the tests
 * cannot answer. ScopedEnv records each variable's earlier value on its first change and restores
 * it when the fixture is destroyed. TestKey supplies one generated RSA key to all tests, in plain
 * and password-encrypted PEM form. Table-driven cases compare results through Outcome, which folds
 * a value or an error into one string.
 */
#include "sdk/common/config_providers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sdk/common/strings.h"
#include "testing_util/temp_dir.h"

namespace tolvex::sdk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

// Sets and unsets process variables for one test and restores their old values after it.
class ScopedEnv {
 public:
  // Puts back every variable touched through Set: the recorded value is set again, and a variable
  // that was absent before the first change is unset rather than set to empty.
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  void Set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first change of a name records the old value, so after several Set calls on one
    // name the destructor restores the value from before the test, not an intermediate one.
    if (!saved_.count(name)) {
      const char* old = getenv(name.c_str());
      // An absent variable is recorded as nullopt, kept apart from an empty string, so that
      // restoring can unset it.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    // nullopt unsets the variable, while an empty string sets it to empty; providers treat these
    // differently, e.g. an empty ZRI_REGION gives the empty-region error instead of the
    // missing-region one.
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The RSA key of every test, generated once, with its PEM forms.
struct TestKey {
  // A 2048-bit key is slow to generate, so it is made once and reached through Key().
  RSAPrivateKey key = *RSAPrivateKey::Generate(2048);
  std::string Encrypted(const std::string& password) const {
    // The memory BIO collects the PEM text; the unique_ptr frees it on every return path,
    // including after a failed EXPECT.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    auto* pw = reinterpret_cast<unsigned char*>(const_cast<char*>(password.data()));
    // Traditional PEM encrypted with AES-128-CBC under `password`; the password bytes go in with
    // their explicit length, so an empty password is still passed as a password.
    EXPECT_EQ(
        PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), EVP_aes_128_cbc(), pw,
                                             static_cast<int>(password.size()), nullptr, nullptr),
        1);
    char* data = nullptr;
    // BIO_get_mem_data points `data` into the BIO's own buffer; the string below copies those n
    // bytes before the BIO is freed at return.
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
  }
};
const TestKey& Key() {
  // Created on the first call and kept for the rest of the process, so every test compares against
  // the same key.
  static const TestKey* key = new TestKey();
  return *key;
}

// A temporary directory with a home directory inside, and the variables the providers read
// cleared for the test.
class ProvidersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty root, home_ would be the relative path "home" and files would land in the
    // working directory, so the test stops first.
    ASSERT_FALSE(tmp_.path().empty());
    fs::create_directories(home_);
    // Covers both the TF_VAR prefix used by DefaultConfigProvider and the "T" prefix used by the
    // environment test, plus ZRI_REGION and ZRI_CONFIG_FILE, which file and composing providers
    // fall back to.
    for (const char* name :
         {"ZRI_REGION", "ZRI_CONFIG_FILE", "TF_VAR_tenancy_zrid", "TF_VAR_user_zrid",
          "TF_VAR_fingerprint", "TF_VAR_region", "TF_VAR_private_key_path", "T_tenancy_zrid",
          "T_user_zrid", "T_fingerprint", "T_region", "T_private_key_path"}) {
      env_.Set(name, std::nullopt);
    }
  }

  ConfigProviderOptions Options() {
    // The lambda captures `this`, so the options must not outlive the fixture; logger_ is copied
    // at call time, so reassigning logger_ affects only providers built afterwards.
    return ConfigProviderOptions{[this] { return home_.string(); }, logger_};
  }
  // Writes `content` to `relative` under the home directory; returns the full path.
  std::string WriteHome(const std::string& relative, const std::string& content) {
    fs::path path = home_ / relative;
    fs::create_directories(path.parent_path());
    // Binary mode keeps "\r\n" and other bytes exactly as written; the temporary stream is closed
    // at the end of the statement, so the content is on disk before any provider reads it.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  FileConfigurationProvider File(const std::string& path, const std::string& password = "") {
    // Every provider built here reads the profile DEFAULT.
    return FileConfigurationProvider(path, password, "DEFAULT", Options());
  }
  std::vector<std::string> Logged() const { return logger_->Captured(); }

  testing_util::TempDir tmp_{"tolvex-config"};
  fs::path root_ = tmp_.path();
  fs::path home_ = root_ / "home";
  ScopedEnv env_;
  std::shared_ptr<SdkLogger> logger_ = SdkLogger::Capturing(SdkLogLevel::kDebug);
};

// "value" or "error: text" of a text operation.
std::string Outcome(const absl::StatusOr<std::string>& r) {
  // Prefixing errors with "error: " lets a value and an expected failure share one string column
  // in the case tables.
  return r.ok() ? *r : Cat("error: ", Msg(r.status()));
}

// Each case parses the DEFAULT profile. Example "value a=b reads a": the line "user = a=b" splits
// at each "=" into "user ", " a" and "b"; the trimmed second piece "a" becomes the user and "b" is
// dropped. Matching is exact and only at line start: "[default]", "[DEFAULTS]" and " [DEFAULT]"
// all miss, while "[DEFAULT] # main" still matches.
TEST(ParseConfigFileTest, Table) {
  struct Case {
    std::string name;
    std::string content;
    std::string want_error;
    std::string want_user;
    std::string want_region;
  };
  const std::vector<Case> cases = {
      {"plain", "[DEFAULT]\nuser=u1\nregion=r1\n", "", "u1", "r1"},
      {"other profile stays out", "[DEFAULT]\nuser=u1\n[OTHER]\nregion=r2\n", "", "u1", ""},
      {"profile after another", "[OTHER]\nuser=u2\n[DEFAULT]\nuser=u1\n", "", "u1", ""},
      {"no default profile", "[OTHER]\nuser=u2\n",
       "configuration file did not contain profile: DEFAULT", "", ""},
      {"empty content", "", "configuration file content is empty", "", ""},
      {"value a=b reads a", "[DEFAULT]\nuser = a=b\n", "", "a", ""},
      {"keys lower-cased and trimmed", "[DEFAULT]\n  USER  =  u1  \n", "", "u1", ""},
      {"later line wins", "[DEFAULT]\nuser=u1\nuser=u3\n", "", "u3", ""},
      {"text after the bracket", "[DEFAULT] # main\nuser=u1\n", "", "u1", ""},
      {"carriage returns", "[DEFAULT]\r\nuser=u1\r\n", "", "u1", ""},
      {"name must match exactly", "[default]\nuser=u1\n[DEFAULTS]\nuser=u2\n",
       "configuration file did not contain profile: DEFAULT", "", ""},
      {"bracket not at line start", " [DEFAULT]\nuser=u1\n",
       "configuration file did not contain profile: DEFAULT", "", ""},
      {"lines without = and unknown keys ignored", "[DEFAULT]\n# note\nuser\ncolour=red\nuser=u1",
       "", "u1", ""},
      {"bracketed line ends the profile", "[DEFAULT]\nuser=u1\n[x] stray\nregion=r1\n", "", "u1",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An error case checks only the message; a success case checks user, region and the region
    // bit.
    absl::StatusOr<ConfigFileInfo> info = ParseConfigFile(c.content, "DEFAULT");
    if (!c.want_error.empty()) {
      ASSERT_FALSE(info.ok());
      EXPECT_EQ(Msg(info.status()), c.want_error);
      continue;
    }
    ASSERT_TRUE(info.ok()) << info.status();
    EXPECT_EQ(info->user, c.want_user);
    EXPECT_EQ(info->region, c.want_region);
    // In these cases a region line is present only when it has a value, so the present bit must
    // match a non-empty expected region.
    EXPECT_EQ(info->Has(ConfigFileInfo::kRegion), !c.want_region.empty());
  }
}

// A key with an empty value still sets its present bit; "pass_phrase" fills the same passphrase
// field as "passphrase", and an absent user leaves its bit clear.
TEST(ParseConfigFileTest, PresentButEmptyAndPassphraseSpellings) {
  absl::StatusOr<ConfigFileInfo> info =
      ParseConfigFile("[DEFAULT]\nfingerprint=\npass_phrase=p1\n", "DEFAULT");
  ASSERT_TRUE(info.ok()) << info.status();
  EXPECT_TRUE(info->Has(ConfigFileInfo::kFingerprint));
  EXPECT_EQ(info->fingerprint, "");
  EXPECT_EQ(info->passphrase, "p1");
  EXPECT_FALSE(info->Has(ConfigFileInfo::kUser));
}

// Example "~//a/./b/../c" with home "/h/": the tilde becomes "/h/", then the doubled slashes, "."
// and "b/.." are cleaned to "/h/a/c". A tilde that does not start the path stays, and an unknown
// account or empty home leaves the path as written. The "~root" case expects the test machine's
// root account to have home /root.
TEST(ExpandPathTest, Table) {
  struct Case {
    std::string path;
    std::string home;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"~/a/b", "/h", "/h/a/b"},
      {"~", "/h", "/h"},
      {"~//a/./b/../c", "/h/", "/h/a/c"},
      {"~/a", "", "~/a"},  // unknown home: left as it is
      {"a//b/../c", "/h", "a/c"},
      {"/x/~/y", "/h", "/x/~/y"},
      {"~root/key.pem", "/h", "/root/key.pem"},
      {"~no-such-account-zz/k", "/h", "~no-such-account-zz/k"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExpandPath(c.path, c.home), c.want) << c.path;
  }
}

TEST_F(ProvidersTest, FileProviderOperations) {
  // The token file exists at ~/token; the "security token file missing" case points at ~/nope
  // instead.
  const std::string token = WriteHome("token", "tok.en.value");
  struct Case {
    std::string name;
    std::string profile;  // lines after [DEFAULT]
    std::string tenancy, user, fingerprint, key_id, region;
  };
  // A missing token file reports the operating system's open error with the expanded path inside
  // the provider's wrapping text.
  const std::string missing_token =
      Cat("error: can not read token content from configuration file due to: open ",
          (home_ / "nope").string(), ": no such file or directory");
  // Worked cases: without a fingerprint, KeyID still joins "t/u/" while KeyFingerprint fails; with
  // only a security token file, KeyID is "ST$" plus the file's content; "r 1" fails the region
  // check because of its space.
  const std::vector<Case> cases = {
      {"complete", "tenancy=t\nuser=u\nfingerprint=f\nregion=r-1\n", "t", "u", "f", "t/u/f", "r-1"},
      {"user without fingerprint", "tenancy=t\nuser=u\nregion=r-1\n", "t", "u",
       "error: fingerprint configuration is missing from file", "t/u/", "r-1"},
      {"security token only", "security_token_file=~/token\n",
       "error: tenancy configuration is missing from file", "",
       "error: fingerprint configuration "
       "is missing from file",
       "ST$tok.en.value",
       "error: region configuration is missing from file, nor for ZRI_REGION env var"},
      {"security token file missing", "security_token_file=~/nope\n",
       "error: tenancy configuration is missing from file", "",
       "error: fingerprint configuration is missing from file", missing_token,
       "error: region configuration is missing from file, nor for ZRI_REGION env var"},
      {"neither user nor token", "tenancy=t\nregion=r 1\n", "t",
       "error: user configuration is missing from file",
       "error: fingerprint configuration is missing from file",
       "error: can not read SecurityTokenFilePath from configuration file due to: "
       "securityTokenFilePath configuration is missing from file",
       "error: region can not be empty or have spaces"},
      {"empty region", "region=\n", "error: tenancy configuration is missing from file",
       "error: user configuration is missing from file",
       "error: fingerprint configuration is missing from file",
       "error: can not read SecurityTokenFilePath from configuration file due to: "
       "securityTokenFilePath configuration is missing from file",
       "error: region can not be empty or have spaces"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the same ~/.zri/config; since the provider rereads at each call, each
    // case sees only its own profile.
    FileConfigurationProvider p = File(WriteHome(".zri/config", "[DEFAULT]\n" + c.profile));
    EXPECT_EQ(Outcome(p.TenancyZRID()), c.tenancy);
    EXPECT_EQ(Outcome(p.UserZRID()), c.user);
    EXPECT_EQ(Outcome(p.KeyFingerprint()), c.fingerprint);
    EXPECT_EQ(Outcome(p.KeyID()), c.key_id);
    EXPECT_EQ(Outcome(p.Region()), c.region);
  }
}

TEST_F(ProvidersTest, UserWithoutFingerprintMakesTheProviderInvalid) {
  // The key file exists, so the only missing setting in the first profile is the fingerprint.
  WriteHome("key.pem", *Key().key.PrivateKeyPEM());
  FileConfigurationProvider p =
      File(WriteHome("config", "[DEFAULT]\ntenancy=t\nuser=u\nregion=r\nkey_file=~/key.pem\n"));
  // Validation fails on the missing fingerprint even though KeyID alone succeeds with an empty
  // fingerprint part.
  EXPECT_EQ(Msg(IsConfigurationProviderValid(p)), "fingerprint configuration is missing from file");
  FileConfigurationProvider complete = File(WriteHome(
      "config2", "[DEFAULT]\ntenancy=t\nuser=u\nfingerprint=f\nregion=r\nkey_file=~/key.pem\n"));
  EXPECT_TRUE(IsConfigurationProviderValid(complete).ok());
}

TEST_F(ProvidersTest, FileIsReadAgainAtEveryCall) {
  std::string path = WriteHome("config", "[DEFAULT]\ntenancy=t1\n");
  FileConfigurationProvider p = File(path);
  EXPECT_EQ(Outcome(p.TenancyZRID()), "t1");
  // Rewriting the file between calls on the same provider shows that nothing from the first read
  // is kept.
  WriteHome("config", "[DEFAULT]\ntenancy=t2\n");
  EXPECT_EQ(Outcome(p.TenancyZRID()), "t2");
}

TEST_F(ProvidersTest, RegionFallsBackToTheVariable) {
  // One provider is used for all cases; its file has no region, so each result comes from
  // ZRI_REGION alone.
  FileConfigurationProvider p = File(WriteHome("config", "[DEFAULT]\ntenancy=t\n"));
  struct Case {
    std::optional<std::string> variable;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::nullopt,
       "error: region configuration is missing from file, nor for ZRI_REGION env var"},
      {"us-x-1", "us-x-1"},
      {"", "error: region can not be empty or have spaces"},
      {"us x", "error: region can not be empty or have spaces"},
  };
  for (const Case& c : cases) {
    env_.Set("ZRI_REGION", c.variable);
    EXPECT_EQ(Outcome(p.Region()), c.want) << c.variable.value_or("<unset>");
  }
  // The file's region wins over the variable.
  env_.Set("ZRI_REGION", "us-x-1");
  // With both present, the file's region is returned and the variable is not used.
  EXPECT_EQ(Outcome(File(WriteHome("c2", "[DEFAULT]\nregion=eu-y-1\n")).Region()), "eu-y-1");
}

TEST_F(ProvidersTest, ReadFailuresAreWrappedPerOperation) {
  const std::string missing = (home_ / "missing").string();
  // The outer text keeps the path as configured ("~/missing"), while the inner open error shows
  // the expanded path under home_.
  const std::string read_error =
      Cat("error while parsing config file: ~/missing. Due to: can not read config file: "
          "~/missing due to: open ",
          missing, ": no such file or directory");
  FileConfigurationProvider p = File("~/missing");
  // The wrapper names the setting being read; KeyID and PrivateRSAKey report the tenancy wrapper
  // here, while Region reports its own.
  EXPECT_EQ(Outcome(p.TenancyZRID()),
            "error: can not read tenancy configuration due to: " + read_error);
  EXPECT_EQ(Outcome(p.KeyID()), "error: can not read tenancy configuration due to: " + read_error);
  EXPECT_EQ(Outcome(p.Region()), "error: can not read region configuration due to: " + read_error);
  absl::StatusOr<RSAPrivateKey> key = p.PrivateRSAKey();
  EXPECT_EQ(Msg(key.status()), "can not read tenancy configuration due to: " + read_error);

  // An empty path fails before any file is opened, with its own message under the same wrapper.
  EXPECT_EQ(Outcome(File("").UserZRID()),
            "error: can not read tenancy configuration due to: configuration path can not be "
            "empty");
  EXPECT_EQ(Outcome(File(WriteHome("empty", "")).TenancyZRID()),
            "error: can not read tenancy configuration due to: configuration file content is "
            "empty");
  // A file without the DEFAULT profile fails at parsing, not at reading.
  EXPECT_EQ(Outcome(File(WriteHome("other", "[OTHER]\ntenancy=t\n")).TenancyZRID()),
            "error: can not read tenancy configuration due to: configuration file did not "
            "contain profile: DEFAULT");
}

TEST_F(ProvidersTest, PrivateKeyFromTheProfile) {
  // The same key is written once plain and once encrypted with "pw1", so every successful case
  // must yield the shared test key.
  const std::string plain = WriteHome("keys/plain.pem", *Key().key.PrivateKeyPEM());
  WriteHome("keys/secret.pem", Key().Encrypted("pw1"));
  struct Case {
    std::string name;
    std::string profile;
    std::string provider_password;
    std::string want_error;  // empty: the test key; otherwise a prefix of the error
  };
  const std::vector<Case> cases = {
      {"plain key by home path", "key_file=~/keys/plain.pem\n", "", ""},
      {"plain key by full path", "key_file=" + plain + "\n", "", ""},
      {"no key_file", "user=u\n", "", "key file path configuration is missing from file"},
      {"unreadable key file", "key_file=~/keys/none.pem\n", "",
       Cat("can not read PrivateKey  from configuration file due to: open ",
           (home_ / "keys/none.pem").string(), ": no such file or directory")},
      {"passphrase of the profile", "key_file=~/keys/secret.pem\npassphrase=pw1\n", "", ""},
      {"pass_phrase spelling", "key_file=~/keys/secret.pem\npass_phrase=pw1\n", "", ""},
      {"provider password wins", "key_file=~/keys/secret.pem\npassphrase=wrong\n", "pw1", ""},
      // No passphrase: the empty password is given, so decryption fails instead of asking
      // for a password.
      {"encrypted without passphrase", "key_file=~/keys/secret.pem\n", "", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileConfigurationProvider p =
        File(WriteHome("config", "[DEFAULT]\n" + c.profile), c.provider_password);
    absl::StatusOr<RSAPrivateKey> key = p.PrivateRSAKey();
    if (c.want_error.empty()) {
      ASSERT_TRUE(key.ok()) << key.status();
      // EVP_PKEY_eq returns 1 only when both keys have the same parameters and components.
      EXPECT_EQ(EVP_PKEY_eq(key->get(), Key().key.get()), 1);
    } else if (c.want_error == "*") {
      ASSERT_FALSE(key.ok());
      EXPECT_NE(Msg(key.status()), "private key password is required for encrypted private keys");
    } else {
      ASSERT_FALSE(key.ok());
      EXPECT_EQ(Msg(key.status()), c.want_error);
    }
  }
}

TEST_F(ProvidersTest, AuthTypeFromTheFile) {
  WriteHome("obo", "obo-token");
  WriteHome("empty-obo", "");
  struct Case {
    std::string profile;
    std::string want_type;
    std::optional<std::string> want_token;
  };
  // A delegation token counts only with instance_principal; an empty or missing token file gives
  // "unknown_auth_type" without an error, and any other authentication_type value reads as
  // user_principal.
  const std::vector<Case> cases = {
      {"user=u\n", "user_principal", std::nullopt},
      {"authentication_type=api_key\n", "user_principal", std::nullopt},
      {"authentication_type=instance_principal\n", "instance_principal", std::nullopt},
      {"authentication_type=instance_principal\ndelegation_token_file=~/obo\n",
       "instance_principle_delegation_token", "obo-token"},
      {"authentication_type=instance_principal\ndelegation_token_file=~/empty-obo\n",
       "unknown_auth_type", std::nullopt},
      {"authentication_type=instance_principal\ndelegation_token_file=~/none\n",
       "unknown_auth_type", std::nullopt},
      {"delegation_token_file=~/obo\n", "user_principal", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    absl::StatusOr<AuthConfig> auth =
        File(WriteHome("config", "[DEFAULT]\n" + c.profile)).AuthType();
    ASSERT_TRUE(auth.ok()) << auth.status();
    EXPECT_EQ(auth->AuthType, c.want_type);
    // Every answer coming from a file provider is marked as coming from the config file, whatever
    // its type.
    EXPECT_TRUE(auth->IsFromConfigFile);
    EXPECT_EQ(auth->OboToken, c.want_token);
  }
  // Only a file that cannot be read makes AuthType fail; its message uses the tenancy wrapper.
  absl::StatusOr<AuthConfig> missing = File("~/none").AuthType();
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(std::string(Msg(missing.status())),
              HasSubstr("can not read tenancy configuration due to: error while parsing"));
  // String shows the path as configured, without expanding "~".
  EXPECT_EQ(File("~/.zri/config").String(), "Configuration provided by file: ~/.zri/config");
}

TEST_F(ProvidersTest, EnvironmentProvider) {
  // Prefix "T" is joined with "_", so names are T_tenancy_zrid and so on; all are unset by SetUp,
  // so every first call fails.
  EnvironmentConfigurationProvider p("T", "", Options());
  EXPECT_EQ(Outcome(p.TenancyZRID()),
            "error: can not read Tenancy from environment variable "
            "T_tenancy_zrid");
  EXPECT_EQ(Outcome(p.UserZRID()),
            "error: can not read user id from environment variable "
            "T_user_zrid");
  EXPECT_EQ(Outcome(p.KeyFingerprint()),
            "error: can not read fingerprint from environment variable T_fingerprint");
  EXPECT_EQ(Outcome(p.Region()), "error: can not read region from environment variable T_region");
  // KeyID reports the tenancy error first when nothing is set.
  EXPECT_EQ(Outcome(p.KeyID()),
            "error: can not read Tenancy from environment variable "
            "T_tenancy_zrid");
  EXPECT_EQ(Msg(p.PrivateRSAKey().status()),
            "can not read PrivateKey from env variable: T_private_key_path");
  EXPECT_EQ(Msg(p.AuthType().status()), "unsupported, keep the interface");
  EXPECT_EQ(p.String(), "Configuration provided by environment variables prefixed with: T");

  env_.Set("T_tenancy_zrid", "t");
  env_.Set("T_user_zrid", "u");
  env_.Set("T_fingerprint", "f");
  env_.Set("T_region", "r 1");
  // KeyID succeeds here even though region "r 1" is invalid, since it uses only tenancy, user and
  // fingerprint.
  EXPECT_EQ(Outcome(p.KeyID()), "t/u/f");
  EXPECT_EQ(Outcome(p.Region()), "error: region can not be empty or have spaces");
  env_.Set("T_region", "r-1");
  EXPECT_EQ(Outcome(p.Region()), "r-1");

  env_.Set("T_private_key_path", "~/absent.pem");
  absl::StatusOr<RSAPrivateKey> absent = p.PrivateRSAKey();
  // An unreadable key path passes the operating system's open error through unwrapped, with "~"
  // expanded against home_.
  EXPECT_EQ(Msg(absent.status()),
            Cat("open ", (home_ / "absent.pem").string(), ": no such file or directory"));
  // Exactly one debug line has been captured across both key reads so far.
  EXPECT_THAT(Logged(), ElementsAre("Can not read PrivateKey location from environment variable: "
                                    "T_private_key_path\n"));

  WriteHome("k.pem", Key().Encrypted("pw"));
  env_.Set("T_private_key_path", "~/k.pem");
  // A provider given "pw" decrypts the key, while p with an empty password fails with a decryption
  // error instead of asking for a password.
  EXPECT_TRUE(EnvironmentConfigurationProvider("T", "pw", Options()).PrivateRSAKey().ok());
  // The provider's empty password is still a password.
  EXPECT_NE(Msg(p.PrivateRSAKey().status()),
            "private key password is required for encrypted private keys");
  // A provider with every variable set and a readable key passes validation.
  EXPECT_TRUE(IsConfigurationProviderValid(
                  *std::make_shared<EnvironmentConfigurationProvider>("T", "pw", Options()))
                  .ok());
}

// A provider with fixed answers; an empty text means failure "<op> failed".
class FixedProvider final : public ConfigurationProvider {
 public:
  // The default auth answer is a default-constructed AuthConfig; tests that need a type or a
  // failure pass it explicitly.
  FixedProvider(std::string value, absl::StatusOr<AuthConfig> auth = AuthConfig{})
      : value_(std::move(value)), auth_(std::move(auth)) {}
  absl::StatusOr<std::string> TenancyZRID() override { return Get("tenancy"); }
  absl::StatusOr<std::string> UserZRID() override { return Get("user"); }
  absl::StatusOr<std::string> KeyFingerprint() override { return Get("fingerprint"); }
  absl::StatusOr<std::string> KeyID() override { return Get("key id"); }
  absl::StatusOr<std::string> Region() override { return Get("region"); }
  absl::StatusOr<RSAPrivateKey> PrivateRSAKey() override {
    // Any non-empty value makes the key read succeed with the shared test key.
    if (value_.empty()) return absl::NotFoundError("no key");
    return Key().key;
  }
  absl::StatusOr<AuthConfig> AuthType() override { return auth_; }

 private:
  absl::StatusOr<std::string> Get(std::string_view op) {
    // Failures and answers both carry the operation name, so "tenancy:b" shows which operation and
    // which provider answered.
    if (value_.empty()) return absl::NotFoundError(Cat(op, " failed"));
    return Cat(op, ":", value_);
  }
  const std::string value_;
  const absl::StatusOr<AuthConfig> auth_;
};

TEST_F(ProvidersTest, ComposingProviderAsksInOrder) {
  EXPECT_EQ(Msg(ComposingConfigurationProvider({}).status()),
            "providers can not be an empty slice");
  // The null entry's position is zero-based: index 1 is the second element.
  EXPECT_EQ(
      Msg(ComposingConfigurationProvider({std::make_shared<FixedProvider>("a"), nullptr}).status()),
      "provider in position: 1 is nil. ComposingConfiurationProvider does not support nil "
      "values");

  auto failing = std::make_shared<FixedProvider>("");
  // The failing provider comes first, so every answer below must come from "b"; "c" is never
  // reached because "b" answers each operation.
  auto second = ComposingConfigurationProvider(
      {failing, std::make_shared<FixedProvider>("b"), std::make_shared<FixedProvider>("c")});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(Outcome((*second)->TenancyZRID()), "tenancy:b");
  EXPECT_EQ(Outcome((*second)->UserZRID()), "user:b");
  EXPECT_EQ(Outcome((*second)->KeyFingerprint()), "fingerprint:b");
  EXPECT_EQ(Outcome((*second)->KeyID()), "key id:b");
  EXPECT_EQ(Outcome((*second)->Region()), "region:b");
  EXPECT_TRUE((*second)->PrivateRSAKey().ok());

  // The same failing instance may appear twice; each operation then ends with its own "did not
  // find" message.
  auto none = ComposingConfigurationProvider({failing, failing});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(Outcome((*none)->TenancyZRID()),
            "error: did not find a proper configuration for tenancy");
  EXPECT_EQ(Outcome((*none)->UserZRID()), "error: did not find a proper configuration for user");
  EXPECT_EQ(Outcome((*none)->KeyFingerprint()),
            "error: did not find a proper configuration for keyFingerprint");
  EXPECT_EQ(Outcome((*none)->KeyID()), "error: did not find a proper configuration for key id");
  EXPECT_EQ(Msg((*none)->PrivateRSAKey().status()),
            "did not find a proper configuration for private key");
  EXPECT_EQ(Outcome((*none)->Region()),
            "error: did not find a proper configuration for region, nor for ZRI_REGION env var");
  // Region consults ZRI_REGION only after all providers fail, and then succeeds even though none
  // answered.
  env_.Set("ZRI_REGION", "us-z-1");
  EXPECT_EQ(Outcome((*none)->Region()), "us-z-1");
}

TEST_F(ProvidersTest, ComposingAuthTypeAsksOnlyTheFirst) {
  AuthConfig ip{"instance_principal", true, std::nullopt};
  AuthConfig unknown{"unknown_auth_type", true, std::nullopt};
  struct Case {
    std::string name;
    absl::StatusOr<AuthConfig> first;
    std::string want;  // type, or "error"
  };
  const std::vector<Case> cases = {
      {"first answers", ip, "instance_principal"},
      {"first fails", absl::UnimplementedError("x"), "error"},
      {"first unknown", unknown, "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second provider always answers instance_principal, so any error here shows it was not
    // asked.
    auto p = ComposingConfigurationProvider(
        {std::make_shared<FixedProvider>("a", c.first), std::make_shared<FixedProvider>("b", ip)});
    ASSERT_TRUE(p.ok());
    absl::StatusOr<AuthConfig> auth = (*p)->AuthType();
    if (c.want == "error") {
      ASSERT_FALSE(auth.ok());
      // A failure of the first provider and an "unknown_auth_type" answer from it both produce the
      // same error.
      EXPECT_EQ(Msg(auth.status()), "did not find a proper configuration for auth type");
    } else {
      ASSERT_TRUE(auth.ok());
      EXPECT_EQ(auth->AuthType, c.want);
      // A successful answer is passed through from the first provider, including its config-file
      // flag.
      EXPECT_TRUE(auth->IsFromConfigFile);
    }
  }
}

TEST_F(ProvidersTest, DefaultConfigFilePath) {
  const std::string primary = (home_ / ".zri/config").string();
  const std::string elsewhere = (root_ / "elsewhere.ini").string();
  // This file exists for the whole test, so the variable can name a real file.
  std::ofstream(elsewhere) << "[DEFAULT]\n";
  struct Case {
    std::string name;
    bool primary_exists;
    std::optional<std::string> variable;
    std::string want;
    std::vector<std::string> want_lines;
  };
  const std::string checking =
      Cat("The ", primary, " does not exist, will check env var ZRI_CONFIG_FILE for file path.");
  // Only when the primary file is missing is the variable checked; when it names nothing or is
  // unset, the result falls back to the primary path even though that file does not exist.
  const std::vector<Case> cases = {
      {"primary exists", true, elsewhere, primary, {}},
      {"variable names a file", false, elsewhere, elsewhere, {checking}},
      {"variable names nothing",
       false,
       "/no/such/file",
       primary,
       {checking,
        "The specified cfg file path in the env var ZRI_CONFIG_FILE does not exist: "
        "/no/such/file"}},
      {"variable unset",
       false,
       std::nullopt,
       primary,
       {checking, "The env var ZRI_CONFIG_FILE does not exist..."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The primary file is removed before each case so no case inherits the previous one's file.
    fs::remove(primary);
    if (c.primary_exists) WriteHome(".zri/config", "[DEFAULT]\n");
    env_.Set("ZRI_CONFIG_FILE", c.variable);
    // A fresh capturing logger per case; Options() is called after this, so this case's lines land
    // in the new logger only.
    logger_ = SdkLogger::Capturing(SdkLogLevel::kDebug);
    EXPECT_EQ(DefaultConfigFilePath(Options()), c.want);
    EXPECT_EQ(Logged(), c.want_lines);
  }
}

TEST_F(ProvidersTest, DefaultProviderCombinesFilesAndVariables) {
  // Nothing configured: every file fails and the TF_VAR variables answer.
  env_.Set("TF_VAR_tenancy_zrid", "env-tenancy");
  std::shared_ptr<ConfigurationProvider> p = DefaultConfigProvider(Options());
  EXPECT_EQ(Outcome(p->TenancyZRID()), "env-tenancy");
  // The last log line names the composed providers in order, with the default file paths expanded
  // against home_.
  EXPECT_EQ(Logged().back(),
            Cat("Configuration provided by: composing configuration provider of [Configuration "
                "provided by file: ",
                (home_ / ".zri/config").string(),
                ", Configuration provided by file: ", (home_ / ".zembrakit/config").string(),
                ", Configuration provided by environment variables prefixed with: TF_VAR]"));

  // The secondary file comes before the variables, the primary before both.
  WriteHome(".zembrakit/config", "[DEFAULT]\ntenancy=kit-tenancy\n");
  EXPECT_EQ(Outcome(DefaultConfigProvider(Options())->TenancyZRID()), "kit-tenancy");
  WriteHome(".zri/config",
            "[DEFAULT]\ntenancy=zri-tenancy\nauthentication_type=instance_principal\n");
  p = DefaultConfigProvider(Options());
  EXPECT_EQ(Outcome(p->TenancyZRID()), "zri-tenancy");
  // AuthType comes from the primary file because the composing provider asks only its first
  // provider.
  absl::StatusOr<AuthConfig> auth = p->AuthType();
  ASSERT_TRUE(auth.ok());
  EXPECT_EQ(auth->AuthType, "instance_principal");
}

TEST_F(ProvidersTest, DefaultProviderWithoutAHomeDirectoryUsesOnlyTheVariables) {
  // An empty home directory with ZRI_CONFIG_FILE unset leaves no default file path, so neither
  // file provider can answer.
  ConfigProviderOptions options{[] { return std::string(); }, logger_};
  env_.Set("TF_VAR_region", "us-e-1");
  std::shared_ptr<ConfigurationProvider> p = DefaultConfigProvider(options);
  EXPECT_EQ(Outcome(p->Region()), "us-e-1");
  // Only TF_VAR_region is set, so tenancy fails through every provider into the composite error.
  EXPECT_EQ(Outcome(p->TenancyZRID()), "error: did not find a proper configuration for tenancy");
}

}  // namespace
}  // namespace tolvex::sdk
