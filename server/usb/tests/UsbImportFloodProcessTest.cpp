// A transmitter's control link against a receiver that floods it: quorvaled as a transmitter in a
// network namespace of its own, a Python receiver on the far side of a veth that announces a
// device without a pause and counts the imports that reach its USB/IP port and the heartbeats
// that reach it.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/ChildProcess.h"
#include "testing/NetnsPairOrSkip.h"
#include "testing/system/CDaemonHarness.h"

namespace
{

using CSF::CDaemonHarness;

// argv: the transmitter's address, the receiver's own, the seconds to flood. Prints
// "imports <connections to its port 3240>", "elapsed <seconds it flooded>" (a send may block past
// the end) and "beats <seconds of each heartbeat>".
const char* const FLOODING_RECEIVER = R"(
import socket, sys, threading, time
transmitter, own, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
imports = 0
exporter = socket.socket()
exporter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
exporter.bind((own, 3240))
exporter.listen(128)
def refuse():
    global imports
    while True:
        connection, _ = exporter.accept()
        imports += 1
        connection.close()
threading.Thread(target=refuse, daemon=True).start()
deadline = time.monotonic() + 30
while True:
    try:
        link = socket.create_connection((transmitter, 65128), timeout=1)
        link.settimeout(None)
        break
    except OSError:
        if time.monotonic() > deadline:
            raise
        time.sleep(0.1)
start = time.monotonic()
beats = []
def hear():
    while True:
        data = link.recv(65536)
        if not data:
            return
        beats.extend([time.monotonic() - start] * data.count(b"[hbeat]"))
threading.Thread(target=hear, daemon=True).start()
flood = b"[export:9-9]" * 64
while time.monotonic() - start < seconds:
    link.sendall(flood)
print("imports", imports)
print("elapsed", "%.2f" % (time.monotonic() - start))
print("beats", " ".join("%.2f" % beat for beat in beats))
)";

// Announcements of one device, without a pause for 6 s: the import is tried once per back-off
// (at 0, 1 and 3 s), where it was tried thousands of times, and the heartbeat goes on.
TEST(UsbImportFloodProcessTest, AFloodingReceiverGetsBackedOffImportsAndTimelyHeartbeats)
{
    std::unique_ptr<NetnsPair> pair;
    MakeNetnsPairOrSkip(pair, {"/usr/sbin/ip", "/usr/bin/python3"});
    if (!pair)
        return;
    CDaemonHarness transmitter;
    CDaemonHarness::Options options;
    options.launcher = CDaemonHarness::InNamespace(pair->NameA());
    ASSERT_TRUE(transmitter.Start(options)) << transmitter.Log();
    ASSERT_TRUE(transmitter.BecomeTransmitter()) << transmitter.Log();
    ASSERT_EQ(transmitter.Get("usbipclientEnable.1"), "1") << transmitter.Log();

    ChildProcess receiver;
    ASSERT_EQ(receiver.Run(pair->InB({"/usr/bin/python3", "-c", FLOODING_RECEIVER, NetnsPair::kAddressA,
                                      NetnsPair::kAddressB, "6"})),
              0)
        << receiver.Stderr();
    std::istringstream out(receiver.Stdout());
    std::string word;
    size_t imports = 0;
    ASSERT_TRUE(out >> word >> imports && word == "imports") << receiver.Stdout();
    double elapsed = 0;
    ASSERT_TRUE(out >> word >> elapsed && word == "elapsed") << receiver.Stdout();
    ASSERT_TRUE(out >> word && word == "beats") << receiver.Stdout();
    std::vector<double> beats;
    for (double beat = 0; out >> beat;)
        beats.push_back(beat);

    // The flood's time holds at most the turns at 0, 1, 3, 7, 15 s after the first, however late
    // the first came.
    size_t turns = 0;
    for (const double turn : {0.0, 1.0, 3.0, 7.0, 15.0, 31.0})
        turns += turn <= elapsed ? 1 : 0;
    EXPECT_GE(imports, 1u) << receiver.Stdout();
    EXPECT_LE(imports, turns) << receiver.Stdout();
    // A beat a second; a loaded machine may delay some, but the beats go on through the flood
    // (before, none came at all).
    ASSERT_GE(beats.size(), 3u) << receiver.Stdout() << transmitter.Log();
    EXPECT_GT(beats.back(), 3.0) << receiver.Stdout();
}

}  // namespace
