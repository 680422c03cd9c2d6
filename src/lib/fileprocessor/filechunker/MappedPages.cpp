/*
 * Maps private anonymous memory in the constructor, hands it over on a move by nulling the source,
 * and unmaps it in the destructor, so that one object at a time owns a mapping.
 */
#include "fileprocessor/filechunker/MappedPages.h"

#include <utility>

#include <sys/mman.h>

namespace zarv {

MappedPages::MappedPages(std::size_t bytes, Backing backing) {
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (backing == Backing::AsTouched ? MAP_NORESERVE : 0);
    void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (mapped != MAP_FAILED) {
        data_ = static_cast<unsigned char*>(mapped);
        size_ = bytes;
    }
}

MappedPages::MappedPages(MappedPages&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedPages& MappedPages::operator=(MappedPages&& other) noexcept {
    if (this != &other) {
        // Takes over the old mapping, which is unmapped when this block ends, after the new one is
        // in place.
        MappedPages gone(std::move(*this));
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

MappedPages::~MappedPages() {
    if (data_)
        ::munmap(data_, size_);
}

} // namespace zarv
