#pragma once

// The in-product messages the experiment configuration carries, with their
// contents, buttons, triggers and actions, and `Parameter`, the value type of
// every flags map. These records are only read (from the stored experiment
// configuration) and held; nothing in this program shows a message or performs
// an action, but one malformed member makes the whole configuration unreadable.
//
// Records read from an object (keys exact, unknown keys skipped, a key twice
// fails) or from an array of their members in declaration order; enumerations
// from their name or a one-member object whose value is null.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"

namespace quorent::defaults {

// One value, optionally tied to an experiment variant. A number in `value` is an
// unsigned integer (no sign, fraction or exponent, fits 64 bits), a signed one
// (negative, fits) or a double (everything else, -0 included).
struct Parameter {
  nlohmann::ordered_json value;
  std::optional<std::string> variantName;
  friend bool operator==(const Parameter&, const Parameter&) = default;
};

// Flag name (exact, case-sensitive) to value. A name given twice in the JSON
// object keeps its later value.
using Flags = std::map<std::string, Parameter>;

enum class MessagePlacement : std::uint8_t { Notification, StatusBar, Hover, Hub };

enum class MessageKind : std::uint8_t { System, InAppMessage, Promo, Unset };

// The moments of the user's journey at which a message is activated.
enum class MessageTrigger : std::uint8_t {
  T,
  TPlus1D,
  TPlus2D,
  TPlus3D,
  TPlus1W,
  FirstWeek,
  AfterFirstWeek,
  FirstSelection,
  FirstDaySelection,
  TenthSelection,
  PowerUsersAfterSevenDays,
  FirstTimeGrace,
  QuotaReached,
  QuotaNearing,
  WeeklyMessage,
  MonthlyMessage,
  NeverLoggedIn,
  LoggedOut,
  LoggedInForTheFirstTime,
  LoggedIn,
  SilentDays,
  AfterSilentDays,
  LimitReachedAnyDay,
  GraceDays,
  PowerUsersAfterSilentDays,
  FreeUserMessage,
  ProWithTeamAIEnabledMessage,
  ProTeamAIDisabledMessage,
  FreeTeamAdminMessage,
  AdvancedCompletionsPreviewEnded,
  AdvancedCompletionsPreviewQuotaReached,
  AdvancedCompletionsPreviewQuotaNearing,
  AdvancedCompletionsMidTermSummaryAvailable,
  AdvancedCompletionsPostSummaryAvailable,
  CommercialUseBeforeUserEvaluatedStatusBar,
  CommercialUseBeforeUserEvaluatedNotification,
  CommercialUseAfterUserEvaluatedStatusBar,
};

// Query parameters of a hub address: (name, value) pairs in input order,
// repeated names included.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// The 19 message actions. Unit variants carry nothing.
namespace action {
struct None { friend bool operator==(const None&, const None&) = default; };
struct OpenHub { friend bool operator==(const OpenHub&, const OpenHub&) = default; };
struct OpenHubWithQueryParams {
  QueryParams query_params;
  friend bool operator==(const OpenHubWithQueryParams&, const OpenHubWithQueryParams&) = default;
};
struct OpenHubWith {
  QueryParams query_params;
  std::string path;
  friend bool operator==(const OpenHubWith&, const OpenHubWith&) = default;
};
struct OpenNotifications { friend bool operator==(const OpenNotifications&, const OpenNotifications&) = default; };
struct OpenNotificationsInHub {
  friend bool operator==(const OpenNotificationsInHub&, const OpenNotificationsInHub&) = default;
};
struct OpenBuy { friend bool operator==(const OpenBuy&, const OpenBuy&) = default; };
struct Converge { friend bool operator==(const Converge&, const Converge&) = default; };
struct Disable { friend bool operator==(const Disable&, const Disable&) = default; };
struct OpenSignup { friend bool operator==(const OpenSignup&, const OpenSignup&) = default; };
struct OpenNewLp { friend bool operator==(const OpenNewLp&, const OpenNewLp&) = default; };
struct OpenTeams { friend bool operator==(const OpenTeams&, const OpenTeams&) = default; };
struct OpenTeamLearning { friend bool operator==(const OpenTeamLearning&, const OpenTeamLearning&) = default; };
struct OpenHomePage { friend bool operator==(const OpenHomePage&, const OpenHomePage&) = default; };
struct OpenFeedback { friend bool operator==(const OpenFeedback&, const OpenFeedback&) = default; };
struct OpenUrl {
  std::string url;
  friend bool operator==(const OpenUrl&, const OpenUrl&) = default;
};
// The score is a text, not a number.
struct SetFeedbackScore {
  std::string score;
  friend bool operator==(const SetFeedbackScore&, const SetFeedbackScore&) = default;
};
struct Callback {
  std::string callback_id;
  // Nothing when the key is absent or null.
  std::optional<nlohmann::ordered_json> associated_data;
  friend bool operator==(const Callback&, const Callback&) = default;
};
struct EnableAdvancedCompletions {
  friend bool operator==(const EnableAdvancedCompletions&, const EnableAdvancedCompletions&) = default;
};
}  // namespace action

// In variant order; the index of a variant is its position in this list.
using Action = std::variant<action::None, action::OpenHub, action::OpenHubWithQueryParams, action::OpenHubWith,
                            action::OpenNotifications, action::OpenNotificationsInHub, action::OpenBuy,
                            action::Converge, action::Disable, action::OpenSignup, action::OpenNewLp,
                            action::OpenTeams, action::OpenTeamLearning, action::OpenHomePage,
                            action::OpenFeedback, action::OpenUrl, action::SetFeedbackScore, action::Callback,
                            action::EnableAdvancedCompletions>;

inline constexpr std::array<std::string_view, 19> kActionNames = {
    "None",          "OpenHub",          "OpenHubWithQueryParams", "OpenHubWith",   "OpenNotifications",
    "OpenNotificationsInHub", "OpenBuy", "Converge",               "Disable",       "OpenSignup",
    "OpenNewLp",     "OpenTeams",        "OpenTeamLearning",       "OpenHomePage",  "OpenFeedback",
    "OpenUrl",       "SetFeedbackScore", "Callback",               "EnableAdvancedCompletions"};

inline std::string_view action_name(const Action& action) { return kActionNames[action.index()]; }

// Reads one action (the bare name of a unit variant, or a one-member object whose
// member is the variant name and whose value is its payload). Written in the
// object form.
struct ActionCodec {
  static json::Result<void> read(json::TextReader& r, Action& out);
  static json::Result<void> read(const nlohmann::ordered_json& j, Action& out);
  static void write(json::JsonWriter& w, const Action& action);
};

struct Button {
  std::string text;
  std::vector<Action> actions;
  friend bool operator==(const Button&, const Button&) = default;
};

// What a message holds; every member optional.
struct MessageConfiguration {
  std::optional<std::vector<Parameter>> texts;
  std::optional<Parameter> title;
  std::optional<Parameter> cta_button;
  std::optional<std::vector<Button>> buttons;
  std::optional<std::vector<Action>> actions;
  friend bool operator==(const MessageConfiguration&, const MessageConfiguration&) = default;
};

struct Message {
  std::string id;
  MessagePlacement type = MessagePlacement::Notification;
  std::optional<MessageKind> notificationType;
  std::optional<std::vector<MessageTrigger>> activations;
  MessageConfiguration configuration;
  Flags flags;
  std::optional<std::uint64_t> durationSeconds;
  friend bool operator==(const Message&, const Message&) = default;
};

}  // namespace quorent::defaults

namespace quorent::json {

template <>
struct CodecFor<defaults::Action> {
  using type = defaults::ActionCodec;
};

template <>
struct EnumSchema<defaults::MessagePlacement> {
  static constexpr std::array<std::string_view, 4> names = {"Notification", "StatusBar", "Hover", "Hub"};
  static constexpr std::optional<std::size_t> fallback = std::nullopt;
};

template <>
struct EnumSchema<defaults::MessageKind> {
  static constexpr std::array<std::string_view, 4> names = {"System", "InAppMessage", "Promo", "Unset"};
  static constexpr std::optional<std::size_t> fallback = std::nullopt;
};

template <>
struct EnumSchema<defaults::MessageTrigger> {
  static constexpr std::array<std::string_view, 37> names = {
      "T",
      "T+1D",
      "T+2D",
      "T+3D",
      "T+1W",
      "FirstWeek",
      "AfterFirstWeek",
      "FirstSelection",
      "FirstDaySelection",
      "TenthSelection",
      "PowerUsersAfterSevenDays",
      "FirstTimeGrace",
      "QuotaReached",
      "QuotaNearing",
      "WeeklyMessage",
      "MonthlyMessage",
      "NeverLoggedIn",
      "LoggedOut",
      "LoggedInForTheFirstTime",
      "LoggedIn",
      "SilentDays",
      "AfterSilentDays",
      "LimitReachedAnyDay",
      "GraceDays",
      "PowerUsersAfterSilentDays",
      "FreeUserMessage",
      "ProWithTeamAIEnabledMessage",
      "ProTeamAIDisabledMessage",
      "FreeTeamAdminMessage",
      "AdvancedCompletionsPreviewEnded",
      "AdvancedCompletionsPreviewQuotaReached",
      "AdvancedCompletionsPreviewQuotaNearing",
      "AdvancedCompletionsMidTermSummaryAvailable",
      "AdvancedCompletionsPostSummaryAvailable",
      "CommercialUseBeforeUserEvaluatedStatusBar",
      "CommercialUseBeforeUserEvaluatedNotification",
      "CommercialUseAfterUserEvaluatedStatusBar",
  };
  static constexpr std::optional<std::size_t> fallback = std::nullopt;
};

template <>
struct RecordSchema<defaults::Parameter> {
  static constexpr std::string_view name = "Parameter";
  static constexpr auto fields =
      std::make_tuple(field("value", &defaults::Parameter::value),
                      field("variantName", &defaults::Parameter::variantName, Presence::Optional));
};

template <>
struct RecordSchema<defaults::Button> {
  static constexpr std::string_view name = "Button";
  static constexpr auto fields =
      std::make_tuple(field("text", &defaults::Button::text), field("actions", &defaults::Button::actions));
};

template <>
struct RecordSchema<defaults::MessageConfiguration> {
  using R = defaults::MessageConfiguration;
  static constexpr std::string_view name = "MessageConfiguration";
  static constexpr auto fields = std::make_tuple(
      field("texts", &R::texts, Presence::Optional), field("title", &R::title, Presence::Optional),
      field("cta_button", &R::cta_button, Presence::Optional), field("buttons", &R::buttons, Presence::Optional),
      field("actions", &R::actions, Presence::Optional));
};

template <>
struct RecordSchema<defaults::Message> {
  using R = defaults::Message;
  static constexpr std::string_view name = "Message";
  static constexpr auto fields = std::make_tuple(
      field("id", &R::id), field("type", &R::type), field("notificationType", &R::notificationType, Presence::Optional),
      field("activations", &R::activations, Presence::Optional), field("configuration", &R::configuration),
      field("flags", &R::flags, Presence::Defaulted), field("durationSeconds", &R::durationSeconds, Presence::Optional));
};

}  // namespace quorent::json
