#include "download/command.h"

#include "common/errors.h"

namespace nuv::download {

bool handle_download(cli::Namespace&, cli::ArgumentParser&) {
  throw ClientError("The download command is not available in this build.");
}

}  // namespace nuv::download
