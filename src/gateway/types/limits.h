// What a provider's reply or stream may make the gateway hold once it is read.
//
// The transport bounds the bytes a peer sends; these bound what those bytes
// become: records cost far more held than sent, so a body under the
// transport's limits could otherwise take gigabytes.
#pragma once

#include <cstddef>

#include "json/hold_budget.h"

namespace corvane::gateway {

// Choices read from one OpenAI-compatible reply or chunk. Providers cap the
// choices a request may ask for at about a hundred; past this a reply is
// broken or hostile, and every choice costs far more held than sent, so a
// reply under the body limit could otherwise take gigabytes.
inline constexpr std::size_t kMaxChoices = 10'000;

// Records in one list of a reply, chunk or event that a provider fills one
// per thing it made: a message's annotations and tool calls, a chunk's tool
// call pieces, a message's content blocks. A real reply holds a handful, a
// few hundred at the very most; an element of a few bytes of text becomes a
// record of a hundred or more once read, so past this the reply is broken or
// hostile and fails rather than hold each one. One limit serves them all:
// the reasoning, and what a real reply holds, is the same for each.
inline constexpr std::size_t kMaxListedRecords = 10'000;

// Members one reply, chunk or event makes the gateway hold apart, in all: the
// unknown members of its records, the members of objects read whole (an
// Anthropic content block, an event) and of maps. A real reply holds a few
// per record, a few hundred in all; a member of a few bytes of text costs
// near a hundred held, so past this the reply is broken or hostile and fails
// rather than hold each one.
inline constexpr std::size_t kMaxHeldMembers = 100'000;

// What one reply, chunk or event may make the gateway hold: the lists above
// counted together, so that many lists (one per choice) cannot each come
// near their limit, and the members above.
inline constexpr json::HoldBudget::Limits kReplyHold{.listed = kMaxListedRecords, .members = kMaxHeldMembers};

// Distinct tool calls (choice and producer index) one stream numbers for the
// caller. A real stream makes a handful, a few hundred at the very most; the
// numbering lives as long as the stream, so past this the stream is broken or
// hostile and ends rather than grow without bound.
inline constexpr std::size_t kMaxStreamToolCalls = 100'000;

}  // namespace corvane::gateway
