#pragma once
// Where a test finds what its build made and what the source tree holds. A test target names
// such paths relative to the top of the build tree or of the source tree (qvl_test_paths in
// cmake/Quorvale.cmake), and they are resolved here at run time against the two tops, which
// only this library's generated source knows. Every other compile line of the tests then reads
// the same in any clone of the tree, so a clone in another folder hits the compiler cache the
// first build filled.

namespace TestPaths
{

// The absolute path of `relative` under the top of the build tree; an absolute path is given
// back as it is. The text stays valid for the life of the process. Any thread.
const char* Build(const char* relative);
// The same under the top of the source tree.
const char* Source(const char* relative);

}  // namespace TestPaths
