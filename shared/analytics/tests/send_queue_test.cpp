#include "analytics/send_queue.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "analytics/send_event.h"
#include "analytics/send_params.h"
#include "application/application.h"
#include "application/thread.h"
#include "panic_handling/panic_hook.h"
#include "observer_test_support.h"
#include "send_test_support.h"
#include "test_support/log_capture.h"

namespace quorent::analytics {
namespace {

using analytics_event::AnalyticsEvent;
using https_test_kit::RecordedRequest;
using https_test_kit::Reply;
using https_test_kit::TestServer;
using test_support::LogCapture;
using testing::kind_of;
using testing::make_client;
using testing::provider_for;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ExitedWithCode;
using namespace std::chrono_literals;

Reply status_reply(int status) {
  Reply reply;
  reply.status = status;
  return reply;
}

// A port on 127.0.0.1 where nothing listens.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(fd);
  return ntohs(address.sin_port);
}

std::vector<std::string> kinds(const std::vector<RecordedRequest>& requests) {
  std::vector<std::string> found;
  for (const auto& request : requests) found.push_back(kind_of(request));
  return found;
}

void write_stderr(const std::string& text) { (void)!::write(STDERR_FILENO, text.data(), text.size()); }

// In a child: every request's kind goes to standard error as "[kind]" before it is
// answered, so the parent sees what reached the server and in which order.
void report_kinds(TestServer& server) {
  server.script([](const RecordedRequest& request) {
    write_stderr("[" + kind_of(request) + "]");
    return status_reply(204);
  });
}

std::string flushed_id(async_world::BlockingReceiver<std::string>& flushed) {
  auto item = flushed.recv_until(std::chrono::steady_clock::now() + 60s);
  if (!item || !std::holds_alternative<std::string>(*item)) return "<none>";
  return std::get<std::string>(*item);
}

// A send loop on its own thread, fed from the events topic.
class RunningLoop {
 public:
  RunningLoop(async_world::BlockingReceiver<AnalyticsEvent> receiver, EventSender send) {
    auto shared = std::make_shared<async_world::BlockingReceiver<AnalyticsEvent>>(std::move(receiver));
    thread_ = application::spawn_thread(std::string(kSendLoopThreadName),
                                        [shared, send] { send_loop(std::move(*shared), send); });
  }
  ~RunningLoop() {
    analytics_event::publish_event(AnalyticsEvent::create(std::string(kQueueExitKind)));
    thread_.join();
  }

 private:
  std::thread thread_;
};

class SendQueueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    https_test_kit::clear_proxy_environment();
    LogCapture::install();
  }
  void SetUp() override {
    LogCapture::install().clear();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }

  EventSender sender(http_requests::HttpClient& client) {
    return [&client](AnalyticsEvent& event) { return send_event(event, client); };
  }

  std::vector<std::string> errors() {
    std::vector<std::string> found;
    for (const auto& line : LogCapture::install().lines_of("analytics::send_queue")) {
      if (line.level == log::Level::Error) found.push_back(line.message);
    }
    return found;
  }

  TestServer server_;
};

TEST_F(SendQueueTest, AFailedSendIsFinalAndTheNextEventFollowsInOrder) {
  Reply stall;
  stall.stall = true;
  server_.on("/s500/notify/v1", status_reply(500));
  server_.on("/s401/notify/v1", status_reply(401));
  server_.on("/stall/notify/v1", stall);
  server_.on("/notify/v1", status_reply(204));
  const struct {
    std::string failing_url;
    std::string error_debug;
    std::vector<std::string> kinds_at_server;
  } cases[] = {
      {server_.url("/s500"), "ErrorSendingAnalytics { status: 500 }", {"a", "b"}},
      {server_.url("/s401"), "ErrorSendingAnalytics { status: 401 }", {"a", "b"}},
      {server_.url("/stall"), "Http(Error { kind: Timeout", {"a", "b"}},
      {"http://127.0.0.1:" + std::to_string(closed_port()), "Http(Error { kind: Connect", {"b"}},
  };
  // Long enough that a good send on a loaded machine is not taken for the stall.
  auto client = make_client(nullptr, 2s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing_url);
    LogCapture::install().clear();
    const std::size_t before = server_.requests().size();
    // The first send goes to the failing address, every later one to the server.
    auto calls = std::make_shared<std::atomic<int>>(0);
    set_send_params_provider([calls, failing = c.failing_url, good = server_.url("")] {
      return SendParameters{calls->fetch_add(1) == 0 ? failing : good, std::nullopt, std::nullopt};
    });
    auto flushed = async_world::subscribe_blocking<std::string>(std::string(analytics_event::kFlushedTopic));
    ASSERT_TRUE(flushed.has_value());
    RunningLoop loop(analytics_event::subscribe_analytics_events(), sender(*client));
    auto a = AnalyticsEvent::create("a");
    auto b = AnalyticsEvent::create("b");
    const std::string a_id = a.id, b_id = b.id;
    analytics_event::publish_event(std::move(a));
    analytics_event::publish_event(std::move(b));

    EXPECT_EQ(flushed_id(*flushed), a_id);
    EXPECT_EQ(flushed_id(*flushed), b_id);
    const auto requests = server_.requests();
    EXPECT_EQ(kinds({requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end()}), c.kinds_at_server);
    const auto logged = errors();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_THAT(logged[0], ::testing::StartsWith("Failed to send analytics event, maximizing send backoff policy: "
                                                 "Permanent(Error(" + c.error_debug));
    EXPECT_THAT(logged[0], ::testing::EndsWith(", State { next_error: None, backtrace: None }))"));
  }
}

TEST_F(SendQueueTest, FlushBlockingPublishReturnsOnceItsEventWasSent) {
  Reply slow = status_reply(204);
  slow.delay = 200ms;
  server_.on("/notify/v1", slow);
  auto client = make_client();
  set_send_params_provider(provider_for(server_.url("")));
  RunningLoop loop(analytics_event::subscribe_analytics_events(), sender(*client));
  auto event = AnalyticsEvent::create("blocking");
  event.flush_blocking = true;
  analytics_event::publish_event(std::move(event));
  EXPECT_THAT(kinds(server_.requests()), ElementsAre("blocking"));
}

TEST_F(SendQueueTest, AnExceptionFailsOnlyTheEventBeingSent) {
  auto client = make_client();
  set_send_params_provider(provider_for(server_.url("")));
  auto flushed = async_world::subscribe_blocking<std::string>(std::string(analytics_event::kFlushedTopic));
  ASSERT_TRUE(flushed.has_value());
  RunningLoop loop(analytics_event::subscribe_analytics_events(), [&](AnalyticsEvent& event) {
    if (event.kind == "boom") throw std::runtime_error("kaboom");
    return send_event(event, *client);
  });
  auto boom = AnalyticsEvent::create("boom");
  const std::string boom_id = boom.id;
  analytics_event::publish_event(std::move(boom));
  auto next = AnalyticsEvent::create("next");
  next.flush_blocking = true;
  analytics_event::publish_event(std::move(next));

  EXPECT_EQ(flushed_id(*flushed), boom_id);
  EXPECT_THAT(kinds(server_.requests()), ElementsAre("next"));
  EXPECT_THAT(errors(), ElementsAre(::testing::HasSubstr("Permanent(Error(Msg(\"exception while sending: kaboom\")")));
}

// What a two-step sender did, in order, together with the announcements seen.
class Journal {
 public:
  void note(std::string entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  // Position of an entry, or the end when it is missing.
  std::size_t at(const std::string& entry) const {
    const auto all = entries();
    return static_cast<std::size_t>(std::find(all.begin(), all.end(), entry) - all.begin());
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// The real two steps, journalled; preparing an event of kind "boom" throws.
EventSender journalled_sender(http_requests::HttpClient& client, Journal& journal) {
  return EventSender(
      [&journal](AnalyticsEvent& event) -> tl::expected<std::string, Error> {
        journal.note("prepare " + event.kind);
        if (event.kind == "boom") throw std::runtime_error("kaboom");
        return prepare_event(event);
      },
      [&client, &journal](AnalyticsEvent& event, std::string body, const std::function<void()>& while_waiting) {
        journal.note("post " + event.kind);
        auto outcome = post_event(event, std::move(body), client, while_waiting);
        journal.note("posted " + event.kind);
        return outcome;
      });
}

// An endpoint slow enough that every post waits for its answer, a journalled
// sender and the announcements.
class SendQueueLookAheadTest : public SendQueueTest {
 protected:
  void SetUp() override {
    SendQueueTest::SetUp();
    Reply slow = status_reply(204);
    slow.delay = 150ms;
    server_.on("/notify/v1", slow);
    set_send_params_provider(provider_for(server_.url("")));
    ASSERT_TRUE(flushed_.has_value());
  }

  std::unique_ptr<http_requests::HttpClient> client_ = make_client();
  Journal journal_;
  tl::expected<async_world::BlockingReceiver<std::string>, async_world::EventBusError> flushed_ =
      async_world::subscribe_blocking<std::string>(std::string(analytics_event::kFlushedTopic));
};

// While a post waits for its answer, the next queued event is already prepared;
// posts still go out one at a time and in order, each event is announced only after
// its own post, announcements keep their order, and an event whose preparation
// throws fails alone.
TEST_F(SendQueueLookAheadTest, TheNextEventIsPreparedWhileAPostWaitsAndOrderHolds) {
  auto& journal = journal_;
  auto& flushed = flushed_;
  // Queued before the loop starts, so that each post finds the next event waiting.
  auto receiver = analytics_event::subscribe_analytics_events();
  std::map<std::string, std::string> kind_of_id;
  for (const char* kind : {"a", "b", "boom", "c"}) {
    auto event = AnalyticsEvent::create(kind);
    kind_of_id[event.id] = kind;
    analytics_event::publish_event(std::move(event));
  }
  {
    RunningLoop loop(std::move(receiver), journalled_sender(*client_, journal));
    for (int i = 0; i < 4; ++i) journal.note("announced " + kind_of_id[flushed_id(*flushed)]);
  }

  EXPECT_THAT(kinds(server_.requests()), ElementsAre("a", "b", "c"));
  const auto entries = journal.entries();
  SCOPED_TRACE(::testing::PrintToString(entries));
  // Prepared during the post before it, not after.
  EXPECT_LT(journal.at("prepare b"), journal.at("posted a"));
  EXPECT_LT(journal.at("prepare boom"), journal.at("posted b"));
  for (const char* kind : {"a", "b", "c"}) {
    EXPECT_LT(journal.at("posted " + std::string(kind)), journal.at("announced " + std::string(kind))) << kind;
  }
  EXPECT_LT(journal.at("announced a"), journal.at("announced b"));
  EXPECT_LT(journal.at("announced b"), journal.at("announced boom"));
  EXPECT_LT(journal.at("announced boom"), journal.at("announced c"));
  EXPECT_EQ(journal.at("post boom"), entries.size());
  EXPECT_THAT(errors(), ElementsAre(::testing::HasSubstr("Permanent(Error(Msg(\"exception while sending: kaboom\")")));
}

// The exit event, found while the last post waits, ends the loop once that post is
// done and announced.
TEST_F(SendQueueLookAheadTest, AnExitEventTakenWhileAPostWaitsEndsTheLoopAfterIt) {
  auto& journal = journal_;
  auto& flushed = flushed_;
  auto receiver = std::make_shared<async_world::BlockingReceiver<AnalyticsEvent>>(
      analytics_event::subscribe_analytics_events());
  auto last = AnalyticsEvent::create("last");
  const std::string last_id = last.id;
  analytics_event::publish_event(std::move(last));
  analytics_event::publish_event(AnalyticsEvent::create(std::string(kQueueExitKind)));
  analytics_event::publish_event(AnalyticsEvent::create("after-exit"));

  auto ended = std::make_shared<std::promise<void>>();
  auto done = ended->get_future();
  std::thread thread = application::spawn_thread(std::string(kSendLoopThreadName), [&, receiver, ended] {
    send_loop(std::move(*receiver), journalled_sender(*client_, journal));
    ended->set_value();
  });
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  thread.join();
  EXPECT_EQ(flushed_id(*flushed), last_id);
  EXPECT_THAT(kinds(server_.requests()), ElementsAre("last"));
  EXPECT_THAT(journal.entries(), ElementsAre("prepare last", "post last", "posted last"));
}

TEST_F(SendQueueTest, FallingBehindTheTopicSkipsEventsButKeepsSending) {
  // A runtime of one worker, held busy, keeps the bridge from forwarding. Its worker
  // outlives the test, so it is never destroyed (and stays reachable).
  static auto* runtime = new async_world::Runtime(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  runtime->spawn_task([released] { released.wait(); });
  auto receiver =
      async_world::subscribe_blocking<AnalyticsEvent>(std::string(analytics_event::kAnalyticsEventsTopic), *runtime);
  ASSERT_TRUE(receiver.has_value());
  for (int i = 0; i < 200; ++i) analytics_event::publish_event(AnalyticsEvent::create("early"));
  release.set_value();

  server_.set_default(status_reply(204));
  auto client = make_client();
  set_send_params_provider(provider_for(server_.url("")));
  RunningLoop loop(std::move(*receiver), sender(*client));
  ASSERT_TRUE(server_.wait_for_requests(128, 60s));
  analytics_event::publish_event(AnalyticsEvent::create("later"));
  ASSERT_TRUE(server_.wait_for_requests(129, 60s));
  EXPECT_EQ(kinds(server_.requests()).back(), "later");
  std::vector<std::string> warnings;
  for (const auto& line : LogCapture::install().lines_of("analytics::send_queue")) {
    if (line.level == log::Level::Warn) warnings.push_back(line.message);
  }
  EXPECT_THAT(warnings, ElementsAre("analytics queue fell behind and skipped 72 events"));
}

// The queue is process-wide, so each of the following runs in a fresh process.

// The thread names itself once it runs, so the name is waited for.
bool send_loop_thread_named() {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  do {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name == "analytics-send-") return true;
    }
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

TEST_F(SendQueueTest, ExitRequestReturnsAfterEveryEarlierEventWasSent) {
  EXPECT_EXIT(
      {
        TestServer server;
        report_kinds(server);
        set_send_params_provider(provider_for(server.url("")));
        start_send_queue();
        if (send_loop_thread_named()) write_stderr("[named]");
        for (int i = 0; i < 20; ++i) analytics_event::publish_event(AnalyticsEvent::create("e" + std::to_string(i)));
        request_queue_exit();
        write_stderr("[returned]");
        request_queue_exit();
        write_stderr("[again]");
        std::_Exit(0);
      },
      ExitedWithCode(0),
      "\\[named\\]\\[e0\\]\\[e1\\]\\[e2\\]\\[e3\\]\\[e4\\]\\[e5\\]\\[e6\\]\\[e7\\]\\[e8\\]\\[e9\\]\\[e10\\]\\[e11\\]"
      "\\[e12\\]\\[e13\\]\\[e14\\]\\[e15\\]\\[e16\\]\\[e17\\]\\[e18\\]\\[e19\\]\\[returned\\]\\[again\\]");
}

TEST_F(SendQueueTest, ExitRequestsBeforeTheQueueAndFromTheLoopDoNotWaitForever) {
  EXPECT_EXIT(
      {
        request_queue_exit();
        write_stderr("[early-return]");
        TestServer server;
        report_kinds(server);
        // Runs on the send loop: an exit request there must not wait for itself.
        set_send_params_provider([url = server.url("")] {
          if (on_send_loop_thread()) write_stderr("[on-loop]");
          request_queue_exit();
          return SendParameters{url, std::nullopt, std::nullopt};
        });
        start_send_queue();
        analytics_event::publish_event(AnalyticsEvent::create("first"));
        request_queue_exit();
        write_stderr("[joined]");
        std::_Exit(0);
      },
      ExitedWithCode(0), "^\\[early-return\\]\\[on-loop\\]\\[first\\]\\[joined\\]$");
}

// An endpoint that accepts and never answers: the send under way when the exit
// begins ends at the drain deadline, the queued rest is dropped with one warning, and
// the request returns shortly after the deadline instead of one time-out per event.
// An exit asked for so long before it was seen that its drain is already over still
// lets the loop end and be joined rather than leaving it behind.
TEST_F(SendQueueTest, TheExitDrainEndsAtItsDeadlineAndDropsTheRest) {
  const struct {
    std::chrono::milliseconds limit;
    int events;
    const char* output;
  } cases[] = {
      {500ms, 5, "^\\[bounded\\]\\[requests 1\\]\\[exit drain deadline passed: 4 queued analytics events dropped\\]$"},
      {-15s, 3, "^\\[bounded\\]\\[requests 1\\]\\[exit drain deadline passed: 2 queued analytics events dropped\\]$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit.count());
    EXPECT_EXIT(
        {
          TestServer server;
          Reply stall;
          stall.stall = true;
          server.set_default(stall);
          set_send_params_provider(provider_for(server.url("")));
          start_send_queue();
          for (int i = 0; i < c.events; ++i) {
            analytics_event::publish_event(AnalyticsEvent::create("s" + std::to_string(i)));
          }
          server.wait_for_requests(1);
          const auto started = std::chrono::steady_clock::now();
          request_queue_exit(c.limit);
          // Sends at 30 s each would take minutes; the bound is the deadline plus the
          // time a send under way needs to notice it.
          if (std::chrono::steady_clock::now() - started < 20s) write_stderr("[bounded]");
          write_stderr("[requests " + std::to_string(server.requests().size()) + "]");
          for (const auto& line : LogCapture::install().lines_of("analytics::send_queue")) {
            if (line.level == log::Level::Warn) write_stderr("[" + line.message + "]");
          }
          std::_Exit(0);
        },
        ExitedWithCode(0), c.output);
  }
}

// The promise of the exit: everything within the drain limit in all, measured from
// the exit request, while the endpoint holds a request open. The send under way ends
// at the deadline itself, not at libcurl's next progress report (about once a second
// from the moment the request went out, which the exit here follows closely).
TEST_F(SendQueueTest, TheExitDrainKeepsItsLimitAgainstAStalledEndpoint) {
  EXPECT_EXIT(
      {
        TestServer server;
        // The first request is answered, so the stalled one reuses its connection and
        // goes out at once; every later one stalls.
        std::atomic<int> seen{0};
        server.script([&seen](const RecordedRequest&) {
          Reply reply = status_reply(204);
          reply.stall = seen++ > 0;
          return reply;
        });
        set_send_params_provider(provider_for(server.url("")));
        start_send_queue();
        AnalyticsEvent warm = AnalyticsEvent::create("warm");
        warm.flush_blocking = true;
        analytics_event::publish_event(std::move(warm));
        analytics_event::publish_event(AnalyticsEvent::create("stalled"));
        if (!server.wait_for_requests(2)) write_stderr("[no stalled request]");
        for (int i = 0; i < 2; ++i) analytics_event::publish_event(AnalyticsEvent::create("q" + std::to_string(i)));
        // Not a synchronisation: libcurl's reports come about a second apart from just
        // after the request went out, so a deadline a little after one of them is the
        // one a once-a-second check misses by most.
        std::this_thread::sleep_for(200ms);
        const auto started = std::chrono::steady_clock::now();
        request_queue_exit();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        write_stderr(took <= kExitDrainLimit ? "[within]" : "[took " + std::to_string(took.count()) + " ms]");
        std::_Exit(0);
      },
      ExitedWithCode(0), "^\\[within\\]$");
}

TEST_F(SendQueueTest, ApplicationExitSendsQueuedEventsBeforeTheProcessEnds) {
  EXPECT_EXIT(
      {
        TestServer server;
        report_kinds(server);
        set_send_params_provider(provider_for(server.url("")));
        start_send_queue();
        for (int i = 0; i < 5; ++i) analytics_event::publish_event(AnalyticsEvent::create("q" + std::to_string(i)));
        application::exit_application(3);
      },
      ExitedWithCode(3), "^\\[q0\\]\\[q1\\]\\[q2\\]\\[q3\\]\\[q4\\]$");
}

TEST_F(SendQueueTest, FatalStopOnTheMainThreadDrainsTheQueue) {
  EXPECT_EXIT(application::run_main([] {
                panic_handling::install_panic_hook();
                TestServer server;
                report_kinds(server);
                set_send_params_provider(provider_for(server.url("")));
                start_send_queue();
                analytics_event::publish_event(AnalyticsEvent::create("before"));
                application::fatal_stop("main stop");
                return 0;
              }),
              ExitedWithCode(101), "^\\[before\\]\\[process-panicked\\]$");
}

TEST_F(SendQueueTest, FatalStopElsewhereWaitsForItsEventAndKeepsTheQueue) {
  EXPECT_EXIT(
      {
        panic_handling::install_panic_hook();
        TestServer server;
        report_kinds(server);
        set_send_params_provider(provider_for(server.url("")));
        start_send_queue();
        // The first send builds the client and its trust store, which can outlast the
        // hook's bounded wait on a loaded machine: warm it up first.
        AnalyticsEvent warm = AnalyticsEvent::create("warm");
        warm.flush_blocking = true;
        analytics_event::publish_event(std::move(warm));
        application::spawn_thread("worker", [] { application::fatal_stop("worker stop"); }).join();
        write_stderr("[joined]");
        analytics_event::publish_event(AnalyticsEvent::create("after"));
        request_queue_exit();
        std::_Exit(0);
      },
      ExitedWithCode(0), "^\\[warm\\]\\[process-panicked\\]\\[joined\\]\\[after\\]$");
}

}  // namespace
}  // namespace quorent::analytics
