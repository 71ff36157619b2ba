// The baseform pool: package and file loads, lookups, additions and
// deletions, and keeping a writable pool file in step.
#include "bsfpool_kado.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "logger_kado.h"
#include "nlsfunc.h"
#include "printf_kado.h"

namespace Kado {

namespace {

// The text argument goes to KADO_TRACE as an unevaluated expression, so a call must not count on
// side effects in it. The macro is undefined at the end of the file.
#define POOL_LOG(level, text) KADO_TRACE(*getLogger(), level, (text))

}  // namespace

BsfPool::BsfPool(int phoneLimit) : BaseformPoolCore(phoneLimit, "BsfPool") {}

// Releases the handles that initializeVector kept in handlesM. A handle whose creation failed was
// released there and never listed, so nothing is released twice.
BsfPool::~BsfPool()
{
    // The vectors that view the handles' data never touch it when they go.
    for (ObjectBuilderHandle* handle : handlesM)
        ObjectBuilderReleaseG(handle);
}

// --- package loads -----------------------------------------------------------

template <class T>
int BsfPool::initializeVector(KadoLx::vector<T>& v, ParamSet const& params, char const* name,
                              char const* type)
{
    // The tables of a grammar package's pool are the pool's own copy: the
    // pool is shared by the package's file name with every grammar defined
    // from that file, and outlives the image of the grammar that loaded it.
    bool const share = !params.find_bool("from_package", false);
    ObjectBuilderHandle* handle = ObjectBuilderCreateG(name, params, type, share);
    if (handle->fail()) {
        POOL_LOG(WARNING, FormatStringG(">> BsfPool::Load: - ERROR - unable to find %s: %s", name,
                                        handle->get_error_info().get_message().c_str()));
        // The handle is not yet in handlesM here, so the destructor would not find it and it has
        // to be released now.
        ObjectBuilderReleaseG(handle);
        return -1;
    }
    // From here the pool owns the handle. The later error returns therefore release nothing, and
    // the data stays alive for the vector that views it.
    handlesM.push_back(handle);
    char const* data = handle->get_data();
    int const size = handle->get_size();
    // The elements are read in place, so an int table has to start at an address that suits an
    // int. For the char types this test holds at any address.
    bool const aligned = reinterpret_cast<uintptr_t>(data) % alignof(T) == 0;
    // Two layouts are accepted: a bare array, whose length follows from the object's size, and a
    // packed vector, which has to account for its own size. With four-byte ints, a bare array of
    // 12 bytes gives 3 elements, while one of 10 bytes is refused.
    if (params.find_bool("old_format", false)) {
        // A bare array of elements.
        if (size < 0 || size % int(sizeof(T)) != 0 || (size > 0 && (!data || !aligned))) {
            POOL_LOG(WARNING, FormatStringG(">> BsfPool::Load: - ERROR - unable to find %s: %s",
                                            name, "not an array of whole elements"));
            return -1;
        }
        // Swapping with an empty vector drops whatever v held before it is pointed at the new
        // data.
        KadoLx::vector<T> empty;
        v.swap(empty);
        v.init(size / int(sizeof(T)), data);
        // The result is a byte count, not an element count. An empty table gives 0, which is a
        // success, so callers have to test for a negative result.
        return size;
    }
    // A null or misaligned block is never handed to the unpacker; it takes the same error path as
    // a damaged one.
    int const bytes = aligned && data ? unpack_memory_kado(v, data, size) : -1;
    // The vector has to use up its object exactly: if unpacking takes 36 bytes of a 40-byte
    // object, the load is refused. On this path v is emptied, so no view of rejected data remains.
    if (bytes < 0 || bytes != size) {
        KadoLx::vector<T> empty;
        v.swap(empty);
        POOL_LOG(WARNING, FormatStringG(">> BsfPool::Load: - ERROR - unable to find %s: %s", name,
                                        "not a packed vector of its size"));
        return -1;
    }
    return size;
}

// The template's body is in this source file, so other sources can link just to the element types
// instantiated here. A new element type needs its own line.
template int BsfPool::initializeVector<char>(KadoLx::vector<char>&, ParamSet const&, char const*,
                                             char const*);
template int BsfPool::initializeVector<unsigned char>(KadoLx::vector<unsigned char>&,
                                                      ParamSet const&, char const*, char const*);
template int BsfPool::initializeVector<int>(KadoLx::vector<int>&, ParamSet const&, char const*,
                                            char const*);

bool BsfPool::checkPackageBaseforms()
{
    // The check gets both sizes, while packageView gets bare pointers. Offsets that point outside
    // the baseforms therefore have to be caught before the view is set up.
    if (!checkPackage(offsetsM.data(), offsetsM.size(), baseformsM.data(), baseformsM.size()))
        return false;
    packageView(offsetsM.data(), baseformsM.data());
    return true;
}

// Returns 0 when loaded, -2 when the pool already has a file name, -4 on an error and -6 when the
// language buffer was changed to the pool's alphabet. The buffer is both input and output, and it
// may be rewritten even though the call fails later.
int BsfPool::Load(ParamSet const& params, char* language, int languageSize)
{
    // The file name doubles as the mark of a loaded pool. It is set as one of the last steps, so a
    // load that failed does not make the next one return -2.
    if (fileNameM) return -2;
    ParamSet const view(params, "BsfPool.Standard_Baseforms", true);
    // A package pool takes the short path: it has no spelling lists, and neither its alphabet nor
    // its codepage is compared.
    if (view.find_bool("from_package", false)) return _Load(view, language, languageSize);
    std::string const prefix = view.find_string("File-Prefix", "");
    std::string const alphabet = view.find_string("Alphabet", "R");
    char const* const name = prefix.c_str();

    if (!language || languageSize <= 0) return -4;
    if (language[0] == '\0') {
        if (!kado_baseform::PutPoolLanguage(language, languageSize, "??_??" + alphabet)) return -4;
    } else if (std::strcmp(kado_baseform::PoolAlphabetPart(language), alphabet.c_str()) != 0) {
        // The first five characters, such as en_US, are kept and the alphabet after them is
        // replaced: en_USX becomes en_USR for a pool with alphabet R. A tag shorter than five
        // characters cannot be completed this way and gives -4.
        size_t const tag = std::min<size_t>(std::strlen(language), 5);
        std::string const text = std::string(language, tag) + alphabet;
        if (tag < 5 || !kado_baseform::PutPoolLanguage(language, languageSize, text)) return -4;
        // Nothing has been read at this point, so the caller can take note of the new alphabet and
        // call again with the rewritten buffer.
        return -6;
    }

    // WL_CHECK_ORDER is added when the pool names no codepage, and for codepage 850 unless its
    // build program is newer than 1.39. So 1.39 keeps the check, 1.40 and 2.0 drop it, and so does
    // a pool in another codepage that matches the current one.
    int flags = WL_SORTED | WL_NOCASE;
    int const codepage = view.find_int("Codepage", 0);
    if (codepage == 0) {
        flags |= WL_CHECK_ORDER;
    } else if (codepage != vt_get_cp()) {
        POOL_LOG(WARNING,
                 FormatStringG(">> BsfPool::Load: - ERROR - pool %s has codepage %d but language "
                               "uses %d",
                               name, codepage, vt_get_cp()));
        return -4;
    } else if (codepage == 850) {
        flags |= WL_CHECK_ORDER;
        int major = 0, minor = 0;
        // A missing or unreadable version does not yield two numbers, so the order check stays on.
        std::string const build = view.find_string("Build-Program", "");
        if (std::sscanf(build.c_str(), "%d.%d", &major, &minor) == 2 && (major > 1 || minor > 39))
            flags = WL_SORTED | WL_NOCASE;
    }

    if (initializeVector(spellingsM, view, "Spellings", "vector_char") < 0) {
        POOL_LOG(WARNING, FormatStringG(">> BsfPool::Load: - ERROR - unable to find entry for "
                                        "'Spellings' in pool %s.",
                                        name));
        return -4;
    }
    // This table is optional. Without it the spelling list is built with a zero count and a null
    // pointer, though initializeVector has still logged a warning.
    bool const printsLike =
        initializeVector(printsLikeOffsetsM, view, "Prints_like_Offsets", "vector_int") >= 0;
    int const count = spellingListM.Initialize(
        int(spellingsM.size()), spellingsM.data(), flags,
        printsLike ? int(printsLikeOffsetsM.size()) : 0,
        printsLike && printsLikeOffsetsM.size() > 0 ? printsLikeOffsetsM.data() : nullptr, 0,
        nullptr);
    if (count < 0) return -4;
    // The spelling list sets the number of baseforms; the offsets are compared with it further
    // down.
    countM = capacityM = count;
    // Also optional. The second list runs over the same spelling text with its own offsets and no
    // flags, so spellingsM has to stay in place for both lists.
    if (initializeVector(soundsLikeOffsetsM, view, "Sounds_like_Offsets", "vector_int") >= 0) {
        int const n = soundsLikeListM.Initialize(
            int(spellingsM.size()), spellingsM.data(), 0, int(soundsLikeOffsetsM.size()),
            soundsLikeOffsetsM.size() > 0 ? soundsLikeOffsetsM.data() : nullptr, 0, nullptr);
        if (n < 0) return -4;
    }
    if (initializeVector(baseformsM, view, "Baseforms", "vector_char") < 0) {
        POOL_LOG(WARNING, FormatStringG(">> BsfPool::Load: - ERROR - unable to find entry for "
                                        "'Baseforms' in pool %s.",
                                        name));
        return -4;
    }
    if (initializeVector(offsetsM, view, "Offsets", "vector_int") < 0) {
        POOL_LOG(WARNING, FormatStringG(">> BsfPool::Load: - ERROR - unable to find entry for "
                                        "'Offsets' in pool %s.",
                                        name));
        return -4;
    }
    // An empty table passes initializeVector, so it is refused here with a message of its own.
    if (offsetsM.size() == 0) {
        POOL_LOG(WARNING, FormatStringG(">> BsfPool::Load: - ERROR - unable to load data for "
                                        "'Offsets' from %s.",
                                        name));
        return -4;
    }
    // Spellings and offsets are matched by position, so 500 spellings with 499 offsets cannot be
    // used.
    if (size_t(countM) != offsetsM.size()) {
        POOL_LOG(WARNING, FormatStringG(">> BsfPool::Load: Error! [DRQAE0017W] Number of baseform "
                                        "spellings %d does not match number of offsets %d",
                                        countM, int(offsetsM.size())));
        return -4;
    }
    if (!checkPackageBaseforms()) return -4;
    fileNameM = copyText(name);
    kindM = 0;
    return 0;
}

// Loads just the baseforms and their offsets, with the same return codes as Load except -6. A
// language that is already set is left as it is.
int BsfPool::_Load(ParamSet const& params, char* language, int languageSize)
{
    if (fileNameM) return -2;
    std::string const prefix = params.find_string("File-Prefix", "");
    char const* const name = prefix.c_str();
    if (!language || languageSize <= 0) return -4;
    if (language[0] == '\0' && !kado_baseform::PutPoolLanguage(language, languageSize, "??_??R"))
        return -4;
    if (initializeVector(baseformsM, params, "Baseforms", "vector_char") < 0) {
        POOL_LOG(WARNING, FormatStringG(">> BsfPool::Load: - ERROR - unable to find entry for "
                                        "'Baseforms' in pool %s.",
                                        name));
        return -4;
    }
    if (initializeVector(offsetsM, params, "Offsets", "vector_int") < 0) {
        POOL_LOG(WARNING, FormatStringG(">> BsfPool::Load: - ERROR - unable to find entry for "
                                        "'Offsets' in pool %s.",
                                        name));
        return -4;
    }
    if (!checkPackageBaseforms()) return -4;
    fileNameM = copyText(name);
    // With no spelling list to count, the number of offsets is the number of baseforms.
    countM = capacityM = int(offsetsM.size());
    kindM = 0;
    return 0;
}

// --- messages --------------------------------------------------------------

void BsfPool::poolNote(kado_baseform::PoolNote const& n)
{
    using kado_baseform::PoolEvent;
    // The meaning of number, second and text depends on the event: second is a phone count in a
    // trace but a yes or no for a placed baseform. There is no default case, so an event without a
    // case here is not logged.
    switch (n.what) {
        case PoolEvent::insert_trace:
            // Tested up front so that the loop over the phones is skipped as well. The comparison
            // is for equality, so the trace appears at the INFO setting alone.
            if (GetLogLevelG() != INFO) return;
            POOL_LOG(INFO, FormatStringG("    (%d) %s  \t%d:", n.number, n.text, n.second));
            for (int i = 0; i < n.second && i <= kMaxPhones; ++i)
                POOL_LOG(INFO, FormatStringG("     %d", n.phones[i]));
            return;
        case PoolEvent::insert_limit:
            POOL_LOG(INFO, FormatStringG("BsfPool::Insert: [DRQAE0011W] Exceeded limit of %d "
                                         "baseforms in a pool.",
                                         kMaxBaseforms));
            return;
        case PoolEvent::illegal_phone:
            POOL_LOG(INFO, FormatStringG("BsfPool::Insert: [DRQAE0020W] Baseform for '%s' has an "
                                         "illegal phone 0X%x",
                                         n.text, n.number));
            return;
        case PoolEvent::add_same:
            POOL_LOG(VERBOSE,
                     FormatStringG("BsfPool::Add - '%s' ignored - same as %d", n.text, n.number));
            return;
        case PoolEvent::add_found:
            POOL_LOG(VERBOSE,
                     FormatStringG("BsfPool::Add - found %d existing baseforms\n", n.number));
            return;
        case PoolEvent::add_limit:
            POOL_LOG(INFO, FormatStringG("BsfPool::Add - [DRQAE0011W] Exceeded limit of %d "
                                         "baseforms in pool.",
                                         n.number));
            return;
        case PoolEvent::add_placed:
            // The word is put together from its stem: a nonzero second gives Inserting, zero gives
            // Appending.
            POOL_LOG(VERBOSE, FormatStringG("BsfPool::%sing baseform for '%s' as %d",
                                            n.second ? "Insert" : "Append", n.text, n.number));
            return;
        case PoolEvent::delete_all:
            POOL_LOG(WARNING, FormatStringG(">>BsfPool::Delete: Deleting all %d baseforms in "
                                            "temporary pool",
                                            n.number));
            return;
        case PoolEvent::deleted:
            POOL_LOG(VERBOSE, FormatStringG("BsfPool::Delete: Deleted %d baseforms for '%s'",
                                            n.number, n.text));
            return;
        case PoolEvent::write_failed:
            POOL_LOG(INFO, FormatStringG("BsfPool::Write: [DRQAE0021W] Failed to save baseform for "
                                         "'%s', errno %d.",
                                         n.text, n.number));
            return;
        case PoolEvent::flush_open_append:
            POOL_LOG(INFO, FormatStringG("BsfPool::Flush: Error! [DRQAE0004W] Failed to open (for "
                                         "update) pool file '%s'.",
                                         n.text));
            return;
        case PoolEvent::appended:
            POOL_LOG(INFO, std::string("BsfPool::Flush: appended to disk."));
            return;
        case PoolEvent::append_failed:
            POOL_LOG(INFO,
                     FormatStringG("BsfPool::Flush: [DRQAE0019W] Failed to append to file '%s' "
                                   "- try re-writing it.",
                                   n.text));
            return;
        case PoolEvent::flush_open_rewrite:
            POOL_LOG(INFO, FormatStringG("BsfPool::Flush: [DRQAE0004W] Failed to open file '%s'.",
                                         n.text));
            return;
        case PoolEvent::rewrite_failed:
            POOL_LOG(INFO, FormatStringG("BsfPool::Flush: [DRQAE0019W] Failed to append to temp "
                                         "pool '%s'.",
                                         n.text));
            return;
        case PoolEvent::rewrote:
            POOL_LOG(INFO, FormatStringG("BsfPool::Flush: - re-wrote %d to disk ", n.number));
            return;
        case PoolEvent::pool_version:
            // The text is printed in two parts, its first five characters as the language tag and
            // then the alphabet.
            POOL_LOG(INFO, FormatStringG("\tPool version %d %.5s %s\n", n.number, n.text,
                                         kado_baseform::PoolAlphabetPart(n.text)));
            return;
        case PoolEvent::sounds_like_step:
            // The width of 24 is a minimum, so the longer label is printed whole.
            POOL_LOG(WARNING, FormatStringG("    %-24s %s %s /%s/ %d != %d.",
                                            "BsfPool::Load: Error! [DRQAE0018W]", "Failed to load",
                                            n.text, n.other, n.number, n.second));
            return;
    }
}

}  // namespace Kado

#undef POOL_LOG
