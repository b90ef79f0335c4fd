// Handing a web address to the desktop's opener (xdg-open, or the program that the environment
// variable TALMO_URL_OPENER names) without waiting for it. Whether the address was opened is
// known only when the opener ends, which may be seconds later: its exit status tells.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string_view>

#include "win/base.h"

namespace talmo::fs {

class TALMO_API AddressOpening {
  public:
    // Starts the opener with `address` as its only argument (no shell reads it). Null, last error
    // set, when the opener cannot be started.
    static std::unique_ptr<AddressOpening> start(std::string_view address);
    // An opener that is still running is left to end on its own (its exit is still collected).
    ~AddressOpening();
    AddressOpening(const AddressOpening&) = delete;
    AddressOpening& operator=(const AddressOpening&) = delete;

    // A descriptor that becomes readable once the opener has ended (for poll or a notifier).
    int endHandle() const { return handle_; }
    // True once the opener has ended; `opened` then says whether it ended successfully. Never
    // waits.
    bool ended(bool& opened);

  private:
    AddressOpening(pid_t pid, int handle) : pid_(pid), handle_(handle) {}
    pid_t pid_;
    int handle_;
    bool reaped_ = false;
    bool opened_ = false;
};

}  // namespace talmo::fs
