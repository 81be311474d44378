#pragma once

// The developer's pseudonymous identity: the SHA-256 of the e-mail address in
// their git configuration. The address itself is never kept, logged or sent.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "global_config/config_members.h"

namespace quorent::global_config {

// A git configuration file as read: sections in file order (a name given twice
// is two instances), the pairs before any header in the nameless section.
struct IniDocument {
  struct Section {
    std::optional<std::string> name;
    std::vector<std::pair<std::string, std::string>> pairs;
    friend bool operator==(const Section&, const Section&) = default;
  };
  std::vector<Section> sections;
  friend bool operator==(const IniDocument&, const IniDocument&) = default;
};

// Reads INI text by git-configuration rules (comments only at the start of a
// line, quoted values, backslash escapes); nothing on any violation or on bytes
// that are not UTF-8. A leading byte-order mark is skipped.
std::optional<IniDocument> parse_ini(std::string_view bytes);

using GitConfigLoader = std::function<std::optional<IniDocument>()>;

// ~/.gitconfig, ~/.config/git/config, /etc/gitconfig, /usr/local/etc/gitconfig.
std::optional<IniDocument> load_home_gitconfig();
std::optional<IniDocument> load_xdg_git_config();
std::optional<IniDocument> load_etc_gitconfig();
std::optional<IniDocument> load_usr_local_etc_gitconfig();

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// The digest of the first "email" of the first "user" section of the loaded
// file. A readable file records "has_g_c_file" in the session and version
// properties, with or without an address.
std::optional<std::string> probe_git_config(const GitConfigLoader& loader);

// The four files in order, stopping at the first that yields a digest.
std::optional<GitUser> probe_git_user();

}  // namespace quorent::global_config
