/*
 * Pins down how slices share, copy and lend elements: the first test follows one counted buffer
 * through copy, scope exit and clone, the second a borrowed array that has no count. Both tell
 * sharing from copying by writing through one handle and reading through another.
 */
#include "xp/CSlice.h"

#include <gtest/gtest.h>

namespace XP
{
namespace Test
{

TEST(CSliceTest, CopiesShareTheBufferUntilTheLastGoes)
{
    CSlice<int> empty;
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_EQ(empty.GetData(), nullptr);

    CSlice<unsigned> a(4);
    EXPECT_EQ(a.GetLength(), 4u);
    EXPECT_EQ(a[3], 0u);  // value-initialised
    {
        CSlice<unsigned> b = a;
        b[1] = 7;
        EXPECT_EQ(a.GetRefCount(), 2);
        EXPECT_EQ(a[1], 7u);
        EXPECT_EQ(b.GetData(), a.GetData());
    }
    EXPECT_EQ(a.GetRefCount(), 1);

    CSlice<unsigned> c = a.Clone();
    c[1] = 8;
    EXPECT_EQ(a[1], 7u);
    // Equality goes by elements, not by buffer address: 8 against 7 differs, and putting 7 back
    // makes two separate buffers equal.
    EXPECT_NE(c, a);
    c[1] = 7;
    EXPECT_EQ(c, a);

    const unsigned char bytes[] = {1, 2, 3};
    CSlice<unsigned char> d(bytes, sizeof(bytes));
    unsigned sum = 0;
    for (unsigned char v : d)
    {
        sum += v;
    }
    EXPECT_EQ(sum, 6u);
}

TEST(CSliceTest, ViewLendsElementsWithoutOwningThem)
{
    unsigned char lent[] = {4, 5, 6};
    CSlice<unsigned char> view = CSlice<unsigned char>::View(lent, sizeof(lent));
    EXPECT_EQ(view.GetData(), lent);
    EXPECT_EQ(view.GetLength(), 3u);
    // Zero, not one: nothing is counted for a view, so the lent array has to outlive it and its
    // copies.
    EXPECT_EQ(view.GetRefCount(), 0);
    CSlice<unsigned char> copy = view;
    EXPECT_EQ(copy.GetData(), lent);

    // A clone owns its elements and no longer follows the lender.
    CSlice<unsigned char> owned = view.Clone();
    lent[0] = 9;
    EXPECT_EQ(view[0], 9);
    EXPECT_EQ(owned[0], 4);
    EXPECT_EQ(owned.GetRefCount(), 1);

    // A null pointer gives an empty slice even when a length comes with it.
    EXPECT_TRUE(CSlice<unsigned char>::View(nullptr, 5).IsEmpty());
}

}  // namespace Test
}  // namespace XP
