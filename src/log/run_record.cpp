#include "log/run_record.h"

#include <utility>

#include "common/interrupt.h"

namespace nuv::log {

RunRecord::RunRecord(std::string command, const std::optional<std::string>& report_path,
                     const std::optional<Shard>& shard, const std::string& secret,
                     std::chrono::steady_clock::time_point started)
    : command_(std::move(command)), started_(started) {
  if (!report_path) return;
  ReportContext context;
  if (shard) context.shard = std::to_string(shard->index) + "/" + std::to_string(shard->count);
  context.secret = secret;
  report_.emplace(*report_path, std::move(context));
}

OutcomeSummary OutcomeSummary::of(const FileOutcome& outcome) {
  OutcomeSummary kept;
  kept.id = outcome.id;
  kept.latest_id = outcome.latest_id;
  if (!kept.latest_id.empty()) {
    kept.name = outcome.name;
    kept.path = outcome.path;
  }
  kept.bytes = outcome.bytes;
  // Without its own count an outcome moved its whole file, unless it was already present.
  kept.moved = outcome.bytes_moved.value_or(outcome.done() && !outcome.already_present ? outcome.bytes : 0);
  kept.side_files_failed = static_cast<std::uint32_t>(outcome.failed_side_files.size());
  kept.done = outcome.done();
  return kept;
}

void RunRecord::fetching(const std::string& requested, const std::string& fetched) {
  requested_for_.try_emplace(fetched, requested);
}

void RunRecord::add(FileOutcome outcome) {
  if (auto it = requested_for_.find(outcome.id); it != requested_for_.end() && outcome.latest_id.empty()) {
    outcome.latest_id = outcome.id;
    outcome.id = it->second;
  }
  recorded_.insert(outcome.id);
  if (report_) {
    report_->file(outcome);
    for (const FileOutcome& side : outcome.failed_side_files) report_->file(side);
  }
  all_.push_back(OutcomeSummary::of(outcome));
}

std::int64_t RunRecord::bytes_moved() const {
  std::int64_t bytes = 0;
  for (const auto& outcome : all_) bytes += outcome.moved;
  return bytes;
}

double RunRecord::seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

bool RunRecord::close(Summary summary, bool failed, bool color_off) {
  summary.bytes = bytes_moved();
  summary.seconds = seconds();
  log_summary(summary, color_off, failed);
  if (report_) report_->summary(command_, summary.bytes, summary.seconds, failed ? 2 : 0);
  return failed;
}

void RunRecord::close_early(const std::vector<std::string>& requested, const Unfinished& unfinished,
                            const EarlyEnd& end, int exit_status) {
  for (const auto& id : requested)
    if (!recorded(id)) add(unfinished(id, end));
  if (report_) report_->summary(command_, bytes_moved(), seconds(), exit_status);
}

bool RunRecord::run(const std::function<bool()>& work, const std::vector<std::string>& requested,
                    const Unfinished& unfinished, const EndedBy& ended_by) {
  const EarlyEnd stopped{FailureKind::interrupted, "", "The run was stopped"};
  try {
    return work();
  } catch (const Interrupted&) {
    close_early(requested, unfinished, stopped, interrupt_exit_status());
    throw;
  } catch (const std::exception& e) {
    if (interrupt_requested()) {
      close_early(requested, unfinished, stopped, interrupt_exit_status());
    } else {
      EarlyEnd end = ended_by(e);
      end.why = "The run ended with an error (" + std::string(e.what()) + ")";
      close_early(requested, unfinished, end, 1);
    }
    throw;
  }
}

}  // namespace nuv::log
