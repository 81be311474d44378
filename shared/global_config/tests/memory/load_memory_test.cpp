// What the largest accepted configuration files cost the process: the heap a
// load or a watcher's re-read needs at its peak, and what stays resident after
// it. Its own program, since it counts every allocation through a replaced
// global operator new.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "global_config/config_file.h"
#include "global_config/observer.h"
#include "global_config/state.h"
#include "log/log.h"
#include "mock_fs/file_system.h"
#include "platform/memory.h"
#include "test_support/child_process.h"
#include "test_support/counting_heap.h"
#include "test_support/json_texts.h"
#include "test_support/log_capture.h"
#include "test_support/temp_env.h"

namespace quorent::global_config {
namespace {

namespace counting_heap = test_support::counting_heap;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::exited;
using test_support::IsolatedHome;
using test_support::object_openings;
using test_support::run_in_child;

constexpr std::size_t kMiB = 1024 * 1024;

// A file's text, made when a test needs it: a shape costs nothing until then.
using MakeText = std::function<std::string()>;

struct Shape {
  // The test's name: letters, digits and underscores.
  const char* id;
  const char* name;
  MakeText text;
  // The same shape as saved under a running watcher: a record's generation 7
  // shows that the watcher read it; any other shape's read is refused and logged.
  MakeText saved;
  bool record;
  // What the record itself holds of such a file: a list or a map under a known
  // key is the configuration's own data, held once for the process.
  std::size_t held = 0;
};

// Such a list or map is held compactly, in about the bytes the file spent on it
// (a text list of empty strings: four bytes a text, against three in the file).
constexpr std::size_t kListHeld = 2 * kMiB;

// `head`, then as many `element`s (comma-separated) as fit the read limit with `tail`.
std::string filled(std::string_view head, std::string_view element, std::string_view tail) {
  return test_support::filled(head, element, tail, kMaxConfigFileBytes);
}

// `head`, then as many distinct members (`format` with a number) as fit the read
// limit with `tail`.
std::string distinct_keys(std::string_view head, const char* format, std::string_view tail) {
  std::string text(head);
  char member[32];
  for (std::size_t i = 0;; ++i) {
    if (i != 0) text += ',';
    const int length = std::snprintf(member, sizeof member, format, i);
    if (text.size() + static_cast<std::size_t>(length) + tail.size() > kMaxConfigFileBytes) {
      if (i != 0) text.pop_back();
      break;
    }
    text += member;
  }
  text += tail;
  return text;
}

std::string unknown_keys(std::string_view head, std::string_view tail = "}") {
  return distinct_keys(head, "\"unknown_%07zu\":0", tail);
}

constexpr std::string_view kSavedHead = "{\"generation\":7,";

// `head`, then a string of `piece` repeated as far as the read limit allows with
// `last` and `tail` after it.
std::string one_string(std::string_view head, std::string_view piece, std::string_view last, std::string_view tail) {
  return test_support::one_string(head, piece, last, tail, kMaxConfigFileBytes);
}

// A faulty file's head: six members of the wrong kind, one a line, so that the
// diagnosis spends its five rewrites, then the key "x".
std::string six_faults_head() {
  std::string head = "{\n";
  for (const char* key :
       {"cloud_whitelist", "version", "hide_promotional_message", "ignore_all_lsp", "enable_telemetry", "rlhf"}) {
    head += "  \"" + std::string(key) + "\": 0,\n";
  }
  return head + "  \"x\": ";
}

// Six faults beside "x" holding `levels` objects (or lists) around a list of
// `element` as long as fits, or around an object of distinct keys.
std::string six_faults_around(std::size_t levels, bool lists, std::string_view element) {
  const std::string head = six_faults_head() + (lists ? std::string(levels, '[') : object_openings(levels));
  const std::string tail = std::string(levels, lists ? ']' : '}') + "\n}";
  if (element.empty()) return distinct_keys(head + "{", "\"k%07zu\":0", "}" + tail);
  return filled(head + "[", element, "]" + tail);
}

// The shapes that cost a JSON value most per byte, each as large as a file may be:
// arrays, which are no record, and objects of unknown keys, which are; and faulty
// files, whose diagnosis writes them member by member, flat and nested as deep as
// the reader goes.
const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = [] {
    std::vector<Shape> made;
    // A shape saved as it started.
    const auto same = [&](const char* id, const char* name, const MakeText& text) {
      made.push_back({id, name, text, text, false});
    };
    for (const auto& [id, name, element] :
         {std::tuple{"strings", "strings", "\"\""}, {"empty_arrays", "empty arrays", "[]"}, {"zeros", "zeros", "0"}}) {
      same(id, name, [element] { return filled("[", element, "]"); });
    }
    made.push_back({"unknown_keys", "unknown keys", [] { return unknown_keys("{"); },
                    [] { return unknown_keys(kSavedHead); }, true});
    // Kept at every level: the same inside a member record.
    static constexpr std::string_view kOnboarding = "\"onboarding\":{\"skipped_login\":false,\"completed\":false,";
    made.push_back({"unknown_keys_in_a_member_record", "unknown keys in a member record",
                    [] { return unknown_keys("{" + std::string(kOnboarding), "}}"); },
                    [] { return unknown_keys(std::string(kSavedHead) + std::string(kOnboarding), "}}"); }, true});
    made.push_back({"one_unknown_key_holding_strings", "one unknown key holding strings",
                    [] { return filled("{\"x\":[", "\"\"", "]}"); },
                    [] { return filled(std::string(kSavedHead) + "\"x\":[", "\"\"", "]}"); }, true});
    // Kept as deep as the reader goes: one long string that holds an escape, in
    // objects 125 deep.
    const auto deep_string = [](std::string_view head) {
      return one_string(std::string(head) + "\"x\":" + object_openings(125), "a", "\\n", std::string(125, '}') + "}");
    };
    made.push_back({"one_unknown_key_holding_a_deep_escaped_string", "one unknown key holding a deep escaped string",
                    [=] { return deep_string("{"); }, [=] { return deep_string(kSavedHead); }, true});
    // Long lists under known keys: the record holds them, and only once.
    for (const auto& [id, name, head, element, tail] :
         {std::tuple{"cloud_whitelist", "cloud_whitelist of empty strings", "\"cloud_whitelist\":[", "\"\"", "]}"},
          {"inline_suggestions_mode_clients", "inline_suggestions_mode_clients of empty strings",
           "\"inline_suggestions_mode_clients\":{\"clients\":[", "\"\"", "]}}"},
          {"exclude_file_masks", "exclude_file_masks in array form", "\"exclude_file_masks\":{\"masks\":[",
           "[\"\",\"\",\"\",\"\"]", "]}}"}}) {
      made.push_back({id, name, [=] { return filled("{" + std::string(head), element, tail); },
                      [=] { return filled(std::string(kSavedHead) + head, element, tail); }, true, kListHeld});
    }
    made.push_back(
        {"semantic_status", "semantic_status of many entries",
         [] { return distinct_keys("{\"semantic_status\":{", "\"s%07zu\":\"\"", "}}"); },
         [] { return distinct_keys(std::string(kSavedHead) + "\"semantic_status\":{", "\"s%07zu\":\"\"", "}}"); }, true,
         kListHeld});
    // Files the load refuses: a known key holding a value of another kind, told
    // without being built. At start the diagnosis reads each again.
    for (const auto& [id, name, head, element, tail] :
         {std::tuple{"semantic_status_holding_strings", "semantic_status holding empty strings",
                     "{\"semantic_status\":[", "\"\"", "]}"},
          {"semantic_status_holding_lists", "semantic_status holding empty lists", "{\"semantic_status\":[", "[]",
           "]}"},
          {"cloud_whitelist_holding_lists", "cloud_whitelist holding empty lists", "{\"cloud_whitelist\":[", "[]",
           "]}"},
          {"exclude_file_masks_holding_zeros", "exclude_file_masks holding zeros",
           "{\"exclude_file_masks\":{\"masks\":[", "0", "]}}"},
          {"version_holding_strings", "version holding empty strings", "{\"version\":[", "\"\"", "]}"}}) {
      same(id, name, [=] { return filled(head, element, tail); });
    }
    same("semantic_status_of_wrong_entries", "semantic_status of entries of another kind",
         [] { return distinct_keys("{\"semantic_status\":{", "\"s%07zu\":0", "}}"); });
    // Faulty files, whose diagnosis rewrites them without the member of the wrong
    // kind: beside a long list, and beside lists nested a hundred levels deep,
    // which laid out with their indentation would take two hundred bytes a line.
    static constexpr std::string_view kFaultyHead = "{\n  \"cloud_whitelist\": 0,\n  \"x\": ";
    same("faulty_beside_a_long_list", "a faulty file beside a long list",
         [] { return filled(std::string(kFaultyHead) + "[", "\"\"", "]\n}"); });
    same("faulty_beside_deep_lists", "a faulty file beside deep lists", [] {
      constexpr std::size_t kLevels = 120;
      return filled(std::string(kFaultyHead) + std::string(kLevels, '['), "0", std::string(kLevels, ']') + "\n}");
    });
    // Six faults, so that the diagnosis makes every rewrite it may, beside values
    // nested as deep as the reader goes (the file's object and the innermost list
    // or object are two levels more than those named).
    same("six_faults_flat", "six faults beside zeros", [] { return six_faults_around(0, false, "0"); });
    same("six_faults_objects", "six faults beside objects 125 deep around zeros",
         [] { return six_faults_around(125, false, "0"); });
    same("six_faults_objects_60", "six faults beside objects 60 deep around zeros",
         [] { return six_faults_around(60, false, "0"); });
    same("six_faults_lists", "six faults beside lists 125 deep around zeros",
         [] { return six_faults_around(125, true, "0"); });
    same("six_faults_strings", "six faults beside objects 125 deep around strings",
         [] { return six_faults_around(125, false, "\"abc\""); });
    same("six_faults_escaped_strings", "six faults beside objects 125 deep around escaped strings",
         [] { return six_faults_around(125, false, "\"\\n\""); });
    same("six_faults_keys", "six faults beside objects 124 deep around unknown keys",
         [] { return six_faults_around(124, false, ""); });
    same("six_faults_long_escaped_string", "six faults beside one long string of one escape 125 objects deep", [] {
      return one_string(six_faults_head() + object_openings(125), "a", "\\n", std::string(125, '}') + "\n}");
    });
    same("six_faults_escapes", "six faults beside a string of \\u0041 escapes 125 objects deep", [] {
      return one_string(six_faults_head() + object_openings(125), "\\u0041", "", std::string(125, '}') + "\n}");
    });
    return made;
  }();
  return all;
}

void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

fs::path config_file(const IsolatedHome& home) { return home.config_location() / "Quorent" / "quorent_config.json"; }

LoadEnvironment quiet_environment() {
  LoadEnvironment environment;
  environment.open_browser = [](const std::string&) -> tl::expected<void, std::string> { return {}; };
  environment.retry_pause = 1ms;
  return environment;
}

// A file of up to 1 MiB is read into memory a few times over, never as one JSON
// value of all of it (which costs 10 to 25 times its size): a load, or a
// watcher's re-read, needs a few megabytes of heap at its peak, and keeps what
// the record holds (a file's unknown members, as text) and little more.
constexpr std::size_t kPeakAllowance = 8 * kMiB;
constexpr std::size_t kKeptAllowance = 2 * kMiB;
// An event's properties are a few kilobytes (with the exclusion masks joined in
// one text, a few hundred), never a copy of what the record holds.
constexpr std::size_t kEventAllowance = kMiB;

// One shape a test, each in a process of its own, so that what one costs (up to
// the seconds of a sanitized build's diagnosis on a busy machine) is never added
// to another's time.
class TheLargestFile : public testing::TestWithParam<std::size_t> {
 protected:
  const Shape& shape() const { return shapes()[GetParam()]; }
};

INSTANTIATE_TEST_SUITE_P(EveryShape, TheLargestFile, testing::Range<std::size_t>(0, shapes().size()),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                           return std::string(shapes()[info.param].id);
                         });

TEST_P(TheLargestFile, CostsAFewMegabytesOfHeap) {
  const Shape& shape = this->shape();
  IsolatedHome home;
  {
    const std::string text = shape.text();
    ASSERT_LE(text.size(), kMaxConfigFileBytes) << shape.name;
    ASSERT_GT(text.size(), kMaxConfigFileBytes - 16) << shape.name;
    put(config_file(home), text);
  }
  EXPECT_EQ(run_in_child([&] {
              // As the watchdog's main does before anything is loaded.
              platform::fix_heap_thresholds();
              test_support::LogCapture::install();
              // The watcher's road: one read of the file.
              const std::size_t before_read = counting_heap::restart_peak();
              (void)read_config(mock_fs::RealFileSystem());
              const std::size_t read_peak = counting_heap::peak_above(before_read);
              // The load's road: the read, and for a file that is no record the
              // repair's diagnosis and the re-read of a file it may not replace.
              const std::size_t before_load = counting_heap::restart_peak();
              // The process's own state, as the events below read it; the file is
              // there, so no welcome page opens.
              SharedGlobalConfig shared = GLOBAL_CONFIG();
              const std::size_t load_peak = counting_heap::peak_above(before_load);
              const std::size_t kept = counting_heap::live_above(before_load);
              // Events read the record the load made, and copy none of it. The
              // first one fills the caches of what events look up besides.
              const auto event = [] {
                JsonMap properties = JsonMap::object();
                global_config_properties(properties, JsonMap::object());
              };
              event();
              const std::size_t before_events = counting_heap::restart_peak();
              for (int i = 0; i < 3; ++i) event();
              const std::size_t events_peak = counting_heap::peak_above(before_events);
              std::fprintf(stderr,
                           "%s: heap peak of a read %zu KiB, of the load %zu KiB, of events %zu KiB; kept %zu KiB\n",
                           shape.name, read_peak / 1024, load_peak / 1024, events_peak / 1024, kept / 1024);
              CHILD_CHECK(read_peak <= shape.held + kPeakAllowance);
              CHILD_CHECK(load_peak <= shape.held + kPeakAllowance);
              CHILD_CHECK(kept <= shape.held + kKeptAllowance);
              CHILD_CHECK(events_peak <= kEventAllowance);
              return 0;
            }),
            exited(0))
      << shape.name;
}

std::size_t resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// What the load and the watcher freed leaves the process: its resident memory
// after such a file is within a few megabytes of what it was before.
TEST_P(TheLargestFile, LeavesTheResidentMemoryAsItWas) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator keeps freed memory on purpose";
  constexpr std::size_t kAllowanceKib = 4 * 1024;
  const Shape& shape = this->shape();
  IsolatedHome home;
  put(config_file(home), shape.text());
  const std::string saved_text = shape.saved();
  EXPECT_EQ(run_in_child([&] {
              // As the watchdog's main does: without it the heap the load grows for
              // its large texts stays resident.
              platform::fix_heap_thresholds();
              test_support::LogCapture& log = test_support::LogCapture::install();
              const std::size_t before = resident_kib();
              SharedGlobalConfig shared = load_global_config(quiet_environment());
              const std::size_t after_load = resident_kib();
              // The shape saved under the running watcher, which re-reads it.
              const fs::path saved = config_file(home).string() + ".new";
              put(saved, saved_text);
              fs::rename(saved, config_file(home));
              // Bounded for a sanitized build on a busy machine; a re-read shows
              // long before.
              bool reread = false;
              for (int i = 0; i < 2400 && !reread; ++i) {
                std::this_thread::sleep_for(50ms);
                if (shape.record) {
                  reread = shared->read()->config->generation == 7u;
                  continue;
                }
                for (const auto& line : log.lines_of("global_config::global_config")) {
                  reread = reread || line.message.rfind("Could not refresh config", 0) == 0;
                }
              }
              // The re-read shows before it gives its heap back.
              std::this_thread::sleep_for(200ms);
              const std::size_t after_reread = resident_kib();
              std::fprintf(stderr, "%s: resident %zu KiB before, %zu after the load, %zu after the re-read\n",
                           shape.name, before, after_load, after_reread);
              CHILD_CHECK(reread);
              // A record that holds such a file's list holds it once: the load's
              // and the re-read's copies are not both kept.
              const std::size_t allowance = kAllowanceKib + shape.held / 1024;
              CHILD_CHECK(after_load <= before + allowance);
              CHILD_CHECK(after_reread <= before + allowance);
              return 0;
            }),
            exited(0))
      << shape.name;
}

// A peer saving the two largest files of lists under known keys in turn while events
// flow: the watcher holds one record while it reads the next and lets the old one go
// once replaced, and an event reads the record it took in place, so the heap never
// holds more than two such records and one read's working memory.
TEST(LoadMemory, AlternatingSavesOfTheLargestListsWhileEventsFlow) {
  constexpr std::string_view kWhitelist = "\"cloud_whitelist\":[";
  constexpr std::string_view kClients = "\"inline_suggestions_mode_clients\":{\"clients\":[";
  const std::string whitelist = filled(std::string(kSavedHead) + std::string(kWhitelist), "\"\"", "]}");
  const std::string clients = filled("{\"generation\":8," + std::string(kClients), "\"\"", "]}}");
  IsolatedHome home;
  put(config_file(home), filled("{" + std::string(kWhitelist), "\"\"", "]}"));
  EXPECT_EQ(run_in_child([&] {
              platform::fix_heap_thresholds();
              test_support::LogCapture::install();
              const std::size_t before = counting_heap::restart_peak();
              SharedGlobalConfig shared = GLOBAL_CONFIG();
              std::atomic<bool> stop{false};
              std::thread events([&] {
                while (!stop) {
                  JsonMap properties = JsonMap::object();
                  global_config_properties(properties, JsonMap::object());
                }
              });
              bool all_read = true;
              for (int save = 0; save < 8; ++save) {
                const bool odd = save % 2 != 0;
                const fs::path saved = config_file(home).string() + ".new";
                put(saved, odd ? whitelist : clients);
                fs::rename(saved, config_file(home));
                const std::uint64_t generation = odd ? 7 : 8;
                // Bounded for a sanitized build on a busy machine; a read shows long
                // before.
                bool read = false;
                for (int i = 0; i < 2400 && !read; ++i) {
                  std::this_thread::sleep_for(25ms);
                  read = shared->read()->config->generation == generation;
                }
                all_read = all_read && read;
              }
              stop = true;
              events.join();
              const std::size_t peak = counting_heap::peak_above(before);
              const std::size_t kept = counting_heap::live_above(before);
              std::fprintf(stderr, "alternating saves: heap peak %zu KiB, kept %zu KiB\n", peak / 1024, kept / 1024);
              CHILD_CHECK(all_read);
              CHILD_CHECK(peak <= 2 * kListHeld + kPeakAllowance);
              CHILD_CHECK(kept <= kListHeld + kKeptAllowance);
              return 0;
            }),
            exited(0));
}

}  // namespace
}  // namespace quorent::global_config
