// String lists: one pool of packed copies and an array of pointers into it.
#include "strlst.h"

#include <cstring>
#include <new>

StrLst::~StrLst() { release(); }

// Resets the sizes with the pointers, so Add refuses until Initialize has run again and a second
// call does nothing.
void StrLst::release()
{
    delete[] pointers_;
    delete[] pool_;
    pointers_ = nullptr;
    pool_ = nullptr;
    capacity_ = poolSize_ = count_ = used_ = 0;
}

// A count of zero or less succeeds but leaves no slots, so Add keeps refusing. The product is
// taken in 64 bits and checked before it is narrowed to int.
int StrLst::Initialize(int n, int avg)
{
    release();
    long long slots = n > 0 ? n : 0;
    long long bytes = slots * (avg > 0 ? avg : 0);
    if (bytes > 0x7fffffffLL) return -1;
    if (slots > 0) {
        pointers_ = new (std::nothrow) char*[(size_t)slots];
        pool_ = new (std::nothrow) char[(size_t)bytes + 1];
        if (!pointers_ || !pool_) {
            release();
            return -1;
        }
    }
    capacity_ = (int)slots;
    poolSize_ = (int)bytes;
    return 0;
}

int StrLst::Add(const char* text)
{
    if (capacity_ <= 0) return -1;
    if (!text) text = "";
    if (count_ == capacity_) {
        // Above this bound the doubled capacity would overflow an int.
        if (capacity_ > 0x3fffffff) return -1;
        char** grown = new (std::nothrow) char*[(size_t)capacity_ * 2];
        if (!grown) return -1;
        std::memcpy(grown, pointers_, sizeof(char*) * (size_t)count_);
        delete[] pointers_;
        pointers_ = grown;
        capacity_ *= 2;
    }
    long long length = (long long)std::strlen(text);
    long long need = (long long)used_ + length + 1;
    // need includes the NUL. With a pool of 10 bytes and 6 used, "abc" needs 10, so the pool grows
    // to 20.
    if (need >= poolSize_) {
        // The pool always keeps at least one spare byte.
        long long size = 2 * need;
        if (size > 0x7fffffffLL) return -1;
        char* grown = new (std::nothrow) char[(size_t)size];
        if (!grown) return -1;
        if (used_ > 0) std::memcpy(grown, pool_, (size_t)used_);
        // Each pointer keeps its offset from the pool start. This must run before the old pool is
        // freed, as the offsets are taken from it.
        for (int i = 0; i < count_; ++i)
            pointers_[i] = grown + (pointers_[i] - pool_);
        delete[] pool_;
        pool_ = grown;
        poolSize_ = (int)size;
    }
    char* copy = pool_ + used_;
    std::memcpy(copy, text, (size_t)length + 1);
    pointers_[count_++] = copy;
    used_ = (int)need;
    return 0;
}

char* StrLst::Member(int i)
{
    if (i < 0 || i >= count_) return nullptr;
    return pointers_[i];
}

char** StrLst::List() { return count_ > 0 ? pointers_ : nullptr; }

// The next Add writes from the start of the pool, over the old strings.
int StrLst::Clear()
{
    count_ = 0;
    used_ = 0;
    return 0;
}
