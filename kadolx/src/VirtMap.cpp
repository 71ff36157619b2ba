/*
 * Keeps a two-level table from state number to slot, whose pages are attached by take_page and
 * reused after a reset. poolM owns the pages, and tableM points to them by page number.
 * reserve_states must come first, and reset detaches pages without zeroing them, so users have to
 * clear the slots they set before it.
 */
#include "VirtMap.h"

#include <cstring>
#include <limits>
#include <new>

namespace Kado {

VirtMap::VirtMap()
    : poolM(nullptr),
      tableM(nullptr),
      usedM(0),
      allocatedM(0),
      maxPageM(0),
      peakPageM(0),
      capacityM(0)
{}

VirtMap::~VirtMap() { release(); }

void VirtMap::release()
{
    for (uint32_t i = 0; i < allocatedM; ++i)
        delete poolM[i];
    delete[] poolM;
    delete[] tableM;
    poolM = tableM = nullptr;
    allocatedM = usedM = maxPageM = 0;
    capacityM = 0;
}

// Growing discards all pages and slots, so no entry may be in use. The extra page covers a partly
// filled last one and gives 0 states one page.
void VirtMap::reserve_states(int64_t states)
{
    if (states < 0) states = 0;
    int64_t const pages = states / kPageSize + 1;
    if (pages <= int64_t(capacityM)) return;
    if (pages > int64_t(std::numeric_limits<uint32_t>::max())) throw std::bad_alloc();
    release();
    poolM = new VirtMapType*[size_t(pages)]();
    try {
        tableM = new VirtMapType*[size_t(pages)]();
    } catch (...) {
        delete[] poolM;
        poolM = nullptr;
        throw;
    }
    capacityM = uint32_t(pages);
}

VirtMapType* VirtMap::take_page(unsigned long n)
{
    VirtMapType* p;
    if (usedM < allocatedM) {
        // A reused page is taken as it is; it is blank only if its slots were cleared before
        // reset.
        p = poolM[usedM];
    } else {
        p = new VirtMapType;
        std::memset(p, 0, sizeof *p);
        poolM[allocatedM++] = p;
    }
    tableM[n] = p;
    ++usedM;
    if (n > maxPageM) maxPageM = uint32_t(n);
    return p;
}

uint32_t VirtMap::reset()
{
    uint32_t const highest = maxPageM;
    if (capacityM > 0) std::memset(tableM, 0, sizeof(VirtMapType*) * (size_t(maxPageM) + 1));
    if (maxPageM > peakPageM) peakPageM = maxPageM;
    maxPageM = 0;
    usedM = 0;
    return highest;
}

}  // namespace Kado
