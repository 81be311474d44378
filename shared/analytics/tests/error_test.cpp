/*
 * Checks three renderings of each analytics Error: the debug form of its kind, the full debug form
 * that wraps that kind together with a state holding no next error and no backtrace, and the
 * display text. Status codes render as the number followed by its reason phrase.
 */
#include "analytics/error.h"

#include <gtest/gtest.h>

namespace quorent::analytics {
namespace {

TEST(AnalyticsError, DebugFormsAndTexts) {
  const std::string state = "State { next_error: None, backtrace: None }";
  const struct {
    Error error;
    std::string kind_debug;
    std::string text;
  } cases[] = {
      {Error::send_parameters_not_set(), "SendParametersNotSet", "default send parameters not set"},
      {Error::sending_analytics(500), "ErrorSendingAnalytics { status: 500 }",
       "Failed to send analytics with status 500 Internal Server Error"},
      {Error::sending_analytics(401), "ErrorSendingAnalytics { status: 401 }",
       "Failed to send analytics with status 401 Unauthorized"},
      {Error::sending_analytics(599), "ErrorSendingAnalytics { status: 599 }",
       "Failed to send analytics with status 599 <unknown status code>"},
      {Error::msg("say \"hi\"\n"), "Msg(\"say \\\"hi\\\"\\n\")", "say \"hi\"\n"},
      {Error::serialization(JsonError{"invalid UTF-8"}), "Serialization(JsonError { message: \"invalid UTF-8\" })",
       "invalid UTF-8"},
      {Error::base64(Base64Error{"bad padding"}), "Base64(Base64Error { message: \"bad padding\" })", "bad padding"},
      {Error::http(http_requests::Error{http_requests::ErrorKind::Connect, "refused"}),
       "Http(Error { kind: Connect, detail: \"refused\" })", "connection failed: refused"},
  };
  // Every case is held to the same wrapper, so the full debug forms of two errors differ only in
  // their kind part.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind_debug_string(), c.kind_debug);
    EXPECT_EQ(c.error.debug_string(), "Error(" + c.kind_debug + ", " + state + ")");
    EXPECT_EQ(c.error.text(), c.text);
  }
  EXPECT_EQ(Error::sending_analytics(503).status(), 503);
  // An unlisted code such as 599 gets the placeholder phrase, while 204 and 418 show that
  // status_text also covers codes that are not errors.
  EXPECT_EQ(status_text(204), "204 No Content");
  EXPECT_EQ(status_text(418), "418 I'm a teapot");
}

}  // namespace
}  // namespace quorent::analytics
