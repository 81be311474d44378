#pragma once

// The signed-in user's credentials for the whole process: the current value, the
// channel through which every change goes to the one worker that applies it and
// keeps the signed cache file, and the two credentials files.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "application/sync.h"
#include "auth/credentials.h"
#include "mock_fs/fs_error.h"

namespace quorent::auth {

inline constexpr std::string_view kUserCacheFileName = ".user_cache_v2";
inline constexpr std::string_view kRefreshTokenFileName = ".refresh_token_v2";
// Both files are a few hundred bytes; anything much larger is not ours.
inline constexpr std::size_t kMaxCredentialsFileBytes = 1024 * 1024;

// Written only by the credentials worker and by `unload_refresh_token`; readers copy
// the value out and release the lock before any request, file work or send.
application::RwLock<std::optional<UserCredentials>>& current_user_credentials();
std::optional<UserCredentials> copy_current_user_credentials();

// Hands a change to the worker (started by the first send of the process); never
// waits. False when the worker is gone and the message was dropped.
bool send_credentials(std::optional<UserCredentials> message);

// Waits until every message sent so far has been applied, files included. False
// when `limit` passed first. For tests and orderly checks; the product never waits.
bool wait_for_credentials_worker(std::chrono::milliseconds limit);

tl::expected<std::filesystem::path, UserCredentialsCacheError> user_cache_path();
tl::expected<std::filesystem::path, AuthError> refresh_token_path();

// The whole file as UTF-8 text, unchanged. Only a regular file of at most
// kMaxCredentialsFileBytes is read.
tl::expected<std::string, mock_fs::FsError> read_text_file(const std::filesystem::path& path);

// Makes `token` the whole content of ".refresh_token_v2", atomically, owner-only.
tl::expected<void, AuthError> write_refresh_token(std::string_view token);

// SHA-256, as 64 lower-case hexadecimal digits, of the credentials' compact JSON,
// the time's text and the credentials-cache constant.
tl::expected<std::string, UserCredentialsCacheError> credentials_digest(const UserCredentials& credentials,
                                                                        const DateTime& time);

// The exact bytes of the cache file for these credentials written at `time`.
tl::expected<std::string, UserCredentialsCacheError> cache_file_text(const UserCredentials& credentials,
                                                                     const DateTime& time);

// A snapshot of the signed-in user.
struct UserInfo {
  std::string name;
  std::string email;
  std::string id_token;
  std::string photo_url;
  std::string user_id;
  DateTime expires_at;
  bool email_verified = false;
};
UserInfo user_info_from_credentials(UserCredentials credentials);

// Told of every change the worker applies: the new user, or none when signed out.
// Called on the worker thread; must not send credentials itself.
using UserSubscriber = std::function<void(const std::optional<UserInfo>&)>;
void add_user_subscriber(UserSubscriber subscriber);

}  // namespace quorent::auth
