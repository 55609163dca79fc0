#include "upload/command.h"

#include "common/errors.h"

namespace nuv::upload {

bool handle_upload(cli::Namespace&, cli::ArgumentParser&) {
  throw ClientError("The upload command is not available in this build.");
}

}  // namespace nuv::upload
