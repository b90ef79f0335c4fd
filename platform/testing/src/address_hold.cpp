#include "talmo/testkit/address_hold.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace talmo::testkit {

AddressHold::AddressHold(const void* address) {
    const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const auto at = reinterpret_cast<std::uintptr_t>(address) & ~(std::uintptr_t{size} - 1);
    void* want = reinterpret_cast<void*>(at);
    // Never over a mapping: a kernel without the flag takes it as a hint and maps elsewhere.
    void* got =
        ::mmap(want, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (got == MAP_FAILED) return;
    if (got != want) {
        ::munmap(got, size);
        return;
    }
    page_ = got;
    size_ = size;
}

AddressHold::~AddressHold() {
    if (page_) ::munmap(page_, size_);
}

}  // namespace talmo::testkit
