#include "xp/CInstanceLock.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "xp/tests/BoardFixture.h"

namespace XP
{
namespace Test
{

class CInstanceLockTest : public BoardFixture
{
protected:
    void SetUp() override
    {
        BoardFixture::SetUp();
        std::filesystem::create_directories(Host("/run"));
    }

    static constexpr const char* PATH = "/run/app.lock";
};

// Only one holder at a time, also inside one process; the lock goes with its holder and the
// file stays.
TEST_F(CInstanceLockTest, OneHolderAtATime)
{
    {
        CInstanceLock first;
        ASSERT_EQ(first.Take(PATH), CInstanceLock::LOCK_TAKEN);
        EXPECT_TRUE(first.IsHeld());
        EXPECT_EQ(first.Take(PATH), CInstanceLock::LOCK_TAKEN) << "taking it again while held";
        CInstanceLock second;
        EXPECT_EQ(second.Take(PATH), CInstanceLock::LOCK_HELD_ELSEWHERE);
        EXPECT_FALSE(second.IsHeld());
    }
    EXPECT_TRUE(std::filesystem::exists(Host(PATH)));
    // flock needs no write access: a file others may read could be held by any of them.
    EXPECT_EQ(std::filesystem::status(Host(PATH)).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    CInstanceLock later;
    EXPECT_EQ(later.Take(PATH), CInstanceLock::LOCK_TAKEN);
}

// A child forked after the lock was taken (a daemon detaching) holds it on after the parent
// let go of it; when the child ends, the lock is free again.
TEST_F(CInstanceLockTest, ForkedChildKeepsItAndItsEndFreesIt)
{
    int toChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    auto lock = std::make_unique<CInstanceLock>();
    ASSERT_EQ(lock->Take(PATH), CInstanceLock::LOCK_TAKEN);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ::close(toChild[1]);
        char byte = 0;
        // Holds the inherited lock until the parent closes its end of the pipe.
        _exit(::read(toChild[0], &byte, 1) == 0 ? 0 : 1);
    }
    ::close(toChild[0]);
    lock.reset();
    CInstanceLock other;
    EXPECT_EQ(other.Take(PATH), CInstanceLock::LOCK_HELD_ELSEWHERE);
    ::close(toChild[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(other.Take(PATH), CInstanceLock::LOCK_TAKEN);
}

TEST_F(CInstanceLockTest, FailuresAreNotTakenForAHeldLock)
{
    CInstanceLock lock;
    EXPECT_EQ(lock.Take("/missing/app.lock"), CInstanceLock::LOCK_FAILED);
    ASSERT_EQ(::symlink("/etc/passwd", Host("/run/link.lock").c_str()), 0);
    EXPECT_EQ(lock.Take("/run/link.lock"), CInstanceLock::LOCK_FAILED) << "a link is never followed";
    EXPECT_FALSE(lock.IsHeld());
}

}  // namespace Test
}  // namespace XP
