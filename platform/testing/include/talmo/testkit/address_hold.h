// An address kept from the loader: the place where a freed library's code lay stays taken, so
// that the next load of a library lands elsewhere and a call through a stale pointer into the
// old place faults at once instead of finding the same code mapped there again.
#pragma once

#include <cstddef>

namespace talmo::testkit {

class AddressHold {
  public:
    // Takes the memory page of `address` (inaccessible) for the object's life, when nothing is
    // mapped there now.
    explicit AddressHold(const void* address);
    ~AddressHold();
    AddressHold(const AddressHold&) = delete;
    AddressHold& operator=(const AddressHold&) = delete;

    // False when the page was in use (still mapped) and nothing was taken.
    bool holds() const { return page_ != nullptr; }

  private:
    void* page_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace talmo::testkit
