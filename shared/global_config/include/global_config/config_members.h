#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  std::vector<std::string> clients;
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

struct ExclusionContainer {
  std::vector<FileExclusionMask> masks;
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
