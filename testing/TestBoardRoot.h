#pragma once
// A board root for one test: a fresh temporary folder, empty or holding a copy of the
// simulated board's file tree (sim/board: its description, its stub programs and the unit's
// files, with the build's test update CA as its trust store and the build's stand-in Dante
// engine), set as XP's root while the object lives. The destructor sets XP's root to "/"
// (the root before may be another test's folder, gone by then) and removes the folder.
//
// A folder that cannot be made, a copy that fails or a root XP refuses throws
// std::runtime_error, which GoogleTest reports as the test's failure: a test never goes on
// with the host's own "/" as its board.
//
// XP's root is process-wide: one board root at a time, made and dropped on the test thread.

#include <string>

#include "testing/TempFolder.h"

class TestBoardRoot
{
public:
    enum class Tree_e
    {
        Empty,
        SimulatedBoard,
    };

    explicit TestBoardRoot(Tree_e tree, const std::string& prefix = "qvl-board");
    ~TestBoardRoot();
    TestBoardRoot(const TestBoardRoot&) = delete;
    TestBoardRoot& operator=(const TestBoardRoot&) = delete;

    // Host path of the root, links resolved.
    const std::string& Root() const { return m_Folder.Path(); }
    // Host path of a unit path, without resolving links.
    std::string Host(const std::string& unitPath) const { return Root() + unitPath; }

    // Writes a file (the folders above it made), replacing what was there.
    void Write(const std::string& unitPath, const std::string& text) const;
    // The file's bytes; empty when it cannot be read.
    std::string Read(const std::string& unitPath) const;
    // True for a file, a folder or a link, a dangling one included.
    bool Exists(const std::string& unitPath) const;
    // Where a link points, as written in it; empty for anything else.
    std::string LinkTarget(const std::string& unitPath) const;
    // The lines the simulated board's stub programs recorded.
    std::string StubCalls() const { return Read("/var/log/stub-calls.log"); }

    // The simulated board's file tree in the source.
    static std::string SimulatedBoardDir();
    // Copies that tree, links as links, into folder (made when missing), and lays the build's
    // test update CA as the board's trust store for firmware packages (TestUpdatePackage signs
    // with its signer), the build's stand-in Dante engine as "/usr/lib/qvl-sim/dante-engine" and
    // the host's DejaVu Sans as the on-screen display's font.
    // False, with the reason recorded as a test failure, when a copy fails.
    [[nodiscard]] static bool CopySimulatedBoard(const std::string& folder);

private:
    TempFolder m_Folder;
};
