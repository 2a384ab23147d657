#include "xp/CDaemon.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/Eventually.h"

namespace
{

// The daemon blocks signals process-wide from its thread on, so each case runs it in a
// child process that the test stops like a service manager would.
TEST(CDaemonTest, BlockReturnsOnSigtermOrSigintAndThePidFileComesAndGoes)
{
    for (int stopSignal : {SIGTERM, SIGINT})
    {
        const std::string pidFile =
            std::filesystem::temp_directory_path() / ("xp-daemon-test-" + std::to_string(getpid()) + ".pid");
        std::filesystem::remove(pidFile);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            int code = 1;
            {
                XP::CDaemon daemon(false, pidFile);
                code = daemon.Block() == stopSignal ? 0 : 2;
            }
            if (code == 0 && std::filesystem::exists(pidFile))
            {
                code = 3;
            }
            _exit(code);
        }
        ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(pidFile); }));
        std::string written;
        // The file may exist before its content is flushed.
        ASSERT_TRUE(Eventually(
            [&]
            {
                std::ifstream in(pidFile);
                std::getline(in, written);
                return !written.empty();
            }));
        EXPECT_EQ(written, std::to_string(child));
        ASSERT_EQ(kill(child, stopSignal), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "signal " << stopSignal;
    }
}

}  // namespace
