// Runs the download engine alone on a list of URLs, for integration tests.
//
//   florn_driver [--dir D] [--token T] [--procs N] [--chunk-size N] [--save-interval N]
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
#include "florn/client.h"
#include "log/formatter.h"
#include "log/handlers.h"
#include "log/log.h"

// The command line is split in two: directory, token, process count and verification become
// separate constructor arguments, while the remaining tuning options are gathered in settings.
int main(int argc, char** argv) {
  using namespace nuv;
  // Both stay unset unless their option is given, so the client can tell a missing option from an
  // empty value.
  std::optional<std::string> dir, token;
  int procs = 4;
  bool verify = true, debug = false;
  florn::EngineSettings settings;
  std::vector<std::string> urls;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Captures i by reference and advances it past the value it returns. For "--dir out" at i = 1
    // it returns argv[2], and the loop continues at 3. When the option is the last argument, the
    // process exits with 64 before any client exists.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << a << "\n";
        std::exit(64);
      }
      return argv[++i];
    };
    if (a == "--dir") dir = value();
    else if (a == "--token") token = value();
    else if (a == "--procs") procs = std::stoi(value());
    else if (a == "--chunk-size") settings.http_chunk_size = std::stoll(value());
    else if (a == "--save-interval") settings.save_interval = std::stoll(value());
    else if (a == "--no-segment-md5sums") settings.segment_md5sums = false;
    else if (a == "--no-file-md5sum") settings.file_md5sum = false;
    else if (a == "--no-verify") verify = false;
    else if (a == "--debug") debug = true;
    else if (a == "--workers") {
      std::string kind = value();
      settings.workers = kind == "threads" ? florn::WorkerKind::THREADS : florn::WorkerKind::PROCESSES;
    } else urls.push_back(a);
  }

  auto& root = log::root_logger();
  root.set_level(debug ? log::Level::DEBUG : log::Level::INFO);
  root.add_handler(std::make_shared<log::StreamHandler>(STDOUT_FILENO, std::make_unique<log::LogFormatter>(false)));
  // Installed before the client is created, so that it is in place when the downloads start.
  install_interrupt_handler();

  try {
    florn::HTTPClient client("", token, procs, dir, verify, settings);
    auto result = client.download_files(urls);
    // The result may be empty; it must be tested before the lists are read, and it counts as
    // success with nothing printed.
    if (!result) return 0;
    // Finished URLs are printed even when others failed; the error list affects only the exit
    // status, so two downloads and one error print two lines and return 2.
    for (const auto& url : result->downloaded) std::cout << "downloaded " << url << "\n";
    return result->errors.empty() ? 0 : 2;
  } catch (const Interrupted&) {
    return 130;
  } catch (const std::exception& e) {
    std::cout << "ERROR: " << e.what() << "\n";
    return 1;
  }
}
