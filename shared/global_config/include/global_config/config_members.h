#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/string_list.h"
#include "json/unknown_members.h"

namespace quorent::global_config {

// Enumerations whose unknown names read as their last variant.
enum class BetaEnabled { Yes, No };
enum class LocalEnabled { No, Yes, Unset };
enum class HostedDeepCompletions { Enabled, ForWhitelistOnly, Disabled };
enum class SemanticStatus { Enabled, Unspecified, Suppressed };
enum class ModelType { Cloud, Local };
// Enumerations that refuse unknown names.
enum class DeepCompletionsWorkMode { CloudOnly, LocalOnly, Hybrid };
enum class LocalModelSize { XSmall, Small, Medium };

// Which git configuration file held the user's e-mail address, with the
// lower-case hexadecimal SHA-256 of that address.
struct GitUser {
  enum class Source { dgc, dcgdc, egc, ulegc };
  Source source = Source::dgc;
  std::string hash;

  std::string_view name() const;
  friend bool operator==(const GitUser&, const GitUser&) = default;
};

struct OnboardingConfig {
  std::optional<ModelType> model_type;
  bool skipped_login = false;
  bool completed = false;
  // Keys a newer product added, written back where they stood.
  json::UnknownMembers unknown_members{};
  friend bool operator==(const OnboardingConfig&, const OnboardingConfig&) = default;
};

struct InlineSuggestionsModeClients {
  json::StringList clients;
  // Keys a newer product added, written back where they stood.
  json::UnknownMembers unknown_members{};
  friend bool operator==(const InlineSuggestionsModeClients&, const InlineSuggestionsModeClients&) = default;
};

struct FileExclusionMask {
  std::string raw_input;
  std::string raw_extension;
  std::string lower_case_extension;
  std::string glob_string;
  // Keys a newer product added, written back where they stood.
  json::UnknownMembers unknown_members{};
  friend bool operator==(const FileExclusionMask&, const FileExclusionMask&) = default;
};

// The masks of an exclusion container, held as one list of their texts: a file may
// hold tens of thousands of masks, which as four string objects each would cost ten
// times the file's bytes. Reads as a vector of masks does (size, index, iteration,
// equality in element order), each mask made from its texts on reading; it grows
// only at its end.
class FileExclusionMasks {
 public:
  using value_type = FileExclusionMask;
  using const_iterator = json::IndexIterator<FileExclusionMasks, FileExclusionMask>;
  using iterator = const_iterator;

  FileExclusionMasks() = default;
  FileExclusionMasks(std::initializer_list<FileExclusionMask> masks);

  std::size_t size() const { return texts_.size() / kTexts; }
  bool empty() const { return texts_.empty(); }
  FileExclusionMask element(std::size_t index) const;
  FileExclusionMask operator[](std::size_t index) const { return element(index); }
  // The one text an event reads of every mask, read in place.
  std::string_view raw_input(std::size_t index) const { return texts_[index * kTexts]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  void push_back(const FileExclusionMask& mask);
  void reserve(std::size_t count);
  void shrink_to_fit();

  friend bool operator==(const FileExclusionMasks&, const FileExclusionMasks&) = default;

 private:
  static constexpr std::size_t kTexts = 4;
  // raw_input, raw_extension, lower_case_extension, glob_string of each mask in turn.
  json::StringList texts_;
  // The unknown members of the masks that have any, by the mask's index in order.
  std::vector<std::pair<std::size_t, json::UnknownMembers>> unknown_;
};

struct ExclusionContainer {
  FileExclusionMasks masks;
  // Keys a newer product added, written back where they stood.
  json::UnknownMembers unknown_members{};
  friend bool operator==(const ExclusionContainer&, const ExclusionContainer&) = default;
};

// The variant names as written.
std::string_view name(BetaEnabled value);
std::string_view name(LocalEnabled value);
std::string_view name(HostedDeepCompletions value);
std::string_view name(SemanticStatus value);
std::string_view name(ModelType value);
std::string_view name(DeepCompletionsWorkMode value);
std::string_view name(LocalModelSize value);

}  // namespace quorent::global_config
