/*
 * Puts the engine through two endurance runs and compares the outcome with counts the tests keep
 * themselves. In the first, a child process streams numbered transactions and reports each one
 * through a pipe until the parent kills it; the parent then opens the same store and compares it
 * with the last number received. In the second, sixteen threads share one engine but each writes
 * only its own row, so the exact value, event count and event order of each row are known in
 * advance.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "csf/tests/CsfTestEnv.h"

using namespace CSF;

namespace
{
// The ten persisted values of transaction number n; every one derives from n so a partial transaction
// shows as a mismatch.
std::vector<COp> TenWrites(uint64_t n)
{
    std::string s = std::to_string(n);
    // For n = 7 the plain counts are "7", unitMode is 7 % 2 + 1 = 2 and the second cmdValue is 21.
    // The blob is built with an explicit length of 6 because it starts with a zero byte, at which
    // a plain C string would end.
    return {
        COp("unitCount", ".0", CParam(s)),
        COp("unitName", ".0", CParam("name-" + s)),
        COp("unitBlob", ".0", CParam(std::string("\0blob\xff", 6) + s)),
        COp("unitMode", ".0", CParam(std::to_string(n % 2 + 1))),
        COp("unitSecret", ".0", CParam("secret-" + s)),
        COp("unitAdminOnly", ".0", CParam(s)),
        COp("cmdName", ".1", CParam("one-" + s)),
        COp("cmdValue", ".1", CParam(s)),
        COp("cmdName", ".2", CParam("two-" + s)),
        COp("cmdValue", ".2", CParam(std::to_string(n * 3))),
    };
}

// Streams acknowledged transactions until killed; each acknowledgement is written to fd after the
// engine reported the transaction stored.
[[noreturn]] void StreamTransactions(const CServerDataEngine::Options_t& options, int fd)
{
    CDataEngine::AttachThread();
    CServerDataEngine engine;
    std::string error;
    if (!engine.Open(options, error))
    {
        // _exit skips the exit handlers and buffered output inherited from the test process. Each
        // failure has its own code, and the closed pipe makes the parent's read come up short.
        _exit(3);
    }
    // These calls run again each round on the file the earlier rounds left, so they have to
    // succeed there as well as on a new one.
    if (!engine.CreateGroup("Unit", ".0", nullptr).Success() ||
        !engine.CreateList("Cmd", ".0", nullptr).Success() ||
        !engine.InsertRow("Cmd", ".0", ".1").Success() || !engine.InsertRow("Cmd", ".0", ".2").Success())
    {
        _exit(6);
    }
    // Numbering continues from the stored count, so the first transaction of a round is stored + 1
    // and the parent can compare numbers across rounds.
    uint64_t n = engine.GetVar("", "unitCount", ".0").Val().ToInt64(0);
    while (true)
    {
        ++n;
        if (!engine.ExecuteClientTxn("killer", TenWrites(n), true).Success())
        {
            _exit(4);
        }
        // Eight bytes are far below the pipe's atomic write size, so a kill leaves either a whole
        // number in the pipe or none.
        if (write(fd, &n, sizeof(n)) != sizeof(n))
        {
            _exit(5);
        }
    }
}
}  // namespace

TEST(CsfReliability, KilledWriterLosesNoAcknowledgedTransactionAndLeavesNoPartialOne)
{
    CsfTestEnv env;
    // The fixed seed repeats the same acknowledgement counts and delays on each run; only the
    // scheduling differs.
    std::mt19937 random(12345);
    uint64_t lastAck = 0;
    for (int round = 0; round < 6; ++round)
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // The parent holds no engine at this point, since the one of the previous round ended with
        // its scope. The child therefore opens its own instead of inheriting a live one.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            close(fds[0]);
            StreamTransactions(env.Options(), fds[1]);
        }
        // The parent has to give up its copy of the write end, or the draining loop below would
        // never see end of file and would block.
        close(fds[1]);
        // Kill after a random number of acknowledgements and a random extra delay, so the kill falls
        // anywhere in a transaction: before, inside or after its commit.
        int acksBeforeKill = std::uniform_int_distribution<int>(1, 30)(random);
        uint64_t n = 0;
        for (int i = 0; i < acksBeforeKill; ++i)
        {
            ASSERT_EQ(read(fds[0], &n, sizeof(n)), static_cast<ssize_t>(sizeof(n))) << "writer died early";
            lastAck = n;
        }
        usleep(std::uniform_int_distribution<useconds_t>(0, 4000)(random));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        // A child that ended through one of its own _exit codes was not signalled and fails here.
        EXPECT_TRUE(WIFSIGNALED(status));
        // The child may have acknowledged more transactions between the last read and the kill.
        // Those numbers are still in the pipe and count as promised.
        while (read(fds[0], &n, sizeof(n)) == static_cast<ssize_t>(sizeof(n)))
        {
            lastAck = n;
        }
        close(fds[0]);

        CDataEngine::AttachThread();
        {
            auto engine = env.OpenEngine();
            uint64_t stored = engine->GetVar("", "unitCount", ".0").Val().ToInt64(0);
            // The one transaction in flight may have committed without its acknowledgement.
            EXPECT_GE(stored, lastAck) << "round " << round;
            // With 57 as the last acknowledgement, 57 or 58 may be stored: 58 if the kill fell
            // between the commit and the write to the pipe.
            EXPECT_LE(stored, lastAck + 1) << "round " << round;
            // The expected values are rebuilt from the stored count alone. If it is 58, the second
            // cmdValue must be 174; a value left from 57 would be 171.
            for (const COp& op : TenWrites(stored))
            {
                EXPECT_EQ(engine->GetVar("", op.Label(), op.Instance()).Val().ToString(),
                          op.Value().ToString())
                    << op.Label() << op.Instance().ToString() << " after round " << round;
            }
            lastAck = stored;
        }
        CDataEngine::DetachThread();
    }
}

namespace
{
// Counts the events of one thread's row and checks that they arrive in order.
class CountingSink : public IManagedEventSink
{
public:
    void HandleEvent(const std::string& label, const COid&, const std::string&, const std::string& newVal,
                     const CParam&) override
    {
        uint64_t value = CParam(newVal).ToInt64(0);
        if (label == "stressValue")
        {
            // Each value must be exactly one above the previous. If 7 follows 5, that is one
            // error, and counting goes on from 7, so a single gap is not reported again for later
            // events.
            if (value != m_LastValue + 1)
            {
                ++m_OutOfOrder;
            }
            m_LastValue = value;
            ++m_Values;
        }
        else
        {
            ++m_Clients;
        }
    }
    // Written on the engine thread only, read after WaitIdle.
    uint64_t m_LastValue = 0;
    uint64_t m_Values = 0;
    uint64_t m_Clients = 0;
    uint64_t m_OutOfOrder = 0;
};
}  // namespace

TEST_F(CsfEngineTest, SixteenThreadsOfMixedOperations)
{
    constexpr int kThreads = 16;
    constexpr int kOps = 10000;
    ASSERT_TRUE(m_Engine->CreateList("Stress", ".0", nullptr).Success());
    // Sized once and never grown, because the engine is given pointers to the elements.
    std::vector<CountingSink> sinks(kThreads);
    for (int t = 0; t < kThreads; ++t)
    {
        COid row(".1." + std::to_string(t + 1));
        EXPECT_TRUE(m_Engine->InsertRow("Stress", ".0", row).Success());
        EXPECT_TRUE(m_Engine->SubscribeVar("stressValue", &sinks[t], row.ToString()).Success());
        EXPECT_TRUE(m_Engine->SubscribeVar("stressClient", &sinks[t], row.ToString()).Success());
    }
    std::atomic<int> badReads{0};
    std::atomic<int> failures{0};
    // Each thread touches only its own slot, so plain integers suffice; the main thread reads them
    // after the joins.
    std::vector<uint64_t> written(kThreads, 0);
    std::vector<uint64_t> clientWrites(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                CDataEngine::AttachThread();
                COid row(".1." + std::to_string(t + 1));
                for (int i = 0; i < kOps; ++i)
                {
                    // Each hundred operations hold 70 updates, 20 reads, 6 short subscriptions and
                    // 4 client transactions, which makes 7000, 2000, 600 and 400 per thread.
                    int kind = i % 100;
                    if (kind < 70)
                    {
                        failures +=
                            m_Engine->UpdateVar("stressValue", row, std::to_string(++written[t])).Success()
                                ? 0
                                : 1;
                    }
                    else if (kind < 90)
                    {
                        // No other thread writes this row, so a read must return this thread's
                        // latest update at once. The first read, at i = 70, expects "70".
                        CRet ret = m_Engine->GetVar("", "stressValue", row);
                        badReads += ret.Val().ToString() == std::to_string(written[t]) ? 0 : 1;
                        if (kind == 89)
                        {
                            // The rows were all inserted before the threads started and none is
                            // removed, so the pattern must match sixteen at any moment.
                            badReads += m_Engine->GetVarInstances("", {"stressValue.1.%"})
                                                    .Val()
                                                    .Get("stressValue")
                                                    .Size() == kThreads
                                            ? 0
                                            : 1;
                        }
                    }
                    else if (kind < 96)
                    {
                        // This sink lives on the stack, so its subscription has to end before the
                        // block does. Its pattern covers the rows of all threads, so it comes and
                        // goes while others are writing.
                        CountingSink passing;
                        EXPECT_TRUE(m_Engine->SubscribeVar("stress%", &passing, ".1.%").Success());
                        failures += m_Engine->UnsubscribeVar("stress%", &passing, ".1.%").Success() ? 0 : 1;
                    }
                    else
                    {
                        ++clientWrites[t];
                        // The written value is i, which differs from one transaction to the next,
                        // so the row changes each time and the sink can expect one event for each.
                        failures +=
                            m_Engine->ExecuteClientTxn("stress", {COp("stressClient", row, CParam(i))})
                                    .Success()
                                ? 0
                                : 1;
                    }
                }
                CDataEngine::DetachThread();
            });
    }
    for (std::thread& thread : threads)
    {
        thread.join();
    }
    // Events arrive on the engine thread. Waiting makes sense only after the joins, when no new
    // writes can follow; the sinks are then complete and can be read without a lock.
    m_Engine->WaitIdle();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(badReads, 0);
    for (int t = 0; t < kThreads; ++t)
    {
        EXPECT_EQ(sinks[t].m_Values, written[t]) << "thread " << t;
        EXPECT_EQ(sinks[t].m_LastValue, written[t]) << "thread " << t;
        EXPECT_EQ(sinks[t].m_OutOfOrder, 0u) << "thread " << t;
        EXPECT_EQ(sinks[t].m_Clients, clientWrites[t]) << "thread " << t;
    }
}
