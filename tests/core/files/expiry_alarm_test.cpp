#include "core/files/expiry_alarm.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "test_support/manual_time_source.h"

namespace quillane {
namespace {

class ExpiryAlarmTest : public ::testing::Test {
 protected:
  void advance(double seconds) {
    time->advance(seconds);
    loop.poll();
    loop.restart();
  }

  boost::asio::io_context loop;
  const std::shared_ptr<ManualTimeSource> time = std::make_shared<ManualTimeSource>();
  std::shared_ptr<ExpiryAlarm> alarm = makeExpiryAlarm(loop.get_executor(), time);
  std::vector<std::string> fired;
};

TEST_F(ExpiryAlarmTest, FiresOnceAtTheLastTimeSetWithTheTimeItFired) {
  Date firedAt;
  alarm->setAt(time->now() + 30, [&](Date) { fired.push_back("replaced"); });
  const Date due = time->now() + 5;
  alarm->setAt(due, [&](Date now) {
    fired.push_back("last");
    firedAt = now;
  });
  advance(4);
  EXPECT_TRUE(fired.empty());
  advance(1);
  EXPECT_EQ(fired, std::vector<std::string>{"last"});
  EXPECT_EQ(firedAt, due);
  advance(60);
  EXPECT_EQ(fired, std::vector<std::string>{"last"});
}

TEST_F(ExpiryAlarmTest, ATimeAlreadyPassedFiresAtOnce) {
  alarm->setAt(time->now() - 10, [&](Date) { fired.push_back("late"); });
  advance(0);
  EXPECT_EQ(fired, std::vector<std::string>{"late"});
}

TEST_F(ExpiryAlarmTest, AnAlarmThatIsGoneNeverFires) {
  alarm->setAt(time->now() + 1, [&](Date) { fired.push_back("gone"); });
  alarm.reset();
  advance(2);
  EXPECT_TRUE(fired.empty());
}

}  // namespace
}  // namespace quillane
