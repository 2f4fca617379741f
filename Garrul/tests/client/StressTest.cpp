// Many streaming calls at once on one manager, half of them given up at random points.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "binding/Binding.hpp"
#include "murmelo/garrul/EphemeralManager.hpp"
#include "support/ClientTestSupport.hpp"

namespace murmelo::garrul {
namespace {

// Eight threads share one manager and split 200 calls, some reading their streams to the end and
// the others dropping them early. Shared atomic counters record how each call went. After the join
// the totals are checked first, then the test polls for what may still be running on other
// threads: live calls, listener releases and cancels.
TEST(Stress, TwoHundredConcurrentCallsHalfGivenUp) {
  testing::useBuildTemporaryFolder();
  auto manager = EphemeralManager::createMock();
  constexpr int kCalls = 200;
  constexpr int kThreads = 8;
  std::atomic<int> finished{0}, givenUp{0}, wrongEnds{0};
  const auto cancelsBefore = binding::turnCancelCount();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(1234 + t);
      // Each thread takes 25 calls. As 8 is a multiple of 4, a thread keeps one kind throughout:
      // threads 0 and 4 read raw streams to the end, 1 and 5 give them up, 2 and 6 read typed
      // ones, 3 and 7 give those up.
      for (int i = t; i < kCalls; i += kThreads) {
        const bool giveUp = i % 2 == 1;
        // These turns give three events, so 0 to 2 is reached before the end. A count above 3
        // would let the stream end first, and the call would be counted as finished.
        const int after = std::uniform_int_distribution<int>(0, 2)(random);
        if (i % 4 < 2) {
          auto stream = manager->send(i % 3 == 0 ? "1 + 2" : "hello");
          int read = 0;
          std::optional<std::string> last;
          while (!(giveUp && read == after) && (last = stream.next())) ++read;
          if (giveUp && read == after) {
            ++givenUp;
          } else if (read > 0) {
            // A raw stream that ends without a text enters no counter, so the sum checked after
            // the join falls short of 200.
            ++finished;
          }
        } else {
          auto stream = manager->sendEvents("hello");
          int read = 0;
          std::optional<TurnEvent> last, event;
          while (!(giveUp && read == after) && (event = stream.next())) {
            ++read;
            last = std::move(event);
          }
          if (giveUp && read == after) {
            ++givenUp;
          } else if (last && last->as<TurnEvent::TurnFinished>()) {
            ++finished;
          } else {
            ++wrongEnds;
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(finished + givenUp, kCalls);
  EXPECT_EQ(givenUp.load(), kCalls / 2);
  EXPECT_EQ(wrongEnds.load(), 0);
  EXPECT_TRUE(testing::eventually([&] { return manager->liveCallCount() == 0; }));
  EXPECT_TRUE(testing::waitForListenerReleases(std::chrono::seconds(30)));
  EXPECT_EQ(binding::ListenerTable::shared().unknownReleases(), 0u);
  EXPECT_TRUE(testing::eventually([&] { return binding::turnCancelCount() == cancelsBefore + kCalls; }))
      << "one cancel per stream: " << binding::turnCancelCount() - cancelsBefore;
  // The manager still works.
  EXPECT_EQ(testing::types(testing::drain(manager->send("hello"))).back(), "turn_finished");
}

}  // namespace
}  // namespace murmelo::garrul
