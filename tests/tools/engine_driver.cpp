// Runs the download engine alone on a list of URLs, for integration tests.
//
//   engine_driver [--dir D] [--token T] [--procs N] [--chunk-size N] [--save-interval N]
//                [--no-segment-md5sums] [--no-file-md5sum] [--no-verify]
//                [--workers threads|processes] [--debug] URL...
//
// Exit status: 0 all downloaded, 2 some failed, 130 interrupted, 1 any other error.

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/interrupt.h"
#include "common/path.h"
#include "engine/transfer_client.h"
#include "log/formatter.h"
#include "log/handlers.h"
#include "log/log.h"

// Options are read first, then logging and the interrupt handler are set up, and only then is the
// client created. The outcomes of the downloads decide the exit status.
int main(int argc, char** argv) {
  using namespace nuv;
  bool debug = false;
  engine::EngineOptions options;
  options.n_procs = 4;
  std::vector<std::string> urls;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the argument after the current option and moves i onto it, so the loop does not read
    // it again. With "--procs 8" at i = 1, it returns argv[2] and leaves i at 2; the loop goes on
    // at 3.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << a << "\n";
        std::exit(64);
      }
      return argv[++i];
    };
    if (a == "--dir") options.directory = expand_home(value());
    else if (a == "--token") options.token = value();
    else if (a == "--procs") options.n_procs = std::stoi(value());
    else if (a == "--chunk-size") options.http_chunk_size = std::stoll(value());
    else if (a == "--save-interval") options.save_interval = std::stoll(value());
    else if (a == "--no-segment-md5sums") options.segment_md5sums = false;
    else if (a == "--no-file-md5sum") options.file_md5sum = false;
    else if (a == "--no-verify") options.verify = false;
    else if (a == "--debug") debug = true;
    else if (a == "--workers") {
      std::string kind = value();
      options.workers = kind == "threads" ? engine::WorkerKind::THREADS : engine::WorkerKind::PROCESSES;
    } else urls.push_back(a);
  }

  auto& root = log::root_logger();
  root.set_level(debug ? log::Level::DEBUG : log::Level::INFO);
  // Log records go to stdout, the same stream as the result lines below.
  root.add_handler(std::make_shared<log::StreamHandler>(STDOUT_FILENO, std::make_unique<log::LogFormatter>(false)));
  install_interrupt_handler();

  try {
    engine::TransferClient client(options);
    // A failed outcome is only remembered, so the loop still prints the later downloads; one
    // failure among many is enough for status 2.
    bool failed = false;
    for (const auto& outcome : client.download_files(urls)) {
      if (outcome.done()) std::cout << "downloaded " << outcome.url << "\n";
      else failed = true;
    }
    return failed ? 2 : 0;
  } catch (const Interrupted&) {
    return 130;
  } catch (const std::exception& e) {
    std::cout << "ERROR: " << e.what() << "\n";
    return 1;
  }
}
