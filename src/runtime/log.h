// Structured log events: a level, a target, a message and named fields.
//
// Events go to one process-wide sink, which is empty by default: a library
// writes nothing on its own, and an application (or a test) decides where
// events go by installing a sink. Emitting with no sink installed costs one
// atomic load, and fields are borrowed until a sink wants the event; callers
// that must do real work to build a field (sorting a list, say) ask `enabled`
// first.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::log {

enum class Level : std::uint8_t { Error, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
[[nodiscard]] std::string_view name(Level level) noexcept;

// The targets events are filed under, one per area of the client.
namespace target {
inline constexpr std::string_view client = "corvane::client";
inline constexpr std::string_view registry = "corvane::registry";
inline constexpr std::string_view credentials = "corvane::credentials";
inline constexpr std::string_view oauth = "corvane::auth::oauth";
inline constexpr std::string_view runtime = "corvane::runtime";
}  // namespace target

// A field's value: a text, a count, or a list of texts.
class FieldValue {
 public:
  FieldValue(std::string text) noexcept : value_(std::move(text)) {}
  FieldValue(std::string_view text) : value_(std::string(text)) {}
  FieldValue(const char* text) : value_(std::string(text)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FieldValue(T count)
  noexcept : value_(static_cast<std::uint64_t>(count)) {}
  FieldValue(std::vector<std::string> list) noexcept : value_(std::move(list)) {}

  // The held alternative, or null when the value is of another kind.
  [[nodiscard]] const std::string* if_text() const noexcept { return std::get_if<std::string>(&value_); }
  [[nodiscard]] const std::uint64_t* if_count() const noexcept { return std::get_if<std::uint64_t>(&value_); }
  [[nodiscard]] const std::vector<std::string>* if_list() const noexcept {
    return std::get_if<std::vector<std::string>>(&value_);
  }

  friend bool operator==(const FieldValue&, const FieldValue&) = default;

 private:
  std::variant<std::string, std::uint64_t, std::vector<std::string>> value_;
};

struct Field {
  std::string name;
  FieldValue value;

  friend bool operator==(const Field&, const Field&) = default;
};

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;  // in the order the emitter gave them

  // The first field of that name, or null.
  [[nodiscard]] const FieldValue* field(std::string_view name) const noexcept;
};

// Where events go. `receive` may be called from any thread, concurrently.
class Sink {
 public:
  virtual ~Sink() = default;
  // Whether events of this level and target are wanted; asked before they are built.
  [[nodiscard]] virtual bool enabled(Level /*level*/, std::string_view /*target*/) const { return true; }
  virtual void receive(const Event& event) = 0;
};

// Installs the process-wide sink (null removes it) and returns the one it replaces.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);

// Whether an event of this level and target would reach a sink.
[[nodiscard]] bool enabled(Level level, std::string_view target);

// A field as an emitter hands it over: the name and the value are borrowed
// (from the emitter's own values, or temporaries that live until the emit
// call returns) and copied into an Event only when a sink wants it, so an
// event nobody listens to allocates nothing.
class FieldArg {
 public:
  FieldArg(std::string_view name, std::string_view text) noexcept : name_(name), value_(text) {}
  FieldArg(std::string_view name, const std::string& text) noexcept
      : name_(name), value_(std::string_view(text)) {}
  FieldArg(std::string_view name, const char* text) noexcept : name_(name), value_(std::string_view(text)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FieldArg(std::string_view name, T count)
  noexcept : name_(name), value_(static_cast<std::uint64_t>(count)) {}
  FieldArg(std::string_view name, const std::vector<std::string>& list) noexcept
      : name_(name), value_(&list) {}

  // The owned field an Event holds.
  [[nodiscard]] Field to_field() const;

 private:
  std::string_view name_;
  std::variant<std::string_view, std::uint64_t, const std::vector<std::string>*> value_;
};

// Hands the event to the sink, when there is one and it wants the event; only
// then is the event built.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<FieldArg> fields = {});

inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<FieldArg> fields = {}) {
  emit(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<FieldArg> fields = {}) {
  emit(Level::Info, target, message, fields);
}

// Keeps every event it receives, for tests to look at.
class CapturingSink final : public Sink {
 public:
  void receive(const Event& event) override;
  // A copy of the events received so far, in order.
  [[nodiscard]] std::vector<Event> events() const;
  // Those of one target only.
  [[nodiscard]] std::vector<Event> events(std::string_view target) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Installs a sink for the life of a scope and puts the previous one back.
class ScopedSink {
 public:
  explicit ScopedSink(std::shared_ptr<Sink> sink) : previous_(set_sink(std::move(sink))) {}
  ~ScopedSink() { set_sink(std::move(previous_)); }
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  std::shared_ptr<Sink> previous_;
};

}  // namespace corvane::log
