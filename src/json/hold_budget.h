// What one read of a provider's reply or stream event may build beyond the
// records its text plainly maps to.
//
// Each bounded list has its own limit, but a body repeats them: ten thousand
// choices each listing ten thousand annotations would each pass. And a
// member held costs near a hundred bytes where its text may take six. A read
// that installs a budget counts, across the whole body, the elements of its
// listed lists (annotations, tool calls, content blocks, at any depth) and
// every member and element it holds apart: a record's unknown members, the
// members and elements of an object or array read into a tree, a map's
// entries, the elements of a list of strings or of any values. Past either
// limit the read fails, naming the limit, and what it built so far is
// dropped.
//
// The budget is installed on the calling thread for the length of one
// synchronous read; reads with none installed count nothing. A budget made
// while another is installed counts on its own until it goes (a second
// reading of text the outer one counted, for the error it may carry, is not
// counted twice).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::json {

class HoldBudget {
 public:
  struct Limits {
    std::size_t listed;   // elements of listed lists, in all
    std::size_t members;  // members and elements held apart, in all
  };

  explicit HoldBudget(Limits limits) noexcept;
  ~HoldBudget();
  HoldBudget(const HoldBudget&) = delete;
  HoldBudget& operator=(const HoldBudget&) = delete;

  // The budget installed on this thread, or null.
  [[nodiscard]] static HoldBudget* current() noexcept;

  // Counts `n` elements of the listed list `name`; false once the elements
  // counted pass the limit.
  [[nodiscard]] bool take_listed(std::size_t n, std::string_view name) noexcept;
  // Counts one member or element held apart; false once past the limit.
  [[nodiscard]] bool take_member() noexcept;
  // Listed elements that may still be counted.
  [[nodiscard]] std::size_t listed_left() const noexcept { return limits_.listed - listed_; }
  // Members that may still be counted: room taken ahead for an object's
  // members stays within what the read may hold.
  [[nodiscard]] std::size_t members_left() const noexcept;

  // The counts so far, to come back to when a reading is dropped and the
  // same text read again another way (a union's next arm), so that nothing
  // is counted twice. What a dropped reading read into a value held as text
  // stays read into, and stays counted (see settled). A limit once passed
  // stays passed: the dropped reading may have left such a value read into
  // only in part.
  struct Mark {
    std::size_t listed;
    std::size_t members;
    std::size_t settled;
  };
  [[nodiscard]] Mark mark() const noexcept { return {listed_, members_, settled_}; }
  void rewind(Mark m) noexcept {
    listed_ = m.listed;
    members_ = m.members + (settled_ - m.settled);
  }
  // Of the members counted so far, `n` were just read into a value held as
  // text: they are held as long as that value is, whatever reading asked.
  void settled(std::size_t n) noexcept { settled_ += n; }
  [[nodiscard]] std::size_t members_counted() const noexcept { return members_; }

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
  std::size_t settled_ = 0;  // of members_, those read into values held as text
  Passed passed_ = Passed::None;
  std::string_view list_;  // the listed list that passed the limit: a member name of a record
  HoldBudget* outer_;  // installed again when this one goes
};

// Room to take ahead for `room` members of one object: no more than the
// budget, when there is one, lets it hold.
[[nodiscard]] inline std::size_t room_within(const HoldBudget* budget, std::size_t room) noexcept {
  if (!budget) return room;
  const std::size_t most = budget->members_left() + 1;
  return room < most ? room : most;
}

// Where the installed budget's counts stand, if one is installed: a reading
// about to be tried, and dropped if it fails, marks first and rewinds after.
class BudgetMark {
 public:
  BudgetMark() noexcept : budget_(HoldBudget::current()), at_(budget_ ? budget_->mark() : HoldBudget::Mark{}) {}
  void rewind() const noexcept {
    if (budget_) budget_->rewind(at_);
  }

 private:
  HoldBudget* budget_;
  HoldBudget::Mark at_;
};

}  // namespace corvane::json
