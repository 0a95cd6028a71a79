// Claims on names, within this process and across processes.
#include "platform/path_claim.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "shared/crypto/secure_random.h"
#include "shared/text/bytes.h"

namespace quillane {
namespace {

// A name no other test run uses.
std::string freshName() { return "test " + hexEncode(secureRandomBytes(8)); }

// Looking whether a name is held takes nothing, however often it is looked at.
TEST(PathClaimTest, OneHolderAtATimeUntilItLetsGo) {
  const std::string name = freshName();
  EXPECT_FALSE(PathClaim::isHeld(name));
  auto first = PathClaim::tryToClaim(name);
  ASSERT_TRUE(first);
  for (int look = 0; look < 5; ++look) EXPECT_TRUE(PathClaim::isHeld(name)) << "look " << look;
  EXPECT_FALSE(PathClaim::tryToClaim(name));
  EXPECT_TRUE(PathClaim::tryToClaim(freshName())) << "another name is claimed apart";
  first.reset();
  EXPECT_FALSE(PathClaim::isHeld(name));
  EXPECT_TRUE(PathClaim::tryToClaim(name));
}

// A holder killed outright leaves nothing behind: the name is free the moment it is gone.
TEST(PathClaimTest, AClaimGoesWithAKilledProcess) {
  const std::string name = freshName();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto claim = PathClaim::tryToClaim(name);
    const char held = claim ? 'y' : 'n';
    (void)!::write(ready[1], &held, 1);
    for (;;) ::pause();
  }
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(held, 'y');
  EXPECT_FALSE(PathClaim::tryToClaim(name));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(PathClaim::tryToClaim(name));
}

}  // namespace
}  // namespace quillane
