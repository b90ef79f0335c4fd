// An enumerator over a list of objects taken when it was made (devices, storages).
#pragma once

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "win/comserver.h"

namespace talmo::mediadev::detail {

// Hands out a fixed list of COM objects in batches, behind whichever enumerator interface Enum
// names. Next, Skip and Reset move one shared position, which stays between 0 and the list's
// length, and Clone starts a second enumerator from the same place. The mutex covers the position,
// so calls from several threads take turns.
template <class Enum, class Item>
class ListEnumerator final : public com::SimpleUnknown<ListEnumerator<Enum, Item>, Enum> {
  public:
    ListEnumerator(std::vector<com::ComPtr<Item>> items, std::size_t position)
        : com::SimpleUnknown<ListEnumerator, Enum>(1),
          items_(std::move(items)),
          position_(position) {}

    HRESULT Next(ULONG celt, Item** out, ULONG* fetched) override {
        // A null fetched is accepted only when at most one item is asked for.
        if (!out || (celt > 1 && !fetched)) return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        ULONG n = 0;
        for (; n < celt && position_ < items_.size(); ++n)
            items_[position_++].copyTo(&out[n]);
        if (fetched) *fetched = n;
        return n == celt ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG celt, ULONG* fetched) override {
        std::lock_guard lock(mutex_);
        // The subtraction cannot wrap, as the position never passes the end: with 5 items at
        // position 3, Skip(4) moves by 2 and answers S_FALSE.
        const ULONG n = static_cast<ULONG>(std::min<std::size_t>(celt, items_.size() - position_));
        position_ += n;
        if (fetched) *fetched = n;
        return n == celt ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        std::lock_guard lock(mutex_);
        position_ = 0;
        return S_OK;
    }
    HRESULT Clone(Enum** out) override {
        if (!out) return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        *out = new (std::nothrow) ListEnumerator(items_, position_);
        return *out ? S_OK : E_OUTOFMEMORY;
    }

  private:
    friend class com::SimpleUnknown<ListEnumerator, Enum>;
    ~ListEnumerator() = default;
    std::mutex mutex_;
    std::vector<com::ComPtr<Item>> items_;
    std::size_t position_;
};

}  // namespace talmo::mediadev::detail
