/*
 * Keeps one spdlog logger per target, all writing to a single DispatchSink whose real sinks can be
 * exchanged while the program runs. A line passes its logger's level, set from the LevelFilter,
 * then DispatchSink, which escapes control characters, and then the console sink and perhaps the
 * daily file sink, which only queues it for its writer thread. Loggers, filter and file sink live
 * in one Registry behind a mutex; loggers made before install() stay off until install_sinks()
 * applies the filter to them. flush_file() must run before the process exits if queued lines are
 * to reach the file.
 */
#include "logging/logging.hpp"

#include <algorithm>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace quillfen::logging {
namespace {

using spdlog::level::level_enum;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Case does not matter, so WARN and warn are the same. std::nullopt for any other word lets
// LevelFilter::parse() go on to try it as a target.
std::optional<level_enum> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) {
      return false;
    }
  }
  return true;
}

// Level column, padded to five characters and coloured unless colour is off.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  explicit LevelFlag(bool color) : color_(color) {}
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view text;
    std::string_view code;
    switch (msg.level) {
      case spdlog::level::trace: text = "TRACE"; code = "\x1b[35m"; break;
      case spdlog::level::debug: text = "DEBUG"; code = "\x1b[34m"; break;
      case spdlog::level::info: text = " INFO"; code = "\x1b[32m"; break;
      case spdlog::level::warn: text = " WARN"; code = "\x1b[33m"; break;
      default: text = "ERROR"; code = "\x1b[31m"; break;
    }
    if (color_) dest.append(code.data(), code.data() + code.size());
    dest.append(text.data(), text.data() + text.size());
    if (color_) {
      constexpr std::string_view reset = "\x1b[0m";
      dest.append(reset.data(), reset.data() + reset.size());
    }
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>(color_);
  }

 private:
  bool color_;
};

// ThreadId(N): a small number per thread, in the order threads first log.
class ThreadFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override {
    static std::atomic<unsigned> next{1};
    // The counter is shared and the number is kept per thread, so it is taken once, when the
    // thread first formats a line with this flag; the first thread prints ThreadId(01).
    thread_local unsigned id = next.fetch_add(1);
    fmt::format_to(std::back_inserter(dest), "ThreadId({:02})", id);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<ThreadFlag>();
  }
};

std::unique_ptr<spdlog::formatter> make_formatter(bool color, bool with_thread) {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The flags must be added before set_pattern(), which compiles the pattern and looks up %Q and
  // %W at that moment.
  f->add_flag<LevelFlag>('Q', color);
  f->add_flag<ThreadFlag>('W');
  f->set_pattern(with_thread ? "%Y-%m-%dT%H:%M:%S.%fZ %Q %W %n: %v" : "%Y-%m-%dT%H:%M:%S.%fZ %Q %n: %v");
  return f;
}

std::string utc_date(std::chrono::system_clock::time_point tp) {
  std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Daily file "<prefix>.YYYY-MM-DD" (UTC date) written by one background thread. Callers only
// format and enqueue; when the bounded queue is full the line is dropped, never waited for.
class QueuedDailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static constexpr std::size_t queue_capacity_lines = 16384;
  // Lines can carry client text (a model name of up to 2 MiB): the queue is bounded in bytes
  // as well as in lines.
  static constexpr std::size_t queue_capacity_bytes = 32 * 1024 * 1024;

  explicit QueuedDailyFileSink(std::string prefix) : prefix_(std::move(prefix)) {
    // Opening here, before the thread exists, lets a failure reach the caller as an exception.
    // From then on file_ and date_ are used by the writer thread alone, which is why they need no
    // lock.
    open_for(utc_date(std::chrono::system_clock::now()));
    std::thread([this] { drain(); }).detach();  // lives as long as the process
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::lock_guard lock(queue_mutex_);
    // Either limit drops the new line and keeps the older ones. With 33554000 bytes queued, a line
    // of 500 bytes would make 33554500, above 33554432, and is dropped however few lines are
    // waiting.
    if (queue_.size() >= queue_capacity_lines ||
        queued_bytes_ + buf.size() > queue_capacity_bytes) {
      return;
    }
    queued_bytes_ += buf.size();
    // The date comes from the message, not from the moment of writing, so a line logged just
    // before midnight UTC goes to the file of its own day.
    queue_.push_back({utc_date(msg.time), std::string(buf.data(), buf.size())});
    ready_.notify_one();
  }
  // The loggers ask for a flush after each line; doing nothing here keeps callers from waiting for
  // the disk, and drain() flushes once per batch instead.
  void flush_() override {}

 public:
  void wait_written(std::chrono::milliseconds timeout) {
    std::unique_lock lock(queue_mutex_);
    // An empty queue is not enough: drain() takes the lines out before it writes them, and
    // writing_ covers that interval. The caller is not told when the time ran out first.
    written_.wait_for(lock, timeout, [this] { return queue_.empty() && !writing_; });
  }

 private:
  struct Line {
    std::string date;
    std::string text;
  };

  void open_for(const std::string& date) {
    const std::string name = prefix_ + "." + date;
    std::FILE* f = std::fopen(name.c_str(), "ab");
    if (f == nullptr) {
      throw std::runtime_error("failed to open log file " + name + ": " + std::strerror(errno));
    }
    // The old file is closed only after the new one is open, so a failure leaves file_ and date_
    // as they were, and the next line of the new day tries again.
    if (file_ != nullptr) std::fclose(file_);
    file_ = f;
    date_ = date;
  }

  void drain() {
    std::deque<Line> batch;
    for (;;) {
      {
        std::unique_lock lock(queue_mutex_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        // Taking the whole queue in one swap keeps the lock short. writing_ is set under the same
        // lock, so wait_written() cannot see an empty queue and miss the batch still unwritten.
        batch.swap(queue_);
        queued_bytes_ = 0;
        writing_ = true;
      }
      for (auto& line : batch) {
        if (line.date != date_) {
          try {
            open_for(line.date);
          } catch (const std::exception&) {
            // Keep writing to the previous day's file rather than losing the line.
          }
        }
        std::fwrite(line.text.data(), 1, line.text.size(), file_);
      }
      std::fflush(file_);
      // The batch must be empty before the next swap, which would otherwise put written lines back
      // into the queue.
      batch.clear();
      {
        std::lock_guard lock(queue_mutex_);
        writing_ = false;
      }
      written_.notify_all();
    }
  }

  std::string prefix_;
  std::string date_;
  std::FILE* file_ = nullptr;
  std::mutex queue_mutex_;
  std::condition_variable ready_;
  std::condition_variable written_;
  bool writing_ = false;  // a batch taken from the queue is being written
  std::size_t queued_bytes_ = 0;
  std::deque<Line> queue_;
};

bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t'; }

// Messages carry values a client chose (a model name, a header): a line break or another
// control character in them could forge a log line or a terminal escape, so they are
// written escaped ("\n", "\r", "\x1b").
std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (!is_control(c)) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Every logger has this one sink, which forwards to the currently installed real sinks.
class DispatchSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    // The list is shared by pointer under the lock and used outside it, so replace() can install
    // new sinks while a line is still going to the old ones.
    std::shared_ptr<std::vector<spdlog::sink_ptr>> sinks;
    {
      std::lock_guard lock(mutex_);
      sinks = sinks_;
    }
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    if (std::none_of(payload.begin(), payload.end(), is_control)) {
      for (auto& s : *sinks) s->log(msg);
      return;
    }
    const std::string escaped = escape_controls(payload);
    spdlog::details::log_msg safe = msg;
    // The payload only points into escaped, which has to outlive the loop below.
    safe.payload = spdlog::string_view_t(escaped.data(), escaped.size());
    for (auto& s : *sinks) s->log(safe);
  }
  void flush() override {
    std::lock_guard lock(mutex_);
    for (auto& s : *sinks_) s->flush();
  }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  void replace(std::vector<spdlog::sink_ptr> sinks) {
    auto next = std::make_shared<std::vector<spdlog::sink_ptr>>(std::move(sinks));
    std::lock_guard lock(mutex_);
    sinks_ = std::move(next);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<std::vector<spdlog::sink_ptr>> sinks_ =
      std::make_shared<std::vector<spdlog::sink_ptr>>();
};

struct Registry {
  std::mutex mutex;
  std::shared_ptr<DispatchSink> dispatch = std::make_shared<DispatchSink>();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::optional<LevelFilter> filter;  // none until installed: everything is off
  std::shared_ptr<QueuedDailyFileSink> file;  // the installed file sink, if any
};

Registry& registry() {
  static auto* r = new Registry();  // never destroyed: loggers outlive static destructors
  return *r;
}

void apply_levels(Registry& r) {
  for (auto& [name, lg] : r.loggers) {
    lg->set_level(r.filter ? r.filter->level_for(name) : spdlog::level::off);
  }
}

}  // namespace

// Items are split at commas; blank ones are skipped, but a text with nothing else is refused. From
// "warn,quillfen::server=debug" come the default warn and one directive. Without a bare level the
// default is off, and of several bare levels the last wins.
std::optional<LevelFilter> LevelFilter::parse(std::string_view text) {
  LevelFilter filter;
  filter.default_level = spdlog::level::off;
  bool any = false;
  while (true) {
    auto comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    if (!item.empty()) {
      any = true;
      auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        if (auto lvl = parse_level(item)) {
          filter.default_level = *lvl;
        } else if (valid_target(item)) {
          // A bare word that is no level names a target and opens it fully: "quillfen::llm" means
          // quillfen::llm=trace.
          filter.directives.emplace_back(std::string(item), spdlog::level::trace);
        } else {
          return std::nullopt;
        }
      } else {
        auto target = trim(item.substr(0, eq));
        auto lvl = parse_level(trim(item.substr(eq + 1)));
        if (!lvl || !valid_target(target)) return std::nullopt;
        filter.directives.emplace_back(std::string(target), *lvl);
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return filter;
}

level_enum LevelFilter::level_for(std::string_view target) const {
  std::size_t best_len = 0;
  level_enum level = default_level;
  bool found = false;
  for (const auto& [name, lvl] : directives) {
    // The "::" test makes a name match whole segments: quillfen covers quillfen::server but not
    // quillfenx. The longest covering name wins, and of equal ones the later.
    bool covers = target == name ||
                  (target.size() > name.size() && target.substr(0, name.size()) == name &&
                   target.substr(name.size(), 2) == "::");
    if (covers && (!found || name.size() >= best_len)) {
      best_len = name.size();
      level = lvl;
      found = true;
    }
  }
  return level;
}

void install_sinks(std::vector<spdlog::sink_ptr> sinks, const LevelFilter& filter, bool) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.dispatch->replace(std::move(sinks));
  r.filter = filter;
  apply_levels(r);
}

void install(const Setup& setup) {
  std::vector<spdlog::sink_ptr> sinks;
  auto console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  console->set_formatter(make_formatter(setup.color, true));
  sinks.push_back(console);
  if (setup.file_prefix) {
    // Opening the file may throw; nothing has been installed by then, so logging stays as it was.
    auto file = std::make_shared<QueuedDailyFileSink>(*setup.file_prefix);
    file->set_formatter(make_formatter(setup.color, false));
    sinks.push_back(file);
    // This lock ends with the if block; install_sinks() takes the same mutex, which is not
    // recursive.
    std::lock_guard lock(registry().mutex);
    registry().file = file;
  }
  install_sinks(std::move(sinks), setup.filter, setup.color);
}

void flush_file(std::chrono::milliseconds timeout) {
  std::shared_ptr<QueuedDailyFileSink> file;
  {
    // The pointer is copied so that the wait runs without the registry mutex, and logger() is not
    // blocked meanwhile.
    std::lock_guard lock(registry().mutex);
    file = registry().file;
  }
  if (file) file->wait_written(timeout);
}

spdlog::logger& logger(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(target);
  if (it == r.loggers.end()) {
    auto lg = std::make_shared<spdlog::logger>(std::string(target), r.dispatch);
    // The level is worked out once, here, and again only when apply_levels() runs, so a call for a
    // known target costs one lookup under the lock.
    lg->set_level(r.filter ? r.filter->level_for(target) : spdlog::level::off);
    lg->flush_on(spdlog::level::trace);
    it = r.loggers.emplace(std::string(target), std::move(lg)).first;
  }
  return *it->second;
}

}  // namespace quillfen::logging
