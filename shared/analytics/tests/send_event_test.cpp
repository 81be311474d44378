/*
 * Drives send_event end to end against a local TestServer. The body is built from the registry's
 * global properties, then the accepting observers' properties, then the event's own, with the
 * hidden entries scrambled into "extra_info". The request goes to the notify path with fixed
 * headers and, depending on scheme and host, a bearer token. Global properties, observers and the
 * send-parameters provider are process-wide, so observers are registered once per process. Cases
 * that need an empty slot or a first warning run in a fresh process. Checks read back what the
 * server recorded and what the log capture holds.
 */
#include "analytics/send_event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "analytics/json_writer.h"
#include "analytics/send_params.h"
#include "analytics_event/registry.h"
#include "observer_test_support.h"
#include "send_test_support.h"
#include "test_support/fresh_process.h"
#include "test_support/log_capture.h"
#include "test_support/temp_env.h"

namespace quorent::analytics {
namespace {

using https_test_kit::Reply;
using https_test_kit::TestServer;
using test_support::LogCapture;
using testing::basic_property_names;
using testing::make_client;
using testing::without_basic_members;
using testing::provider_for;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;

// Writes each stored entry into the properties by name. A name already present gets the new value,
// and the merge cases expect that value to stay at the earlier place. The second argument is not
// read.
class FixedProvider : public analytics_event::PropertiesProvider {
 public:
  explicit FixedProvider(JsonMap entries) : entries_(std::move(entries)) {}
  void provide(JsonMap& properties, const JsonMap&) override {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) properties[it.key()] = it.value();
  }

 private:
  JsonMap entries_;
};

// Adds fixed entries to the events of the kinds it accepts.
class TestObserver : public analytics_event::AnalyticsObserver {
 public:
  // A test observer with its own name, the event kinds it accepts, and the entries for each of its
  // two providers.
  TestObserver(std::string name, std::vector<std::string> kinds, JsonMap properties, JsonMap obfuscated)
      : name_(std::move(name)),
        kinds_(std::move(kinds)),
        properties_(std::move(properties)),
        obfuscated_(std::move(obfuscated)) {}
  std::string name() const override { return name_; }
  // Exact, case-sensitive match against the listed kinds; the send path still consults every
  // observer for a "wildcard" event.
  bool accepts(std::string_view kind) const override {
    return std::find(kinds_.begin(), kinds_.end(), kind) != kinds_.end();
  }
  // Each call returns a new provider holding its own copy of the entries, taken from the const
  // member.
  std::unique_ptr<analytics_event::PropertiesProvider> properties_provider() const override {
    return std::make_unique<FixedProvider>(properties_);
  }
  std::unique_ptr<analytics_event::PropertiesProvider> obfuscated_properties_provider() const override {
    return std::make_unique<FixedProvider>(obfuscated_);
  }

 private:
  std::string name_;
  std::vector<std::string> kinds_;
  JsonMap properties_;
  JsonMap obfuscated_;
};

// A reply with only the status set, for routes where nothing but the status matters.
Reply status_reply(int status) {
  Reply reply;
  reply.status = status;
  return reply;
}

// Builds an object in list order; if a key repeats, the last value is kept.
JsonMap object(std::initializer_list<std::pair<const char*, JsonMap>> entries) {
  JsonMap map = JsonMap::object();
  for (const auto& [key, value] : entries) map[key] = value;
  return map;
}

// Every global property and observer of this suite, registered once per process so
// that the expected bodies hold in whatever order the tests run.
void register_test_observers_once() {
  // std::call_once stops a second call, such as the one in the death test's child, from
  // registering the same observers again.
  static std::once_flag once;
  std::call_once(once, [] {
    // These three become the first members after "kind" in every body, in this order: client,
    // shared, number.
    analytics_event::set_global_property("client", "editor");
    analytics_event::set_global_property("shared", "global");
    analytics_event::set_global_property("number", 1);
    // "first" and "second" both accept only "merge" and both set "both", so the value that
    // survives shows which registration wins.
    analytics_event::register_observer(std::make_unique<TestObserver>(
        "first", std::vector<std::string>{"merge"},
        object({{"shared", "first"}, {"first_only", true}, {"both", "first"}}), JsonMap::object()));
    analytics_event::register_observer(std::make_unique<TestObserver>(
        "second", std::vector<std::string>{"merge"}, object({{"both", "second"}, {"second_only", nullptr}}),
        JsonMap::object()));
    // Accepts only "secret" and has only hidden entries, so it adds nothing to a body except
    // through "extra_info".
    analytics_event::register_observer(std::make_unique<TestObserver>(
        "obfuscating", std::vector<std::string>{"secret"}, JsonMap::object(),
        object({{"token", "observer-secret"}, {"n", 1.5}})));
  });
}

// Undoes scramble for checking: decodes the base64, then XORs each byte with the key byte at the
// same position modulo the key length.
std::string unscramble(const std::string& base64) {
  // A buffer as long as the base64 text is more than enough, since decoding yields three bytes for
  // every four characters.
  std::string raw(base64.size(), '\0');
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                               reinterpret_cast<const unsigned char*>(base64.data()), static_cast<int>(base64.size()));
  // EVP_DecodeBlock returns -1 on bad input and otherwise counts three bytes per four characters,
  // padding included. For example, "AAAAAA==" counts 6, and its two '=' bring the length to 4; a
  // failed decode ends as an empty string.
  EXPECT_GE(length, 0);
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (auto it = base64.rbegin(); it != base64.rend() && *it == '='; ++it) --length;
  raw.resize(static_cast<std::size_t>(std::max(length, 0)));
  const std::string_view key = obfuscation_key();
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(raw[i] ^ key[i % key.size()]);
  return raw;
}

class SendEventTest : public ::testing::Test {
 protected:
  // Runs once for the suite. Proxy variables are cleared so that requests go straight to the
  // loopback server unless a test sets its own. install() starts the capture that messages() later
  // reaches through the same call.
  static void SetUpTestSuite() {
    https_test_kit::clear_proxy_environment();
    LogCapture::install();
    register_test_observers_once();
  }

  // The captured messages of one target at exactly one level, in the order they were logged.
  std::vector<std::string> messages(log::Level level, std::string_view target) {
    std::vector<std::string> found;
    for (const auto& line : LogCapture::install().lines_of(target)) {
      if (line.level == level) found.push_back(line.message);
    }
    return found;
  }

  // Each test gets a new server, so requests() holds only that test's traffic.
  TestServer server_;
  std::unique_ptr<http_requests::HttpClient> client_ = make_client();
};

TEST_F(SendEventTest, BodiesMergeGlobalObserverAndOwnPropertiesInOrder) {
  const double nan = std::nan("");
  // Trace of the first case: the globals give client, shared and number; "first" replaces shared
  // in place and adds first_only and both; "second" replaces both and adds second_only; the event
  // replaces number with 2 in place and appends own.
  const struct {
    std::string kind;
    JsonMap own;
    std::string body;
  } cases[] = {
      // The event's value wins at the global property's place; the later observer
      // wins between observers; names new to the map go last.
      {"merge", object({{"number", 2}, {"own", "x"}}),
       R"({"kind":"merge","client":"editor","shared":"first","number":2,"first_only":true,"both":"second",)"
       R"("second_only":null,"own":"x"})"},
      {"merge", object({{"shared", "event"}}),
       R"({"kind":"merge","client":"editor","shared":"event","number":1,"first_only":true,"both":"second",)"
       R"("second_only":null})"},
      // No observer accepts it: global properties only. A "kind" property is a
      // second member; floats take their shortest form, NaN and infinity are null.
      {"plain",
       object({{"kind", "dup"}, {"f", 0.25}, {"one", 1.0}, {"big", 1e16}, {"small", 1.5e-7}, {"nan", nan},
               {"inf", std::numeric_limits<double>::infinity()}, {"neg", -3},
               {"text", "q\"\\/\n\x01é"}, {"list", JsonMap::array({1, "a", object({{"z", 1}, {"a", 2}})})}}),
       R"({"kind":"plain","client":"editor","shared":"global","number":1,"kind":"dup","f":0.25,"one":1.0,)"
       R"("big":1e16,"small":1.5e-7,"nan":null,"inf":null,"neg":-3,"text":"q\"\\/\n\u0001é",)"
       R"("list":[1,"a",{"z":1,"a":2}]})"},
      // Without obfuscated properties an own "extra_info" goes out unchanged.
      {"plain", object({{"extra_info", "kept"}}),
       R"({"kind":"plain","client":"editor","shared":"global","number":1,"extra_info":"kept"})"},
      // "wildcard" collects every observer, whatever it accepts.
      {"wildcard", JsonMap::object(),
       R"({"kind":"wildcard","client":"editor","shared":"first","number":1,"first_only":true,"both":"second",)"
       R"("second_only":null,"extra_info":")" +
           scramble(R"({"token":"observer-secret","n":1.5})", obfuscation_key()) + R"("})"},
  };
  // The provider slot is process-wide, so each test points it at its own server before sending.
  set_send_params_provider(provider_for(server_.url()));
  // 204 answers every path that has no route of its own.
  server_.set_default(status_reply(204));
  for (const auto& c : cases) {
    auto event = AnalyticsEvent::create(c.kind);
    // Assigning replaces the event's properties as a whole, so each case starts from its own map.
    event.properties = c.own;
    ASSERT_TRUE(send_event(event, *client_).has_value()) << c.kind;
    // The system-information members are on every event; their own suite checks them.
    const std::string body = server_.requests().back().body;
    EXPECT_EQ(without_basic_members(body), c.body);
    const auto parsed = nlohmann::ordered_json::parse(body);
    // The comparison above leaves out the basic members, so their presence is checked here on the
    // parsed body.
    for (const auto& name : basic_property_names()) EXPECT_TRUE(parsed.contains(name)) << name;
  }
}

TEST_F(SendEventTest, ObfuscatedPropertiesAreScrambledIntoExtraInfo) {
  set_send_params_provider(provider_for(server_.url()));
  auto event = AnalyticsEvent::create("secret");
  // "extra_info" sits between two own properties to show that the computed text replaces it at
  // that place.
  event.properties = object({{"first", 1}, {"extra_info", "old"}, {"last", 2}});
  // Merged with the observer's hidden entries, token is replaced in place by the observer's value
  // and n is appended, giving token, mine, n.
  event.obfuscated_properties = object({{"token", "event-secret"}, {"mine", "é"}});
  ASSERT_TRUE(send_event(event, *client_).has_value());

  // The observer's obfuscated value wins; the computed text takes "extra_info"'s place.
  const auto body = nlohmann::ordered_json::parse(server_.requests().back().body);
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) {
    const auto& basic = basic_property_names();
    if (std::find(basic.begin(), basic.end(), it.key()) == basic.end()) keys.push_back(it.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "client", "shared", "number", "first", "extra_info", "last"}));
  EXPECT_EQ(unscramble(body["extra_info"]), R"({"token":"observer-secret","mine":"é","n":1.5})");
  // Both secrets end in "-secret", so this shows that neither one appears unscrambled in the raw
  // body.
  EXPECT_THAT(server_.requests().back().body, ::testing::Not(HasSubstr("-secret")));

  // Text that has no JSON form: logged, and the event goes without "extra_info".
  auto broken = AnalyticsEvent::create("plain");
  // A lone 0xff byte is not UTF-8, so the hidden entries cannot be written as JSON.
  broken.obfuscated_properties["bad"] = std::string("\xff");
  ASSERT_TRUE(send_event(broken, *client_).has_value());
  EXPECT_THAT(server_.requests().back().body, ::testing::Not(HasSubstr("extra_info")));
  // The failure is logged under "analytics" at error level, while the send itself still succeeds.
  EXPECT_EQ(messages(log::Level::Error, "analytics"), std::vector<std::string>{"error serializing extra_info"});
}

TEST(Scramble, KeyRepeatsEvery64BytesAndBase64IsPadded) {
  // With 64 copies of 'k' and an 'A' at position 0, the text's 'A' at any position that maps to
  // key byte 0 cancels to zero.
  const std::string key(64, 'k');
  std::string key_with_marker = key;
  key_with_marker[0] = 'A';
  // Byte 64 is mixed with key byte 0 again.
  const std::string text(65, 'A');
  // Bytes 1 to 63 become 'A' ^ 'k'. Bytes 0 and 64 are both zero, because position 64 wraps around
  // to key byte 0, the 'A'.
  std::string expected(65, static_cast<char>('A' ^ 'k'));
  expected[0] = expected[64] = 0;
  // 65 bytes make 22 groups of three, the last one partial, so the base64 text is 4 × 22 = 88
  // characters.
  std::string encoded(4 * 22, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                  reinterpret_cast<const unsigned char*>(expected.data()), 65);
  EXPECT_EQ(scramble(text, key_with_marker), encoded);

  const struct {
    std::string text;
    std::string encoded;
  } padding[] = {{"", ""}, {std::string(3, '\0'), "AAAA"}, {std::string(4, '\0'), "AAAAAA=="},
                 {std::string(5, '\0'), "AAAAAAA="}};
  // A key of zeros leaves every byte unchanged, so these cases check plain base64: 3 bytes need no
  // padding, 4 need two '=' and 5 need one.
  const std::string zeros(64, '\0');
  for (const auto& c : padding) EXPECT_EQ(scramble(c.text, zeros), c.encoded);
  // 0xfb 0xff encodes to "+/8=", which shows the standard alphabet with '+' and '/' is used.
  EXPECT_EQ(scramble("\xfb\xff", zeros), "+/8=");
}

TEST_F(SendEventTest, RequestGoesToNotifyPathWithHeadersInOrder) {
  // The expected paths fit one trailing slash of the base being dropped before "/notify/v1" is
  // appended: a single "/" vanishes, and "//" leaves one.
  const struct {
    std::string base_suffix;
    std::optional<std::string> jwt;
    std::string path;
  } cases[] = {
      {"", std::nullopt, "/notify/v1"},
      {"/", "token-1", "/notify/v1"},
      {"//", "token-2", "//notify/v1"},
  };
  std::vector<std::string> seen_paths;
  for (const auto& c : cases) {
    std::string base = server_.url("");
    base += c.base_suffix;
    set_send_params_provider(provider_for(base, c.jwt));
    auto event = AnalyticsEvent::create("plain");
    ASSERT_TRUE(send_event(event, *client_).has_value());
    const auto request = server_.requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, c.path);
    EXPECT_THAT(request.body, ::testing::StartsWith(R"({"kind":"plain",)"));
    std::vector<std::string> ours;
    // Only these three headers are compared, in the order sent; any others the client adds are
    // ignored.
    for (const auto& [name, value] : request.headers) {
      if (name == "x-attempt" || name == "content-type" || name == "authorization") ours.push_back(name + ": " + value);
    }
    std::vector<std::string> expected{"x-attempt: 1", "content-type: application/json"};
    // The authorization header appears only when the provider supplies a token.
    if (c.jwt) expected.push_back("authorization: Bearer " + *c.jwt);
    EXPECT_EQ(ours, expected);
  }
  // The trace lines cover both the send without a token and the sends with one, gathered across
  // all three cases.
  const auto traces = messages(log::Level::Trace, "analytics::send_queue");
  EXPECT_THAT(traces, ::testing::Contains("jwt not found when sending analytics event to server"));
  EXPECT_THAT(traces, ::testing::Contains("found jwt value and adding it to analytics event event"));
  EXPECT_THAT(traces, ::testing::Contains("sending analytics event to " + server_.url("")));
}

// The warning is the process's first and only one: the case runs in a process of its
// own, as any other token sent over plain HTTP would have spent it.
TEST_F(SendEventTest, TokenTravelsOnlyOverHttpsOrToLoopback) {
  test_support::in_fresh_process([&] {
    // HTTPS to a server the client trusts.
    https_test_kit::TestCa ca;
    TestServer tls_server(ca.server_certificate());
    auto tls_client = make_client(&ca);
    set_send_params_provider(provider_for(tls_server.url_on("localhost", ""), "tls-token"));
    auto event = AnalyticsEvent::create("plain");
    ASSERT_TRUE(send_event(event, *tls_client).has_value());
    EXPECT_EQ(tls_server.requests().back().header("authorization"), "Bearer tls-token");

    // Plain HTTP to a host that is not loopback (reached through a proxy on loopback,
    // so nothing leaves the machine): no token, one warning for any number of sends.
    test_support::ScopedEnv proxy("http_proxy", "http://127.0.0.1:" + std::to_string(server_.port()));
    // ".invalid" names a host that does not resolve, but through the proxy the request still
    // reaches the local server, and its host header shows the intended host.
    set_send_params_provider(provider_for("http://analytics.invalid", "plain-token"));
    for (int i = 0; i < 2; ++i) {
      auto plain = AnalyticsEvent::create("plain");
      ASSERT_TRUE(send_event(plain, *client_).has_value());
      EXPECT_FALSE(server_.requests().back().header("authorization").has_value());
      EXPECT_EQ(server_.requests().back().header("host"), "analytics.invalid");
    }
    const auto warnings = messages(log::Level::Warn, "analytics::send_queue");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], HasSubstr("http://analytics.invalid"));
    EXPECT_THAT(warnings[0], ::testing::Not(HasSubstr("plain-token")));
  });
}

TEST_F(SendEventTest, PlainHttpCarriesTheTokenOnlyToALoopbackAddress) {
  // Every address reaches the loopback server as a proxy, so nothing leaves the
  // machine whatever the host is; the host as sent shows the request was made.
  test_support::ScopedEnv proxy("http_proxy", "http://127.0.0.1:" + std::to_string(server_.port()));
  // A host counts as loopback if it is localhost in any case or with a trailing dot, any 127.x.y.z
  // address, or [::1]. Near misses that merely contain or extend those names do not count.
  const struct {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},         {"LocalHost.", true},          {"127.0.0.2", true},
      {"127.255.255.254", true},   {"[::1]", true},               {"localhost.example", false},
      {"127.0.0.1.example", false}, {"128.0.0.1", false},         {"[::2]", false},
      {"example-localhost", false},
  };
  for (const auto& c : cases) {
    set_send_params_provider(provider_for(std::string("http://") + c.host, "plain-token"));
    auto event = AnalyticsEvent::create("plain");
    ASSERT_TRUE(send_event(event, *client_).has_value()) << c.host;
    const auto request = server_.requests().back();
    std::string host = c.host;  // the recorded host of an IPv6 literal is without its brackets
    std::erase_if(host, [](char ch) { return ch == '[' || ch == ']'; });
    EXPECT_THAT(request.header("host").value_or(""), HasSubstr(host)) << c.host;
    if (c.loopback) {
      EXPECT_EQ(request.header("authorization"), "Bearer plain-token") << c.host;
    } else {
      EXPECT_FALSE(request.header("authorization").has_value()) << c.host;
    }
  }
}

TEST_F(SendEventTest, OutcomesAndTheirLogLines) {
  // 299 is treated as success, just as 204 is.
  server_.on("/notify/v1", status_reply(204));
  server_.on("/s401/notify/v1", status_reply(401));
  server_.on("/s500/notify/v1", status_reply(500));
  server_.on("/s299/notify/v1", status_reply(299));
  // reaches_server says whether the server should record a request; URL errors and a token holding
  // CR LF are rejected before anything is sent.
  const struct {
    std::string url;
    std::optional<std::string> jwt;
    std::optional<std::string> error_debug;  // kind's debug form; nothing for success
    std::string log;                         // debug line, when failing
    bool reaches_server;
  } cases[] = {
      {server_.url(""), std::nullopt, std::nullopt, "", true},
      {server_.url("/s299"), std::nullopt, std::nullopt, "", true},
      {server_.url("/s401"), std::nullopt, "ErrorSendingAnalytics { status: 401 }",
       "Failed to send analytics event plain with status 401 Unauthorized", true},
      {server_.url("/s500"), std::nullopt, "ErrorSendingAnalytics { status: 500 }",
       "Failed to send analytics event plain with status 500 Internal Server Error", true},
      {"", std::nullopt, "Http(Error { kind: InvalidRequest, detail: \"malformed URL\" })",
       "Failed to send analytics event plain with error invalid request: malformed URL", false},
      {"127.0.0.1:1", std::nullopt, "Http(Error { kind: InvalidRequest, detail: \"malformed URL\" })",
       "Failed to send analytics event plain with error invalid request: malformed URL", false},
      {server_.url(""), "abc\r\nx-injected: 1", "Http(Error { kind: InvalidRequest, detail: \"authorization value "
                                                  "holds a control character\" })",
       "Failed to send analytics event plain with error invalid request: authorization value holds a control "
       "character",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    LogCapture::install().clear();
    // The count taken before the send shows whether this case added a request, whatever earlier
    // cases sent to the same server.
    const std::size_t before = server_.requests().size();
    set_send_params_provider(provider_for(c.url, c.jwt));
    auto event = AnalyticsEvent::create("plain");
    auto sent = send_event(event, *client_);
    EXPECT_EQ(server_.requests().size(), before + (c.reaches_server ? 1 : 0));
    if (!c.error_debug) {
      EXPECT_TRUE(sent.has_value());
      // A success writes no debug line, while a failure writes exactly one, naming the event kind
      // and the error's text.
      EXPECT_TRUE(messages(log::Level::Debug, "analytics::send_queue").empty());
      continue;
    }
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind_debug_string(), *c.error_debug);
    EXPECT_EQ(messages(log::Level::Debug, "analytics::send_queue"), std::vector<std::string>{c.log});
  }

  // A refused connection and a kind that is not UTF-8.
  set_send_params_provider(provider_for("http://127.0.0.1:1"));
  auto refused = AnalyticsEvent::create("plain");
  auto sent = send_event(refused, *client_);
  ASSERT_FALSE(sent.has_value());
  // The test expects loopback port 1 to refuse the connection, which surfaces as an Http error of
  // kind Connect.
  ASSERT_NE(sent.error().http_error(), nullptr);
  EXPECT_EQ(sent.error().http_error()->kind, http_requests::ErrorKind::Connect);

  set_send_params_provider(provider_for(server_.url("")));
  // "kind" is written into the body as text, so a kind that is not UTF-8 fails with a
  // Serialization error.
  auto unwritable = AnalyticsEvent::create("bad\xff");
  sent = send_event(unwritable, *client_);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind(), ErrorKind::Serialization);
}

TEST_F(SendEventTest, WithoutProviderTheEventIsEnrichedButNotSent) {
  // The threadsafe style re-executes the test program for the child, so the child starts without
  // the provider that earlier tests set.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The slot is process-wide, so the check runs in a fresh process.
  EXPECT_EXIT(
      {
        register_test_observers_once();
        auto event = AnalyticsEvent::create("merge");
        auto sent = send_event(event, *client_);
        const bool ok = !sent && sent.error().kind() == ErrorKind::SendParametersNotSet &&
                        event.properties.contains("first_only") && server_.requests().empty() &&
                        messages(log::Level::Debug, "analytics::send_queue") ==
                            std::vector<std::string>{
                                "Failed to send analytics event merge with error default send parameters not set"};
        std::_Exit(ok ? 0 : 1);
      },
      ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorent::analytics
