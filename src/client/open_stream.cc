/*
 * Implements the hand-off between a next-chunk call and its caller, the handling of a stream
 * inherited across fork, and the single read that turns a reader's next chunk into a stream item.
 * A call holding the fair lock first asks take_handed_back. That waits on decided_ until decide
 * records the caller's choice or kHandOffGrace runs out. hand_off then parks the new outcome in
 * handed_ as Open. hold_hand_off guards hand_off_ and handed_, and clears them the first time they
 * are held in a child process.
 */
#include "client/open_stream.h"

#include <utility>

#include "client/stream_state.h"
#include "gateway/openai_compat/api/chat_completions/chunk_translation.h"
#include "protocol/http/client.h"
#include "runtime/async.h"
#include "runtime/runtime.h"

namespace corvane {

// refused_in_ starts at this process's generation, so only a different generation can win the
// compare-exchange in inherited_outcome.
OpenStream::OpenStream(std::unique_ptr<StreamState> state)
    : state_(std::move(state)),
      provider_(state_->provider),
      generation_(runtime::process_generation()),
      refused_in_(generation_) {}
OpenStream::~OpenStream() = default;

std::unique_lock<runtime::ForkSafeMutex> OpenStream::hold_hand_off() {
  std::unique_lock lock(hand_off_mutex_);
  if (hand_off_mutex_.first_hold_in_child()) [[unlikely]] {
    // An outcome handed to a caller of the parent's, who never decides here.
    hand_off_ = HandOffState::None;
    handed_.reset();
  }
  return lock;
}

runtime::Async<std::optional<ChunkText>> OpenStream::take_handed_back() {
  // The deadline is fixed once, before the loop, so wake-ups that find the outcome still Open
  // never stretch the total wait past kHandOffGrace.
  const auto deadline = std::chrono::steady_clock::now() + kHandOffGrace;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    {
      const auto lock = hold_hand_off();
      if (hand_off_ == HandOffState::None) co_return std::nullopt;
      // Returned means the caller turned the outcome down. An elapsed deadline takes a still-Open
      // outcome anyway, after which the caller's decide finds None and returns false.
      if (hand_off_ == HandOffState::Returned || left <= left.zero()) {
        hand_off_ = HandOffState::None;
        co_return *std::exchange(handed_, nullptr);
      }
    }
    // Waits outside the hand-off lock for decide's notify or the time left, then loops to recheck
    // the state under the lock.
    auto decided = decided_.wait_for(left);
    co_await std::move(decided);
  }
}

void OpenStream::hand_off(std::shared_ptr<const ChunkText> outcome) noexcept {
  const auto lock = hold_hand_off();
  hand_off_ = HandOffState::Open;
  handed_ = std::move(outcome);
}

bool OpenStream::decide(bool keep) noexcept {
  if (inherited()) return true;  // its lock may have been held by a thread of the parent
  {
    const auto lock = hold_hand_off();
    // None here means take_handed_back already claimed the outcome after the grace ran out, so it
    // now belongs to another call.
    if (hand_off_ != HandOffState::Open) return false;
    if (keep) {
      hand_off_ = HandOffState::None;
      handed_.reset();
    } else {
      hand_off_ = HandOffState::Returned;
    }
  }
  // Notifies after the lock is released, waking a call waiting in take_handed_back.
  decided_.notify();
  return true;
}

bool OpenStream::inherited() const noexcept { return generation_ != runtime::process_generation(); }

ChunkText OpenStream::inherited_outcome() {
  const std::uint64_t here = runtime::process_generation();
  std::uint64_t last = refused_in_.load();
  // Only the first call in a generation wins the exchange and gets the failure; later or racing
  // calls get nullopt, the end. With refused_in_ at 5 in generation 6, the first call stores 6 and
  // fails; the next sees 6 and ends.
  if (last == here || !refused_in_.compare_exchange_strong(last, here)) return std::nullopt;
  http::Failure failure = http::inherited_failure();
  gateway::Error error(gateway::Error::Network{std::string(provider_), {failure.code, std::move(failure.message)}});
  return std::unexpected(error.to_wire_json());
}

runtime::Async<StreamItem> read_stream_item(StreamState& state) {
  // Once a chunk could not be rendered, each later read reports the end without touching the
  // reader.
  if (state.refused) co_return StreamItem(StreamEnd{});
  auto read = std::visit([](auto& reader) { return reader.next(); }, state.reader);
  auto chunk = co_await std::move(read);
  if (!chunk) co_return StreamItem(std::move(chunk.error()));
  // An Ok holding no chunk is the reader's end of body.
  if (!*chunk) co_return StreamItem(StreamEnd{});
  auto rendered =
      openai::render_openai_chunk(std::move(**chunk), state.provider, state.numbering, state.opened_at);
  if (!rendered) {
    // The provider's chunk read well but cannot be given to the caller: as
    // after a reader's own failure, only the end follows.
    state.refused = true;
    state.numbering = gateway::ToolCallNumbering();
    co_return StreamItem(std::move(rendered.error()));
  }
  // Every rendered chunk carries the model key the caller asked for.
  rendered->model = state.model_key;
  co_return StreamItem(std::move(*rendered));
}

}  // namespace corvane
