/*
 * Gathers CPU time, memory, start time and descriptor figures of the running process from Linux's
 * /proc, sysconf and getrlimit, and writes them as metric families. Each figure is optional and
 * read independently where possible, so one that cannot be had stays empty without spoiling the
 * rest. read_process_figures does the reading and write_process_metrics the output, which skips
 * the empty ones.
 */
#include "metrics/process_metrics.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace quillfen::metrics {
namespace {

// A file that cannot be opened gives an empty string, which the parsers below turn into missing
// figures.
std::string read_file(const char* path) {
  std::ifstream in(path);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// Fields of /proc/self/stat after the command name, which is in parentheses and may itself
// hold spaces and parentheses: field 3 (state) is element 0.
std::vector<std::string> stat_fields_after_comm(const std::string& stat) {
  std::vector<std::string> fields;
  // The last parenthesis ends the name: "7 (a) b) S 1" leaves the fields "S" and "1".
  auto close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream in(stat.substr(close + 1));
  std::string field;
  while (in >> field) fields.push_back(field);
  return fields;
}

// field_no counts from 1 over the whole stat line, so field 14 is element 11 here. A missing or
// non-numeric field, or one out of range, gives nullopt.
std::optional<std::uint64_t> to_u64(const std::vector<std::string>& fields, std::size_t field_no) {
  const std::size_t index = field_no - 3;
  if (index >= fields.size()) return std::nullopt;
  try {
    return std::stoull(fields[index]);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::uint64_t> boot_time_secs() {
  std::istringstream in(read_file("/proc/stat"));
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      std::uint64_t value = 0;
      if (in >> value) return value;
      return std::nullopt;
    }
    // Drops the rest of the line, so that key is the first word of a line each time.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

std::optional<std::uint64_t> count_open_fds() {
  std::error_code ec;
  std::uint64_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  // An error also ends the loop, so a partial count is discarded here.
  if (ec) return std::nullopt;
  return n;
}

}  // namespace

ProcessFigures read_process_figures() {
  ProcessFigures f;
  const auto fields = stat_fields_after_comm(read_file("/proc/self/stat"));
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  auto utime = to_u64(fields, 14);
  auto stime = to_u64(fields, 15);
  // Both times are in clock ticks: 250 + 50 at 100 ticks per second gives 3 seconds.
  if (utime && stime && ticks > 0) {
    f.cpu_seconds = static_cast<double>(*utime + *stime) / static_cast<double>(ticks);
  }
  // The start time is in ticks since boot, so the boot time is added to get Unix time: boot
  // 1700000000 and start 12345 at 100 ticks give 1700000123.45.
  if (auto start = to_u64(fields, 22); start && ticks > 0) {
    if (auto boot = boot_time_secs()) {
      f.start_time_seconds =
          static_cast<double>(*boot) + static_cast<double>(*start) / static_cast<double>(ticks);
    }
  }
  // Virtual size is already in bytes, but the resident size is in pages: 2560 pages of 4096 bytes
  // are 10485760 bytes.
  f.virtual_memory_bytes = to_u64(fields, 23);
  if (auto rss = to_u64(fields, 24); rss && page > 0) {
    f.resident_memory_bytes = *rss * static_cast<std::uint64_t>(page);
  }
  f.open_fds = count_open_fds();
  rlimit limit{};
  // With no limit set there is no number to report, so max_fds stays empty.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    f.max_fds = static_cast<std::uint64_t>(limit.rlim_cur);
  }
  return f;
}

// A missing figure drops its whole family, HELP and TYPE lines included, rather than showing a
// false 0.
void write_process_metrics(ExpositionWriter& out, const ProcessFigures& f) {
  if (f.cpu_seconds) {
    out.family("process_cpu_seconds_total", "counter",
               "Total user and system CPU time spent in seconds.");
    out.sample("process_cpu_seconds_total", {}, *f.cpu_seconds);
  }
  if (f.resident_memory_bytes) {
    out.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    out.sample("process_resident_memory_bytes", {}, *f.resident_memory_bytes);
  }
  if (f.virtual_memory_bytes) {
    out.family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    out.sample("process_virtual_memory_bytes", {}, *f.virtual_memory_bytes);
  }
  if (f.start_time_seconds) {
    out.family("process_start_time_seconds", "gauge",
               "Start time of the process since the Unix epoch in seconds.");
    out.sample("process_start_time_seconds", {}, *f.start_time_seconds);
  }
  if (f.open_fds) {
    out.family("process_open_fds", "gauge", "Number of open file descriptors.");
    out.sample("process_open_fds", {}, *f.open_fds);
  }
  if (f.max_fds) {
    out.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    out.sample("process_max_fds", {}, *f.max_fds);
  }
}

}  // namespace quillfen::metrics
