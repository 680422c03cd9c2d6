#pragma once

#include <cstddef>

namespace zarv {

// Anonymous pages of their own (mmap), unmapped when the object goes: freed,
// they go back to the system at once instead of staying in an allocator's
// arena. Empty when the mapping failed.
class MappedPages {
public:
    // Whether the system sets swap aside for the whole mapping up front.
    enum class Backing { Reserved, AsTouched };

    MappedPages() = default;
    explicit MappedPages(std::size_t bytes, Backing backing = Backing::Reserved);
    MappedPages(MappedPages&& other) noexcept;
    MappedPages& operator=(MappedPages&& other) noexcept;
    ~MappedPages();

    unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace zarv
