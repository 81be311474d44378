/*
 * Tests how the basic analytics observer gathers system facts into event properties.
 * build_system_info fills a JSON object with thirty properties in a fixed order. Its inputs come
 * from a SystemInfoSources bundle: machine facts, CPU info, the experiment snapshot and the
 * elapsed time. Here Sources supplies fakes for each input, so every value and fallback can be
 * chosen and checked, along with install_uuid's SipHash-1-3 identifier and the helpers for
 * experiments and file stems. Tests that read the real machine, rename the host or rename a
 * running binary each run in a separate process, so their changes never reach the test process.
 */
#include "analytics/basic_analytics_observer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "analytics/json_writer.h"
#include "analytics/send_event.h"
#include "analytics_event/registry.h"
#include "defaults/object_storage.h"
#include "keyed_hash.h"
#include "observer_test_support.h"
#include "test_support/child_process.h"
#include "test_support/temp_dir.h"

namespace quorent::analytics {
namespace {

using namespace std::chrono_literals;
using testing::basic_property_names;

// Second entry of ignored_mac_addresses(), so install_uuid skips it wherever it appears in the
// list.
constexpr HardwareAddress kZero{0, 0, 0, 0, 0, 0};
// First entry of ignored_mac_addresses(), skipped like kZero.
constexpr HardwareAddress kIgnored{0xAC, 0xDE, 0x48, 0x00, 0x11, 0x22};
// The only address in the default list that is not ignored, so the default install_uuid is
// computed from this address and "pc1" (checked against the same value in the InstallUuid test).
constexpr HardwareAddress kHyperV{0x00, 0x15, 0x5D, 0x01, 0x02, 0x03};

// A machine whose every fact the test chooses.
struct FakeFacts final : system_util::SystemFacts {
  // The fake's own process id; it starts the parent chain in parents.
  std::uint32_t pid = 4242;
  // Maps a process to its parent: 4242 to 100 to 1 gives parent_process_id 100 and
  // grandparent_process_id 1. A process missing from the map has no known parent.
  std::map<std::uint32_t, std::uint32_t> parents{{4242, 100}, {100, 1}};
  std::optional<std::string> os = "Linux";
  tl::expected<std::string, std::string> version = "linux debian 12";
  std::uint32_t processors = 8;
  // 17179869184 bytes appears as total_memory 16777216, i.e. divided by 1024.
  std::optional<std::uint64_t> total = 16ull << 30;
  // 8589934591 bytes divided by 1024 is 8388607.99…, and free_memory shows 8388607, so the
  // division truncates.
  std::optional<std::uint64_t> available = (8ull << 30) - 1;
  // Appears as process_memory 123456, i.e. 123456789 divided by 1000 and truncated, unlike the two
  // figures above.
  std::optional<std::uint64_t> process = 123456789;
  // In the system's order; install_uuid takes the first entry that is not ignored, here kHyperV.
  std::optional<std::vector<HardwareAddress>> addresses = std::vector<HardwareAddress>{kZero, kIgnored, kHyperV};
  std::optional<std::string> host = "pc1";
  // binary_name is the stem of this path, "WD-Quorent".
  std::optional<std::string> exe = "/opt/quorent/WD-Quorent.exe";
  bool docker = true;
  // Mutable so the const host_name() can count its calls; the thirty-property test expects exactly
  // two reads per build.
  mutable int host_reads = 0;

  std::uint32_t process_id() const override { return pid; }
  // Returns nullopt for any process the map does not name, which is how the tests simulate a
  // missing or ended parent.
  std::optional<std::uint32_t> parent_process_id(std::uint32_t of) const override {
    auto it = parents.find(of);
    return it == parents.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
  }
  std::optional<std::string> os_type() const override { return os; }
  tl::expected<std::string, std::string> os_version() const override { return version; }
  std::uint32_t available_processors() const override { return processors; }
  std::optional<std::uint64_t> total_memory_bytes() const override { return total; }
  std::optional<std::uint64_t> available_memory_bytes() const override { return available; }
  std::optional<std::uint64_t> process_memory_bytes() const override { return process; }
  std::optional<std::vector<HardwareAddress>> hardware_addresses() const override { return addresses; }
  std::optional<std::string> host_name() const override {
    ++host_reads;
    return host;
  }
  std::optional<std::string> executable_path() const override { return exe; }
  // The deadline argument is ignored; the answer is just the docker field.
  bool docker_running(std::optional<std::chrono::steady_clock::time_point>) const override { return docker; }
};

// Builds a flag whose value is always 1; only the optional variant name matters to flags_variants.
defaults::Parameter parameter(std::optional<std::string> variant) {
  return defaults::Parameter{nlohmann::ordered_json(1), std::move(variant)};
}

// Holds one fake of each input; a test changes fields first and then calls build or get.
struct Sources {
  FakeFacts facts;
  // With these values the expected output has is_vm, cpu_supports_fma and cpu_supports_avx true,
  // cpu_supports_avx2 false and hypervisor "KVM".
  CpuInfo cpu{Hypervisor{HypervisorKind::KVM}, true, true, false, true};
  // Flag "b" has no variant, so flags_variants comes out as ["va","vc"]; the rollouts r1 and r2
  // become "@r1@r2@".
  ExperimentSnapshot experiment{"exp1", "B",
                                defaults::Flags{{"a", parameter("va")}, {"b", parameter(std::nullopt)},
                                                {"c", parameter("vc")}},
                                defaults::ExperimentSource::API, std::vector<std::string>{"r1", "r2"}};
  // 90.5 s appears as elapsed {"secs":90,"nanos":500000000}.
  std::chrono::nanoseconds elapsed = 90s + 500ms;

  // Every callback captures this, so the returned sources must not outlive this Sources. Each
  // experiment call copies the experiment field as it stands at that moment.
  SystemInfoSources get() {
    return SystemInfoSources{&facts, [this]() -> const CpuInfo& { return cpu; },
                             [this] { return std::make_shared<const ExperimentSnapshot>(experiment); },
                             [this] { return elapsed; }};
  }
  // Starts from an empty object, so the key order is exactly the order build_system_info writes
  // in.
  JsonMap build() {
    JsonMap properties = JsonMap::object();
    build_system_info(properties, get());
    return properties;
  }
};

// Compares values as compact JSON text, so null, "" and 0 stay distinct and object key order
// counts.
std::string compact(const JsonMap& value) { return *to_compact_json(value); }

#if defined(__x86_64__)
// Built only on x86_64, because the expected text holds "arch":"x86_64" and the x86 CPU feature
// flags.
TEST(BuildSystemInfo, ThirtyPropertiesInOrder) {
  Sources sources;
  const JsonMap properties = sources.build();
  EXPECT_EQ(compact(properties),
            R"({"current_version":"4.240.0","process_id":4242,"arch":"x86_64","parent_process_id":100,)"
            R"("elapsed":{"secs":90,"nanos":500000000},"grandparent_process_id":1,"os":"Linux",)"
            R"("os_version":"linux debian 12","available_processors":8,"total_memory":16777216,)"
            R"("free_memory":8388607,"process_memory":123456,"install_uuid":"3842064513965198304",)"
            R"("hostname":"pc1","is_wsl":false,"is_debug_mode":false,"experiment_variation":"B",)"
            R"("experiment":"exp1","flags_variants":["va","vc"],"rollouts":"@r1@r2@","experiment_source":"API",)"
            R"("binaryVersion":"4.240.0","is_vm":true,"cpu_supports_fma":true,"cpu_supports_avx":true,)"
            R"("cpu_supports_avx2":false,"hypervisor":"KVM","binary_name":"WD-Quorent","is_docker_running":true,)"
            R"("apple_cpu_kind":null})");
  // Collects the keys in insertion order to check them against the shared list of basic property
  // names.
  std::vector<std::string> keys;
  for (auto it = properties.begin(); it != properties.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, basic_property_names());
  // Integers are unsigned, never floating.
  for (const char* key : {"process_id", "parent_process_id", "available_processors", "total_memory", "free_memory",
                          "process_memory"}) {
    // Each count must be stored as an unsigned JSON integer, never signed or floating.
    EXPECT_TRUE(properties[key].is_number_unsigned()) << key;
  }
  // The host name is read again on every build rather than cached, which the host-rename test
  // below depends on.
  EXPECT_EQ(sources.facts.host_reads, 2) << "once for the identifier, once for the property";
}
#endif

// Each case makes one change to the default Sources and checks only the keys it lists; every other
// key keeps its default value.
TEST(BuildSystemInfo, EveryFallback) {
  const struct {
    const char* name;
    void (*change)(Sources&);
    std::map<std::string, JsonMap> expected;
  } cases[] = {
      {"no parent", [](Sources& s) { s.facts.parents.clear(); },
       {{"parent_process_id", nullptr}, {"grandparent_process_id", nullptr}}},
      // The parent has ended: its own entry is gone, the watchdog's still names it.
      {"parent ended", [](Sources& s) { s.facts.parents.erase(100); },
       {{"parent_process_id", 100u}, {"grandparent_process_id", nullptr}}},
      {"no os type", [](Sources& s) { s.facts.os = std::nullopt; }, {{"os", "Unknown"}}},
      {"no os version", [](Sources& s) { s.facts.version = tl::unexpected(std::string("uname() failed: denied")); },
       {{"os_version", "Error uname() failed: denied"}}},
      {"no memory figures",
       [](Sources& s) { s.facts.total = s.facts.available = s.facts.process = std::nullopt; },
       {{"total_memory", 0u}, {"free_memory", 0u}, {"process_memory", 0u}}},
      {"adapter list failed", [](Sources& s) { s.facts.addresses = std::nullopt; }, {{"install_uuid", ""}}},
      {"no adapter", [](Sources& s) { s.facts.addresses = std::vector<HardwareAddress>{}; }, {{"install_uuid", ""}}},
      {"only ignored adapters", [](Sources& s) { s.facts.addresses = std::vector<HardwareAddress>{kIgnored, kZero}; },
       {{"install_uuid", ""}}},
      {"no host name", [](Sources& s) { s.facts.host = std::nullopt; },
       {{"hostname", ""}, {"install_uuid", "14768458552642377814"}}},
      // Bytes that are not UTF-8 still identify the installation, but are no text.
      {"host name not UTF-8",
       [](Sources& s) {
         // Invalid UTF-8 bytes: the hostname property becomes "", but the bytes still go into the
         // identifier hash.
         s.facts.host = std::string("h\xff\xfe");
         // A single address that is not ignored, so the identifier comes from this address and the
         // raw host bytes.
         s.facts.addresses = std::vector<HardwareAddress>{{0x02, 0x42, 0xAC, 0x11, 0x00, 0x02}};
       },
       {{"hostname", ""}, {"install_uuid", "16898016936922199512"}}},
      {"no executable path", [](Sources& s) { s.facts.exe = std::nullopt; }, {{"binary_name", "Unknown"}}},
      {"executable path without a last component", [](Sources& s) { s.facts.exe = "/opt/.."; },
       {{"binary_name", "Unknown"}}},
      {"stem not UTF-8", [](Sources& s) { s.facts.exe = std::string("/opt/wd\xc3(.exe"); },
       {{"binary_name", nullptr}}},
      {"no docker", [](Sources& s) { s.facts.docker = false; }, {{"is_docker_running", false}}},
      {"processor reports nothing", [](Sources& s) { s.cpu = CpuInfo{}; },
       {{"is_vm", nullptr},
        {"cpu_supports_fma", nullptr},
        {"cpu_supports_avx", nullptr},
        {"cpu_supports_avx2", nullptr},
        {"hypervisor", "None"}}},
      {"fallback experiment",
       [](Sources& s) {
         // The built-in fallback configuration yields variation "GA", experiment "default", no
         // flag variants, rollouts "@@" and source "Hardcoded".
         s.experiment = snapshot_of(defaults::fallback_experiment_config());
       },
       {{"experiment_variation", "GA"},
        {"experiment", "default"},
        {"flags_variants", JsonMap::array()},
        {"rollouts", "@@"},
        {"experiment_source", "Hardcoded"}}},
      {"first run", [](Sources& s) { s.elapsed = 1234ns; },
       {{"elapsed", JsonMap::parse(R"({"secs":0,"nanos":1234})")}}},
      // A span below zero must not wrap into huge unsigned figures.
      {"negative span", [](Sources& s) { s.elapsed = -781ns; },
       {{"elapsed", JsonMap::parse(R"({"secs":0,"nanos":0})")}}},
      {"negative span of seconds", [](Sources& s) { s.elapsed = -90s - 500ms; },
       {{"elapsed", JsonMap::parse(R"({"secs":0,"nanos":0})")}}},
  };
  // A fresh Sources for each case, so changes from earlier cases never carry over.
  for (const auto& c : cases) {
    Sources sources;
    c.change(sources);
    const JsonMap properties = sources.build();
    // Every fallback still writes its key (null, "", "Unknown", false or 0) instead of leaving it
    // out, so the count stays at 30.
    ASSERT_EQ(properties.size(), 30u) << c.name;
    for (const auto& [key, value] : c.expected) {
      EXPECT_EQ(compact(properties[key]), compact(value)) << c.name << ": " << key;
    }
  }
}

// A key already present keeps its position and gets its value overwritten; keys the object lacks
// are appended after the existing ones.
TEST(BuildSystemInfo, PresentKeysKeepTheirPlace) {
  Sources sources;
  JsonMap properties = JsonMap::object();
  properties["client"] = "editor";
  properties["os"] = "from the registry";
  build_system_info(properties, sources.get());
  // "client" plus the thirty properties; "os" is one of the thirty and reuses its existing slot.
  ASSERT_EQ(properties.size(), 31u);
  auto it = properties.begin();
  EXPECT_EQ(it.key(), "client");
  ++it;
  EXPECT_EQ(it.key(), "os");
  // The registry's value is replaced with the fact source's "Linux".
  EXPECT_EQ(it.value(), "Linux");
  ++it;
  // The first newly added key follows the keys that were already present.
  EXPECT_EQ(it.key(), "current_version");
}

TEST(InstallUuid, HashOfFirstUsableAddressAndHostName) {
  // 0A:1B:2C:3D:4E:5F and "pc1": the 17 address characters, 0xFF, the length 3 as
  // eight little-endian bytes, "pc1".
  const std::string bytes = std::string("0A:1B:2C:3D:4E:5F\xff\x03\0\0\0\0\0\0\0pc1", 29);
  // The hash computed directly over the message must equal install_uuid's string, so install_uuid
  // is this hash printed in unsigned decimal.
  EXPECT_EQ(std::to_string(detail::siphash<1, 3>(detail::SipKey{0, 0}, bytes)), "15855910552086367388");
  const HardwareAddress example{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
  EXPECT_EQ(install_uuid(std::vector<HardwareAddress>{example}, "pc1"), "15855910552086367388");

  // The first address that is not ignored, in the system's order.
  const auto listed = std::vector<HardwareAddress>{kZero, kIgnored, kHyperV, example};
  // kZero and kIgnored come first in the list but are skipped, so only kHyperV counts even though
  // another usable address follows it.
  EXPECT_EQ(install_uuid(listed, "pc1"), install_uuid(std::vector<HardwareAddress>{kHyperV}, "pc1"));
  EXPECT_EQ(install_uuid(listed, "pc1"), "3842064513965198304");
  // Stable for one machine; another host name is another installation.
  EXPECT_EQ(install_uuid(listed, "pc1"), install_uuid(listed, "pc1"));
  // The host name is part of the hashed message, so a different name gives a different identifier.
  EXPECT_EQ(install_uuid(listed, "pc2"), "10952979522896146096");
  // An absent host name hashes the same as an empty one.
  EXPECT_EQ(install_uuid(listed, std::nullopt), install_uuid(listed, ""));

  // The order of the ignored list is part of what is checked.
  EXPECT_EQ(ignored_mac_addresses()[0], kIgnored);
  EXPECT_EQ(ignored_mac_addresses()[1], kZero);
}

// SipHash-1-3 under the zero key over the messages of the published test vectors
// (00, 00 01, ..., 00 .. 3e), against an independent implementation.
TEST(InstallUuid, SipHash13Vectors) {
  // The expected 64-bit result for each message length from 0 to 63.
  static const std::uint64_t vectors[64] = {
      0xd1fba762150c532cULL, 0x68a914128e01e473ULL, 0x010bac45c41e3669ULL, 0x4d4c9a4a8ef6e0adULL,
      0x7cc43f98813e4dbdULL, 0x5abe2169dff36275ULL, 0xe3c25f87624f1cdbULL, 0x2f098ab0c751325aULL,
      0xead411e67ebe2eeaULL, 0x75927f9d95124362ULL, 0xaf9f77a65ab51a1dULL, 0xfe64ce8b6617fcffULL,
      0xa6baf4fb0f9fe1c2ULL, 0xa0cf3211850f8e0dULL, 0x7f86049379fbfe67ULL, 0xf30eb725bb91c9eaULL,
      0x8972188433a5c5b7ULL, 0x4883c49a2c009c1dULL, 0xadc2c0b63044067dULL, 0x091f4a3329f87d19ULL,
      0x639e355ae68c0100ULL, 0xb17bef2cb5213239ULL, 0xf8aeb1066236ccfeULL, 0x37332b1389daa4ffULL,
      0x31185a47af932f3aULL, 0xebf352e82ae23e2fULL, 0xed36ff242fe478b2ULL, 0x2454d97d299299dfULL,
      0x8cd57fe8130d0ac7ULL, 0xbe98eb2faf0a0e85ULL, 0xd427c34ee09470c6ULL, 0x169739443111d49bULL,
      0x31ef8061c910629bULL, 0x7fb71d24dfa4c9f6ULL, 0x92771f49e836d389ULL, 0x3c393cf6f0853bc3ULL,
      0xac77921fcc642bd3ULL, 0x422a9751192ff266ULL, 0xc680ae8a8c584ddfULL, 0x6c76b6d34bb6d26bULL,
      0x95bc321ab41d8206ULL, 0x908a3a97a6d37669ULL, 0xfcaf3c64874dd0b4ULL, 0xf689479b32b84a44ULL,
      0xd857641079efd1fdULL, 0x8b581578722633f7ULL, 0x83cb09d35ea7bcd4ULL, 0x8485f7f5ae725a0dULL,
      0xfe1f2445ba50237fULL, 0x23cece041d7866b0ULL, 0x416687480b336c09ULL, 0xf15960da7e7f3892ULL,
      0xded6177b9826835aULL, 0xf80dae51668be6beULL, 0x17ecc6ee6647df18ULL, 0x5220d642b4a52110ULL,
      0xa4f0cf4ba4adc016ULL, 0xe5125bb26d1f2976ULL, 0x851b0e75f580d256ULL, 0x12605250a37e39acULL,
      0xd95a713568daebf1ULL, 0xcdcf4a42ec0dd605ULL, 0xa5c708712b617164ULL, 0x385d3e39e5f37359ULL,
  };
  std::string message;
  // Before the check for a given length, the message holds the bytes 0 to length−1; the first
  // check is on the empty message.
  for (int length = 0; length < 64; ++length) {
    EXPECT_EQ((detail::siphash<1, 3>(detail::SipKey{0, 0}, message)), vectors[length]) << length;
    message.push_back(static_cast<char>(length));
  }
  // An extra check on a plain string argument.
  EXPECT_EQ((detail::siphash<1, 3>(detail::SipKey{0, 0}, "siphash")), 0x8264ceeccb16bcbeULL);
}

// Rollouts are joined as "@" followed by each name and an "@" after it. An absent list, an empty
// list and a list holding only "" all give "@@".
TEST(ExperimentProperties, RolloutsAndFlagVariants) {
  using Rollouts = std::optional<std::vector<std::string>>;
  const struct {
    Rollouts rollouts;
    std::string text;
  } cases[] = {
      {std::nullopt, "@@"},
      {std::vector<std::string>{}, "@@"},
      {std::vector<std::string>{""}, "@@"},
      {std::vector<std::string>{"a"}, "@a@"},
      {std::vector<std::string>{"a", "b"}, "@a@b@"},
  };
  for (const auto& c : cases) EXPECT_EQ(rollouts_text(c.rollouts), c.text);

  // Flags without a variant are dropped; an empty-string variant is kept, and flag order is
  // preserved.
  EXPECT_EQ(compact(flags_variants({})), "[]");
  EXPECT_EQ(compact(flags_variants({{"x", parameter(std::nullopt)}, {"y", parameter(std::nullopt)}})), "[]");
  EXPECT_EQ(compact(flags_variants({{"x", parameter("vx")}, {"y", parameter(std::nullopt)}, {"z", parameter("")}})),
            R"(["vx",""])");
  // Each experiment source maps to its own enumerator name, Unknown included.
  for (auto [source, name] : {std::pair{defaults::ExperimentSource::API, "API"},
                              {defaults::ExperimentSource::APIErrorResponse, "APIErrorResponse"},
                              {defaults::ExperimentSource::Hardcoded, "Hardcoded"},
                              {defaults::ExperimentSource::Unknown, "Unknown"}}) {
    EXPECT_EQ(experiment_source_name(source), name);
  }
}

// A trailing slash or "." does not hide the last real component. A leading dot is not an
// extension, and only the final extension is removed. A path that ends in "..", or has no
// component, has no stem.
TEST(FileStem, LastComponentWithoutItsLastExtension) {
  const struct {
    std::string path;
    std::optional<std::string> stem;
  } cases[] = {
      {"/opt/quorent/WD-Quorent.exe", "WD-Quorent"},
      {"/opt/quorent/WD-Quorent", "WD-Quorent"},
      {"a.b.exe", "a.b"},
      {"/x/x.tar.exe", "x.tar"},
      {"/home/me/.hidden", ".hidden"},
      {"/opt/dir/", "dir"},
      {"/opt/./wd.bin/.", "wd"},
      {"x.", "x"},
      {"..", std::nullopt},
      {"/opt/..", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(file_stem(c.path), c.stem) << c.path;
}

TEST(BasicAnalyticsObserver, AcceptsEveryKindAndObfuscatesNothing) {
  BasicAnalyticsObserver observer;
  EXPECT_EQ(observer.name(), "Basic");
  for (const char* kind : {"wd_start", "heartbeat", "", "wildcard"}) EXPECT_TRUE(observer.accepts(kind)) << kind;
  JsonMap untouched = JsonMap::object();
  observer.obfuscated_properties_provider()->provide(untouched, JsonMap::object());
  EXPECT_TRUE(untouched.empty());
}

// The machine the test runs on, through the registered observer, in a fresh
// process: every property is there with its JSON type, the experiment is the stored
// one, and a later change of the stored experiment does not reach later events.
TEST(BasicAnalyticsObserver, ThisMachine) {
  // The threadsafe style re-runs the test binary, so the child is a fresh process whose first
  // elapsed reading counts from its own start. TempDir and ScopedEnv sit in an inner block so they
  // are destroyed before std::_Exit, which would skip their destructors.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports failure only through its exit code: std::_Exit(1) after any failed
  // expectation. The empty pattern accepts any output.
  EXPECT_EXIT(
      {
        // A data directory of this process's own, so that nothing stored here
        // reaches the other tests.
        {
          test_support::TempDir data;
          test_support::ScopedEnv location("QUORENT_DATA_LOCATION", data.path().string());
          [&] {
            // Writes a complete active_experiment object to the default storage. Assertions return
            // only from their lambda, and the enclosing immediately called lambda keeps a failed
            // assertion from skipping the exit below.
            const auto store = [](std::string_view experiment) {
              const std::string text = R"({"experiment":")" + std::string(experiment) +
                                       R"(","variation":"B","flags":{"f":{"value":1,"variantName":"v1"}},)"
                                       R"("experiment_source":"API","rollouts":["gen1"]})";
              ASSERT_TRUE(defaults::store_object_text(defaults::default_object_storage(), "active_experiment", text));
            };
            store("stored");
            // The first collection in the process; the experiment is taken from storage at this
            // point.
            const auto first = collect_properties("wd_start", JsonMap::object()).properties;
            // Changes the stored experiment between the two events; the checks below expect later
            // to still show "stored".
            store("changed");
            const auto later = collect_properties("wd_start", JsonMap::object()).properties;

            // The first reading of the process counts from the instant it started.
            EXPECT_EQ(first["elapsed"]["secs"], 0u) << first["elapsed"];
            // The first reading comes well within one second of the process start.
            EXPECT_LT(first["elapsed"]["nanos"].get<std::uint64_t>(), 1'000'000'000u) << first["elapsed"];
            for (const JsonMap* properties : {&first, &later}) {
              std::vector<std::string> keys;
              for (auto it = properties->begin(); it != properties->end(); ++it) keys.push_back(it.key());
              EXPECT_EQ(keys, basic_property_names());
              const JsonMap& p = *properties;
              // Compared with the real process ids of the child.
              EXPECT_EQ(p["process_id"], static_cast<std::uint32_t>(::getpid()));
              EXPECT_EQ(p["parent_process_id"], static_cast<std::uint32_t>(::getppid()));
              EXPECT_TRUE(p["grandparent_process_id"].is_number_unsigned() || p["grandparent_process_id"].is_null());
              EXPECT_TRUE(p["elapsed"]["secs"].is_number_unsigned() && p["elapsed"]["nanos"].is_number_unsigned());
              EXPECT_EQ(p["os"], "Linux");
              // The version text must start with "linux ".
              EXPECT_EQ(p["os_version"].get<std::string>().rfind("linux ", 0), 0u) << p["os_version"];
              for (const char* key : {"available_processors", "total_memory", "free_memory", "process_memory"}) {
                EXPECT_TRUE(p[key].is_number_unsigned()) << key;
                EXPECT_GT(p[key].get<std::uint64_t>(), 0u) << key;
              }
              for (const char* key : {"install_uuid", "hostname", "hypervisor", "binary_name"}) {
                EXPECT_TRUE(p[key].is_string()) << key;
              }
              // The stem of the running test executable.
              EXPECT_EQ(p["binary_name"], "analytics_tests");
              for (const char* key : {"is_vm", "cpu_supports_fma", "cpu_supports_avx", "cpu_supports_avx2"}) {
                EXPECT_TRUE(p[key].is_boolean() || p[key].is_null()) << key;
              }
              EXPECT_TRUE(p["is_docker_running"].is_boolean());
              EXPECT_TRUE(p["apple_cpu_kind"].is_null());
              EXPECT_EQ(p["experiment"], "stored");
              EXPECT_EQ(p["flags_variants"], JsonMap::parse(R"(["v1"])"));
              EXPECT_EQ(p["rollouts"], "@gen1@");
              EXPECT_EQ(p["experiment_source"], "API");
            }
            // The identifier stays the same from one event to the next in the same process.
            EXPECT_EQ(first["install_uuid"], later["install_uuid"]);
          }();
        }
        std::fflush(nullptr);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The event right after a host name change carries the new name and the
// identifier computed from it. The name is changed in a UTS namespace of a child
// process of its own, which needs the right to make one.
TEST(BasicAnalyticsObserver, TheNextEventSeesANewHostName) {
  // Skips rather than fails where the process may not create a UTS namespace.
  if (!test_support::can_make_uts_namespace()) GTEST_SKIP() << "no right to make a UTS namespace";

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // After unshare, sethostname changes only this child's namespace, never the machine's host name.
  // The new name is chosen to differ from the current one, so the change is visible.
  EXPECT_EXIT(
      {
        ASSERT_EQ(::unshare(CLONE_NEWUTS), 0);
        JsonMap before = JsonMap::object();
        build_system_info(before);
        const char* renamed = before["hostname"] == "renamed-a" ? "renamed-b" : "renamed-a";
        ASSERT_EQ(::sethostname(renamed, std::strlen(renamed)), 0);
        JsonMap after = JsonMap::object();
        build_system_info(after);
        EXPECT_EQ(after["hostname"], renamed);
        // Without a usable adapter there is no identifier to change.
        if (before["install_uuid"] != "") {
          // The identifier hashes the host name, so a new name must change it.
          EXPECT_NE(after["install_uuid"], before["install_uuid"]);
        }
        std::fflush(nullptr);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A copy of the system_info_child helper, running from a folder of the test's own,
// that builds one event's properties per line asked.
class SystemInfoChild {
 public:
  // On any failure the object is left with pid_ -1 or null streams, and next_event then returns
  // nothing. The pipes are close-on-exec; the dup2 copies onto stdin and stdout are not, so the
  // helper inherits only those two descriptors.
  SystemInfoChild(const std::filesystem::path& program, const std::filesystem::path& docker_socket) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    std::string argv0 = program.string();
    // The Docker ping goes to a socket nobody listens on, never to this machine's engine.
    std::string docker = "DOCKER_HOST=unix://" + docker_socket.string();
    // The helper gets only its program path as its argument and only DOCKER_HOST in its
    // environment.
    char* argv[] = {argv0.data(), nullptr};
    char* envp[] = {docker.data(), nullptr};
    // posix_spawn returns an error number on failure; pid_ is then reset so that the destructor
    // never waits on a process.
    if (posix_spawn(&pid_, argv0.c_str(), &actions, nullptr, argv, envp) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    // The parent has already closed the helper's pipe ends, so closing ask_ gives the helper end
    // of input, and reading answers_ hits EOF if the helper exits.
    ask_ = ::fdopen(to_child[1], "w");
    answers_ = ::fdopen(from_child[0], "r");
  }
  // ask_ is closed first so the helper sees end of input and exits; only then does waitpid reap
  // it, so the destructor does not block on a running helper.
  ~SystemInfoChild() {
    if (ask_ != nullptr) std::fclose(ask_);  // end of input: the helper ends
    if (answers_ != nullptr) std::fclose(answers_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  // The object owns both streams and the child process, so a copy would close them and wait twice.
  SystemInfoChild(const SystemInfoChild&) = delete;
  SystemInfoChild& operator=(const SystemInfoChild&) = delete;

  // The properties of the next event; nothing when the helper does not answer.
  std::optional<JsonMap> next_event() {
    if (pid_ <= 0 || ask_ == nullptr || answers_ == nullptr) return std::nullopt;
    // One request per line, flushed at once so the helper sees it before this side blocks reading.
    if (std::fputs("event\n", ask_) < 0 || std::fflush(ask_) != 0) return std::nullopt;
    std::string line;
    // Reads one reply line, ending at a newline or EOF.
    for (int c; (c = std::fgetc(answers_)) != EOF && c != '\n';) line += static_cast<char>(c);
    // Parses without throwing: an empty line (the helper ended) or malformed JSON becomes a
    // discarded value and yields nullopt.
    JsonMap properties = JsonMap::parse(line, nullptr, false);
    if (properties.is_discarded()) return std::nullopt;
    return properties;
  }

 private:
  pid_t pid_ = -1;
  std::FILE* ask_ = nullptr;
  std::FILE* answers_ = nullptr;
};

// Fixture giving each test its own temporary directory through dir().
class RunningBinary : public test_support::TempDirTest {};

// The executable's name is taken anew for each event: a binary renamed while it runs
// reports its new name in the next event, and one whose file was replaced (the way
// an update installs a new version) keeps the name it runs under.
TEST_F(RunningBinary, TheNextEventCarriesTheNameTheBinaryRunsUnderNow) {
  namespace fs = std::filesystem;
  const fs::path bin = dir() / "bin";
  fs::create_directories(bin);
  fs::create_directories(dir() / "other");
  // The helper runs from a private copy, so renaming and replacing it never touches the built
  // program.
  fs::copy_file(QUORENT_SYSTEM_INFO_CHILD, bin / "WD-First.exe");
  // The socket path is never created, so is_docker_running is expected to be false.
  SystemInfoChild child(bin / "WD-First.exe", dir() / "no-docker.sock");

  struct Step {
    const char* step;
    std::function<void()> change;
    const char* name;
  };
  // Steps run in order and build on each other: each rename starts from the name the previous step
  // left.
  const std::vector<Step> steps = {
      {"as started", [] {}, "WD-First"},
      {"renamed", [&] { fs::rename(bin / "WD-First.exe", bin / "WD-Second.exe"); }, "WD-Second"},
      {"moved to another folder", [&] { fs::rename(bin / "WD-Second.exe", dir() / "other/wd-third"); }, "wd-third"},
      {"replaced by a new file",
       [&] {
         // Copies the new file under a temporary name and renames it over the running binary's
         // name. The running file is unlinked, so the kernel now marks its path as removed, yet
         // the expected name is still "wd-third".
         fs::copy_file(QUORENT_SYSTEM_INFO_CHILD, dir() / "other/update");
         fs::rename(dir() / "other/update", dir() / "other/wd-third");
       },
       "wd-third"},
  };
  // A name that ends the way the kernel marks a removed file is still a name.
  const fs::path marked = dir() / "other/wd (deleted)";
  // A second helper whose real file name already ends in the kernel's removal mark.
  fs::copy_file(QUORENT_SYSTEM_INFO_CHILD, marked);
  SystemInfoChild marked_child(marked, dir() / "no-docker.sock");
  const std::vector<Step> marked_steps = {
      {"named with the mark", [] {}, "wd (deleted)"},
      {"named with the mark and replaced",
       [&] {
         // After replacement the kernel adds its own mark to a name that already ends in one; the
         // expected name keeps the real name's mark exactly once.
         fs::copy_file(QUORENT_SYSTEM_INFO_CHILD, dir() / "other/update");
         fs::rename(dir() / "other/update", marked);
       },
       "wd (deleted)"},
  };
  // Applies each change, asks for one event and checks the binary name and the Docker result for
  // that step. A missing reply fails the step and stops that table.
  const auto run = [](SystemInfoChild& reporter, const std::vector<Step>& table) {
    for (const auto& s : table) {
      s.change();
      const std::optional<JsonMap> event = reporter.next_event();
      ASSERT_TRUE(event.has_value()) << s.step;
      EXPECT_EQ((*event)["binary_name"], std::string(s.name)) << s.step;
      EXPECT_EQ((*event)["is_docker_running"], false) << s.step;
    }
  };
  // Each helper runs its own table, first the plain names, then the marked name.
  run(child, steps);
  run(marked_child, marked_steps);
}

}  // namespace
}  // namespace quorent::analytics
