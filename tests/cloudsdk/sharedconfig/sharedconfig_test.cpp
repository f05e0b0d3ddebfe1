// Profiles of the shared credentials and config files, written into a temporary HOME: how the
// two files merge, how profiles are found and linked, and which profiles are refused.
#include "cloudsdk/sharedconfig/sharedconfig.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "cloudsdk/errors/errors.h"
#include "cloudsdk/ini/ini.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fg::cloudsdk::sharedconfig {
namespace {

// One row: the text of up to two files, the profile asked for, and either an error or a check of
// the result.
struct Case {
  std::string name;
  std::string config;       // the config file (absent when empty)
  std::string credentials;  // the credentials file (absent when empty)
  std::string profile;
  // Whether the extended keys are read. With false, region and ca_bundle are ignored while
  // csm_enabled still counts.
  bool exOpts = true;
  std::string errorCode;  // empty: loads (or errorText is set)
  // Takes precedence over errorCode. "CONFIG:tokenvend" is a marker and not a text: that message
  // contains the temporary path, which is unknown while the table is built.
  std::string errorText;  // the whole message when set
  std::function<void(const sharedConfig&)> check;
};

TEST(SharedConfig, LoadsProfilesFromBothFiles) {
  // Durations are held as 64-bit nanoseconds, whose largest value is about 9223372036.85 seconds.
  // So 900 stays 900 seconds, 10000000000000 is cut to 9223372036, and "abc" gives a duration of
  // zero instead of an error.
  const std::vector<Case> cases = {
      {"no readable file: empty profile", "", "", "dev", true, "", "",
       [](const sharedConfig& c) { EXPECT_EQ(c.Profile, "dev"); EXPECT_FALSE(c.hasCredentials()); }},
      {"profile in no file", "[other]\nregion = x\n", "", "dev", true, std::string(kSharedConfigProfileNotExistsError), "", nullptr},
      {"empty name means default", "", "[default]\nzanth_access_key_id = A\nzanth_secret_access_key = S\n", "", true, "", "",
       [](const sharedConfig& c) { EXPECT_EQ(c.Profile, "default"); EXPECT_EQ(c.Creds.AccessKeyID, "A"); }},
      {"both section forms; the credentials file wins",
       "[profile dev]\nregion = eu-west-1\ncsm_port = 1\n", "[dev]\ncsm_port = 2\n", "dev", true, "", "",
       [](const sharedConfig& c) { EXPECT_EQ(c.Region, "eu-west-1"); EXPECT_EQ(c.CSMPort, "2"); }},
      {"bare name wins within a file", "[dev]\nregion = a\n[profile dev]\nregion = b\n", "", "dev", true, "", "",
       [](const sharedConfig& c) { EXPECT_EQ(c.Region, "a"); }},
      {"a present empty value replaces", "[profile dev]\nregion = eu-west-1\n", "[dev]\nregion =\"\"\n", "dev", true, "", "",
       [](const sharedConfig& c) { EXPECT_EQ(c.Region, ""); }},
      {"key id without secret keeps earlier keys",
       "[dev]\nzanth_access_key_id = A\nzanth_secret_access_key = S\n", "[dev]\nzanth_access_key_id = B\n", "dev", true, "", "",
       [](const sharedConfig& c) {
         // The later file has key id B but no secret. Keys are taken over as a pair, so the
         // incomplete one does not disturb A.
         EXPECT_EQ(c.Creds.AccessKeyID, "A");
         EXPECT_EQ(c.Creds.ProviderName.rfind("SharedConfigCredentials: ", 0), 0u);
         // The provider name carries the file the keys came from, here the config file, although
         // the credentials file was read after it.
         EXPECT_NE(c.Creds.ProviderName.find("/.zanth/config"), std::string::npos);
       }},
      {"extended keys only when asked", "[dev]\nregion = eu-west-1\nca_bundle = /ca\ncsm_enabled = true\n", "", "dev", false, "", "",
       [](const sharedConfig& c) {
         // Region is an extended key, so it stays empty although the profile sets it.
         EXPECT_EQ(c.Region, "");
         EXPECT_EQ(c.CustomCABundle, "");
         EXPECT_EQ(c.CSMEnabled, std::optional<bool>(true));
       }},
      {"self source profile drops the second visit's role",
       "[dev]\nrole_zrn = zrn:role\nsource_profile = dev\nzanth_access_key_id = A\nzanth_secret_access_key = S\n", "", "dev", true, "", "",
       [](const sharedConfig& c) {
         EXPECT_EQ(c.RoleZRN, "zrn:role");
         // The profile names itself as its source. The second visit keeps the keys and loses the
         // role, which ends the loop: the outer profile assumes zrn:role with the keys of the
         // inner one.
         ASSERT_TRUE(c.SourceProfile);
         EXPECT_EQ(c.SourceProfile->RoleZRN, "");
         EXPECT_EQ(c.SourceProfile->Creds.AccessKeyID, "A");
         EXPECT_EQ(c.Creds.AccessKeyID, "") << "the assuming profile's own keys are cleared";
       }},
      {"source profile missing", "[dev]\nrole_zrn = zrn:role\nsource_profile = gone\n", "", "dev", true, "",
       "SharedConfigAssumeRoleError: failed to load assume role for zrn:role, source profile gone has no shared credentials", nullptr},
      {"source profile without credentials", "[dev]\nrole_zrn = zrn:role\nsource_profile = empty\n[empty]\nregion = x\n", "", "dev", true,
       std::string(kSharedConfigAssumeRoleError), "", nullptr},
      {"credential source needs a role", "[dev]\ncredential_source = Environment\n", "", "dev", true, "",
       "CredentialRequiresZRNError: credential type credential_source requires role_zrn, profile dev", nullptr},
      {"two credential types", "[dev]\nrole_zrn = r\ncredential_process = run\nweb_identity_token_file = /t\n", "", "dev", true, "",
       "SharedConfigErr: only one credential type may be specified per profile: source profile, credential source, "
       "credential process, web identity token, or onesign", nullptr},
      {"web identity in the credentials file with the config file off", "", "[dev]\nrole_zrn = r\nweb_identity_token_file = /t\n", "dev", false,
       std::string(kCredentialRequiresZRNError), "", nullptr},
      {"duration that is not a number", "[dev]\nduration_seconds = abc\n", "", "dev", true, "", "",
       [](const sharedConfig& c) { EXPECT_EQ(c.AssumeRoleDuration, std::optional<std::chrono::nanoseconds>(std::chrono::nanoseconds(0))); }},
      {"duration in seconds", "[dev]\nduration_seconds = 900\n", "", "dev", true, "", "",
       [](const sharedConfig& c) { EXPECT_EQ(c.AssumeRoleDuration, std::optional<std::chrono::nanoseconds>(std::chrono::seconds(900))); }},
      {"duration beyond what a duration holds: the longest", "[dev]\nduration_seconds = 10000000000000\n", "", "dev", true, "", "",
       [](const sharedConfig& c) { EXPECT_EQ(c.AssumeRoleDuration, std::optional<std::chrono::nanoseconds>(std::chrono::seconds(9223372036))); }},
      {"largest duration", "[dev]\nduration_seconds = 9223372036854775807\n", "", "dev", true, "", "",
       [](const sharedConfig& c) { EXPECT_EQ(c.AssumeRoleDuration, std::optional<std::chrono::nanoseconds>(std::chrono::seconds(9223372036))); }},
      {"bad regional endpoint word", "[dev]\ntokenvend_regional_endpoints = x\n", "", "dev", true, "", "CONFIG:tokenvend", nullptr},
      {"empty metadata mode overrides an earlier file",
       "[dev]\nkompute_metadata_service_endpoint_mode = IPv6\n", "[dev]\nkompute_metadata_service_endpoint_mode = \"\"\n", "dev", true, "", "",
       [](const sharedConfig& c) { EXPECT_EQ(c.KomputeIMDSEndpointMode, endpoints::KomputeIMDSEndpointModeState::Unset); }},
      {"a file that does not parse", "[dev\n", "", "dev", true, std::string(kSharedConfigLoadError), "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home("sharedconfig-home");
    testing::ScopedEnv env({"ZANTH", "HOME"});
    // Has to come before the file names are asked for, since both are built from HOME.
    env.Set("HOME", home.path());
    ASSERT_EQ(::mkdir((home / ".zanth").c_str(), 0700), 0);
    // An empty text writes no file at all, so these rows test an absent file and not an empty one.
    if (!c.config.empty()) testing::WriteFile(SharedConfigFilename(), c.config);
    if (!c.credentials.empty()) testing::WriteFile(SharedCredentialsFilename(), c.credentials);
    // The order decides who wins, as later files replace values of earlier ones: csm_port is 1 in
    // the config file, 2 in the credentials file, and ends as 2.
    auto got = loadSharedConfig(c.profile, {SharedConfigFilename(), SharedCredentialsFilename()}, c.exOpts);
    if (c.errorText == "CONFIG:tokenvend") {
      ASSERT_FALSE(got);
      // The expected text is put together here, where the file's path is known.
      EXPECT_EQ(got.error().Message(),
                "failed to load tokenvend_regional_endpoints from shared config, " + SharedConfigFilename() +
                    ", unable to resolve the value of TokenvendRegionalEndpoint for x");
      continue;
    }
    if (!c.errorText.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.errorText);
      continue;
    }
    if (!c.errorCode.empty()) {
      ASSERT_FALSE(got);
      // Compares the code alone; these rows leave the wording open.
      EXPECT_EQ(errors::Code(got.error()), c.errorCode) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    if (c.check) c.check(*got);
  }
}

// A credential command runs as this user: it is taken only from a file no other user could have
// written. Other keys of such a file are read as before.
TEST(SharedConfig, ACredentialProcessFromAFileOthersCouldWriteIsRefused) {
  // One file with its text, owner and mode, and the reason for which it should be refused.
  struct FileCase {
    std::string name;
    std::string text;
    uid_t owner;
    mode_t mode;
    // Does not include the path, which is put in front of it when the message is compared.
    std::string refusal;  // the end of the error's text; empty: loads
  };
  const std::string process = "[dev]\ncredential_process = /bin/creds\n";
  // Mode 0664 lets the group write and 0646 lets others write; either is enough for a refusal,
  // even with root as owner. The last two rows have a foreign owner and a mode open to everyone,
  // yet load: without a command, or with an empty one, there is nothing to run.
  const std::vector<FileCase> cases = {
      {"owned by root, 0644", process, 0, 0644, ""},
      {"owned by root, 0600", process, 0, 0600, ""},
      {"owned by another user", process, 4242, 0644, "is owned by user 4242, neither the current user nor root"},
      {"writable by its group", process, 0, 0664, "is writable by its group or others"},
      {"writable by others", process, 0, 0646, "is writable by its group or others"},
      {"no command in it", "[dev]\nregion = eu-west-1\n", 4242, 0666, ""},
      {"an empty command", "[dev]\ncredential_process =\n", 4242, 0666, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home("sharedconfig-home");
    testing::ScopedEnv env({"ZANTH", "HOME"});
    env.Set("HOME", home.path());
    ASSERT_EQ(::mkdir((home / ".zanth").c_str(), 0700), 0);
    testing::WriteFile(SharedConfigFilename(), c.text, c.mode);
    // Changing the owner to another user needs root or the matching capability, so the test
    // depends on running with it.
    ASSERT_EQ(::chown(SharedConfigFilename().c_str(), c.owner, 0), 0);
    // The credentials file does not exist here. An absent file is passed over, so the outcome
    // rests on the config file alone.
    auto got = loadSharedConfig("dev", {SharedConfigFilename(), SharedCredentialsFilename()}, true);
    if (c.refusal.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got);
    // Tells this refusal from a parse or role error, which would also leave the result empty.
    EXPECT_EQ(errors::Code(got.error()), kSharedConfigUnsafeFileError);
    EXPECT_EQ(errors::MessageOf(got.error()),
              "credential_process of profile \"dev\" refused: " + SharedConfigFilename() + " " + c.refusal);
  }
}

// Every key that sends this user's credentials or data somewhere, or decides what is trusted,
// is refused from a file another user owns, as a credential command is: present at all, even
// empty. Extended keys count only where extended keys are read.
TEST(SharedConfig, KeysThatSendDataOrDecideTrustAreRefusedFromAnotherUsersFile) {
  // One key with a value. The extended flag also predicts the last check: the file must load
  // without extended keys exactly when the flag is true.
  struct KeyCase {
    std::string key;
    std::string value;
    bool extended;
  };
  // Two rows write a pair of quotes as the value. An empty csm_host or ca_bundle is refused too,
  // since presence is what counts; an empty credential_process in the test above is let through.
  const std::vector<KeyCase> cases = {
      {"csm_enabled", "true", false},
      {"csm_host", "127.0.0.2", false},
      {"csm_port", "31999", false},
      {"csm_host", "\"\"", false},
      {"ca_bundle", "/tmp/their-ca.pem", true},
      {"ca_bundle", "\"\"", true},
      {"endpoint_discovery_enabled", "true", false},
      {"kompute_metadata_service_endpoint", "http://127.0.0.2/latest", true},
      {"kompute_metadata_service_endpoint_mode", "IPv6", true},
      {"tokenvend_regional_endpoints", "regional", true},
      {"storix_us_east_1_regional_endpoint", "regional", true},
      {"role_zrn", "zrn:zanth:permia::210987654321:role/theirs", true},
      {"source_profile", "other", true},
      {"credential_source", "Environment", true},
      {"external_id", "x", true},
      {"mfa_serial", "x", true},
      {"role_session_name", "x", true},
      {"duration_seconds", "900", true},
      {"web_identity_token_file", "/tmp/their-token", false},
      {"onesign_account_id", "210987654321", true},
      {"onesign_region", "eu-west-1", true},
      {"onesign_role_name", "Theirs", true},
      {"onesign_start_url", "https://their.portal.example.test/start", true},
      {"zanth_access_key_id", "ZKIDFGTHEIRS000001", false},
      {"zanth_secret_access_key", "theirs", false},
      {"zanth_session_token", "theirs", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.value);
    testing::TempDir home("sharedconfig-home");
    testing::ScopedEnv env({"ZANTH", "HOME"});
    env.Set("HOME", home.path());
    ASSERT_EQ(::mkdir((home / ".zanth").c_str(), 0700), 0);
    // The region line stands in each file as a key that gives no reason for refusal; the message
    // must name the key under test and not region.
    testing::WriteFile(SharedConfigFilename(), "[dev]\nregion = eu-west-1\n" + c.key + " = " + c.value + "\n", 0644);
    // Loads the same file with extended keys on or off, so the three loads below differ in owner
    // and flag and in nothing else.
    auto load = [&](bool exOpts) { return loadSharedConfig("dev", {SharedConfigFilename()}, exOpts); };
    // Owned by root, the key is no reason to refuse the file.
    if (auto own = load(true); !own) {
      // The file may still fail for a reason of its own: source_profile = other names a profile
      // that is not there. Just the refusal over ownership is ruled out.
      EXPECT_NE(errors::Code(own.error()), kSharedConfigUnsafeFileError);
    }
    // The text stays as it was and the owner alone changes, so a refusal from here on is due to
    // the owner.
    ASSERT_EQ(::chown(SharedConfigFilename().c_str(), 65534, 0), 0);
    auto got = load(true);
    ASSERT_FALSE(got);
    EXPECT_EQ(errors::Code(got.error()), kSharedConfigUnsafeFileError);
    EXPECT_EQ(errors::MessageOf(got.error()), c.key + " of profile \"dev\" refused: " + SharedConfigFilename() +
                                                  " is owned by user 65534, neither the current user nor root");
    auto unextended = load(false);
    // For ca_bundle the load must succeed, because the key is not looked at; for csm_port it must
    // fail, because that key is read in both modes.
    EXPECT_EQ(static_cast<bool>(unextended), c.extended) << (unextended ? "" : unextended.error().Message());
  }
}

TEST(SharedConfig, NoDefaultFilesWithoutAnAbsoluteHome) {
  testing::TempDir cwd("sharedconfig-cwd");
  // A profile in the working directory's .zanth must never be picked up by a relative name.
  ASSERT_EQ(::mkdir((cwd / ".zanth").c_str(), 0700), 0);
  // A valid profile, so that a relative file name would load it without complaint and hide the
  // mistake.
  testing::WriteFile(cwd / ".zanth/credentials", "[default]\nzanth_access_key_id = A\nzanth_secret_access_key = S\n");
  // The working directory is shared by the whole process and is put back at the end, before the
  // temporary one is removed.
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
  // Null stands for an unset HOME. The cast gives the list one element type, since a bare nullptr
  // next to string literals would leave it impossible to deduce.
  for (const char* home : {static_cast<const char*>(nullptr), "", "relative/home", "."}) {
    SCOPED_TRACE(home ? home : "unset");
    // Made anew in each round, so HOME is unset until the next line sets it and no value carries
    // over from the round before.
    testing::ScopedEnv env({"ZANTH", "HOME"});
    if (home) env.Set("HOME", home);
    // An empty name means that there is no default file. A name such as .zanth/credentials would
    // be resolved against the working directory.
    EXPECT_EQ(SharedCredentialsFilename(), "");
    EXPECT_EQ(SharedConfigFilename(), "");
    EXPECT_EQ(UserHomeDir(), "");
  }
  ASSERT_EQ(::chdir(old), 0);
}

// A config file whose profile p0 takes its credentials through p1, p1 through p2, ... and the
// last profile, p<links>, holds keys.
std::string Chain(std::size_t links) {
  std::string file;
  // Chain(2) gives p0 with source p1, p1 with source p2, and p2 with the keys: two links and three
  // profiles.
  for (std::size_t i = 0; i < links; ++i)
    file += fmt::format("[p{}]\nrole_zrn = zrn:role/{}\nsource_profile = p{}\n", i, i, i + 1);
  return file + fmt::format("[p{}]\nzanth_access_key_id = A\nzanth_secret_access_key = S\n", links);
}

// Tests both sides of the limit: a chain of exactly the permitted length loads with all its links,
// and one link more is an error.
TEST(SharedConfig, SourceProfileChainsAreCapped) {
  testing::TempDir dir("sharedconfig-chain");
  testing::WriteFile(dir / "config", Chain(kMaxSourceProfileLinks));
  auto longest = loadSharedConfig("p0", {dir / "config"}, true);
  ASSERT_TRUE(longest) << longest.error().Message();
  std::size_t links = 0;
  // Plain pointers into the loaded profile, which owns the chain behind it; longest has to stay
  // alive while they are used.
  const sharedConfig* at = &*longest;
  for (; at->SourceProfile; at = at->SourceProfile.get()) ++links;
  EXPECT_EQ(links, kMaxSourceProfileLinks);
  // The keys sit at the far end, so this shows that the walk reached the last profile and did not
  // stop early with a shortened chain.
  EXPECT_EQ(at->Creds.AccessKeyID, "A");

  testing::WriteFile(dir / "config", Chain(kMaxSourceProfileLinks + 1));
  auto tooLong = loadSharedConfig("p0", {dir / "config"}, true);
  ASSERT_FALSE(tooLong);
  // With 33 links, p32 is reached after 32 and still names a source, so it is the profile
  // reported. The text has the limit written out and must change along with
  // kMaxSourceProfileLinks.
  EXPECT_EQ(tooLong.error().Message(),
            "profile \"p0\": the chain of source profiles is longer than 32 links (at profile \"p32\")");
}

// Walking a chain costs no stack per link: a thousand links on a thread with a small stack
// end in the error, not in a crash.
TEST(SharedConfig, LongChainsNeedNoStack) {
  testing::TempDir dir("sharedconfig-chain");
  testing::WriteFile(dir / "config", Chain(1000));
  // Input and result of the thread in one object, because a thread function takes a single
  // pointer.
  struct Job {
    std::string path;
    std::string message;
  } job{dir / "config", ""};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // Small enough that a walk which recursed once per link would risk running out of stack.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t t;
  // The lambda captures nothing, which is what lets it convert to the plain function pointer
  // pthread_create expects. The job travels through the void pointer.
  ASSERT_EQ(pthread_create(&t, &attr, [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    auto got = loadSharedConfig("p0", {j->path}, true);
    j->message = got ? "loaded" : got.error().Message();
    return nullptr;
  }, &job), 0);
  // The thread writes into job, which lives on this stack. Joining first makes the message
  // complete before it is read and keeps job alive until the thread is done.
  ASSERT_EQ(pthread_join(t, nullptr), 0);
  pthread_attr_destroy(&attr);
  EXPECT_NE(job.message.find("longer than 32 links"), std::string::npos) << job.message;
}

// A FIFO or a link to a device named as a shared file is passed over without waiting on it; a
// file beyond the size cap fails the load with a text that says so.
TEST(SharedConfig, FilesThatAreNoRegularFilesArePassedOverAndHugeOnesRefused) {
  testing::TempDir dir("sharedconfig-files");
  // Without a writer, a blocking open of this for reading would wait for ever.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The link leads to a device without an end, so the kind of file has to be judged by the target
  // and not by the link.
  ASSERT_EQ(::symlink("/dev/zero", (dir / "zero").c_str()), 0);
  testing::WriteFile(dir / "credentials", "[dev]\nzanth_access_key_id = A\nzanth_secret_access_key = S\n");
  // The regular file comes last, so its key is found only if the two before it were passed over
  // without an error.
  auto got = loadSharedConfig("dev", {dir / "fifo", dir / "zero", dir / "credentials"}, true);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Creds.AccessKeyID, "A");

  // One byte more than the cap. Blank lines are nothing a parser would object to, so size is the
  // sole reason to fail.
  testing::WriteFile(dir / "huge", std::string(ini::kMaxFileBytes + 1, '\n'));
  // Unlike the FIFO, the oversized file fails the whole load, although the second file holds the
  // profile.
  auto huge = loadSharedConfig("dev", {dir / "huge", dir / "credentials"}, true);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Message(), "SharedConfigLoadError: failed to load config file, " + (dir / "huge") +
                                        "\ncaused by: " + (dir / "huge") + " is larger than 2097152 bytes");
}

TEST(SharedConfig, OnesignValidationNamesTheMissingKeys) {
  // Filled in by hand, without files, so the validation is tested apart from reading. Two of the
  // four sign-on keys are set.
  sharedConfig c;
  c.Profile = "dev";
  c.OnesignAccountID = "1";
  c.OnesignRegion = "eu-west-1";
  auto st = c.validateOnesignConfiguration();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "profile \"dev\" is configured to use Onesign but is missing required configuration: onesign_role_name, onesign_start_url");
  // A profile with no sign-on key at all is valid: the keys are required together once one of them
  // is present.
  EXPECT_TRUE(sharedConfig{}.validateOnesignConfiguration());
}

}  // namespace
}  // namespace fg::cloudsdk::sharedconfig
