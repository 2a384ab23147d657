#pragma once
// A reference-counted array that owns its buffer: copies share the elements, the buffer
// goes when the last copy does. Used for register blocks, EDIDs, PCM blocks, packets.
// View() makes one that owns nothing, over elements somebody else keeps alive.

#include <algorithm>
#include <cstddef>
#include <ios>
#include <memory>
#include <ostream>
#include <type_traits>

namespace XP
{

template <typename T>
class CSlice
{
public:
    CSlice() = default;
    // `length` value-initialised elements.
    explicit CSlice(size_t length) : m_Buffer(length ? new T[length]() : nullptr), m_Length(length) {}
    // A copy of `length` elements from `data`.
    CSlice(const T* data, size_t length) : CSlice(length)
    {
        if (length != 0)
        {
            std::copy(data, data + length, m_Buffer.get());
        }
    }

    // A view of `length` elements that the slice does not own (a buffer lent for the length
    // of a call, a mapped window): whoever lends them keeps them alive while any copy of the
    // view is in use. A view's GetRefCount is 0; Clone gives an owning copy.
    static CSlice View(T* data, size_t length)
    {
        CSlice slice;
        // The aliasing constructor over an empty owner: a pointer without a count.
        slice.m_Buffer = std::shared_ptr<T[]>(std::shared_ptr<T[]>(), data);
        slice.m_Length = data != nullptr ? length : 0;
        return slice;
    }

    T* GetData() { return m_Buffer.get(); }
    const T* GetData() const { return m_Buffer.get(); }
    size_t GetLength() const { return m_Length; }
    bool IsEmpty() const { return m_Length == 0; }

    // Unchecked, like an array.
    T& operator[](size_t index) { return m_Buffer[index]; }
    const T& operator[](size_t index) const { return m_Buffer[index]; }

    T* begin() { return m_Buffer.get(); }
    T* end() { return m_Buffer.get() + m_Length; }
    const T* begin() const { return m_Buffer.get(); }
    const T* end() const { return m_Buffer.get() + m_Length; }

    // A copy with its own buffer.
    CSlice Clone() const { return CSlice(GetData(), m_Length); }
    // Copies that share this buffer (this one included).
    long GetRefCount() const { return m_Buffer.use_count(); }

    // Same length and elements (not the same buffer).
    bool operator==(const CSlice& other) const
    {
        return m_Length == other.m_Length && std::equal(begin(), end(), other.begin());
    }
    bool operator!=(const CSlice& other) const { return !(*this == other); }

private:
    std::shared_ptr<T[]> m_Buffer;
    size_t m_Length = 0;
};

// "CSlice{3: 0x1 0x2 0x3}" (integers in hex, the first 64 elements), for test failures.
template <typename T>
void PrintTo(const CSlice<T>& slice, std::ostream* os)
{
    constexpr size_t kShown = 64;
    *os << "CSlice{" << slice.GetLength() << ":";
    for (size_t i = 0; i < slice.GetLength() && i < kShown; ++i)
    {
        if constexpr (std::is_integral_v<T>)
        {
            *os << " 0x" << std::hex << +slice[i] << std::dec;
        }
        else
        {
            *os << " " << slice[i];
        }
    }
    *os << (slice.GetLength() > kShown ? " ...}" : "}");
}

}  // namespace XP
