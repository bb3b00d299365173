// A fixed ring of per-slot cells for the newest SLOTS slots of SLOT_SECONDS
// each (aligned to the epoch), the shape every per-server aggregate of the
// board shares: hours of coverage, days of coverage, five-minute response
// samples. Slot numbers only grow: making a later slot the newest clears the
// cells it reuses, and a slot older than the ring is no longer kept. The
// cells live inside the object, so an aggregate's size is its sizeof.
//
//     SlotRing<HourCell, 3600, 24> hours;
//     hours.AdvanceTo(time / 3600);
//     if (HourCell* cell = hours.Find(time / 3600)) ...
#pragma once

#include <array>
#include <cstdint>

namespace Kelm {

template <typename Cell, uint32_t SLOT_SECONDS, uint32_t SLOTS>
class SlotRing {
public:
    static constexpr uint32_t SECONDS = SLOT_SECONDS;
    static constexpr uint32_t KEPT = SLOTS;

    // The cell of a slot number while it is kept, else null.
    const Cell* Find(uint32_t slot) const
    {
        if (!m_any || slot > m_newest || m_newest - slot >= SLOTS) return nullptr;
        return &m_cells[slot % SLOTS];
    }
    Cell* Find(uint32_t slot) { return const_cast<Cell*>(static_cast<const SlotRing*>(this)->Find(slot)); }

    // Makes `slot` the newest kept slot, clearing the cells it reuses; an
    // older slot changes nothing.
    void AdvanceTo(uint32_t slot)
    {
        if (m_any && slot <= m_newest) return;
        const uint32_t cleared = m_any && slot - m_newest < SLOTS ? slot - m_newest : SLOTS;
        for (uint32_t each = 0; each < cleared; ++each) m_cells[(slot - each) % SLOTS] = Cell{};
        m_newest = slot;
        m_any = true;
    }

    // Whether a slot is older than every kept one.
    bool Forgotten(uint32_t slot) const { return m_any && m_newest >= SLOTS && slot <= m_newest - SLOTS; }

    // Spreads [from, to) over the kept slots it meets: Cell::Cover(seconds, good).
    void Cover(uint32_t from, uint32_t to, bool good)
    {
        while (from < to) {
            const uint32_t slot = from / SLOT_SECONDS;
            const uint32_t slotEnd = (slot + 1) * SLOT_SECONDS;
            const uint32_t part = (to < slotEnd ? to : slotEnd) - from;
            if (Cell* cell = Find(slot)) cell->Cover(part, good);
            from += part;
        }
    }

private:
    std::array<Cell, SLOTS> m_cells{};  // by slot number modulo SLOTS
    uint32_t m_newest = 0;              // slot number of the newest kept cell
    bool m_any = false;
};

}  // namespace Kelm
