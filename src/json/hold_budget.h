// What one read of a provider's reply or stream event may build beyond the
// records its text plainly maps to.
//
// Each bounded list and each object has its own limit, but a body repeats
// them: ten thousand choices each listing ten thousand annotations, or each
// holding ten thousand members the client does not know, would each pass.
// A read that installs a budget counts, across the whole body, the elements
// of its listed lists (annotations, tool calls, content blocks) and the
// members of every object past that object's first kFreeMembers (a record's
// unknown members, an object read into a tree). Past either limit the read
// fails, naming the limit, and what it built so far is dropped.
//
// The budget is installed on the calling thread for the length of one
// synchronous read; reads with none installed count nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::json {

class HoldBudget {
 public:
  struct Limits {
    std::size_t listed;   // elements of listed lists, in all
    std::size_t members;  // members past each object's first kFreeMembers, in all
  };
  // An object's members up to this many are not counted: every real record
  // and tree object holds fewer, and the count costs nothing for them.
  static constexpr std::size_t kFreeMembers = 16;

  explicit HoldBudget(Limits limits) noexcept;
  ~HoldBudget();
  HoldBudget(const HoldBudget&) = delete;
  HoldBudget& operator=(const HoldBudget&) = delete;

  // The budget installed on this thread, or null.
  [[nodiscard]] static HoldBudget* current() noexcept;

  // Counts `n` elements of the listed list `name`; false once the elements
  // counted pass the limit.
  [[nodiscard]] bool take_listed(std::size_t n, std::string_view name) noexcept;
  // Counts one member past an object's first kFreeMembers; false once past
  // the limit.
  [[nodiscard]] bool take_member() noexcept;
  // Members that may still be counted: room taken ahead for an object's
  // members stays within what the read may hold.
  [[nodiscard]] std::size_t members_left() const noexcept;

  // Whether a limit was passed. A read that could not fail where it passed
  // it (a value held as text, read into on first use) stops building and
  // leaves this set for the owner of the budget to report.
  [[nodiscard]] bool exceeded() const noexcept { return passed_ != Passed::None; }
  // The fault for the limit passed.
  [[nodiscard]] std::string message() const;

 private:
  enum class Passed : unsigned char { None, Listed, Members };

  Limits limits_;
  std::size_t listed_ = 0;
  std::size_t members_ = 0;
  Passed passed_ = Passed::None;
  std::string_view list_;  // the listed list that passed the limit: a member name of a record
  HoldBudget* outer_;
};

// Room to take ahead for `room` members of one object: no more than the
// budget, when there is one, lets it hold.
[[nodiscard]] inline std::size_t room_within(const HoldBudget* budget, std::size_t room) noexcept {
  if (!budget) return room;
  const std::size_t most = budget->members_left() + HoldBudget::kFreeMembers + 1;
  return room < most ? room : most;
}

}  // namespace corvane::json
