// The n-gram store: opening, closing and the checked block reader.
#include "lmopng.h"

#include <cstdarg>
#include <string>

#include "logger_kado.h"
#include "stack_log.h"

namespace Kado {

namespace {

// One message to the stream, or at ERROR to the library logger.
void Report(FILE* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Report(FILE* log, const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    // Longer messages are cut to 511 characters and still terminated.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (log) {
        std::fputs(text, log);
        return;
    }
    KADO_TRACEF(Log(), ERROR, "%s", text);
}

}  // namespace

// Opens a store from an index in memory and data that is either in memory (dataLength above 0) or
// a named file. Every failure is reported and returns null, and the partly built store is deleted.
// The directory is used in place, so the index memory must outlive the store. A returned store is
// closed with lmclng.
LMOPNG* lmopng(const char* /*indexName*/, void* index, int indexLength, const char* dataName,
               void* data, int dataLength, FILE* log)
{
    SharedFileImage* image = dataLength > 0 ? new SharedFileImage(dataLength, data)
                                            : new SharedFileImage(dataName, 0, 0);
    std::unique_ptr<LMOPNG> store(new LMOPNG(image));
    store->log = log;
    if (image->message || (dataLength > 0 && !data)) {
        Report(log, "ERROR: unable to map file: %s (%s)\n", dataName ? dataName : "",
               image->message ? image->message : "no data");
        return nullptr;
    }
    if (!index || indexLength < kNgramIndexHeaderBytes) {
        Report(log, "ERROR: LM ngram index holds %d bytes, fewer than its header\n", indexLength);
        return nullptr;
    }
    const unsigned char* head = static_cast<const unsigned char*>(index);
    int32_t const word = int32_t(NgramLoad32(head));
    int32_t const size = int32_t(NgramLoad32(head + 4));
    int32_t const unigramOffset = int32_t(NgramLoad32(head + 8));
    uint32_t const unigramBytes = NgramLoad32(head + 12);
    // A negative first word carries the version as its magnitude, so -3 means version 3; INT32_MIN
    // has no positive counterpart and becomes INT32_MAX. With a zero word, version 1 is told from
    // 2 by the size field being equal to the unigram offset.
    if (word < 0)
        store->version = word == INT32_MIN ? INT32_MAX : -word;
    else if (word == 0)
        store->version = size == unigramOffset ? 1 : 2;
    else
        store->version = 2;
    // A size of 0 in the index switches this comparison off.
    if (size != 0 && image->length != size) {
        Report(log, "ERROR: LM ngram file size is %d but index file expects %d\n", image->length,
               size);
        return nullptr;
    }
    store->directory = head + kNgramIndexHeaderBytes;
    // Keeps lmclng from deleting the caller's index memory.
    store->directory_owned = 0;
    if (store->version == 1) {
        Report(log, "ERROR: obsolete LM ngram file\n");
        return nullptr;
    }
    // Each unigram takes two bytes, so 2000 bytes mean 1000 tokens, and the directory needs one
    // entry for each of them.
    uint32_t const tokens = unigramBytes / 2;
    // The directory and the unigram array must lie inside their images.
    if (uint64_t(kNgramIndexHeaderBytes) + uint64_t(kNgramDirectoryEntryBytes) * tokens >
        uint64_t(uint32_t(indexLength))) {
        Report(log, "ERROR: LM ngram index holds %d bytes, too few for %u tokens\n", indexLength,
               tokens);
        return nullptr;
    }
    if (unigramOffset < 0 ||
        uint64_t(unigramOffset) + 2 * uint64_t(tokens) > uint64_t(uint32_t(image->length))) {
        Report(log, "ERROR: LM ngram unigrams at %d (%u tokens) lie outside the data (%d bytes)\n",
               unigramOffset, tokens, image->length);
        return nullptr;
    }
    store->tokens = int32_t(tokens);
    store->unigrams = reinterpret_cast<const unsigned char*>(image->data) + unigramOffset;
    // One state per token: 0 not yet examined, 1 accepted, 2 refused. OpenBlock examines a block
    // when it is first asked for, so opening the store does not read them all.
    store->checked.assign(tokens, 0);
    return store.release();
}

void lmclng(LMOPNG* store)
{
    if (!store) return;
    if (store->directory_owned) delete[] store->directory;
    delete store;
}

// Gives the end of history i's trigram list in bytes, counted from the end of the block. Packed
// stores keep it in 4-byte units in the low 28 bits, so 0x10000003 gives 12; the top four bits
// belong to a key. Otherwise the word is the byte count itself, and entry 0 counts as 0. It reads
// through block, which must be set first.
uint32_t LMOPNG::ListEnd(int32_t i) const
{
    if (Packed()) return (NgramLoad32(block + 8 * size_t(i)) & 0x0FFFFFFFu) * 4u;
    return i == 0 ? 0u : NgramLoad32(block + 8 * size_t(i));
}

// Checks a block's extent, history count and trigram list ends. A block is an 8-byte header, 8
// bytes per history and then 4-byte bigram entries; the trigram lists follow its end.
bool LMOPNG::CheckBlock(int32_t t, uint32_t offset, uint32_t length)
{
    uint64_t const imageLength = uint64_t(uint32_t(image->length));
    // Summed in 64 bits, since offset plus length could wrap in 32.
    uint64_t const end = uint64_t(offset) + length;
    const char* why = nullptr;
    if (length < 8 || end > imageLength) {
        why = "lies outside the data";
    } else {
        // ListEnd reads through this member, so it is set before the block is accepted; OpenBlock
        // sets it again on success.
        block = reinterpret_cast<const unsigned char*>(image->data) + offset;
        uint32_t const w1 = NgramLoad32(block + 4);
        int64_t const h = Packed() ? int64_t(w1 & 0xFFFFF) : int64_t(w1 & 0xFFFF);
        // The expression is the number of bigram entries: 40 bytes with 2 histories leave 10 - 4 -
        // 2 = 4.
        if (int64_t(length / 4) - 2 * h - 2 < 0) {
            why = "has more history entries than bytes";
        } else {
            uint64_t previous = ListEnd(0);
            if (end + previous > imageLength) why = "has a trigram list outside the data";
            for (int64_t i = 1; !why && i <= h; ++i) {
                uint64_t const e = ListEnd(int32_t(i));
                // The ends may not decrease, because History takes a list's length as the
                // difference of two neighbouring ends.
                if (e < previous || end + e > imageLength)
                    why = "has a trigram list outside the data";
                previous = e;
            }
        }
    }
    if (why) {
        if (log)
            std::fprintf(log, "ERROR: LM ngram block of token %d %s\n", t, why);
        else
            KADO_TRACEF(Log(), ERROR, "ERROR: LM ngram block of token %d %s\n", t, why);
        return false;
    }
    return true;
}

// State 2 is final for the token: later OpenBlock calls return false without another message.
void LMOPNG::Changed(int32_t t)
{
    checked[size_t(t)] = 2;
    if (log)
        std::fprintf(log, "ERROR: LM ngram block of token %d changed after its check\n", t);
    else
        KADO_TRACEF(Log(), ERROR, "ERROR: LM ngram block of token %d changed after its check\n", t);
}

// Makes token t's block the current one, which History and FindHistory then read; opening another
// token replaces it. Those two may be called only after a true return. On false the outputs are
// zero and the list is empty.
bool LMOPNG::OpenBlock(int32_t t, int32_t& histories, int32_t& key2, NgramList& bigrams)
{
    histories = 0;
    key2 = 0;
    bigrams = NgramList();
    if (t < 0 || t >= tokens) return false;
    uint32_t const offset = NgramLoad32(directory + 8 * size_t(t));
    uint32_t const length = NgramLoad32(directory + 8 * size_t(t) + 4);
    if (checked[size_t(t)] == 0) checked[size_t(t)] = CheckBlock(t, offset, length) ? 1 : 2;
    if (checked[size_t(t)] != 1) return false;
    // The whole block is checked once, but its directory entry and header
    // are read again here, and a mapped file can change in between: what
    // bounds the reads (extent and history count) is checked at every
    // opening, the trigram list ends at every History.
    if (length < 8 || uint64_t(offset) + length > uint64_t(uint32_t(image->length))) {
        Changed(t);
        return false;
    }
    const unsigned char* const at = reinterpret_cast<const unsigned char*>(image->data) + offset;
    uint32_t const w0 = NgramLoad32(at);
    uint32_t const w1 = NgramLoad32(at + 4);
    int32_t h, k;
    if (Packed()) {
        h = int32_t(w1 & 0xFFFFF);
        // The 16-bit key is split: its top four bits come from w0 and its low twelve from w1. With
        // w0 0x50000000 and w1 0x12300002, the key is 0x5123 and the history count 2.
        k = int32_t(((w0 >> 28) << 12) | (w1 >> 20));
    } else {
        h = int32_t(w1 & 0xFFFF);
        k = int32_t(w1 >> 16);
    }
    if (int64_t(length / 4) - 2 * int64_t(h) - 2 < 0) {
        Changed(t);
        return false;
    }
    block = at;
    block_end = offset + length;
    histories = h;
    key2 = k;
    block_histories = histories;
    bigrams.data = block + 8 * (size_t(histories) + 1);
    bigrams.count = int32_t(length / 4) - 2 * histories - 2;
    return true;
}

// Reads entry i of the open block, from 1 to the history count; entry 0 is the header, and i is
// not checked here. If the list bounds do not hold, token and key1 are still set but trigrams is
// empty.
void LMOPNG::History(int32_t i, int32_t& token, int32_t& key1, NgramList& trigrams) const
{
    const unsigned char* entry = block + 8 * size_t(i);
    uint32_t const w0 = NgramLoad32(entry);
    uint32_t const w1 = NgramLoad32(entry + 4);
    if (Packed()) {
        token = int32_t(w1 & 0xFFFFF);
        key1 = int32_t(((w0 >> 28) << 12) | (w1 >> 20));
    } else {
        token = int32_t(w1 & 0xFFFF);
        key1 = int32_t(w1 >> 16);
    }
    // A list starts where the one before it ends: ends of 12 and 20 give two 4-byte entries
    // starting at byte 12.
    uint32_t const start = ListEnd(i - 1);
    uint32_t const end = ListEnd(i);
    trigrams = NgramList();
    // block_end lies inside the data (OpenBlock); the list must as well.
    if (end < start || uint64_t(block_end) + end > uint64_t(uint32_t(image->length))) return;
    const unsigned char* lists = reinterpret_cast<const unsigned char*>(image->data) + block_end;
    trigrams.data = lists + start;
    trigrams.count = int32_t((end - start) / 4);
}

// Binary search over the open block's histories, which must be in ascending token order. The
// result can be passed to History; 0 means not found, as entry 0 is the header.
int32_t LMOPNG::FindHistory(int32_t u) const
{
    int32_t lo = 1, hi = block_histories;
    while (lo <= hi) {
        int32_t const mid = lo + (hi - lo) / 2;
        uint32_t const w1 = NgramLoad32(block + 8 * size_t(mid) + 4);
        int32_t const token = Packed() ? int32_t(w1 & 0xFFFFF) : int32_t(w1 & 0xFFFF);
        if (token == u) return mid;
        if (token < u)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return 0;
}

// Binary search, so the list must ascend by token. If c is missing, score is left as it was; an
// empty list never enters the loop.
bool LMOPNG::Find(NgramList const& list, int32_t c, int16_t& score) const
{
    int32_t lo = 0, hi = list.count - 1;
    while (lo <= hi) {
        int32_t const mid = lo + (hi - lo) / 2;
        int32_t token;
        int16_t s;
        Successor(list.data, mid, token, s);
        if (token == c) {
            score = s;
            return true;
        }
        if (token < c)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return false;
}

}  // namespace Kado
