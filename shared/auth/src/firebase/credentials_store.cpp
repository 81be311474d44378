/*
 * Holds the signed-in user's credentials in a process-wide slot and applies every change through
 * one background worker. Callers queue a new value, or nullopt for signed out, with
 * send_credentials. The worker, started on first use of the channel, takes messages in order and
 * does three things for each: it stores the value in the slot, writes or removes the cache file,
 * then calls each subscriber. Counters of sent and applied messages let
 * wait_for_credentials_worker block until everything queued before the call is done. Helpers
 * resolve the cache and refresh token paths, read size-capped UTF-8 files, and build the cache
 * text with its SHA-256 digest.
 */
#include "auth/credentials_store.h"

#include <openssl/evp.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "application/thread.h"
#include "auth_settings.h"
#include "json/utf8.h"
#include "json/writer.h"
#include "log/log.h"
#include "mock_fs/directories.h"
#include "mock_fs/file_system.h"
#include "platform/bounded_read.h"
#include "platform/file_ops.h"

namespace quorent::auth {
namespace {

constexpr std::string_view kStoreTarget = "auth::credentials_store";

// The credentials channel: unbounded, many senders, one receiver. `sent` and
// `applied` let a caller wait for the worker to catch up.
struct Channel {
  std::mutex mutex;
  std::condition_variable changed;
  // A nullopt entry stands for sign-out, and the worker removes the cache file for it.
  std::deque<std::optional<UserCredentials>> queue;
  // Raised under the mutex together with each push, so a waiter's target counts every message
  // queued before it looked.
  std::uint64_t sent = 0;
  std::uint64_t applied = 0;
};

application::Mutex<std::vector<UserSubscriber>>& user_subscribers() {
  // Allocated once and never freed, like the other process-wide values here.
  static auto* list = new application::Mutex<std::vector<UserSubscriber>>;
  return *list;
}

void persist(const std::optional<UserCredentials>& message) {
  // For sign-out the cache file is removed and any error ignored.
  if (!message) {
    auto dir = mock_fs::config_dir();
    if (!dir) return;
    (void)platform::remove_file(*dir / kUserCacheFileName);
    return;
  }
  const DateTime time = DateTime::now();
  auto path = user_cache_path();
  // If the path or the cache text cannot be produced, nothing is written and nothing is logged.
  if (!path) return;
  auto text = cache_file_text(*message, time);
  if (!text) return;
  // The user stays signed in for this run either way; the line says why the next run
  // may not restore them. The file layer's rendering names the cause, never the bytes.
  auto written = mock_fs::RealFileSystem().write_file(*path, *text, true);
  if (!written) log::warn(kStoreTarget, "could not write the credentials cache: {}", written.error().diagnostic());
}

void notify(const std::optional<UserCredentials>& message) {
  auto subscribers = user_subscribers().lock();
  // Subscribers run on the worker thread while the list lock is held. Each one gets its own
  // UserInfo built from the credentials, or nullopt on sign-out.
  for (const UserSubscriber& subscriber : *subscribers) {
    if (message) {
      subscriber(user_info_from_credentials(*message));
    } else {
      subscriber(std::nullopt);
    }
  }
}

[[noreturn]] void credentials_cache_worker(Channel& channel) {
  for (;;) {
    std::optional<UserCredentials> message;
    {
      std::unique_lock<std::mutex> lock(channel.mutex);
      // Waits with no timeout, and the thread never returns.
      channel.changed.wait(lock, [&] { return !channel.queue.empty(); });
      message = std::move(channel.queue.front());
      channel.queue.pop_front();
    }
    {
      // The slot is updated before the file and the subscribers, so a subscriber that reads the
      // current credentials sees the new value.
      auto stored = current_user_credentials().write();
      *stored = message;
    }
    persist(message);
    notify(message);
    {
      std::lock_guard<std::mutex> lock(channel.mutex);
      // Raised only after persist and notify finish, so a waiter released by it sees both the file
      // and the subscribers up to date.
      ++channel.applied;
    }
    channel.changed.notify_all();
  }
}

Channel& credentials_channel() {
  // The channel and its detached worker thread are created together, once, through static
  // initialisation.
  static Channel* channel = [] {
    auto* created = new Channel;
    application::spawn_thread("", [created] { credentials_cache_worker(*created); }).detach();
    return created;
  }();
  return *channel;
}

}  // namespace

application::RwLock<std::optional<UserCredentials>>& current_user_credentials() {
  static auto* value = new application::RwLock<std::optional<UserCredentials>>;
  return *value;
}

std::optional<UserCredentials> copy_current_user_credentials() { return *current_user_credentials().read(); }

// Always returns true. The queue has no bound, so sending never waits beyond the brief channel
// lock.
bool send_credentials(std::optional<UserCredentials> message) {
  Channel& channel = credentials_channel();
  {
    std::lock_guard<std::mutex> lock(channel.mutex);
    channel.queue.push_back(std::move(message));
    ++channel.sent;
  }
  channel.changed.notify_all();
  return true;
}

bool wait_for_credentials_worker(std::chrono::milliseconds limit) {
  Channel& channel = credentials_channel();
  std::unique_lock<std::mutex> lock(channel.mutex);
  // Only messages sent before this call are awaited. For example, with sent at 5 and applied at 3,
  // it waits until applied reaches 5, even if more messages arrive meanwhile. Returns false if the
  // limit passes first.
  const std::uint64_t target = channel.sent;
  return channel.changed.wait_for(lock, limit, [&] { return channel.applied >= target; });
}

tl::expected<std::filesystem::path, UserCredentialsCacheError> user_cache_path() {
  auto dir = mock_fs::config_dir();
  if (!dir) return tl::unexpected(UserCredentialsCacheError::fs(std::move(dir.error())));
  return *dir / kUserCacheFileName;
}

tl::expected<std::filesystem::path, AuthError> refresh_token_path() {
  auto dir = mock_fs::config_dir();
  if (!dir) return tl::unexpected(AuthError::mock_fs(std::move(dir.error())));
  return *dir / kRefreshTokenFileName;
}

tl::expected<std::string, mock_fs::FsError> read_text_file(const std::filesystem::path& path) {
  // At most kMaxCredentialsFileBytes are read. Invalid UTF-8 is reported with the raw bytes and
  // what first_invalid_utf8 found.
  auto bytes = platform::read_regular_file(path, kMaxCredentialsFileBytes);
  if (!bytes) return tl::unexpected(mock_fs::FsError::io(bytes.error()));
  std::string text(bytes->begin(), bytes->end());
  if (auto invalid = json::first_invalid_utf8(text)) {
    return tl::unexpected(mock_fs::FsError::utf8(std::move(*bytes), *invalid));
  }
  return text;
}

tl::expected<void, AuthError> write_refresh_token(std::string_view token) {
  auto path = refresh_token_path();
  if (!path) return tl::unexpected(std::move(path.error()));
  auto written = mock_fs::RealFileSystem().write_file(*path, token, true);
  if (!written) return tl::unexpected(AuthError::mock_fs(std::move(written.error())));
  return {};
}

tl::expected<std::string, UserCredentialsCacheError> credentials_digest(const UserCredentials& credentials,
                                                                        const DateTime& time) {
  // The hashed input is the compact credentials JSON, then the formatted time, then a constant
  // from the settings, in that order. Changing any of them changes every digest.
  std::string input = credentials_json(credentials);
  input += json::format_date_time(time);
  input += settings::kCredentialsCacheConstant;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return tl::unexpected(UserCredentialsCacheError::json("digest could not be computed"));
  }
  std::string hex;
  hex.reserve(length * 2);
  // Each byte becomes two lowercase hex digits, so a SHA-256 digest of 32 bytes gives 64
  // characters.
  for (unsigned int i = 0; i < length; ++i) fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
  return hex;
}

tl::expected<std::string, UserCredentialsCacheError> cache_file_text(const UserCredentials& credentials,
                                                                     const DateTime& time) {
  auto signature = credentials_digest(credentials, time);
  if (!signature) return tl::unexpected(std::move(signature.error()));
  // The cache holds the credentials, the time the digest was made over, and the digest itself.
  return json::to_compact_text(UserCredentialsCache{credentials, time, std::move(*signature)});
}

UserInfo user_info_from_credentials(UserCredentials credentials) {
  User& user = credentials.user;
  UserInfo info;
  // The email is copied into the name before the next line moves it, so swapping the two lines
  // would leave an empty name when there is no display name.
  info.name = user.displayName ? std::move(*user.displayName) : user.email;
  info.email = std::move(user.email);
  info.id_token = std::move(credentials.id_token.token);
  // A missing photo address becomes an empty string, and a missing verified flag below becomes
  // false.
  info.photo_url = user.photoUrl.value_or(std::string());
  info.user_id = std::move(user.localId);
  // Expiry is the refresh time plus the lifetime, clamped to the DateTime range instead of
  // overflowing.
  info.expires_at = add_seconds_saturating(credentials.id_token.refresh_time, credentials.id_token.expires_in);
  info.email_verified = user.emailVerified.value_or(false);
  return info;
}

// A subscriber added here hears only changes the worker applies afterwards; it is not called for
// the current value.
void add_user_subscriber(UserSubscriber subscriber) { user_subscribers().lock()->push_back(std::move(subscriber)); }

}  // namespace quorent::auth
