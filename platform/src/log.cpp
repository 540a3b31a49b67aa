#include "platform/log.h"

#include <syslog.h>

#include <mutex>
#include "thread_annotations.h"

namespace platform {
namespace log_format {

std::string render(std::string_view format, std::span<const Argument> arguments) {
  std::string out;
  out.reserve(format.size() + 16 * arguments.size());
  std::size_t used = 0;
  std::size_t from = 0;
  for (;;) {
    const Placeholder p = nextPlaceholder(format, from);
    if (p.end == 0) break;
    out.append(format.substr(from, p.begin - from));
    from = p.end;
    if (p.literalPercent) {
      out.push_back('%');
      continue;
    }
    if (!p.valid || used == arguments.size() || arguments[used].kind != p.kind) {
      out.append(format.substr(p.begin, p.end - p.begin));
      continue;
    }
    const Argument& argument = arguments[used++];
    if (p.isPrivate) {
      out.append("<private>");
    } else if (argument.kind == Kind::text) {
      out.append(argument.text);
    } else {
      if (argument.isNegative) out.push_back('-');
      out.append(std::to_string(argument.magnitude));
    }
  }
  out.append(format.substr(from));
  return out;
}

}  // namespace log_format

namespace {

vantorq::Mutex loggerMutex;
LogCapture* activeCapture GUARDED_BY(loggerMutex) = nullptr;

int syslogPriority(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return LOG_DEBUG;
    case LogLevel::info:
      return LOG_INFO;
    case LogLevel::notice:
      return LOG_NOTICE;
    case LogLevel::error:
      return LOG_ERR;
  }
  return LOG_NOTICE;
}

}  // namespace

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::write(LogLevel level, std::string_view line) const {
  {
    vantorq::MutexLock lock(loggerMutex);
    if (activeCapture != nullptr) activeCapture->records_.push_back({level, std::string(line)});
  }
  // The line is data, never a format.
  syslog(LOG_USER | syslogPriority(level), "[%s:%s] %.*s", subsystem_.c_str(), category_.c_str(),
         static_cast<int>(line.size()), line.data());
}

LogCapture::LogCapture() {
  vantorq::MutexLock lock(loggerMutex);
  previous_ = activeCapture;
  activeCapture = this;
}

LogCapture::~LogCapture() {
  vantorq::MutexLock lock(loggerMutex);
  activeCapture = previous_;
}

std::vector<LogRecord> LogCapture::records() const {
  vantorq::MutexLock lock(loggerMutex);
  return records_;
}

std::vector<std::string> LogCapture::lines() const {
  vantorq::MutexLock lock(loggerMutex);
  std::vector<std::string> lines;
  lines.reserve(records_.size());
  for (const auto& record : records_) lines.push_back(record.line);
  return lines;
}

void LogCapture::clear() {
  vantorq::MutexLock lock(loggerMutex);
  records_.clear();
}

}  // namespace platform
