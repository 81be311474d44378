// A local stand-in for the analytics endpoint: answers every request with 204 and
// appends each request's body as one line to a file. Prints "port <n>" once it
// listens on 127.0.0.1, then runs until its standard input closes.
//
//   analytics_sink EVENTS_FILE

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>

#include "https_test_kit/test_server.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: analytics_sink EVENTS_FILE\n";
    return 2;
  }
  std::ofstream events(argv[1], std::ios::app);
  std::mutex events_mutex;
  quorent::https_test_kit::TestServer server;
  server.script([&](const quorent::https_test_kit::RecordedRequest& request) {
    {
      std::lock_guard<std::mutex> lock(events_mutex);
      events << request.body << "\n" << std::flush;
    }
    quorent::https_test_kit::Reply reply;
    reply.status = 204;
    return reply;
  });
  std::cout << "port " << server.port() << std::endl;
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  server.stop();
  return 0;
}
