#pragma once
// The encoder's buffers: grown as needed, never zero-filled.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace velkor::png_detail {

// A growable byte buffer that is never zero-filled: every byte is written before it is read.
struct Buffer {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t capacity { 0 };

    // Room for `size` bytes, keeping the first `used`.
    bool reserve(std::size_t size, std::size_t used = 0)
    {
        if (size <= capacity)
            return true;
        std::size_t grown = std::max(size, capacity + capacity / 2);
        std::unique_ptr<std::uint8_t[]> fresh(new (std::nothrow) std::uint8_t[grown]);
        if (!fresh)
            return false;
        if (used > 0)
            std::memcpy(fresh.get(), data.get(), used);
        data = std::move(fresh);
        capacity = grown;
        return true;
    }
};

} // namespace velkor::png_detail
