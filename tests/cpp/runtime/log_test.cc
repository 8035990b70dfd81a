/*
 * Tests the logging front end. Events go to a single process-wide sink, installed with set_sink or
 * for one scope with ScopedSink. The installed sink's enabled decides which levels and targets get
 * through, and CapturingSink records each event with its fields in order so tests can read them
 * back. The last test has threads log while the sinks are swapped under them.
 */
#include "runtime/log.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvane::log {
namespace {

TEST(Log, NothingIsEnabledWithoutASink) {
  // set_sink returns the sink it replaces, so a null result shows that nothing was installed
  // before.
  ASSERT_EQ(set_sink(nullptr), nullptr);  // empty by default
  EXPECT_FALSE(enabled(Level::Error, target::client));
  warn(target::client, "dropped");  // goes nowhere, and must not fail
}

TEST(Log, CapturingSinkKeepsEventsWithTheirFieldsInOrder) {
  auto sink = std::make_shared<CapturingSink>();
  ScopedSink scope(sink);
  // The capturing sink reports even Trace as enabled, so it accepts everything that is logged.
  EXPECT_TRUE(enabled(Level::Trace, target::oauth));

  warn(target::registry, "replaced", {{"provider", "openai"}, {"roster", std::string("r.yaml")}});
  info(target::credentials, "providers available",
       {{"providers", std::vector<std::string>{"a", "b"}}, {"models", 89u}});

  std::vector<Event> events = sink->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, Level::Warn);
  EXPECT_EQ(events[0].target, "corvane::registry");
  EXPECT_EQ(events[0].message, "replaced");
  // The roster was given as a std::string and is compared with a literal, so the two forms of text
  // must compare equal.
  EXPECT_EQ(events[0].fields, (std::vector<Field>{{"provider", "openai"}, {"roster", "r.yaml"}}));
  EXPECT_EQ(events[1].level, Level::Info);
  // field looks a value up by name, and if_list and if_count read it as one kind.
  EXPECT_EQ(*events[1].field("providers")->if_list(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*events[1].field("models")->if_count(), 89u);
  // An absent field gives nullptr rather than failing.
  EXPECT_EQ(events[1].field("error"), nullptr);
  // events(target) keeps only the events logged under that target.
  EXPECT_EQ(sink->events(target::registry).size(), 1u);
}

TEST(Log, ScopedSinkPutsThePreviousSinkBack) {
  auto outer = std::make_shared<CapturingSink>();
  ScopedSink outer_scope(outer);
  {
    auto inner = std::make_shared<CapturingSink>();
    ScopedSink inner_scope(inner);
    info(target::client, "inner");
    EXPECT_EQ(inner->events().size(), 1u);
  }
  info(target::client, "outer");
  ASSERT_EQ(outer->events().size(), 1u);
  EXPECT_EQ(outer->events()[0].message, "outer");
}

TEST(Log, ASinkChoosesWhatItReceives) {
  struct WarningsOnly : Sink {
    // By these checks Info is filtered out and Warn is let in, so this sink keeps Warn and
    // whatever sorts below it.
    bool enabled(Level level, std::string_view) const override { return level <= Level::Warn; }
    void receive(const Event& event) override { messages.push_back(event.message); }
    std::vector<std::string> messages;
  };
  auto sink = std::make_shared<WarningsOnly>();
  ScopedSink scope(sink);
  EXPECT_FALSE(enabled(Level::Info, target::client));
  EXPECT_TRUE(enabled(Level::Warn, target::client));
  info(target::client, "kept out");
  warn(target::client, "let in");
  EXPECT_EQ(sink->messages, std::vector<std::string>{"let in"});
}

// Eight threads each log 500 events while the main thread installs 100 new sinks.
TEST(Log, EveryEventReachesExactlyOneSinkWhileSinksChange) {
  auto first = std::make_shared<CapturingSink>();
  ScopedSink scope(first);
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([] {
      for (unsigned i = 0; i < 500; ++i) warn(target::client, "event", {{"i", i}});
    });
  std::vector<std::shared_ptr<CapturingSink>> sinks{first};
  for (int i = 0; i < 100; ++i) {
    sinks.push_back(std::make_shared<CapturingSink>());
    set_sink(sinks.back());
  }
  for (std::thread& t : threads) t.join();
  std::size_t total = 0;
  // Adding up the counts of all 101 sinks must give exactly 8 × 500 = 4000, so no event is lost or
  // delivered twice during a swap.
  for (const auto& sink : sinks) total += sink->events().size();
  EXPECT_EQ(total, 8u * 500u);
}

}  // namespace
}  // namespace corvane::log
