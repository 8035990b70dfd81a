/*
 * Keeps one process-wide sink in a holder that is built on first use and never destroyed. `emit`
 * and `enabled` read the sink through `current`, which checks an atomic flag before taking the
 * lock, so logging with no sink installed takes no lock. `emit` turns borrowed `FieldArg`s into
 * owned `Field`s only after the sink accepts the level and target. `CapturingSink` stores copies
 * of events under its own mutex.
 */
#include "runtime/log.h"

#include <atomic>

#include "runtime/first_use.h"
#include "runtime/runtime.h"

namespace corvane::log {
namespace {

// The sink, and a flag that lets the common case (no sink) skip the lock.
struct Installed {
  // A runtime process lock, so `corvane_runtime_before_fork` holds it across fork and no child
  // inherits it locked by another thread.
  std::mutex& mutex = runtime::process_lock(runtime::ProcessLock::kLogSink);
  std::shared_ptr<Sink> sink;
  std::atomic<bool> present{false};
};

// Never destroyed: runtime threads may still log while static destructors run.
Installed& installed() {
  static constinit std::atomic<Installed*> instance{nullptr};
  return runtime::made_on_first_use(instance, [] { return new Installed(); });  // NOLINT(cppcoreguidelines-owning-memory)
}

std::shared_ptr<Sink> current() {
  Installed& in = installed();
  if (!in.present.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(in.mutex);
  // Returns a shared copy, so the sink stays alive during the call even if `set_sink` replaces it
  // meanwhile.
  return in.sink;
}

}  // namespace

std::string_view name(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "UNKNOWN";
}

const FieldValue* Event::field(std::string_view name) const noexcept {
  for (const Field& f : fields)
    if (f.name == name) return &f.value;
  return nullptr;
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  Installed& in = installed();
  std::lock_guard lock(in.mutex);
  // Stored under the lock, so a reader that sees true and then locks gets the current sink, which
  // may be null if it was just removed.
  in.present.store(sink != nullptr, std::memory_order_release);
  return std::exchange(in.sink, std::move(sink));
}

bool enabled(Level level, std::string_view target) {
  std::shared_ptr<Sink> sink = current();
  return sink && sink->enabled(level, target);
}

Field FieldArg::to_field() const {
  if (const auto* text = std::get_if<std::string_view>(&value_)) return {std::string(name_), *text};
  if (const auto* count = std::get_if<std::uint64_t>(&value_)) return {std::string(name_), *count};
  return {std::string(name_), *std::get<const std::vector<std::string>*>(value_)};
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<FieldArg> fields) {
  std::shared_ptr<Sink> sink = current();
  // Checked before any allocation, so a rejected event copies nothing.
  if (!sink || !sink->enabled(level, target)) return;
  std::vector<Field> owned;
  owned.reserve(fields.size());
  for (const FieldArg& field : fields) owned.push_back(field.to_field());
  sink->receive(Event{level, std::string(target), std::string(message), std::move(owned)});
}

void CapturingSink::receive(const Event& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

std::vector<Event> CapturingSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<Event> CapturingSink::events(std::string_view target) const {
  std::lock_guard lock(mutex_);
  std::vector<Event> out;
  for (const Event& e : events_)
    if (e.target == target) out.push_back(e);
  return out;
}

}  // namespace corvane::log
