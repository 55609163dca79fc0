#include "common/errors.h"

namespace nuv {

const char* to_string(FailureKind kind) {
  switch (kind) {
    case FailureKind::refused: return "refused";
    case FailureKind::not_found: return "not found";
    case FailureKind::rejected: return "rejected";
    case FailureKind::checksum: return "checksum";
    case FailureKind::incomplete: return "incomplete";
    case FailureKind::transport: return "transport";
    case FailureKind::local_io: return "local I/O";
    case FailureKind::interrupted: return "interrupted";
    case FailureKind::changed: return "changed";
  }
  return "unknown";
}

FailureKind kind_of_status(long status) {
  if (status == 403) return FailureKind::refused;
  if (status == 404) return FailureKind::not_found;
  return FailureKind::rejected;
}

bool is_service_answer(FailureKind kind) {
  return kind == FailureKind::refused || kind == FailureKind::not_found || kind == FailureKind::rejected;
}

}  // namespace nuv
