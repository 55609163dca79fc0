#include "common/errors.h"

namespace nuv {

const char* to_string(FailureKind kind) {
  switch (kind) {
    case FailureKind::refused: return "refused";
    case FailureKind::not_found: return "not found";
    case FailureKind::checksum: return "checksum";
    case FailureKind::incomplete: return "incomplete";
    case FailureKind::transport: return "transport";
    case FailureKind::local_io: return "local I/O";
    case FailureKind::interrupted: return "interrupted";
  }
  return "unknown";
}

}  // namespace nuv
