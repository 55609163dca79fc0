#include "common/errors.h"

namespace nuv {

const char* to_string(FailureKind kind) {
  switch (kind) {
    case FailureKind::refused: return "refused";
    case FailureKind::not_found: return "not found";
    case FailureKind::rejected: return "rejected";
    case FailureKind::checksum: return "checksum";
    case FailureKind::incomplete: return "incomplete";
    case FailureKind::busy: return "busy";
    case FailureKind::transport: return "transport";
    case FailureKind::local_io: return "local I/O";
    case FailureKind::no_space: return "no space";
    case FailureKind::in_use: return "in use";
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

bool is_final(FailureKind kind) {
  return kind == FailureKind::refused || kind == FailureKind::no_space || kind == FailureKind::in_use;
}

bool is_service_answer(FailureKind kind) {
  return kind == FailureKind::refused || kind == FailureKind::not_found || kind == FailureKind::rejected;
}

}  // namespace nuv
