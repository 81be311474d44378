/*
 * Reads git configuration files in a small INI dialect and turns the first user email it finds
 * into a SHA-256 hex digest, tagged with the file it came from. probe_git_user tries four
 * locations in a fixed order. For each one, a loader reads the file under a size cap, and
 * parse_ini strips a byte-order mark, checks the UTF-8 and hands the text to IniReader.
 * probe_git_config records in the version properties that a readable file exists, then looks for
 * the email under the user section. On any syntax error the reader gives nothing, never a partial
 * document.
 */
#include "global_config/git_identity.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>

#include "defaults/properties.h"
#include "json/utf8.h"
#include "platform/bounded_read.h"
#include "platform/folders.h"
#include "unicode_text.h"

namespace quorent::global_config {
namespace {

// Git configuration files are small; anything larger is not one.
constexpr std::size_t kMaxGitConfigBytes = 1u << 20;

// Single-pass cursor over the text: at_ is the read position and line_start_ the offset where the
// current line began, which is how a comment is told apart from a stray ';' or '#'.
class IniReader {
 public:
  explicit IniReader(std::string_view text) : text_(text) {}

  // Each turn looks at the first byte after white space: a comment, a header, a separator, or else
  // key text. A key is held until its '=' or ':' arrives, so "name = Ann" gives the pair ("name",
  // "Ann") in the section in force. Every header appends a new section, even one whose name was
  // seen before.
  std::optional<IniDocument> read() {
    IniDocument document;
    IniDocument::Section* current = nullptr;
    std::optional<std::string> key;
    // current always points at the last section because it is reset after every push_back, so
    // vector growth never leaves it dangling.
    auto general = [&]() -> IniDocument::Section& {
      if (current == nullptr) {
        // Pairs before any header: the nameless section, necessarily the first.
        document.sections.push_back(IniDocument::Section{});
        current = &document.sections.back();
      }
      return *current;
    };
    for (;;) {
      skip_white_space(true);
      if (at_ >= text_.size()) return document;
      const char c = text_[at_];
      if (c == ';' || c == '#') {
        // A marker counts only at the first byte of a line; after indentation at_ has moved past
        // line_start_, so an indented ';' fails the read.
        if (at_ != line_start_) return std::nullopt;
        while (at_ < text_.size() && text_[at_] != '\n') ++at_;
        if (at_ < text_.size()) advance();
      } else if (c == '[') {
        ++at_;
        auto name = read_until("]", true);
        if (!name || at_ >= text_.size()) return std::nullopt;
        ++at_;
        document.sections.push_back(IniDocument::Section{std::string(unicode_text::trim(*name)), {}});
        current = &document.sections.back();
      } else if (c == '=' || c == ':') {
        if (!key) return std::nullopt;
        ++at_;
        // Only same-line spaces are skipped, so "key =" followed by a line break gives an empty
        // value rather than the next line.
        skip_white_space(false);
        auto value = read_value();
        if (!value) return std::nullopt;
        general().pairs.emplace_back(std::move(*key), std::string(unicode_text::trim(*value)));
        key.reset();
      } else {
        // Key text runs to the next '=' or ':' even across line breaks; reaching the end without
        // one fails, so a key is never pending when the loop meets the end.
        auto read = read_until("=:", true);
        if (!read || at_ >= text_.size()) return std::nullopt;
        key = std::string(unicode_text::trim(*read));
      }
    }
  }

 private:
  // Moves past one byte, noting where a new line starts.
  void advance() {
    if (text_[at_] == '\n') line_start_ = at_ + 1;
    ++at_;
  }

  void skip_white_space(bool line_breaks) {
    while (at_ < text_.size()) {
      std::size_t length = 0;
      std::uint32_t cp = unicode_text::decode(text_, at_, length);
      if (!unicode_text::is_white_space(cp)) return;
      if (!line_breaks && (cp == '\n' || cp == '\r')) return;
      if (cp == '\n') line_start_ = at_ + 1;
      at_ += length;
    }
  }

  // Text up to (not including) one of `stops`, escapes decoded. Nothing on a
  // broken escape. At the end of the text the caller decides.
  std::optional<std::string> read_until(std::string_view stops, bool /*line_breaks_included*/) {
    std::string out;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (stops.find(c) != std::string_view::npos) return out;
      // A backslash starts an escape even between quotes, so a quoted value can hold its own quote
      // character written as \".
      if (c == '\\') {
        if (!read_escape(out)) return std::nullopt;
        continue;
      }
      out += c;
      advance();
    }
    return out;
  }

  // Quotes are dropped and the rest of the line appended: "a b" c reads inner a b, rest " c",
  // giving a b c once the caller trims it. An unterminated quote fails.
  std::optional<std::string> read_value() {
    if (at_ < text_.size() && (text_[at_] == '"' || text_[at_] == '\'')) {
      const char quote[2] = {text_[at_], '\0'};
      ++at_;
      auto inner = read_until(quote, true);
      if (!inner || at_ >= text_.size()) return std::nullopt;
      ++at_;
      auto rest = read_until("\n\r", false);
      if (!rest) return std::nullopt;
      return *inner + *rest;
    }
    return read_until("\n\r", false);
  }

  // Entered with at_ on the backslash. Simple escapes become one control byte; a backslash before
  // a line break joins the lines, and the closing advance records the new line start.
  bool read_escape(std::string& out) {
    ++at_;  // the backslash
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    switch (c) {
      case '0': out += '\0'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case '\n': break;
      // Exactly four hex digits form one code point, with escaped line breaks allowed between
      // them: \x00e9 gives U+00E9, appended as bytes C3 A9. A short or non-hex digit fails.
      case 'x': {
        advance();
        std::uint32_t cp = 0;
        for (int digits = 0; digits < 4;) {
          if (at_ >= text_.size()) return false;
          if (text_[at_] == '\\' && at_ + 1 < text_.size() && text_[at_ + 1] == '\n') {
            ++at_;
            advance();
            continue;
          }
          const char h = text_[at_];
          int value = (h >= '0' && h <= '9') ? h - '0'
                      : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                      : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                               : -1;
          if (value < 0) return false;
          cp = cp * 16 + static_cast<std::uint32_t>(value);
          ++digits;
          ++at_;
        }
        // Surrogates cannot stand alone in UTF-8, so they fail; four digits cap the value at FFFF,
        // which the three-byte branch below covers.
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        append_code_point(out, cp);
        return true;
      }
      default: {
        // Any other character, whole, stands for itself.
        std::size_t length = 0;
        unicode_text::decode(text_, at_, length);
        out.append(text_.substr(at_, length));
        at_ += length;
        return true;
      }
    }
    advance();
    return true;
  }

  static void append_code_point(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t line_start_ = 0;
};

std::optional<IniDocument> load_file(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  auto bytes = platform::read_regular_file(*path, kMaxGitConfigBytes);
  if (!bytes) return std::nullopt;
  return parse_ini(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

std::optional<std::filesystem::path> in_profile(std::initializer_list<std::string_view> parts) {
  std::optional<std::filesystem::path> path = platform::user_profile_dir();
  if (!path) return std::nullopt;
  for (std::string_view part : parts) *path /= part;
  return path;
}

// The version lock is held across load, change and write, so no other holder writes in between. A
// missing record starts from the product version with no properties, and a failed write is
// ignored.
void record_git_config_file() {
  defaults::set_property("has_g_c_file", "true");
  defaults::PropertyStore& store = defaults::PROPERTIES();
  auto lock = store.version_lock.lock();
  const std::string name = defaults::version_object_name();
  defaults::VersionProperties record =
      defaults::load_version_properties(defaults::default_object_storage(), name)
          .value_or(defaults::VersionProperties{std::string(defaults::kProductVersion), {}});
  record.properties["has_g_c_file"] = "true";
  (void)defaults::write_version_properties(record, name);
}

}  // namespace

std::optional<IniDocument> parse_ini(std::string_view bytes) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  if (!json::is_valid_utf8(bytes)) return std::nullopt;
  return IniReader(bytes).read();
}

std::optional<IniDocument> load_home_gitconfig() { return load_file(in_profile({".gitconfig"})); }
std::optional<IniDocument> load_xdg_git_config() { return load_file(in_profile({".config", "git", "config"})); }
std::optional<IniDocument> load_etc_gitconfig() { return load_file(std::filesystem::path("/etc/gitconfig")); }
std::optional<IniDocument> load_usr_local_etc_gitconfig() {
  return load_file(std::filesystem::path("/usr/local/etc/gitconfig"));
}

// Lowercase hex, two characters per byte (0xAB gives "ab"), so 64 in all; if OpenSSL reports
// failure, length is zeroed and the result is empty.
std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) length = 0;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0x0F];
  }
  return text;
}

std::optional<std::string> probe_git_config(const GitConfigLoader& loader) {
  std::optional<IniDocument> document = loader();
  if (!document) return std::nullopt;
  record_git_config_file();
  // Only the first section named exactly "user" is searched, and the first "email" key in it wins;
  // only its hash leaves this function.
  for (const IniDocument::Section& section : document->sections) {
    if (section.name != "user") continue;
    for (const auto& [key, value] : section.pairs) {
      if (key == "email") return sha256_hex(value);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<GitUser> probe_git_user() {
  // Tried in this order: a file that is missing, unreadable or without an email falls through to
  // the next, and the first hash found returns with its source.
  const std::pair<GitUser::Source, GitConfigLoader> chain[] = {
      {GitUser::Source::dgc, load_home_gitconfig},
      {GitUser::Source::dcgdc, load_xdg_git_config},
      {GitUser::Source::egc, load_etc_gitconfig},
      {GitUser::Source::ulegc, load_usr_local_etc_gitconfig},
  };
  for (const auto& [source, loader] : chain) {
    if (auto hash = probe_git_config(loader)) return GitUser{source, std::move(*hash)};
  }
  return std::nullopt;
}

}  // namespace quorent::global_config
