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

#define POOL_LOG(level, text) KADO_TRACE(*getLogger(), level, (text))

char* CopyText(char const* text)
{
    size_t n = std::strlen(text);
    char* copy = new char[n + 1];
    std::memcpy(copy, text, n + 1);
    return copy;
}

// Copies text into the caller's buffer; false when it does not fit.
bool PutLanguage(char* language, int languageSize, std::string const& text)
{
    if (!language || languageSize <= 0 || text.size() + 1 > size_t(languageSize)) return false;
    std::memcpy(language, text.c_str(), text.size() + 1);
    return true;
}

// The part of a language text from its sixth character on ("" when
// shorter).
char const* AlphabetPart(char const* text) { return std::strlen(text) >= 5 ? text + 5 : ""; }

// The entries a pool's word list starts with, from a capacity.
int ListBytes(int capacity) { return capacity > 0x7fffffff / 5 ? 0x7fffffff : capacity * 5; }

}  // namespace

BsfPool::BsfPool(int phoneLimit)
    : fileNameM(nullptr),
      tempFileNameM(nullptr),
      fileM(nullptr),
      kindM(0),
      countM(0),
      capacityM(0),
      phoneLimitM(phoneLimit),
      versionM(0),
      rewriteM(0),
      languageM(nullptr),
      spellingListM("BsfPool"),
      soundsLikeListM("BsfPool"),
      phoneTableM(nullptr),
      usersM(0)
{}

BsfPool::~BsfPool()
{
    if (phoneTableM) {
        for (int i = capacityM - 1; i >= 0; --i)
            delete[] phoneTableM[i];
        delete[] phoneTableM;
    }
    if (fileM) std::fclose(fileM);
    delete[] fileNameM;
    delete[] tempFileNameM;
    delete[] languageM;
    // The vectors that view the handles' data never touch it when they go.
    for (ObjectBuilderHandle* handle : handlesM)
        ObjectBuilderReleaseG(handle);
}

// --- package loads -----------------------------------------------------------

template <class T>
int BsfPool::initializeVector(KadoLx::vector<T>& v, ParamSet const& params, char const* name,
                              char const* type)
{
    ObjectBuilderHandle* handle = ObjectBuilderCreateG(name, params, type, true);
    if (handle->fail()) {
        POOL_LOG(WARNING, FormatStringG(">> BsfPool::Load: - ERROR - unable to find %s: %s", name,
                                        handle->get_error_info().get_message().c_str()));
        ObjectBuilderReleaseG(handle);
        return -1;
    }
    handlesM.push_back(handle);
    char const* data = handle->get_data();
    int const size = handle->get_size();
    bool const aligned = reinterpret_cast<uintptr_t>(data) % alignof(T) == 0;
    if (params.find_bool("old_format", false)) {
        // A bare array of elements.
        if (size < 0 || size % int(sizeof(T)) != 0 || (size > 0 && (!data || !aligned))) {
            POOL_LOG(WARNING, FormatStringG(">> BsfPool::Load: - ERROR - unable to find %s: %s",
                                            name, "not an array of whole elements"));
            return -1;
        }
        KadoLx::vector<T> empty;
        v.swap(empty);
        v.init(size / int(sizeof(T)), data);
        return size;
    }
    int const bytes = aligned && data ? unpack_memory_kado(v, data, size) : -1;
    if (bytes < 0 || bytes != size) {
        KadoLx::vector<T> empty;
        v.swap(empty);
        POOL_LOG(WARNING, FormatStringG(">> BsfPool::Load: - ERROR - unable to find %s: %s", name,
                                        "not a packed vector of its size"));
        return -1;
    }
    return size;
}

template int BsfPool::initializeVector<char>(KadoLx::vector<char>&, ParamSet const&, char const*,
                                             char const*);
template int BsfPool::initializeVector<unsigned char>(KadoLx::vector<unsigned char>&,
                                                      ParamSet const&, char const*, char const*);
template int BsfPool::initializeVector<int>(KadoLx::vector<int>&, ParamSet const&, char const*,
                                            char const*);

bool BsfPool::checkPackageBaseforms()
{
    size_t const size = baseformsM.size();
    for (size_t i = 0; i < offsetsM.size(); ++i) {
        int const offset = offsetsM[i];
        if (offset < 0 || size_t(offset) >= size) return false;
        if (size_t(offset) + 1 + baseformsM[size_t(offset)] > size) return false;
    }
    return true;
}

int BsfPool::Load(ParamSet const& params, char* language, int languageSize)
{
    if (fileNameM) return -2;
    ParamSet const view(params, "BsfPool.Standard_Baseforms", true);
    if (view.find_bool("from_package", false)) return _Load(view, language, languageSize);
    std::string const prefix = view.find_string("File-Prefix", "");
    std::string const alphabet = view.find_string("Alphabet", "R");
    char const* const name = prefix.c_str();

    if (!language || languageSize <= 0) return -4;
    if (language[0] == '\0') {
        if (!PutLanguage(language, languageSize, "??_??" + alphabet)) return -4;
    } else if (std::strcmp(AlphabetPart(language), alphabet.c_str()) != 0) {
        size_t const tag = std::min<size_t>(std::strlen(language), 5);
        std::string const text = std::string(language, tag) + alphabet;
        if (tag < 5 || !PutLanguage(language, languageSize, text)) return -4;
        return -6;
    }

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
    bool const printsLike =
        initializeVector(printsLikeOffsetsM, view, "Prints_like_Offsets", "vector_int") >= 0;
    int const count = spellingListM.Initialize(
        int(spellingsM.size()), spellingsM.data(), flags,
        printsLike ? int(printsLikeOffsetsM.size()) : 0,
        printsLike && printsLikeOffsetsM.size() > 0 ? printsLikeOffsetsM.data() : nullptr, 0,
        nullptr);
    if (count < 0) return -4;
    countM = capacityM = count;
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
    if (offsetsM.size() == 0) {
        POOL_LOG(WARNING, FormatStringG(">> BsfPool::Load: - ERROR - unable to load data for "
                                        "'Offsets' from %s.",
                                        name));
        return -4;
    }
    if (size_t(countM) != offsetsM.size()) {
        POOL_LOG(WARNING, FormatStringG(">> BsfPool::Load: Error! [DRQAE0017W] Number of baseform "
                                        "spellings %d does not match number of offsets %d",
                                        countM, int(offsetsM.size())));
        return -4;
    }
    if (!checkPackageBaseforms()) return -4;
    fileNameM = CopyText(name);
    kindM = 0;
    return 0;
}

int BsfPool::_Load(ParamSet const& params, char* language, int languageSize)
{
    if (fileNameM) return -2;
    std::string const prefix = params.find_string("File-Prefix", "");
    char const* const name = prefix.c_str();
    if (!language || languageSize <= 0) return -4;
    if (language[0] == '\0' && !PutLanguage(language, languageSize, "??_??R")) return -4;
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
    fileNameM = CopyText(name);
    countM = capacityM = int(offsetsM.size());
    kindM = 0;
    return 0;
}

// --- file load -----------------------------------------------------------------

int BsfPool::languageFault(char* language, int languageSize, char const* text)
{
    if (vt_stricmp(language, text) == 0) return 0;
    bool const sameAlphabet = vt_stricmp(AlphabetPart(language), AlphabetPart(text)) == 0;
    if (!PutLanguage(language, languageSize, text)) return -4;
    return sameAlphabet ? -5 : -6;
}

int BsfPool::readFile(char const* path, char* language, int languageSize, bool& opened)
{
    opened = false;
    std::FILE* file = std::fopen(path, "rb");
    if (!file) return 0;
    long size = -1;
    if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
    if (size < 0 || size > 0x7fffff00L || std::fseek(file, 0, SEEK_SET) != 0) {
        // A file whose size is unknown is not read.
        std::fclose(file);
        return 0;
    }
    std::unique_ptr<char[]> buffer(new char[size_t(size) + 3]);
    size_t const got = std::fread(buffer.get(), 1, size_t(size), file);
    std::fclose(file);
    if (got != size_t(size)) return -4;
    std::memset(buffer.get() + size, 0, 3);
    opened = true;
    versionM = 0;

    char const* const end = buffer.get() + size;
    char const* p = buffer.get();
    std::string text;
    if (size == 0) {
        rewriteM = 1;
    } else {
        if (p[0] == '\0') {
            // Header: version "." language text.
            char const* header = p + 1;
            size_t const length = std::strlen(header);
            if (header + length >= end) return -4;
            char const* dot = std::strchr(header, '.');
            if (!dot) return -4;
            char* after = nullptr;
            long const version = std::strtol(header, &after, 10);
            if (after == header) {
                versionM = 0;
            } else if (after != dot || version < 0 || version > 1) {
                return -4;
            } else {
                versionM = int(version);
            }
            text.assign(dot + 1);
            p = header + length + 1;
            if (language[0] == '\0' && !PutLanguage(language, languageSize, text)) return -4;
        } else {
            size_t const tag = std::min<size_t>(std::strlen(language), 5);
            text = (tag == 0 ? std::string("??_??") : std::string(language, tag)) + "R";
        }
        POOL_LOG(INFO, FormatStringG("\tPool version %d %.5s %s\n", versionM, text.c_str(),
                                     AlphabetPart(text.c_str())));
        int const fault = languageFault(language, languageSize, text.c_str());
        if (fault != 0) return fault;
    }

    long long const guess = (long long)size / 10 + 20;
    capacityM = int(guess < kMaxBaseforms ? guess : kMaxBaseforms);
    if (spellingListM.Initialize(capacityM, ListBytes(capacityM), 0x19) != 0) return -4;
    phoneTableM = new unsigned char*[size_t(capacityM)]();
    if (versionM > 0 && soundsLikeListM.Initialize(capacityM, ListBytes(capacityM), 0x01) != 0)
        return -4;

    while (p < end) {
        char const* const record = p;
        char const* spelling = p;
        p += std::strlen(p) + 1;
        char const* soundsLike = "";
        if (versionM > 0 && p <= end) {
            soundsLike = p;
            p += std::strlen(p) + 1;
        }
        if (p > end) break;
        char const* phones = p;
        size_t const count = std::strlen(p);
        p += count + 1;
        if (p > end) break;
        int const index = count > size_t(kMaxPhones) ? -1 : addEntry(spelling);
        if (index < 0 || Insert(index, spelling, int(count),
                                reinterpret_cast<unsigned char const*>(phones)) != 0) {
            // The walk ends before this record.
            p = record;
            break;
        }
        if (versionM > 0) {
            Word_ListIterator it;
            int const soundsIndex = soundsLikeListM.Add(it, soundsLike);
            if (soundsIndex != index) {
                POOL_LOG(WARNING,
                         FormatStringG("    %-24s %s %s /%s/ %d != %d.",
                                       "BsfPool::Load: Error! [DRQAE0018W]", "Failed to load",
                                       spelling, soundsLike, index, soundsIndex));
                return -4;
            }
        }
    }
    if (p != end) {
        capacityM = countM;
        return -4;
    }
    return 1;
}

int BsfPool::Load(char const* path, int mode, char* language, int languageSize)
{
    if (fileNameM) return -2;
    if (!path || !language || languageSize <= 0) return -4;
    bool opened = false;
    if (path[0] != '\0') {
        int const read = readFile(path, language, languageSize, opened);
        if (read < 0) return read;
    }
    if (!opened) {
        if (mode <= 0) return -3;
        versionM = 0;
        rewriteM = 1;
        capacityM = 20;
        spellingListM.Initialize(capacityM, ListBytes(capacityM), 0x19);
        phoneTableM = new unsigned char*[size_t(capacityM)]();
    }
    kindM = mode > 0 ? kWritable : 0;
    char const* name = path;
    if (mode > 0) {
        if (path[0] != '\0') {
            kindM |= kRewritable;
        } else {
            kindM |= kRewritable | kTemporary;
            name = "temp.ppl";
        }
    }
    fileNameM = CopyText(name);
    if (kindM & kWritable) {
        if (kindM & kRewritable) {
            tempFileNameM = CopyText(name);
            size_t const n = std::strlen(tempFileNameM);
            if (n > 0) tempFileNameM[n - 1] = tempFileNameM[n - 1] == '$' ? '#' : '$';
            languageM = CopyText(language);
        }
    } else {
        capacityM = countM;
    }
    return 0;
}

// --- storage -------------------------------------------------------------------

bool BsfPool::live(int index) const
{
    if (index < 0 || index >= capacityM) return false;
    if (isPackage()) return true;
    return phoneTableM && phoneTableM[index];
}

bool BsfPool::growTable(int index)
{
    if (index < capacityM) return true;
    if (index >= kMaxBaseforms) return false;
    long long wanted = (long long)capacityM + capacityM / 10 + 20;
    if (wanted <= index) wanted = (long long)index + 1;
    if (wanted > kMaxBaseforms) wanted = kMaxBaseforms;
    unsigned char** grown = new unsigned char*[size_t(wanted)]();
    if (phoneTableM) {
        if (capacityM > 0)
            std::memcpy(grown, phoneTableM, sizeof(unsigned char*) * size_t(capacityM));
        delete[] phoneTableM;
    }
    phoneTableM = grown;
    capacityM = int(wanted);
    return true;
}

int BsfPool::Insert(int index, char const* spelling, int length, unsigned char const* phones)
{
    if (GetLogLevelG() == INFO) {
        POOL_LOG(INFO, FormatStringG("    (%d) %s  \t%d:", index, spelling, length));
        for (int i = 0; i < length && i <= kMaxPhones; ++i)
            POOL_LOG(INFO, FormatStringG("     %d", phones[i]));
    }
    if (index < 0 || isPackage()) return -1;
    if (index >= kMaxBaseforms || !growTable(index)) {
        POOL_LOG(INFO, FormatStringG("BsfPool::Insert: [DRQAE0011W] Exceeded limit of %d "
                                     "baseforms in a pool.",
                                     kMaxBaseforms));
        return -1;
    }
    if (length < 0 || length > kMaxPhones) return -1;
    std::unique_ptr<unsigned char[]> string(new unsigned char[size_t(length) + 1]);
    string[0] = (unsigned char)length;
    for (int i = 0; i < length; ++i) {
        if (phones[i] >= phoneLimitM) {
            POOL_LOG(INFO, FormatStringG("BsfPool::Insert: [DRQAE0020W] Baseform for '%s' has an "
                                         "illegal phone 0X%x",
                                         spelling, phones[i]));
            delete[] phoneTableM[index];
            phoneTableM[index] = nullptr;
            return -1;
        }
        string[size_t(i) + 1] = phones[i];
    }
    if (phoneTableM[index]) {
        delete[] phoneTableM[index];
        --countM;
    }
    phoneTableM[index] = string.release();
    ++countM;
    return 0;
}

// --- queries -------------------------------------------------------------------

unsigned char const* BsfPool::Phones(int index) const
{
    if (index < 0 || index >= capacityM) return nullptr;
    if (isPackage()) return baseformsM.data() + offsetsM[size_t(index)];
    return phoneTableM ? phoneTableM[index] : nullptr;
}

int BsfPool::Copy(int index, short* out) const
{
    unsigned char const* phones = Phones(index);
    if (!phones) return 0;
    int const n = phones[0];
    if (out) {
        for (int i = 0; i < n; ++i)
            out[i] = phones[i + 1];
    }
    return n;
}

char const* BsfPool::SoundsLike(int index)
{
    if (index < 0 || index >= capacityM) return nullptr;
    char const* sounds = soundsLikeListM.Get(index);
    if (!sounds || sounds[0] == '\0') return nullptr;
    char const* spelling = spellingListM.Get(index);
    if (sounds == spelling) return nullptr;
    // Over a package buffer both lists name the same text.
    if (isPackage() && spelling && std::strcmp(sounds, spelling) == 0) return nullptr;
    return sounds;
}

char const* BsfPool::Spelling(int index)
{
    if (!live(index)) return nullptr;
    return spellingListM.Get(index);
}

int BsfPool::Iterate()
{
    spellingListM.Iterate();
    return countM;
}

int BsfPool::Next()
{
    for (int i = spellingListM.Next(); i >= 0; i = spellingListM.Next()) {
        if (live(i)) return i;
    }
    return -1;
}

int BsfPool::Find(Word_ListIterator& it, char const* spelling, int exact)
{
    int index;
    if (spelling) {
        lastSpellingM = spelling;
        index = spellingListM.Find(it, spelling);
    } else {
        index = spellingListM.Find(it, nullptr);
    }
    for (; index >= 0; index = spellingListM.Find(it, nullptr)) {
        if (!live(index)) continue;
        if (!exact) return index;
        char const* text = spellingListM.Get(index);
        if (text && lastSpellingM == text) return index;
    }
    return -1;
}

// --- changes -------------------------------------------------------------------

int BsfPool::firstIdentical(Word_ListIterator& it, char const* spelling)
{
    for (int i = spellingListM.Find(it, spelling); i >= 0; i = spellingListM.Find(it, nullptr)) {
        if (std::strcmp(spellingListM.Get(i), spelling) == 0) return i;
    }
    return -1;
}

int BsfPool::addEntry(char const* spelling)
{
    // After the last entry spelled identically, so that a spelling's
    // entries stay neighbours.
    Word_ListIterator it;
    int position = -1;
    for (int i = spellingListM.Find(it, spelling); i >= 0; i = spellingListM.Find(it, nullptr)) {
        if (std::strcmp(spellingListM.Get(i), spelling) == 0) position = it.position + 1;
    }
    Word_ListIterator at;
    spellingListM.Find(at, spelling);
    if (position >= 0) at.position = position;
    return spellingListM.Add(at, spelling);
}

void BsfPool::makeSoundsLikeList()
{
    soundsLikeListM.Initialize(capacityM, ListBytes(capacityM), 0x41);
    int const n = spellingListM.Iterate();
    for (int i = 0; i < n; ++i) {
        Word_ListIterator it;
        soundsLikeListM.Add(it, "");
    }
}

int BsfPool::Add(char const* spelling, char const* soundsLike, unsigned char const* phones,
                 int mode, int length)
{
    if ((kindM & kWritable) == 0) return -9;
    if (!spelling || !phones) return -1;
    if (!soundsLike) soundsLike = "";
    if (length < 0) length = int(strnlen(reinterpret_cast<char const*>(phones), kMaxPhones + 1));
    if (length > kMaxPhones) return -1;
    if (mode < 1) mode = 1;

    Word_ListIterator it;
    int const first = firstIdentical(it, spelling);
    int existing = 0;
    int freeEntry = -1;
    bool const firstIsHole = first >= 0 && !phoneTableM[first];
    if (firstIsHole) {
        freeEntry = first;
    } else if (first >= 0) {
        for (int i = first; i >= 0;) {
            unsigned char const* stored = phoneTableM[i];
            if (!stored) {
                freeEntry = i;
                break;
            }
            ++existing;
            if (mode >= 2 && stored[0] == length &&
                std::memcmp(stored + 1, phones, size_t(length)) == 0) {
                POOL_LOG(VERBOSE,
                         FormatStringG("BsfPool::Add - '%s' ignored - same as %d", spelling, i));
                return 0;
            }
            i = spellingListM.Find(it, nullptr);
            if (i >= 0 && std::strcmp(spellingListM.Get(i), spelling) != 0) break;
        }
    }
    POOL_LOG(VERBOSE, FormatStringG("BsfPool::Add - found %d existing baseforms\n", existing));
    int const result = existing == 0 && firstIsHole ? 2 : 1;

    if (existing >= mode) {
        if (mode == 1) {
            Delete(spelling, "", 0);
            freeEntry = first;
        } else {
            delete[] phoneTableM[first];
            phoneTableM[first] = nullptr;
            --countM;
            freeEntry = Compact(spelling);
        }
    }
    if (versionM == 0 && soundsLike[0] != '\0') {
        makeSoundsLikeList();
        rewriteM = 1;
        versionM = 1;
    }
    int index;
    int flushIndex;
    if (freeEntry >= 0) {
        if (versionM > 0) soundsLikeListM.Replace(freeEntry, soundsLike);
        index = freeEntry;
        flushIndex = -1;
    } else {
        Word_ListIterator counter;
        if (spellingListM.Iterate() >= kMaxBaseforms) {
            POOL_LOG(INFO, FormatStringG("BsfPool::Add - [DRQAE0011W] Exceeded limit of %d "
                                         "baseforms in pool.",
                                         kMaxBaseforms));
            return -1;
        }
        index = addEntry(spelling);
        if (index < 0) return -1;
        if (versionM > 0) soundsLikeListM.Add(counter, soundsLike);
        flushIndex = index;
    }
    POOL_LOG(VERBOSE, FormatStringG("BsfPool::%sing baseform for '%s' as %d",
                                    flushIndex < 0 ? "Insert" : "Append", spelling, index));
    if (Insert(index, spelling, length, phones) != 0) return -1;
    if (Flush(flushIndex) != 0) return -1;
    return result;
}

int BsfPool::Delete(char const* spelling, char const* soundsLike, int flush)
{
    if (!spelling) {
        if ((kindM & kTemporary) == 0) return 0;
        POOL_LOG(WARNING, FormatStringG(">>BsfPool::Delete: Deleting all %d baseforms in temporary "
                                        "pool",
                                        countM));
        for (int i = 0; i < capacityM; ++i) {
            delete[] phoneTableM[i];
            phoneTableM[i] = nullptr;
        }
        spellingListM.Initialize(capacityM, ListBytes(capacityM), 0x59);
        soundsLikeListM.Initialize(capacityM, ListBytes(capacityM), 0x41);
        lastSpellingM.clear();
        countM = 0;
        return 0;
    }
    if ((kindM & kWritable) == 0) return 0;
    bool const bySound = soundsLike && soundsLike[0] != '\0' && versionM > 0;
    int count = 0;
    Word_ListIterator it;
    for (int i = spellingListM.Find(it, spelling); i >= 0; i = spellingListM.Find(it, nullptr)) {
        if (!phoneTableM[i] || std::strcmp(spellingListM.Get(i), spelling) != 0) continue;
        if (bySound) {
            char const* sounds = soundsLikeListM.Get(i);
            if (!sounds || std::strcmp(sounds, soundsLike) != 0) continue;
        }
        delete[] phoneTableM[i];
        phoneTableM[i] = nullptr;
        ++count;
    }
    if (bySound && count > 0) Compact(spelling);
    countM -= count;
    POOL_LOG(VERBOSE,
             FormatStringG("BsfPool::Delete: Deleted %d baseforms for '%s'", count, spelling));
    if (flush && count > 0) Flush(-1);
    return count;
}

int BsfPool::Compact(char const* spelling)
{
    if (!phoneTableM) return -1;
    for (;;) {
        Word_ListIterator it;
        int i = firstIdentical(it, spelling);
        if (i < 0) return -1;
        while (i >= 0 && phoneTableM[i])
            i = spellingListM.Find(it, nullptr);
        if (i < 0) return -1;
        int const hole = i;
        if (std::strcmp(spellingListM.Get(hole), spelling) != 0) return -1;
        // Move the following live entries into the hole one by one.
        int target = hole;
        bool restart = false;
        for (;;) {
            int holes = 0;
            int j = spellingListM.Find(it, nullptr);
            while (j >= 0 && !phoneTableM[j]) {
                ++holes;
                j = spellingListM.Find(it, nullptr);
            }
            if (j < 0 || std::strcmp(spellingListM.Get(j), spelling) != 0) return target;
            phoneTableM[target] = phoneTableM[j];
            phoneTableM[j] = nullptr;
            if (versionM > 0) soundsLikeListM.Copy(target, j);
            if (holes != 0) {
                restart = true;
                break;
            }
            target = j;
        }
        if (!restart) return target;
    }
}

// --- the pool file -------------------------------------------------------------

int BsfPool::Write(int index, unsigned char const* phones)
{
    if (!fileM) return -1;
    char const* spelling = spellingListM.Get(index);
    char const* last = spelling ? spelling : "";
    bool ok = spelling && std::fwrite(spelling, 1, std::strlen(spelling) + 1, fileM) ==
                              std::strlen(spelling) + 1;
    if (ok && versionM > 0) {
        char const* sounds = soundsLikeListM.Get(index);
        if (!sounds) sounds = "";
        last = sounds;
        ok = std::fwrite(sounds, 1, std::strlen(sounds) + 1, fileM) == std::strlen(sounds) + 1;
    }
    if (ok) ok = std::fwrite(phones + 1, 1, phones[0], fileM) == phones[0];
    if (ok) ok = std::fputc(0, fileM) != EOF;
    if (!ok || std::ferror(fileM)) {
        POOL_LOG(INFO, FormatStringG("BsfPool::Write: [DRQAE0021W] Failed to save baseform for "
                                     "'%s', errno %d.",
                                     last, errno));
        std::fclose(fileM);
        fileM = nullptr;
        return -1;
    }
    return 0;
}

int BsfPool::Flush(int index)
{
    if (kindM != (kWritable | kRewritable)) return 0;
    if (rewriteM == 0 && index >= 0) {
        if (!fileM) fileM = std::fopen(fileNameM, "ab");
        if (!fileM) {
            POOL_LOG(INFO, FormatStringG("BsfPool::Flush: Error! [DRQAE0004W] Failed to open (for "
                                         "update) pool file '%s'.",
                                         fileNameM));
            return -1;
        }
        unsigned char const* phones = Phones(index);
        if (!phones) {
            std::fclose(fileM);
            fileM = nullptr;
            return 0;
        }
        if (Write(index, phones) == 0) {
            bool const flushed = std::fflush(fileM) == 0;
            bool const closed = std::fclose(fileM) == 0;
            fileM = nullptr;
            if (flushed && closed) {
                POOL_LOG(INFO, std::string("BsfPool::Flush: appended to disk."));
                return 0;
            }
        }
        POOL_LOG(INFO, FormatStringG("BsfPool::Flush: [DRQAE0019W] Failed to append to file '%s' "
                                     "- try re-writing it.",
                                     fileNameM));
    }
    if (fileM) {
        std::fclose(fileM);
        fileM = nullptr;
    }
    fileM = std::fopen(tempFileNameM, "wb");
    if (!fileM) {
        POOL_LOG(INFO, FormatStringG("BsfPool::Flush: [DRQAE0004W] Failed to open file '%s'.",
                                     tempFileNameM));
        return -1;
    }
    int const pending = rewriteM;
    rewriteM = 0;
    if (languageM) {
        std::string const header = FormatStringG("%d.%s", versionM, languageM);
        std::fputc(0, fileM);
        std::fwrite(header.c_str(), 1, header.size() + 1, fileM);
    }
    int written = 0;
    Iterate();
    for (int i = Next(); i >= 0; i = Next()) {
        if (Write(i, phoneTableM[i]) != 0) {
            POOL_LOG(INFO, FormatStringG("BsfPool::Flush: [DRQAE0019W] Failed to append to temp "
                                         "pool '%s'.",
                                         tempFileNameM));
            rewriteM = pending;
            return -1;
        }
        ++written;
    }
    bool const closed = std::fclose(fileM) == 0;
    fileM = nullptr;
    if (!closed || std::rename(tempFileNameM, fileNameM) != 0) {
        POOL_LOG(INFO, FormatStringG("BsfPool::Flush: [DRQAE0019W] Failed to append to temp pool "
                                     "'%s'.",
                                     tempFileNameM));
        rewriteM = 1;
        return -1;
    }
    POOL_LOG(INFO, FormatStringG("BsfPool::Flush: - re-wrote %d to disk ", written));
    return 0;
}

}  // namespace Kado

#undef POOL_LOG
