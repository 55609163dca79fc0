#include "app/token_option.h"

#include "auth/token.h"
#include "cli/argparse.h"
#include "log/output_file.h"

namespace nuv::app {

void add_token_option(cli::ArgumentParser& common) {
  cli::Argument token;
  token.flags = {"-t", "--token-file"};
  token.dest = auth::TOKEN_DEST;
  token.metavar = "TOKEN_FILE";  // the value given is the file's path, whatever it is stored as
  token.type = [](const std::string& path) -> Value {
    Value token = auth::read_token_file(path);
    log::note_input_file(path, "the token file");
    return token;
  };
  token.default_value = Value{};
  token.help = "NUV API auth token file";
  token.value_hint = cli::ValueHint::File;
  common.add_argument(std::move(token));
}

}  // namespace nuv::app
