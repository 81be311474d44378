/*
 * Supplies the fixed text of the example settings file that seeding writes into a configuration
 * directory lacking one. The text lives in static storage, so the returned view stays valid for
 * the whole program and callers can pass it straight to an atomic write without copying.
 */
#include "example_config.h"

namespace quorent::mock_fs::detail {

// Placed once in a new configuration directory as a starting point for users who
// configure language servers by hand; never read back.
std::string_view example_config_text() {
  // The raw literal with its own delimiter keeps quotes, brackets and backslashes verbatim, so the
  // file is byte-for-byte what stands between the delimiters, including the final newline.
  static constexpr std::string_view kText = R"toml([language.rust]
command = "rls"
install = [
  ["rustup", "update"],
  ["rustup", "component", "add", "rls", "rust-analysis", "rust-src"],
]

[language.javascript]
command = "typescript-language-server"
args = ["--stdio"]
install = [["npm", "install", "-g", "typescript-language-server"]]

[language.typescript]
command = "typescript-language-server"
args = ["--stdio"]
install = [["npm", "install", "-g", "typescript-language-server"]]

[language.html]
command = "html-languageserver"
args = ["--stdio"]
install = [["npm", "install", "-g", "vscode-html-languageserver-bin"]]

[language.ocaml]
command = "ocaml-language-server"
args = ["--stdio"]
install = [["npm", "install", "-g", "ocaml-language-server"]]

[language.python]
command = "pyls"
install = [["pip", "install", "python-language-server"]]

[language.c]
command = "clangd"
args = []

[language.cpp]
command = "clangd"
args = []

[language.haskell]
command = "hie"
args = ["--lsp"]

[language.go]
command = "gopls"
args = ["serve"]
install = [["go", "get", "-u", "golang.org/x/tools/gopls"]]

[language.dart]
command = "dart_language_server"
install = [["pub", "global", "activate", "dart_language_server"]]

[language.ruby]
command = "solargraph"
args = ["stdio"]
install = [["gem", "install", "solargraph"]]

[language.css]
command = "css-languageserver"
args = ["--stdio"]
install = [["npm", "install", "-g", "vscode-css-languageserver-bin"]]

[language.scss]
command = "css-languageserver"
args = ["--stdio"]
install = [["npm", "install", "-g", "vscode-css-languageserver-bin"]]

[language.viml]
command = "vim-language-server"
args = ["--stdio"]
install = [["npm", "install", "-g", "vim-language-server"]]

[language.purescript]
command = "purescript-language-server"
args = ["--stdio"]
install = [["npm", "install", "-g", "purescript-language-server"]]
)toml";
  // Seeding tests compare the placed file to a golden copy and to a size of 1819 bytes, so any
  // edit here must update both.
  return kText;
}

}  // namespace quorent::mock_fs::detail
