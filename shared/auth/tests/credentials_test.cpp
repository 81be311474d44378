/*
 * Checks the credential records' JSON form and the helpers around them. It covers the compact
 * writer's key order and escaping, and the strict reader: missing, duplicate and trailing content,
 * wrong types, and the positional array form. It also covers the accepted date-time forms, the
 * exact expiry boundary, and parsing the lifetime as a signed 64-bit number. The last tests pin
 * the error texts and show that neither debug text nor errors reveal a token.
 */
#include <gtest/gtest.h>

#include "auth/credentials.h"
#include "auth/token_service.h"

namespace quorent::auth {
namespace {

// Fixed instants keep the expiry boundaries exact to the nanosecond.
DateTime at(std::int64_t unix_seconds, std::uint32_t nanos = 0) { return DateTime::from_unix(unix_seconds, nanos); }

TEST(CredentialsJson, CompactFormKeepsEveryKeyInOrder) {
  UserCredentials credentials;
  // A negative lifetime is written as it is, and the fraction of the time is always written with
  // nine digits.
  credentials.id_token = IdToken{-5, *DateTime::from_civil(2024, 3, 5, 7, 8, 9, 123'456'700), "t/ok"};
  // Newline, quote and control byte 0x1f are escaped, while byte 0x7f and the bytes above it are
  // written unescaped.
  credentials.refresh_token = "line\nquote\"\x1f\x7f\xc3\xa9";
  // An absent field is written as null, and an empty string stays an empty string.
  credentials.user = User{"uid", "a@b", std::nullopt, "", std::nullopt};
  EXPECT_EQ(credentials_json(credentials),
            "{\"id_token\":{\"expires_in\":-5,\"refresh_time\":\"2024-03-05T07:08:09.123456700Z\",\"token\":\"t/ok\"},"
            "\"refresh_token\":\"line\\nquote\\\"\\u001f\x7f\xc3\xa9\",\"user\":{\"localId\":\"uid\",\"email\":\"a@b\","
            "\"displayName\":null,\"photoUrl\":\"\",\"emailVerified\":null}}");
  credentials.id_token.expires_in = 0;
  // The written text reads back to an equal record.
  auto back = json::from_text<UserCredentials>(credentials_json(credentials));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, credentials);
}

TEST(CredentialsJson, ReaderIsStrict) {
  struct Case {
    std::string text;
    std::optional<std::string> error;
  };
  // Unknown keys are skipped even when they hold nested values; the array form takes exactly five
  // positional elements. The error messages are compared word for word.
  const std::vector<Case> user_cases = {
      {R"({"localId":"u","email":"e"})", std::nullopt},
      {R"({"localId":"u","email":"e","displayName":null,"x":[{"y":1}]})", std::nullopt},
      {R"(["u","e",null,"p",true])", std::nullopt},
      {R"({"localId":"u"})", "missing field `email`"},
      {R"({"displayName":"d"})", "missing field `localId`"},
      {R"({"localId":"u","email":"e","displayName":null,"displayName":"x"})", "duplicate field `displayName`"},
      {R"(["u"])", "invalid length 1, expected struct User with 5 elements"},
      {R"(["u","e",null,null,null,1])", "trailing characters"},
      {R"({"localId":"u","email":"e"} x)", "trailing characters"},
      {R"("text")", "invalid type: string \"text\", expected struct User"},
  };
  for (const Case& c : user_cases) {
    SCOPED_TRACE(c.text);
    auto user = json::from_text<User>(c.text);
    if (!c.error) {
      EXPECT_TRUE(user.has_value()) << user.error().text();
    } else {
      ASSERT_FALSE(user.has_value());
      EXPECT_EQ(user.error().message, *c.error);
    }
  }
  // In the token service's answer the lifetime must be a JSON string, so a number is refused.
  EXPECT_FALSE(json::from_text<IdTokenResponse>(
                   R"({"expires_in":3600,"token_type":"a","refresh_token":"b","id_token":"c","user_id":"d"})")
                   .has_value());
  // In a stored IdToken the lifetime must be a number, the opposite of the service's answer, so a
  // string is refused.
  EXPECT_FALSE(json::from_text<IdToken>(R"({"expires_in":"1","refresh_time":"2024-03-05T07:08:09Z","token":"t"})")
                   .has_value());
  // The error code is read as an unsigned 32-bit number: 0 and 4294967295 read, while -1 and
  // 4294967296 are refused.
  for (std::string code : {"0", "4294967295"}) {
    EXPECT_TRUE(json::from_text<IdTokenErrorResponseBody>(R"({"code":)" + code + R"(,"message":"m","status":"s"})")
                    .has_value());
  }
  for (std::string code : {"-1", "4294967296"}) {
    EXPECT_FALSE(json::from_text<IdTokenErrorResponseBody>(R"({"code":)" + code + R"(,"message":"m","status":"s"})")
                     .has_value());
  }
  // A token of the wrong kind is described without its content.
  auto redacted = json::from_text<IdToken>(R"({"expires_in":1,"refresh_time":"2024-03-05T07:08:09Z","token":12345})");
  ASSERT_FALSE(redacted.has_value());
  EXPECT_EQ(redacted.error().message.find("12345"), std::string::npos);
}

TEST(CredentialsJson, DateTimesReadInEveryAcceptedForm) {
  const DateTime expected = *DateTime::from_civil(2024, 3, 5, 7, 8, 9);
  // T or a space between date and time, Z, z or UTC as the zone, and a numeric offset all read.
  // With an offset the time is converted: 09:08:09+02:00 equals 07:08:09Z.
  for (std::string text : {"2024-03-05T07:08:09Z", "2024-03-05 07:08:09Z", "2024-03-05T07:08:09z",
                           "2024-03-05T07:08:09UTC", "2024-03-05T09:08:09+02:00"}) {
    auto token = json::from_text<IdToken>(R"({"expires_in":1,"refresh_time":")" + text + R"(","token":"t"})");
    ASSERT_TRUE(token.has_value()) << text;
    EXPECT_EQ(token->refresh_time, expected) << text;
  }
  // A missing zone, a lower-case t and text after the zone are refused.
  for (std::string text : {"2024-03-05T07:08:09", "2024-03-05t07:08:09Z", "2024-03-05T07:08:09Zx"}) {
    EXPECT_FALSE(
        json::from_text<IdToken>(R"({"expires_in":1,"refresh_time":")" + text + R"(","token":"t"})").has_value())
        << text;
  }
  // A number of seconds is not accepted as a time.
  EXPECT_FALSE(json::from_text<IdToken>(R"({"expires_in":1,"refresh_time":1700000000,"token":"t"})").has_value());
}

// Expiry is refresh time plus lifetime: the token is still valid at that instant and expired one
// nanosecond later. A zero lifetime expires just after the refresh, and a negative one is already
// expired at it.
TEST(IsExpired, TheExpiryInstantItselfIsNotExpired) {
  const DateTime refreshed = at(1'700'000'000, 500);
  EXPECT_FALSE(is_expired_at(IdToken{60, refreshed, "t"}, at(1'700'000'060, 500)));
  EXPECT_TRUE(is_expired_at(IdToken{60, refreshed, "t"}, at(1'700'000'060, 501)));
  EXPECT_FALSE(is_expired_at(IdToken{0, refreshed, "t"}, refreshed));
  EXPECT_TRUE(is_expired_at(IdToken{0, refreshed, "t"}, at(1'700'000'000, 600)));
  EXPECT_TRUE(is_expired_at(IdToken{-1, refreshed, "t"}, refreshed));
  // Lifetimes at the ends of the 64-bit range still give an answer.
  EXPECT_FALSE(is_expired_at(IdToken{INT64_MAX, refreshed, "t"}, DateTime::now()));
  EXPECT_TRUE(is_expired_at(IdToken{INT64_MIN, refreshed, "t"}, refreshed));
}

// The lifetime text is parsed as a signed 64-bit number. A leading plus is allowed, while spaces
// and exponents are not. Each failure kind (empty, invalid digit, positive or negative overflow)
// is reported separately.
TEST(IdTokenFromResponse, ParsesTheLifetimeAsASigned64BitNumber) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> value;
    ParseIntKind kind = ParseIntKind::Empty;
  };
  const std::vector<Case> cases = {
      {"3600", 3600}, {"+3600", 3600}, {"-5", -5}, {"0", 0},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"", std::nullopt, ParseIntKind::Empty}, {"+", std::nullopt, ParseIntKind::InvalidDigit},
      {" 3600", std::nullopt, ParseIntKind::InvalidDigit}, {"1e3", std::nullopt, ParseIntKind::InvalidDigit},
      {"9223372036854775808", std::nullopt, ParseIntKind::PosOverflow},
      {"-9223372036854775809", std::nullopt, ParseIntKind::NegOverflow},
  };
  const DateTime now = at(1'700'000'000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The token's refresh time is the `now` passed in, not the clock.
    auto token = id_token_from_response(IdTokenResponse{c.text, "Bearer", "r", "id", "u"}, now);
    if (c.value) {
      ASSERT_TRUE(token.has_value());
      EXPECT_EQ(*token, (IdToken{*c.value, now, "id"}));
    } else {
      ASSERT_FALSE(token.has_value());
      EXPECT_EQ(token.error().kind(), AuthError::Kind::ParseIntError);
      EXPECT_EQ(token.error().parse_int_kind(), c.kind);
    }
  }
  // The parse error's text follows the debug form of the error.
  EXPECT_EQ(id_token_from_response(IdTokenResponse{" 1", "", "", "", ""}, now).error().text(),
            "ParseIntError(ParseIntError { kind: InvalidDigit })");
}

TEST(ErrorTexts, FollowTheDebugForms) {
  EXPECT_EQ(AuthError::firebase(FirebaseApiError::invalid_response_code(400, "abc")).text(),
            R"(FirebaseApiError(InvalidResponseCodeError { code: 400, body: "abc" }))");
  EXPECT_EQ(AuthError::firebase(FirebaseApiError::refresh_token_expired()).text(),
            "FirebaseApiError(RefreshTokenExpiredError)");
  EXPECT_EQ(AuthError::firebase(FirebaseApiError::invalid_refresh_token()).text(),
            "FirebaseApiError(InvalidRefreshToken)");
  EXPECT_EQ(AuthError::no_account().text(), "NoAccountError");
  EXPECT_EQ(AuthError::http_client("x").text(), "HttpClientError(x)");
  EXPECT_EQ(AuthError::cache(UserCredentialsCacheError::json("bad")).text(), "UserCredentialsCacheError(JsonError(bad))");
  // Only the prefix of the file-system error text is fixed by this check.
  EXPECT_EQ(AuthError::mock_fs(mock_fs::FsError::io(std::make_error_code(std::errc::no_such_file_or_directory)))
                .text()
                .rfind("MockFs(Io(", 0),
            0u);
}

// Both the identity token and the refresh token are replaced by "<redacted>" in the debug text.
TEST(DebugTexts, NeverShowTokens) {
  UserCredentials credentials{IdToken{1, at(0), "secret-id"}, "secret-refresh", User{"u", "e", {}, {}, {}}};
  const std::string text = debug_text(credentials);
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_NE(text.find("<redacted>"), std::string::npos);
}

TEST(TrimUnicodeWhitespace, TrimsBothEnds) {
  // Unicode whitespace beyond ASCII is trimmed at both ends, and inner spaces stay.
  EXPECT_EQ(trim_unicode_whitespace(" \t\u2003a b\u3000\n"), "a b");
  EXPECT_EQ(trim_unicode_whitespace("\u00a0\u0085"), "");
  // A byte that is not valid UTF-8 is kept, not taken for whitespace.
  EXPECT_EQ(trim_unicode_whitespace("\xff "), "\xff");
}

}  // namespace
}  // namespace quorent::auth
