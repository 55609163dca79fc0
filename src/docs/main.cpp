// Writes the manual page and the shell completion of nuv-client into a folder, at build time:
//   nuv-docs OUT_DIR
// The command tree is built with the built-in defaults alone, so that whatever the builder
// keeps in ~/.config.kzm neither changes the output nor stops the build.

#include <fstream>
#include <iostream>
#include <string>

#include "app/command_tree.h"
#include "config/defaults.h"
#include "docs/completion.h"
#include "docs/man_page.h"

namespace {

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) std::cerr << "nuv-docs: cannot write " << path << ".\n";
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: nuv-docs OUT_DIR\n";
    return 2;
  }
  const std::string dir = argv[1];
  const nuv::app::CommandTree tree(nuv::config::default_group("download"),
                                   nuv::config::default_group("upload"), std::nullopt);
  const auto& main = tree.main();
  const bool ok = write_file(dir + "/nuv-client.1", nuv::docs::man_page(main, NUV_VERSION)) &&
                  write_file(dir + "/nuv-client.bash",
                             nuv::docs::bash_completion(main, "--config")) &&
                  write_file(dir + "/_nuv-client", nuv::docs::zsh_completion(main, "--config"));
  return ok ? 0 : 1;
}
