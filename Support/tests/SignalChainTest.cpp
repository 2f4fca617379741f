#include "support/signal_chain.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>

namespace {

// SIGUSR1 for the handlers that return; each test puts back what it found.
constexpr int kSignal = SIGUSR1;

// Who ran, in order: a letter per handler.
char g_calls[8];
std::atomic<int> g_count{0};
int g_infoSignal = 0;

void record(char who) {
  const int at = g_count.fetch_add(1);
  if (at < static_cast<int>(sizeof g_calls)) g_calls[at] = who;
}

std::string calls() { return std::string(g_calls, static_cast<std::size_t>(std::min(g_count.load(), 8))); }

support::SignalLink g_first;
support::SignalLink g_second;

void first(int sig, siginfo_t* info, void* context) {
  record('1');
  g_first.pass_on(sig, info, context);
}

void second(int sig, siginfo_t* info, void* context) {
  record('2');
  g_second.pass_on(sig, info, context);
}

void hostPlain(int) { record('h'); }

void hostWithInfo(int, siginfo_t* info, void*) {
  record('i');
  g_infoSignal = info ? info->si_signo : -1;
}

struct sigaction disposition(int sig) {
  struct sigaction current {};
  ::sigaction(sig, nullptr, &current);
  return current;
}

bool isHandler(const struct sigaction& action, support::SignalLink::Handler handler) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == handler;
}

class SignalChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::sigaction(kSignal, nullptr, &original_);
    g_count = 0;
    g_infoSignal = 0;
  }
  void TearDown() override {
    g_second.uninstall(kSignal, second);
    g_first.uninstall(kSignal, first);
    ::sigaction(kSignal, &original_, nullptr);
  }

  static void setHost(void (*plain)(int), void (*withInfo)(int, siginfo_t*, void*), int flags) {
    struct sigaction host {};
    sigemptyset(&host.sa_mask);
    host.sa_flags = flags;
    if (withInfo) {
      host.sa_sigaction = withInfo;
      host.sa_flags |= SA_SIGINFO;
    } else {
      host.sa_handler = plain;
    }
    ASSERT_EQ(::sigaction(kSignal, &host, nullptr), 0);
  }

  struct sigaction original_ {};
};

TEST_F(SignalChainTest, EachHandlerRunsThenPassesTheSignalOnToTheOneBefore) {
  struct Case {
    const char* name;
    void (*plain)(int);
    void (*withInfo)(int, siginfo_t*, void*);
    const char* expected;
  };
  const Case cases[] = {
      {"plain host handler", hostPlain, nullptr, "21h"},
      {"host handler with siginfo", nullptr, hostWithInfo, "21i"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_count = 0;
    setHost(c.plain, c.withInfo, SA_RESTART);
    ASSERT_TRUE(g_first.install(kSignal, first));
    ASSERT_TRUE(g_second.install(kSignal, second));
    ::raise(kSignal);
    EXPECT_EQ(calls(), c.expected);
    if (c.withInfo) {
      EXPECT_EQ(g_infoSignal, kSignal);
    }
    // The chain stays for the next signal.
    ::raise(kSignal);
    EXPECT_EQ(calls(), std::string(c.expected) + c.expected);

    // Taken out in the reverse order, each puts back what it found.
    EXPECT_TRUE(g_second.uninstall(kSignal, second));
    EXPECT_TRUE(isHandler(disposition(kSignal), first));
    EXPECT_TRUE(g_first.uninstall(kSignal, first));
    const struct sigaction after = disposition(kSignal);
    if (c.withInfo) {
      EXPECT_TRUE(isHandler(after, c.withInfo));
    } else {
      EXPECT_EQ(after.sa_handler, c.plain);
      EXPECT_EQ(after.sa_flags & SA_SIGINFO, 0);
    }
  }
}

// A handler that another has been put in front of stays in the chain: taking
// it out would lose the signal for whatever came before it, and linking it
// again over the one in front would make the two pass the signal round in a
// circle.
TEST_F(SignalChainTest, AHandlerWithAnotherInFrontStaysLinkedAndIsNotLinkedTwice) {
  setHost(hostPlain, nullptr, SA_RESTART);
  ASSERT_TRUE(g_first.install(kSignal, first));
  ASSERT_TRUE(g_second.install(kSignal, second));
  EXPECT_FALSE(g_first.uninstall(kSignal, first));
  EXPECT_TRUE(g_first.linked());
  ::raise(kSignal);
  EXPECT_EQ(calls(), "21h");

  // Linked again while still behind the second one: nothing changes.
  g_count = 0;
  EXPECT_TRUE(g_first.install(kSignal, first));
  EXPECT_TRUE(isHandler(disposition(kSignal), second));
  ::raise(kSignal);
  EXPECT_EQ(calls(), "21h");

  // Once the one in front goes, this one is in front again and can go too.
  EXPECT_TRUE(g_second.uninstall(kSignal, second));
  g_count = 0;
  EXPECT_TRUE(g_first.install(kSignal, first));
  ::raise(kSignal);
  EXPECT_EQ(calls(), "1h");
  EXPECT_TRUE(g_first.uninstall(kSignal, first));
  EXPECT_EQ(disposition(kSignal).sa_handler, hostPlain);
}

TEST_F(SignalChainTest, AnIgnoredSignalStaysIgnored) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(kSignal, &ignore, nullptr), 0);
  EXPECT_FALSE(g_first.install(kSignal, first));
  EXPECT_FALSE(g_first.linked());
  EXPECT_EQ(disposition(kSignal).sa_handler, SIG_IGN);
  ::raise(kSignal);
  EXPECT_EQ(calls(), "");
}

// The kernel would have put the default action back before calling a one-shot
// handler; passed on, it is called the same way.
TEST_F(SignalChainTest, AOneShotHandlerBeforeLeavesTheDefaultActionBehind) {
  setHost(hostPlain, nullptr, SA_RESETHAND);
  ASSERT_TRUE(g_first.install(kSignal, first));
  ::raise(kSignal);
  EXPECT_EQ(calls(), "1h");
  EXPECT_EQ(disposition(kSignal).sa_handler, SIG_DFL);
  EXPECT_FALSE(g_first.linked());
}

// With the default action behind them, the signal still ends the process once
// every handler has run. SIGTERM, as the handlers are meant for it.
support::SignalLink g_termFirst;
support::SignalLink g_termSecond;

void termFirst(int sig, siginfo_t* info, void* context) {
  static const char text[] = "first ran\n";
  (void)!::write(2, text, sizeof text - 1);
  g_termFirst.pass_on(sig, info, context);
}

void termSecond(int sig, siginfo_t* info, void* context) {
  static const char text[] = "second ran\n";
  (void)!::write(2, text, sizeof text - 1);
  g_termSecond.pass_on(sig, info, context);
}

TEST(SignalChainDeathTest, TheDefaultActionEndsTheProcessAfterEveryHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        g_termFirst.install(SIGTERM, termFirst);
        ::raise(SIGTERM);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "^first ran\n$");
  EXPECT_EXIT(
      {
        g_termFirst.install(SIGTERM, termFirst);
        g_termSecond.install(SIGTERM, termSecond);
        ::raise(SIGTERM);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "^second ran\nfirst ran\n$");
}

}  // namespace
