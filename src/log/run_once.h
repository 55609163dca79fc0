#pragma once
// Lines that a run says once, however many workers (threads or forked processes) meet the
// same event.

namespace nuv::log {

// True for the first caller in this run, in this process or any process forked from it
// after start-up; false for every later one.
bool first_stop_notice();

}  // namespace nuv::log
