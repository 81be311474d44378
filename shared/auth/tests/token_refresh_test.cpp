/*
 * Tests the start-up restore, the periodic refresh, the refresh interval, the Ticker and the
 * send-path parameters. Fixture tests each run in a fresh process against a loopback token
 * service. They program its replies per path, then check request paths and bodies, the stored
 * credentials, the files and their permission modes, the published events and the log lines. The
 * plain tests call pure functions with fixed inputs or drive the Ticker with a fake clock.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "analytics/send_event.h"
#include "analytics/send_params.h"
#include "analytics/send_queue.h"
#include "auth/token_refresh.h"
#include "auth_test_support.h"
#include "json/date_time.h"
#include "mock_fs/file_system.h"
#include "process_setup/process_arguments.h"
#include "test_support/child_process.h"
#include "test_support/small_fs.h"
#include "test_support/temp_env.h"

namespace quorent::auth {
namespace {

using testing::AuthTest;
using testing::error_answer;
using testing::json_reply;
using testing::lookup_answer;
using testing::sample_credentials;
using testing::token_answer;

// The paths the loopback service answers for the token exchange and for the account lookup;
// requests to them are what the tests count.
constexpr std::string_view kTokenPath = "/firebase/token/v1/token";
constexpr std::string_view kLookupPath = "/firebase/api/v1/accounts:lookup";

// Process arguments with nothing set, refresh enabled, and no event handler registered.
class NoHandlerArguments : public process_setup::ProcessArguments {
 public:
  const log::LevelFilter* log_level() const override { return nullptr; }
  const std::filesystem::path* log_file_path() const override { return nullptr; }
  bool log_to_stderr() const override { return false; }
  const std::string* client() const override { return nullptr; }
  const std::vector<std::string>& client_metadata() const override { return metadata_; }
  const std::vector<std::string>* tls_config() const override { return nullptr; }
  std::string notify_url() const override { return {}; }
  bool reserved_flag() const override { return false; }
  bool token_refresh_enabled() const override { return true; }
  process_setup::ProcessEventHandler registered_handler() const override { return nullptr; }

 private:
  std::vector<std::string> metadata_;
};

// Permission bits only; a failing stat fails the test.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

struct FakeConfig {
  std::optional<std::string> api_key;
  std::optional<global_config::DeepCompletionsWorkMode> mode;
};

// The fake configuration is copied into the sources. When `now` is given, the provider reads time
// through that pointer, so a test can move time forward without waiting; otherwise the now source
// is left unset here.
SendParamsSources sources_for(const FakeConfig& config, std::chrono::steady_clock::time_point* now = nullptr) {
  SendParamsSources sources;
  sources.api_key = [config] { return config.api_key; };
  sources.work_mode = [config] { return config.mode; };
  if (now != nullptr) sources.now = [now] { return *now; };
  return sources;
}

// The cache text signed for `time`, taken to succeed.
std::string signed_cache(const UserCredentials& credentials, const DateTime& time) {
  return *cache_file_text(credentials, time);
}

class TokenRefreshTest : public AuthTest {
 protected:
  // Installed before each test, so start-up reads these arguments.
  TokenRefreshTest() { process_setup::set_process_arguments(std::make_unique<NoHandlerArguments>()); }
  void write_cache(const std::string& text) { ASSERT_TRUE(mock_fs::RealFileSystem().write_file(cache_file(), text, true).has_value()); }
  // The paths in the order the loopback service received them.
  std::vector<std::string> request_paths() const {
    std::vector<std::string> paths;
    for (const auto& request : server_.requests()) paths.push_back(request.path);
    return paths;
  }
};

// One `now` judges every case, so the age boundaries are exact.
TEST(CachedCredentials, OnlyASoundSignedYoungCacheWithALiveTokenIsRestored) {
  const DateTime now = DateTime::now();
  const DateTime written = DateTime::from_unix(now.unix_seconds() - 3600, now.nanos);
  // A week's lifetime written an hour ago, so the token is alive at `now`.
  const UserCredentials credentials = sample_credentials(7 * 86400, written);
  const std::string good = signed_cache(credentials, written);
  const std::string signature = *credentials_digest(credentials, written);
  std::string upper = signature;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Only the first occurrence is replaced.
  auto replaced = [&](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // A 30-day lifetime, so only the cache's age decides these cases.
  auto cache_at = [&](const DateTime& time) { return signed_cache(sample_credentials(30 * 86400, time), time); };
  // Exactly the maximum age before now (same nanoseconds) is refused; one second less is kept.
  const DateTime seven_days_ago = DateTime::from_unix(now.unix_seconds() - kCacheMaxAgeSeconds, now.nanos);
  const DateTime almost = DateTime::from_unix(now.unix_seconds() - kCacheMaxAgeSeconds + 1, now.nanos);
  const DateTime expired_at = DateTime::from_unix(now.unix_seconds() - 7200, now.nanos);
  const std::string creds_json = credentials_json(credentials);
  const std::string time_text = json::format_date_time(written);

  struct Case {
    std::string name;
    std::string text;
    bool valid;
  };
  // The cases are parsed text with any key order and unknown keys, the positional array form, and
  // the signature compared byte for byte. They also cover a duplicate key, trailing text, edited
  // credentials, the age limit, an expired token and a token that cannot be a header.
  const std::vector<Case> cases = {
      {"valid", good, true},
      {"keys reordered, extra key", R"({"signature":")" + signature + R"(","x":[1,{"y":null}],"time":")" + time_text +
                                        R"(","user_credentials":)" + creds_json + "}",
       true},
      {"array form", "[" + creds_json + ",\"" + time_text + "\",\"" + signature + "\"]", true},
      {"wrong signature", replaced(good, signature, std::string(64, '0')), false},
      {"upper-case signature", replaced(good, signature, upper), false},
      {"missing signature", R"({"user_credentials":)" + creds_json + R"(,"time":")" + time_text + "\"}", false},
      {"key given twice", replaced(good, "\"signature\"", R"("time":")" + time_text + R"(","signature")"), false},
      {"text after the object", good + "x", false},
      {"changed credentials", replaced(good, "ada@example.com", "eve@example.com"), false},
      {"empty", "", false},
      {"exactly seven days old", cache_at(seven_days_ago), false},
      {"seven days old less a second", cache_at(almost), true},
      {"written in the future", cache_at(DateTime::from_unix(now.unix_seconds() + 86400)), true},
      {"expired identity token", signed_cache(sample_credentials(60, expired_at), expired_at), false},
      {"identity token that cannot be a header value", [&] {
         UserCredentials broken = credentials;
         broken.id_token.token = "id\r\nx-injected: 1";
         return signed_cache(broken, written);
       }(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valid_cached_credentials(c.text, now).has_value(), c.valid) << c.name;
  }
  EXPECT_EQ(*valid_cached_credentials(good, now), credentials);
}

// A valid cache restores the user without any request. The refresh-token file is rewritten, and
// the cache is rewritten with a later time and a matching signature. Both files get mode 0600 and
// the folder 0700, and there are no events and no log lines.
FRESH_PROCESS_TEST_F(TokenRefreshTest, ValidCacheIsRestoredWithoutARequest) {
  const DateTime written = DateTime::from_unix(DateTime::now().unix_seconds() - 60);
  const UserCredentials credentials = sample_credentials(3600, written);
  write_cache(signed_cache(credentials, written));
  start_token_refresh_with([] { return std::optional<nlohmann::ordered_json>(); });
  ASSERT_TRUE(wait_for_credentials_worker(std::chrono::seconds(10)));

  EXPECT_EQ(copy_current_user_credentials(), credentials);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(test_support::read_file(token_file()), "refresh-xyz");
  // The worker rewrote the cache with its own time and signature.
  const std::string rewritten = test_support::read_file(cache_file());
  auto parsed = json::from_text<UserCredentialsCache>(rewritten);
  ASSERT_TRUE(parsed.has_value());
  // A later time than written shows the store wrote the cache again rather than leaving the old
  // file.
  EXPECT_GT(parsed->time, written);
  EXPECT_EQ(rewritten, signed_cache(credentials, parsed->time));
  // The keys appear in the order user_credentials, time, signature, and the text ends with the
  // signature string.
  EXPECT_TRUE(rewritten.starts_with(R"({"user_credentials":)" + credentials_json(credentials) + R"(,"time":")"));
  EXPECT_TRUE(rewritten.ends_with("\"}"));
  EXPECT_EQ(mode_of(cache_file()), 0600u);
  EXPECT_EQ(mode_of(token_file()), 0600u);
  EXPECT_EQ(mode_of(config_dir()), 0700u);
  EXPECT_TRUE(drain_kinds().empty());
  EXPECT_TRUE(auth_log("auth::firebase").empty());
}

// The configuration directory on a disk that refuses writes: a restored user stays
// signed in for the run, the cache and the refresh-token file keep their bytes and
// inodes, nothing half-written or empty is left, and each failed write is logged once
// with the system's cause and without a secret.
// Without the loopback server of the fixture: a child forked from a process that runs
// threads may not start its own under ThreadSanitizer, and restoring from the cache
// makes no request. The children are forked from a process of their own, which no
// other test has given threads, a user or a configuration folder.
TEST(CredentialsFiles, ADiskThatRefusesWritesKeepsBothWhole) {
  // Skipped where the small private file system cannot be mounted.
  if (!test_support::small_fs_available()) GTEST_SKIP() << "no private mounts on this machine";
  test_support::in_fresh_process([] {
    test_support::IsolatedHome home;
    const std::filesystem::path disk = home.config_location();
    for (const auto& fault : test_support::kDiskFaults) {
      SCOPED_TRACE(fault.name);
      // Each fault runs in its own child. The exit code names the step that failed: 2 mount, 3
      // writing the files before the fault, 4 applying the fault, 5 worker timeout, 6 user lost, 7
      // or 8 a file changed, 9 something left behind, 10 or 11 the log lines.
      EXPECT_EQ(test_support::run_in_child([&] {
                  auto& log = test_support::LogCapture::install();
                  process_setup::set_process_arguments(std::make_unique<NoHandlerArguments>());
                  if (!test_support::mount_small_fs(disk)) return 2;
                  const std::filesystem::path cache_file = *mock_fs::config_dir() / kUserCacheFileName;
                  const std::filesystem::path token_file = *mock_fs::config_dir() / kRefreshTokenFileName;
                  const DateTime written = DateTime::from_unix(DateTime::now().unix_seconds() - 60);
                  const UserCredentials credentials = sample_credentials(3600, written);
                  // Both files are written before the fault, so there are bytes and inodes to
                  // keep.
                  if (!mock_fs::RealFileSystem().write_file(cache_file, signed_cache(credentials, written), true)) {
                    return 3;
                  }
                  if (!write_refresh_token("refresh-xyz")) return 3;
                  const auto cache_before = test_support::snapshot(cache_file);
                  const auto token_before = test_support::snapshot(token_file);
                  if (!test_support::apply_disk_fault(disk, fault.fault)) return 4;
                  start_token_refresh_with([] { return std::optional<nlohmann::ordered_json>(); });
                  if (!wait_for_credentials_worker(std::chrono::seconds(10))) return 5;
                  if (copy_current_user_credentials() != credentials) return 6;
                  if (test_support::snapshot(cache_file) != cache_before) return 7;
                  if (test_support::snapshot(token_file) != token_before) return 8;
                  if (!test_support::leftovers(disk).empty()) return 9;
                  // The system's cause appears as "(os error N)" with the fault's error number.
                  const std::string cause = "(os error " + std::to_string(fault.error) + ")";
                  const auto store = log.messages_of("auth::credentials_store");
                  const auto refresh = log.messages_of("auth::firebase");
                  if (store.size() != 1 || !store[0].starts_with("could not write the credentials cache: ") ||
                      store[0].find(cause) == std::string::npos) {
                    return 10;
                  }
                  // The refresh-token line carries the file-system error's text and never the
                  // token itself.
                  if (refresh.size() != 1 || !refresh[0].starts_with("could not write the refresh token: MockFs(") ||
                      refresh[0].find(cause) == std::string::npos ||
                      refresh[0].find("refresh-xyz") != std::string::npos) {
                    return 11;
                  }
                  return 0;
                }),
                test_support::exited(0));
    }
  });
}

// A cache of "{}" does not read as a signed cache, so start-up falls back to the file. The file's
// text, trailing newline included, is sent and stored unchanged. A lookup listing two accounts
// loads the first one.
FRESH_PROCESS_TEST_F(TokenRefreshTest, InvalidCacheFallsBackToTheRefreshTokenFile) {
  write_cache("{}");
  ASSERT_TRUE(write_refresh_token("stored-refresh\n").has_value());
  server_.on(std::string(kTokenPath), json_reply(200, token_answer("fresh-id")));
  server_.on(std::string(kLookupPath), json_reply(200, lookup_answer(2)));
  start_token_refresh_with([] { return std::optional<nlohmann::ordered_json>(); });
  ASSERT_TRUE(wait_for_credentials_worker(std::chrono::seconds(10)));

  EXPECT_EQ(request_paths(), (std::vector<std::string>{std::string(kTokenPath), std::string(kLookupPath)}));
  EXPECT_NE(server_.requests()[0].body.find(R"("refresh_token":"stored-refresh\n")"), std::string::npos);
  auto stored = copy_current_user_credentials();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->id_token.token, "fresh-id");
  EXPECT_EQ(stored->id_token.expires_in, 3600);
  EXPECT_EQ(stored->refresh_token, "stored-refresh\n");
  EXPECT_EQ(stored->user.localId, "uid-1");
  EXPECT_EQ(test_support::read_file(token_file()), "stored-refresh\n");
  // After loading, the store has written a cache that validates.
  EXPECT_TRUE(valid_cached_credentials(test_support::read_file(cache_file()), DateTime::now()).has_value());
  EXPECT_TRUE(drain_kinds().empty());
}

// A signed, fresh cache whose identity token holds a line break: restored, every event
// would fail at the sender. It is refused like a cache that does not read, with one
// warning that shows no token, and an event then goes out as for a signed-out user.
FRESH_PROCESS_TEST_F(TokenRefreshTest, ACachedIdentityTokenThatCannotBeAHeaderIsRefusedAndEventsStillGo) {
  const DateTime written = DateTime::from_unix(DateTime::now().unix_seconds() - 60);
  UserCredentials credentials = sample_credentials(3600, written);
  // The carriage return and line feed keep the token from being a header value.
  credentials.id_token.token = "id-token\r\nx-injected: 1";
  write_cache(signed_cache(credentials, written));
  start_token_refresh_with([] { return std::optional<nlohmann::ordered_json>(); });
  ASSERT_TRUE(wait_for_credentials_worker(std::chrono::seconds(10)));
  EXPECT_FALSE(copy_current_user_credentials().has_value());
  EXPECT_TRUE(server_.requests().empty());

  std::vector<std::string> warnings;
  for (const auto& line : test_support::LogCapture::install().lines()) {
    EXPECT_EQ(line.message.find("x-injected"), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find("id-token"), std::string::npos) << line.message;
    if (line.level == log::Level::Warn) warnings.push_back(line.target + ": " + line.message);
  }
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "auth::firebase: credentials cache refused: its identity token holds a control character"});

  http_requests::ClientOptions options;
  options.tls = testing::test_tls();
  auto client = http_requests::HttpClient::build(std::move(options));
  ASSERT_TRUE(client.has_value());
  // No user is stored, so the provider gives no identity token.
  analytics::set_send_params_provider(send_params_provider(server_.url(""), sources_for({})));
  const auto event = analytics_event::AnalyticsEvent::create("probe");
  auto sent = analytics::post_event(event, R"({"kind":"probe"})", **client);
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/notify/v1");
  EXPECT_EQ(requests[0].body, R"({"kind":"probe"})");
  // With no identity token the request carries no authorization header.
  EXPECT_FALSE(requests[0].header("authorization").has_value());
}

// With neither file, starting and ticking make no request, write no cache, publish nothing and log
// nothing at all.
FRESH_PROCESS_TEST_F(TokenRefreshTest, NeitherFileLeavesTheUserSignedOutSilently) {
  start_token_refresh_with([] { return std::optional<nlohmann::ordered_json>(); });
  refresh_tick();
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(copy_current_user_credentials().has_value());
  EXPECT_FALSE(std::filesystem::exists(cache_file()));
  EXPECT_TRUE(drain_kinds().empty());
  EXPECT_TRUE(test_support::LogCapture::install().lines().empty());
}

// A successful token exchange whose lookup lists no account loads nobody and writes no cache.
FRESH_PROCESS_TEST_F(TokenRefreshTest, EmptyAccountListLoadsNobody) {
  ASSERT_TRUE(write_refresh_token("r").has_value());
  server_.on(std::string(kTokenPath), json_reply(200, token_answer()));
  server_.on(std::string(kLookupPath), json_reply(200, lookup_answer(0)));
  EXPECT_FALSE(load_user_with_refresh_token().has_value());
  EXPECT_FALSE(std::filesystem::exists(cache_file()));
}

FRESH_PROCESS_TEST_F(TokenRefreshTest, ExpiredRefreshTokenAtStartReportsAndLoadsNobody) {
  ASSERT_TRUE(write_refresh_token("old").has_value());
  server_.on(std::string(kTokenPath), json_reply(400, error_answer(400, "TOKEN_EXPIRED")));
  start_token_refresh_with([] { return std::optional<nlohmann::ordered_json>(); });
  ASSERT_TRUE(wait_for_credentials_worker(std::chrono::seconds(10)));
  // The file's removal is reported before the expiry itself; the load fails without a line under
  // auth::firebase.
  EXPECT_EQ(drain_kinds(), (std::vector<std::string>{"Remove Refresh Token", "Firebase Refresh Token Expired"}));
  EXPECT_FALSE(std::filesystem::exists(token_file()));
  EXPECT_FALSE(copy_current_user_credentials().has_value());
  EXPECT_TRUE(auth_log("auth::firebase").empty());
}

FRESH_PROCESS_TEST_F(TokenRefreshTest, TickRefreshesAndAnExpiredRefreshTokenSignsTheUserOut) {
  send_credentials(sample_credentials());
  ASSERT_TRUE(write_refresh_token("refresh-xyz").has_value());
  ASSERT_TRUE(wait_for_credentials_worker(std::chrono::seconds(10)));
  // The replies are served one per request, in order: the first tick gets the success, the second
  // the expiry.
  server_.on(std::string(kTokenPath), {json_reply(200, token_answer("tick-id", "+60")),
                                       json_reply(400, error_answer(400, "TOKEN_EXPIRED"))});
  refresh_tick();
  ASSERT_TRUE(wait_for_credentials_worker(std::chrono::seconds(10)));
  auto stored = copy_current_user_credentials();
  ASSERT_TRUE(stored.has_value());
  // The lifetime "+60" is read as 60, and the stored refresh token stays the local one, not the
  // one in the service's answer.
  EXPECT_EQ(stored->id_token.token, "tick-id");
  EXPECT_EQ(stored->id_token.expires_in, 60);
  EXPECT_EQ(stored->refresh_token, "refresh-xyz");
  EXPECT_NE(server_.requests()[0].body.find("refresh-xyz"), std::string::npos);

  refresh_tick();
  ASSERT_TRUE(wait_for_credentials_worker(std::chrono::seconds(10)));
  auto events = drain_events();
  // Three events: the removal by the service layer, the expiry report, and the removal by
  // unload_user, each told apart by caller_context.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, "Remove Refresh Token");
  EXPECT_EQ(events[0].properties["caller_context"], "unload_refresh_token");
  EXPECT_EQ(events[1].kind, "Firebase Refresh Token Expired");
  EXPECT_EQ(events[2].kind, "Remove Refresh Token");
  EXPECT_EQ(events[2].properties["caller_context"], "unload_user");
  EXPECT_EQ(auth_log("auth::firebase"), std::vector<std::string>{"Firebase refresh token expired. Clearing..."});
  EXPECT_FALSE(copy_current_user_credentials().has_value());
  EXPECT_FALSE(std::filesystem::exists(cache_file()));
  EXPECT_FALSE(std::filesystem::exists(token_file()));
}

// While nobody is stored, each tick tries the refresh-token file: a tick without it
// does nothing, and the tick after the file appears loads the user (refresh, lookup)
// and then refreshes the identity token it has just received.
FRESH_PROCESS_TEST_F(TokenRefreshTest, ATickLoadsTheUserFromARefreshTokenFileThatAppeared) {
  server_.on(std::string(kTokenPath),
             {json_reply(200, token_answer("loaded-id")), json_reply(200, token_answer("ticked-id", "120"))});
  server_.on(std::string(kLookupPath), json_reply(200, lookup_answer(2)));
  // No refresh-token file yet: the tick does nothing.
  refresh_tick();
  EXPECT_TRUE(server_.requests().empty());

  ASSERT_TRUE(write_refresh_token("file-refresh").has_value());
  refresh_tick();
  ASSERT_TRUE(wait_for_credentials_worker(std::chrono::seconds(10)));
  EXPECT_EQ(request_paths(),
            (std::vector<std::string>{std::string(kTokenPath), std::string(kLookupPath), std::string(kTokenPath)}));
  const auto requests = server_.requests();
  // Both token requests send the file's refresh token, and the lookup sends the identity token the
  // first exchange returned.
  for (std::size_t i : {0u, 2u}) {
    EXPECT_EQ(requests[i].body, R"({"grant_type":"refresh_token","refresh_token":"file-refresh"})");
  }
  EXPECT_EQ(requests[1].body, R"({"id_token":"loaded-id"})");
  auto stored = copy_current_user_credentials();
  ASSERT_TRUE(stored.has_value());
  // The tick's own refresh replaces the token the load had just received.
  EXPECT_EQ(stored->id_token.token, "ticked-id");
  EXPECT_EQ(stored->id_token.expires_in, 120);
  EXPECT_EQ(stored->refresh_token, "file-refresh");
  EXPECT_EQ(stored->user.localId, "uid-1");
  EXPECT_EQ(test_support::read_file(token_file()), "file-refresh");
  auto cached = valid_cached_credentials(test_support::read_file(cache_file()), DateTime::now());
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->id_token.token, "ticked-id");
  EXPECT_TRUE(drain_kinds().empty());
  EXPECT_TRUE(auth_log("auth::firebase").empty());
}

FRESH_PROCESS_TEST_F(TokenRefreshTest, OtherRefreshFailuresAreLoggedAndKeepTheUser) {
  auto credentials = sample_credentials();
  // A blank refresh token fails as an invalid refresh token without reaching the service. The
  // failure is logged, and the user is kept unchanged.
  credentials.refresh_token = " ";
  send_credentials(credentials);
  ASSERT_TRUE(wait_for_credentials_worker(std::chrono::seconds(10)));
  refresh_tick();
  EXPECT_EQ(auth_log("auth::firebase"),
            std::vector<std::string>{"Failed to refresh id token FirebaseApiError(InvalidRefreshToken)"});
  EXPECT_EQ(copy_current_user_credentials(), credentials);
  EXPECT_TRUE(server_.requests().empty());
}

TEST(RefreshInterval, OnlyAPositiveWholeNumberCounts) {
  using nlohmann::ordered_json;
  // Only a JSON integer above zero counts: float, string, negative, null, boolean, array, object,
  // zero and an absent flag all give the default 1200, and UINT64_MAX is kept.
  const std::vector<std::pair<std::optional<ordered_json>, std::uint64_t>> cases = {
      {ordered_json(600), 600},
      {ordered_json(600.0), 1200},
      {ordered_json("600"), 1200},
      {ordered_json(-5), 1200},
      {ordered_json(nullptr), 1200},
      {ordered_json(true), 1200},
      {ordered_json::array({600}), 1200},
      {ordered_json::object({{"v", 600}}), 1200},
      {ordered_json(0), 1200},
      {std::nullopt, 1200},
      {ordered_json(UINT64_MAX), UINT64_MAX},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(refresh_interval_seconds(value), expected) << (value ? value->dump() : "absent");
  }
}

// A clock that only moves when told or when slept on.
struct FakeClock {
  Ticker::TimePoint now{std::chrono::hours(1)};
  std::vector<Ticker::TimePoint> sleeps;
  Ticker::Clock clock() {
    return {[this] { return now; }, [this](Ticker::TimePoint until) {
              sleeps.push_back(until);
              if (until > now) now = until;
            }};
  }
};

TEST(TickerTest, TicksArePacedAndALateReceiverDoesNotCatchUp) {
  FakeClock fake;
  const auto start = fake.now;
  // A 600 s period: the first two ticks sleep to 600 s and 1200 s after the start.
  Ticker ticker(600, fake.clock());
  ticker.tick();
  EXPECT_EQ(fake.now, start + std::chrono::seconds(600));
  ticker.tick();
  EXPECT_EQ(fake.now, start + std::chrono::seconds(1200));
  // Three periods late: one tick at once, then a full period.
  fake.now += std::chrono::seconds(1800);
  const auto late = fake.now;
  fake.sleeps.clear();
  // 1800 s late: the tick is taken at once with no sleep, and the next falls a full period after
  // that moment.
  ticker.tick();
  EXPECT_EQ(fake.now, late);
  EXPECT_TRUE(fake.sleeps.empty());
  ticker.tick();
  EXPECT_EQ(fake.now, late + std::chrono::seconds(600));
  // UINT64_MAX seconds cannot be held after now, so the ticker is never due.
  EXPECT_FALSE(Ticker(UINT64_MAX, fake.clock()).next_due().has_value());
}

// ---- send parameters ----

TEST(SendParamsKey, ComesFromTheConfigurationOrTheBuiltInKey) {
  using Mode = global_config::DeepCompletionsWorkMode;
  const std::string builtin(analytics::builtin_analytics_key());
  EXPECT_EQ(builtin.size(), 52u);
  // A configured key, even an empty one, is used as it is before the mode is looked at. Without a
  // key, LocalOnly gives none, and any other mode, or no mode, gets the built-in key.
  const std::vector<std::pair<FakeConfig, std::optional<std::string>>> cases = {
      {{"", Mode::LocalOnly}, ""},
      {{"mine", Mode::Hybrid}, "mine"},
      {{std::nullopt, Mode::LocalOnly}, std::nullopt},
      {{std::nullopt, Mode::Hybrid}, builtin},
      {{std::nullopt, Mode::CloudOnly}, builtin},
      {{std::nullopt, std::nullopt}, builtin},
  };
  for (const auto& [config, key] : cases) {
    // The key and url come from the sources alone; each case builds a fresh provider.
    auto parameters = send_params_provider("https://notify.example/", sources_for(config))();
    EXPECT_EQ(parameters.key, key);
    EXPECT_EQ(parameters.url, "https://notify.example/");
    EXPECT_FALSE(parameters.jwt.has_value());
  }
}

// Each test signs a user in and waits for the store's worker, so the provider sees the
// credentials.
class SendParamsTokenTest : public AuthTest {
 protected:
  void sign_in(UserCredentials credentials) {
    send_credentials(std::move(credentials));
    ASSERT_TRUE(wait_for_credentials_worker(std::chrono::seconds(10)));
  }
  // Declared before provider_, whose sources read time through a pointer to it; tests move it
  // instead of waiting for the retry pause.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  analytics::SendParamsProvider provider_ = send_params_provider("https://n", sources_for({}, &now_));
};

// Signed out gives no token; a live token is sent as it is, without any request.
FRESH_PROCESS_TEST_F(SendParamsTokenTest, SignedOutAndValidTokensMakeNoRequest) {
  EXPECT_FALSE(provider_().jwt.has_value());
  sign_in(sample_credentials());
  EXPECT_EQ(provider_().jwt, "id-token-abc");
  EXPECT_TRUE(server_.requests().empty());
}

FRESH_PROCESS_TEST_F(SendParamsTokenTest, ExpiredTokenIsRefreshedFirst) {
  // A lifetime of -1 makes the token expired at once. The provider refreshes before answering,
  // sends the new token, and the store then holds it too.
  sign_in(sample_credentials(-1));
  server_.on(std::string(kTokenPath), json_reply(200, token_answer("renewed")));
  EXPECT_EQ(provider_().jwt, "renewed");
  ASSERT_TRUE(wait_for_credentials_worker(std::chrono::seconds(10)));
  EXPECT_EQ(copy_current_user_credentials()->id_token.token, "renewed");
  EXPECT_EQ(server_.requests().size(), 1u);
}

// After a failed refresh the expired token still goes. Within the pause, even one second short, no
// new request is made. At exactly the pause a second request is made, since the comparison is
// inclusive, and the user is kept throughout.
FRESH_PROCESS_TEST_F(SendParamsTokenTest, AFailedRefreshIsTriedAgainOnlyAfterAPause) {
  sign_in(sample_credentials(-1));
  server_.on(std::string(kTokenPath), json_reply(500, error_answer(500, "INTERNAL")));
  EXPECT_EQ(provider_().jwt, "id-token-abc");
  EXPECT_EQ(provider_().jwt, "id-token-abc");
  now_ += kSendPathRetryPause - std::chrono::seconds(1);
  EXPECT_EQ(provider_().jwt, "id-token-abc");
  EXPECT_EQ(server_.requests().size(), 1u);
  now_ += std::chrono::seconds(1);
  EXPECT_EQ(provider_().jwt, "id-token-abc");
  EXPECT_EQ(server_.requests().size(), 2u);
  EXPECT_TRUE(copy_current_user_credentials().has_value());
}

// An expired identity token found while sending, and the token service declares the
// refresh token expired: the refresh-token file goes, the user stays signed in with
// the expired token and no refresh token (also in the cache), the two events name
// "refresh_id_token_now", and there is no sign-out and no warning. From then on the
// send path makes no request, while the periodic tick reports the empty token.
FRESH_PROCESS_TEST_F(SendParamsTokenTest, ATokenExpiredAnswerMetWhileSendingKeepsTheUserWithoutRefreshToken) {
  const UserCredentials credentials = sample_credentials(-1);
  sign_in(credentials);
  ASSERT_TRUE(write_refresh_token(credentials.refresh_token).has_value());
  server_.on(std::string(kTokenPath), json_reply(400, error_answer(400, "TOKEN_EXPIRED")));

  // The refresh failed, so the expired token goes as it is.
  EXPECT_EQ(provider_().jwt, "id-token-abc");
  ASSERT_TRUE(wait_for_credentials_worker(std::chrono::seconds(10)));
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(token_file()));
  UserCredentials expected = credentials;
  // The service layer's handling of the expiry leaves the user stored with an empty refresh token,
  // and the cache holds the same.
  expected.refresh_token.clear();
  EXPECT_EQ(copy_current_user_credentials(), expected);
  auto cache = json::from_text<UserCredentialsCache>(test_support::read_file(cache_file()));
  ASSERT_TRUE(cache.has_value());
  EXPECT_EQ(cache->user_credentials, expected);
  auto events = drain_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, "Remove Refresh Token");
  EXPECT_EQ(events[0].properties.dump(), R"({"caller_context":"unload_refresh_token"})");
  EXPECT_EQ(events[1].kind, "Firebase Refresh Token Expired");
  // The expiry event carries the service's error code and the caller context of the send path.
  EXPECT_EQ(events[1].properties.dump(), R"({"error_code":"400","caller_context":"refresh_id_token_now"})");
  EXPECT_TRUE(auth_log("auth::firebase").empty());
  ASSERT_EQ(auth_log("auth::firebase::api").size(), 1u);
  EXPECT_TRUE(auth_log("auth::firebase::api")[0].starts_with("Post Id Token Failed "));

  // After the pause may_refresh finds the refresh token empty, so there is no request and no
  // event.
  now_ += kSendPathRetryPause;
  EXPECT_EQ(provider_().jwt, "id-token-abc");
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_TRUE(drain_kinds().empty());

  test_support::LogCapture::install().clear();
  // The periodic tick still tries: the empty token is reported as an invalid refresh token with
  // its own event, without a request, and the user stays.
  refresh_tick();
  EXPECT_EQ(auth_log("auth::firebase"),
            std::vector<std::string>{"Failed to refresh id token FirebaseApiError(InvalidRefreshToken)"});
  EXPECT_EQ(drain_kinds(), std::vector<std::string>{"Empty Refresh Token Error"});
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(copy_current_user_credentials(), expected);
}

// The exit drain promises to be over within its limit; the token service's own
// limits are 30 s each. A refresh is not started once the drain has begun, and one
// already under way for an event ends with the drain instead of outlasting it.
FRESH_PROCESS_TEST_F(SendParamsTokenTest, NoRefreshOutlastsTheExitDrain) {
  sign_in(sample_credentials(-1));
  https_test_kit::Reply stall;
  stall.stall = true;
  // A stalled reply keeps the refresh request hanging until the drain ends it.
  server_.on(std::string(kTokenPath), stall);
  analytics::set_send_params_provider(send_params_provider(server_.url(""), sources_for({})));
  analytics::start_send_queue();
  analytics_event::publish_event(analytics_event::AnalyticsEvent::create("probe"));
  // The queued probe's provider call finds the token expired and starts a refresh, which reaches
  // the service and stalls.
  ASSERT_TRUE(server_.wait_for_requests(1));

  const auto started = std::chrono::steady_clock::now();
  analytics::request_queue_exit();
  const auto took = std::chrono::steady_clock::now() - started;
  // The exit returns within the drain's limit plus a 300 ms margin.
  EXPECT_LE(took, analytics::kExitDrainLimit + std::chrono::milliseconds(300))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // No line reports a drain that overran its limit.
  for (const auto& line : test_support::LogCapture::install().lines()) {
    EXPECT_EQ(line.message.find("did not end within"), std::string::npos) << line.message;
  }
  EXPECT_EQ(server_.requests().size(), 1u);

  // Expired, and the drain under way: the token goes as it is, without a request.
  EXPECT_EQ(provider_().jwt, "id-token-abc");
  EXPECT_EQ(server_.requests().size(), 1u);
}

// With an empty refresh token may_refresh refuses at once, so three calls send the expired token
// without any request, event or service log line.
FRESH_PROCESS_TEST_F(SendParamsTokenTest, EmptyRefreshTokenIsNeverSentFromTheSendPath) {
  auto credentials = sample_credentials(-1);
  credentials.refresh_token = "";
  sign_in(credentials);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(provider_().jwt, "id-token-abc");
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(drain_kinds().empty());
  EXPECT_TRUE(auth_log("auth::firebase::api").empty());
}

}  // namespace
}  // namespace quorent::auth
