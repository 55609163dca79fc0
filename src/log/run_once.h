#pragma once
// Lines that a run says once, however many workers (threads or forked processes) meet the
// same event.

namespace nuv::log {

// True for the first caller in this run, in this process or any process forked from it
// after start-up; false for every later one.
bool first_stop_notice();

// After the service refused (403) a request that went without a token: one WARNING per
// process, on its own line, saying to pass -t.
void note_refused_without_token();

}  // namespace nuv::log
