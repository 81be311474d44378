#include "http_requests/http_client.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "https_test_kit/test_server.h"

namespace quorent::http_requests {
namespace {

using https_test_kit::Reply;
using https_test_kit::TestServer;
using namespace std::chrono_literals;

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { https_test_kit::clear_proxy_environment(); }

  std::unique_ptr<HttpClient> client(ClientOptions options = {}) {
    auto built = HttpClient::build(std::move(options));
    EXPECT_TRUE(built.has_value());
    return std::move(*built);
  }

  TestServer server_;
};

TEST_F(HttpClientTest, PostSendsHeadersInOrderAndTheBodyAsIs) {
  Reply reply;
  reply.status = 202;
  reply.headers = {{"X-Answer", "yes"}};
  reply.body = "accepted";
  server_.on("/notify/v1", reply);

  const std::string body = R"({"kind":"wd_start"})";
  auto response = client()->post(server_.url("/notify/v1"),
                                 {{"x-attempt", "1"}, {"Authorization", "Bearer token"}, {"Content-Type", "application/json"}},
                                 body);
  ASSERT_TRUE(response.has_value()) << response.error().text();
  EXPECT_EQ(response->status, 202);
  EXPECT_EQ(response->body, "accepted");
  EXPECT_EQ(response->header("x-answer"), "yes");

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/notify/v1");
  EXPECT_EQ(request.body, body);
  EXPECT_EQ(request.header("Accept"), "*/*");
  EXPECT_FALSE(request.header("Expect").has_value());
  std::vector<std::string> own;
  for (const auto& [name, value] : request.headers) {
    if (name == "x-attempt" || name == "Authorization" || name == "Content-Type") own.push_back(name + "=" + value);
  }
  EXPECT_EQ(own, (std::vector<std::string>{"x-attempt=1", "Authorization=Bearer token", "Content-Type=application/json"}));
}

TEST_F(HttpClientTest, PostWithoutContentTypeAddsNone) {
  ASSERT_TRUE(client()->post(server_.url("/raw"), {}, "a=b").has_value());
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].header("Content-Type").has_value());
  EXPECT_EQ(requests[0].body, "a=b");
}

TEST_F(HttpClientTest, QueryIsAppendedAndEncoded) {
  auto http = client();
  ASSERT_TRUE(http->get(server_.url("/token"), {{"key", "a b&c"}, {"second", "2"}}).has_value());
  ASSERT_TRUE(http->post(server_.url("/lookup?fixed=1"), {}, "{}", {{"key", "k/1"}}).has_value());
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].query, "key=a+b%26c&second=2");
  EXPECT_EQ(requests[1].path, "/lookup");
  EXPECT_EQ(requests[1].query, "fixed=1&key=k%2f1");
}

TEST_F(HttpClientTest, StatusesAreAnswersAndConnectionsAreReused) {
  auto http = client();
  server_.on("/missing", Reply{404, {}, "nope"});
  server_.on("/broken", Reply{500, {}, ""});
  auto missing = http->get(server_.url("/missing"));
  auto broken = http->get(server_.url("/broken"));
  ASSERT_TRUE(missing.has_value() && broken.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "nope");
  EXPECT_EQ(broken->status, 500);
  EXPECT_EQ(server_.connections_accepted(), 1);
}

TEST_F(HttpClientTest, RedirectsAreFollowedUpToTheLimit) {
  auto http = client();
  server_.on("/old", Reply::redirect(302, server_.url("/new")));
  server_.on("/new", Reply{200, {}, "moved here"});
  auto moved = http->get(server_.url("/old"));
  ASSERT_TRUE(moved.has_value()) << moved.error().text();
  EXPECT_EQ(moved->status, 200);
  EXPECT_EQ(moved->body, "moved here");
  ASSERT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(server_.requests()[1].path, "/new");

  server_.on("/loop", Reply::redirect(307, "/loop"));
  auto looping = http->get(server_.url("/loop"));
  ASSERT_FALSE(looping.has_value());
  EXPECT_EQ(looping.error().kind, ErrorKind::TooManyRedirects);
  // The first request and ten redirects.
  EXPECT_EQ(server_.requests().size(), 2u + 11u);
}

TEST_F(HttpClientTest, CompressedAnswersAreDecoded) {
  const unsigned char gzipped[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xff, 0x4b, 0xce, 0xcf,
                                   0x2d, 0x28, 0x4a, 0x2d, 0x2e, 0x4e, 0x4d, 0x51, 0x48, 0xcc, 0x2b, 0x2e, 0x4f,
                                   0x2d, 0x02, 0x00, 0x2e, 0xf3, 0x74, 0xfc, 0x11, 0x00, 0x00, 0x00};
  server_.on("/gz", Reply{200, {{"Content-Encoding", "gzip"}}, std::string(std::begin(gzipped), std::end(gzipped))});
  auto response = client()->get(server_.url("/gz"));
  ASSERT_TRUE(response.has_value()) << response.error().text();
  EXPECT_EQ(response->body, "compressed answer");
  EXPECT_NE(server_.requests()[0].header("Accept-Encoding").value_or("").find("gzip"), std::string::npos);
}

TEST_F(HttpClientTest, StalledAnswerFailsWithinTheTimeOut) {
  Reply stall;
  stall.stall = true;
  server_.on("/slow", stall);
  ClientOptions options;
  options.timeout = 300ms;
  const auto started = std::chrono::steady_clock::now();
  auto response = client(options)->get(server_.url("/slow"));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, ErrorKind::Timeout);
  // Far below the default 30 s, yet loose enough for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST_F(HttpClientTest, TransportFailuresAreClientErrorsWithoutTheQuery) {
  const std::string closed_url = server_.url("/gone");
  server_.stop();
  auto refused = client()->get(closed_url, {{"key", "secret-api-key"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::Connect);
  EXPECT_EQ(refused.error().text().find("secret-api-key"), std::string::npos) << refused.error().text();

  auto bad = client()->get("ftp://127.0.0.1/file");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ErrorKind::InvalidRequest);
}

Request request(Method method, std::string url, std::string body = {}) {
  Request made;
  made.method = method;
  made.url = std::move(url);
  made.body = std::move(body);
  return made;
}

std::string gzip(const std::string& text) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// An answer over the cap is an error, whether it comes without end, with a length,
// or small on the wire and large once inflated; the client then serves the next
// request as if nothing had happened.
TEST_F(HttpClientTest, AnswersOverTheCapFailAndLeaveTheClientUsable) {
  Reply endless;
  endless.endless = true;
  server_.on("/endless", endless);
  server_.on("/long", Reply{200, {}, std::string(300 * 1024, 'a')});
  server_.on("/bomb", Reply{200, {{"Content-Encoding", "gzip"}}, gzip(std::string(8 << 20, 'z'))});
  server_.on("/fits", Reply{200, {}, std::string(200 * 1024, 'b')});
  server_.on("/ok", Reply{200, {}, "fine"});
  ClientOptions options;
  options.max_answer_bytes = 256 * 1024;
  auto http = client(options);
  for (const char* path : {"/endless", "/long", "/bomb"}) {
    auto over = http->get(server_.url(path));
    ASSERT_FALSE(over.has_value()) << path;
    EXPECT_EQ(over.error().kind, ErrorKind::AnswerTooLarge) << path << ": " << over.error().text();
    EXPECT_EQ(over.error().text().rfind("answer too large", 0), 0u) << over.error().text();
    auto next = http->get(server_.url("/ok"));
    ASSERT_TRUE(next.has_value()) << path << ": " << next.error().text();
    EXPECT_EQ(next->body, "fine");
  }
  auto fits = http->get(server_.url("/fits"));
  ASSERT_TRUE(fits.has_value()) << fits.error().text();
  EXPECT_EQ(fits->body.size(), 200u * 1024);

  // A request's own cap wins over the client's.
  Request small = request(Method::Get, server_.url("/ok"));
  small.max_answer_bytes = 16;
  auto refused = http->send(small);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::AnswerTooLarge);
  Request large = request(Method::Get, server_.url("/long"));
  large.max_answer_bytes = 1 << 20;
  EXPECT_TRUE(http->send(large).has_value());
}

TEST_F(HttpClientTest, ADiscardedBodyIsNotKeptAndAnEndlessOneEndsTheTransfer) {
  Reply endless;
  endless.endless = true;
  endless.status = 202;
  server_.on("/endless", endless);
  server_.on("/short", Reply{201, {{"X-Answer", "yes"}}, "ignored"});
  auto http = client();
  for (const char* path : {"/endless", "/short"}) {
    Request posted = request(Method::Post, server_.url(path), "{}");
    posted.discard_body = true;
    auto response = http->send(posted);
    ASSERT_TRUE(response.has_value()) << path << ": " << response.error().text();
    EXPECT_EQ(response->status, std::string_view(path) == "/endless" ? 202 : 201);
    EXPECT_TRUE(response->body.empty());
  }
  EXPECT_TRUE(http->get(server_.url("/short")).has_value());
}

TEST_F(HttpClientTest, ADeadlineShortensTheTimeOutAndEndsARequestInFlight) {
  Reply stall;
  stall.stall = true;
  server_.on("/slow", stall);
  server_.on("/ok", Reply{200, {}, "fine"});
  auto http = client();

  Request soon = request(Method::Get, server_.url("/slow"));
  soon.deadline = [] { return std::chrono::steady_clock::now() + 200ms; };
  auto timed_out = http->send(soon);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind, ErrorKind::Timeout);

  // A deadline that is set only once the request is waiting still ends it.
  std::atomic<bool> set{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(300ms);
    set = true;
  });
  Request later = request(Method::Get, server_.url("/slow"));
  later.deadline = [&]() -> std::optional<std::chrono::steady_clock::time_point> {
    if (!set) return std::nullopt;
    return std::chrono::steady_clock::now();
  };
  auto ended = http->send(later);
  setter.join();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().kind, ErrorKind::Timeout);

  Request passed = request(Method::Get, server_.url("/ok"));
  passed.deadline = [] { return std::chrono::steady_clock::now() - 1ms; };
  auto refused = http->send(passed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::Timeout);

  EXPECT_TRUE(http->get(server_.url("/ok")).has_value());
}

// The exit drain sets its deadline while a send is under way: the request must end at
// that deadline, not at the next progress report of libcurl (about once a second).
TEST_F(HttpClientTest, ADeadlineThatAppearsInFlightEndsTheRequestAtTheDeadline) {
  Reply stall;
  stall.stall = true;
  server_.on("/slow", stall);
  auto http = client();
  ASSERT_TRUE(http->get(server_.url("/slow-warm")).has_value());

  // Set a while after the request starts; due between two of libcurl's reports.
  std::atomic<std::int64_t> due_ticks{0};
  const auto started = std::chrono::steady_clock::now();
  std::thread setter([&] {
    std::this_thread::sleep_for(300ms);
    due_ticks = (started + 1100ms).time_since_epoch().count();
  });
  Request request_in_flight = request(Method::Get, server_.url("/slow"));
  request_in_flight.deadline = [&]() -> std::optional<std::chrono::steady_clock::time_point> {
    const auto ticks = due_ticks.load();
    if (ticks == 0) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
  };
  auto ended = http->send(request_in_flight);
  const auto returned = std::chrono::steady_clock::now();
  setter.join();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().kind, ErrorKind::Timeout);
  const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(returned - (started + 1100ms));
  EXPECT_GE(late.count(), 0);
  EXPECT_LE(late.count(), 300) << "ended " << late.count() << " ms after the deadline";
}

// The caller's work runs once, on its own thread, with the request already at the
// server (the server sees it while the work waits for it), and the answer that
// arrived meanwhile is read afterwards; a redirect does not run it again. Work that
// throws ends the request, and the client stays usable.
TEST_F(HttpClientTest, WorkWhileWaitingRunsOnceWithTheRequestOnTheWire) {
  // The answer waits, so that the request is out and unanswered when the client
  // first looks: work is not run for an answer that came at once.
  server_.on("/moved", Reply::redirect(302, "/answer"));
  server_.on("/answer", Reply{.status = 200, .headers = {}, .body = "answer", .delay = 300ms});
  auto http = client();

  for (const char* path : {"/answer", "/moved"}) {
    SCOPED_TRACE(path);
    const std::size_t before = server_.requests().size();
    int runs = 0;
    bool seen_by_server = false;
    const auto caller = std::this_thread::get_id();
    std::thread::id ran_on;
    Request posted = request(Method::Post, server_.url(path), "{}");
    posted.while_waiting = [&] {
      ++runs;
      ran_on = std::this_thread::get_id();
      const auto give_up = std::chrono::steady_clock::now() + 10s;
      while (!seen_by_server && std::chrono::steady_clock::now() < give_up) {
        seen_by_server = server_.requests().size() > before;
        std::this_thread::sleep_for(5ms);
      }
    };
    auto response = http->send(posted);
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "answer");
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ran_on, caller);
    EXPECT_TRUE(seen_by_server);
  }

  Request failing = request(Method::Get, server_.url("/answer"));
  failing.while_waiting = [] { throw std::runtime_error("work failed"); };
  EXPECT_THROW((void)http->send(failing), std::runtime_error);
  auto after = http->get(server_.url("/answer"));
  ASSERT_TRUE(after.has_value()) << after.error().text();
  EXPECT_EQ(after->body, "answer");
}

TEST(UrlForLog, DropsQueryFragmentAndUserInformation) {
  const struct {
    const char* url;
    const char* logged;
  } cases[] = {
      {"https://api.example/firebase/token/v1/token?key=secret", "https://api.example/firebase/token/v1/token"},
      {"https://user:pass@api.example:8443/a#frag", "https://api.example:8443/a"},
      {"https://api.example?key=1", "https://api.example"},
      {"http://127.0.0.1:80/notify/v1", "http://127.0.0.1:80/notify/v1"},
      {"https://api.example/path@with-at?q=1", "https://api.example/path@with-at"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_for_log(c.url), c.logged) << c.url;
}

}  // namespace
}  // namespace quorent::http_requests
