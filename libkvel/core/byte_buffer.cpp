#include "libkvel/core/byte_buffer.h"

#include <algorithm>
#include <cstring>

namespace libkvel {

namespace {

constexpr size_t kGranule = 256;
constexpr size_t kFloor = 1024;

size_t round_up(size_t n) {
    return (n + kGranule - 1) / kGranule * kGranule;
}

}  // namespace

ByteBuffer::ByteBuffer(size_t initial_capacity) {
    if (initial_capacity == 0) {
        return;
    }
    capacity_ = round_up(initial_capacity);
    storage_ = std::make_unique_for_overwrite<uint8_t[]>(capacity_);
    average_ = capacity_;
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : storage_(std::move(other.storage_)),
      capacity_(std::exchange(other.capacity_, 0)),
      read_(std::exchange(other.read_, 0)),
      write_(std::exchange(other.write_, 0)),
      peak_(std::exchange(other.peak_, 0)),
      average_(std::exchange(other.average_, 0)),
      written_(std::exchange(other.written_, false)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
        storage_ = std::move(other.storage_);
        capacity_ = std::exchange(other.capacity_, 0);
        read_ = std::exchange(other.read_, 0);
        write_ = std::exchange(other.write_, 0);
        peak_ = std::exchange(other.peak_, 0);
        average_ = std::exchange(other.average_, 0);
        written_ = std::exchange(other.written_, false);
    }
    return *this;
}

void ByteBuffer::update_average() {
    average_ = (15 * average_ + peak_ + 15) / 16;
}

std::pair<uint8_t*, size_t> ByteBuffer::prepare(size_t n) {
    if (capacity_ - write_ < n) {
        const size_t content = size();
        if (capacity_ - content < n) {
            reallocate(round_up(std::max({capacity_ + capacity_ / 2, kFloor, content + n})));
            peak_ = content;
            average_ = capacity_;
        } else if (read_ != 0) {
            std::memmove(storage_.get(), storage_.get() + read_, content);
            read_ = 0;
            write_ = content;
            update_average();
            peak_ = content;
        }
    }
    peak_ = std::max(peak_, write_ + n - read_);
    return {storage_.get() + write_, capacity_ - write_};
}

void ByteBuffer::commit(size_t n) {
    write_ += n;
    peak_ = std::max(peak_, size());
    written_ = true;
}

void ByteBuffer::consume(size_t n) {
    read_ += n;
    if (read_ != write_) {
        return;
    }
    read_ = 0;
    write_ = 0;
    update_average();
    peak_ = 0;
    if (capacity_ > kFloor && average_ < capacity_ / 2) {
        const size_t target = round_up(std::max(average_, kFloor));
        if (target < capacity_) {
            reallocate(target);
        }
    }
}

void ByteBuffer::trim() {
    if (capacity_ <= kFloor) {
        return;
    }
    if (written_) {
        written_ = false;
        return;
    }
    if (capacity_ < 2 * size()) {
        return;
    }
    average_ /= 2;
    if (average_ >= capacity_ / 2) {
        return;
    }
    const size_t target = round_up(std::max({size(), kFloor, average_}));
    if (target < capacity_) {
        reallocate(target);
    }
}

void ByteBuffer::reallocate(size_t size) {
    const size_t content = this->size();
    auto fresh = std::make_unique_for_overwrite<uint8_t[]>(size);
    if (content != 0) {
        std::memcpy(fresh.get(), storage_.get() + read_, content);
    }
    storage_ = std::move(fresh);
    read_ = 0;
    write_ = content;
    capacity_ = size;
}

}  // namespace libkvel
