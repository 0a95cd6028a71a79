#include "core/files/expiry_alarm.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>

namespace quillane {
namespace {

TEST(SteadyTimerAlarm, FiresOnceAtTheLastTimeSet) {
  boost::asio::io_context loop;
  auto alarm = makeSteadyTimerAlarm(loop.get_executor());
  std::vector<std::string> fired;
  Date firedAt;
  alarm->setAt(Date::now() + 30, [&](Date) { fired.push_back("replaced"); });
  const Date due = Date::now() + 0.05;
  alarm->setAt(due, [&](Date now) {
    fired.push_back("last");
    firedAt = now;
  });
  loop.run_for(std::chrono::seconds(2));
  EXPECT_EQ(fired, std::vector<std::string>{"last"});
  EXPECT_GE(firedAt, due - 0.01);
}

TEST(SteadyTimerAlarm, AnAlarmThatIsGoneNeverFires) {
  boost::asio::io_context loop;
  bool fired = false;
  {
    auto alarm = makeSteadyTimerAlarm(loop.get_executor());
    alarm->setAt(Date::now(), [&](Date) { fired = true; });
  }
  loop.run_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fired);
}

}  // namespace
}  // namespace quillane
