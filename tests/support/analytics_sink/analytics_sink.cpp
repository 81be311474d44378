// A local stand-in for the analytics endpoint: answers every request with 204 and
// appends each request's body as one line to a file. Prints "port <n>" once it
// listens on 127.0.0.1, then runs until its standard input closes.
//
//   analytics_sink [--cycle SECONDS --stall-ms MS | --stall] [--tls CA_FILE] EVENTS_FILE
//
// With --cycle the endpoint misbehaves in turn, SECONDS per phase: it answers, then
// refuses (hangs up without an answer, answers 503 and closes, answers 500 and keeps
// the connection, in rotation), answers again, then stalls every request for MS
// milliseconds before answering. Each line then starts with what the request got:
// "answered ", "refused " or "stalled ", followed by the body. With --stall it takes
// every request and never answers (lines start with "stalled ").
// With --tls it serves HTTPS with a certificate of a test authority made at start,
// whose own certificate it writes to CA_FILE (PEM) before printing the port.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "https_test_kit/test_server.h"

namespace {

using quorent::https_test_kit::Reply;

[[noreturn]] void usage() {
  std::cerr << "usage: analytics_sink [--cycle SECONDS --stall-ms MS | --stall] [--tls CA_FILE] EVENTS_FILE\n";
  std::exit(2);
}

long positive(const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value <= 0) usage();
  return value;
}

enum class Phase { Answer, Refuse, Stall };

// Answer, refuse, answer, stall, and again.
Phase phase_at(std::chrono::steady_clock::duration elapsed, std::chrono::seconds phase_length) {
  const auto index = (elapsed / phase_length) % 4;
  if (index == 1) return Phase::Refuse;
  if (index == 3) return Phase::Stall;
  return Phase::Answer;
}

}  // namespace

int main(int argc, char** argv) {
  long cycle_seconds = 0;
  long stall_ms = 0;
  bool stall_all = false;
  const char* events_path = nullptr;
  const char* ca_path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--cycle") == 0 && i + 1 < argc) {
      cycle_seconds = positive(argv[++i]);
    } else if (std::strcmp(argv[i], "--stall-ms") == 0 && i + 1 < argc) {
      stall_ms = positive(argv[++i]);
    } else if (std::strcmp(argv[i], "--stall") == 0) {
      stall_all = true;
    } else if (std::strcmp(argv[i], "--tls") == 0 && i + 1 < argc) {
      ca_path = argv[++i];
    } else if (events_path == nullptr && argv[i][0] != '-') {
      events_path = argv[i];
    } else {
      usage();
    }
  }
  if (events_path == nullptr || (cycle_seconds > 0) != (stall_ms > 0) || (stall_all && cycle_seconds > 0)) usage();

  std::ofstream events(events_path, std::ios::app);
  std::mutex events_mutex;
  const auto started = std::chrono::steady_clock::now();
  unsigned long refusals = 0;
  std::optional<quorent::https_test_kit::TestCa> ca;
  if (ca_path != nullptr) {
    ca.emplace("Quorent Sink CA");
    std::ofstream(ca_path, std::ios::trunc) << ca->root().certificate_pem();
  }
  std::unique_ptr<quorent::https_test_kit::TestServer> served =
      ca ? std::make_unique<quorent::https_test_kit::TestServer>(ca->server_certificate())
         : std::make_unique<quorent::https_test_kit::TestServer>();
  quorent::https_test_kit::TestServer& server = *served;
  server.script([&](const quorent::https_test_kit::RecordedRequest& request) {
    // The server calls this under its own lock: one request at a time.
    Reply reply;
    reply.status = 204;
    const char* outcome = nullptr;
    if (stall_all) {
      outcome = "stalled ";
      reply.stall = true;
    } else if (cycle_seconds > 0) {
      switch (phase_at(std::chrono::steady_clock::now() - started, std::chrono::seconds(cycle_seconds))) {
        case Phase::Answer:
          outcome = "answered ";
          break;
        case Phase::Refuse:
          outcome = "refused ";
          switch (refusals++ % 3) {
            case 0: reply.hang_up = true; break;
            case 1: reply.status = 503; reply.close = true; break;
            default: reply.status = 500; break;
          }
          break;
        case Phase::Stall:
          outcome = "stalled ";
          reply.delay = std::chrono::milliseconds(stall_ms);
          break;
      }
    }
    std::lock_guard<std::mutex> lock(events_mutex);
    if (outcome != nullptr) events << outcome;
    events << request.body << "\n" << std::flush;
    return reply;
  });
  std::cout << "port " << server.port() << std::endl;
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  server.stop();
  return 0;
}
