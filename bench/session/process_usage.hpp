#pragma once

// What the benchmark process itself has used so far.

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace korvane::bench {

// User and system CPU time of this process, in seconds.
inline double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Resident memory of this process, in MiB.
inline double resident_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Seconds the threads of a process (`"self"` or a process id) have spent ready to run but
// waiting for a CPU, summed over the threads alive now: the share of the machine the process
// did not get. Zero where the kernel keeps no scheduler statistics.
inline double run_queue_wait_seconds(const std::string& process = "self") {
  double waited = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + process + "/task", error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    double on_cpu_ns = 0;
    double waiting_ns = 0;
    if (schedstat >> on_cpu_ns >> waiting_ns) waited += waiting_ns / 1e9;
  }
  return waited;
}

}  // namespace korvane::bench
