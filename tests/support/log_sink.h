// Collects the process logger's entries as "TAG message" lines for one
// scope, then restores the logger's initial state.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/logger.h"

namespace korvex::testing {

// Installs itself in the one process-wide logger, so keep a single sink alive at a time: the
// destructor resets that logger whichever sink was set up last.
class LogSink {
 public:
  LogSink() {
    auto& logger = log::Logger::Instance();
    logger.SetFormatter(std::make_unique<LineFormatter>());
    logger.SetOutput(std::make_unique<Collector>(state_));
  }
  ~LogSink() { log::Logger::Instance().Reset(); }
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  [[nodiscard]] std::vector<std::string> Lines() const {
    // The copy is made while the lock is held, so a thread that is still logging cannot change the
    // vector under it.
    std::lock_guard lock(state_->mutex);
    return state_->lines;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
  };
  class LineFormatter : public log::Formatter {
   public:
    std::string Format(const log::Entry& entry) override {
      return std::string(log::Tag(entry.level)) + " " + std::string(entry.message);
    }
  };
  class Collector : public log::Writer {
   public:
    explicit Collector(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Status Write(std::string_view bytes) override {
      std::lock_guard lock(state_->mutex);
      // Each call adds one element and does not split at line feeds, so a message of several lines
      // stays whole.
      state_->lines.emplace_back(bytes);
      return {};
    }

   private:
    // Shared with the sink, so the state outlives whichever of the two goes first.
    std::shared_ptr<State> state_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace korvex::testing
