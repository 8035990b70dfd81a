/*
 * Keeps one budget per thread as a stack linked through outer_. Construction installs the new
 * budget and destruction restores the outer one, so budgets must end in reverse order of creation.
 * The take functions count against limits_, and only the first limit passed is kept for message.
 */
#include "json/hold_budget.h"

#include "json/messages.h"

namespace corvane::json {
namespace {

thread_local HoldBudget* installed = nullptr;

}  // namespace

HoldBudget::HoldBudget(Limits limits) noexcept : limits_(limits), outer_(installed) { installed = this; }

HoldBudget::~HoldBudget() { installed = outer_; }

HoldBudget* HoldBudget::current() noexcept { return installed; }

bool HoldBudget::take_listed(std::size_t n, std::string_view name) noexcept {
  // Comparing with the room left cannot overflow, as listed_ + n could. Pinning the count at the
  // limit makes listed_left zero.
  if (n > limits_.listed - listed_) {
    listed_ = limits_.listed;
    if (passed_ == Passed::None) {
      passed_ = Passed::Listed;
      list_ = name;
    }
    return false;
  }
  listed_ += n;
  return true;
}

bool HoldBudget::take_member() noexcept {
  if (members_ == limits_.members) {
    if (passed_ == Passed::None) passed_ = Passed::Members;
    return false;
  }
  ++members_;
  return true;
}

std::size_t HoldBudget::members_left() const noexcept { return limits_.members - members_; }

std::string HoldBudget::message() const {
  switch (passed_) {
    case Passed::Listed: return messages::too_many_listed(list_, limits_.listed);
    case Passed::Members: return messages::too_many_members(limits_.members);
    case Passed::None: break;
  }
  return {};
}

}  // namespace corvane::json
