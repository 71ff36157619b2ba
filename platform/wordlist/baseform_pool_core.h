// The baseform pool of the server and the library: the pronunciations
// (baseforms) of a set of spellings, one entry per baseform in a spellings
// word list, a parallel sounds-like list, phone strings of one length byte
// n and n phone codes, holes for deleted baseforms, and the pool file kept
// in step with Add and Delete.
//
// The two pools differ in their word-list type, in where a package pool's
// tables come from and in how they report; the pool of each side derives
// from BaseformPoolCore<Itself, ItsWordList> and gives:
//   void poolNote(kado_baseform::PoolNote const&)   every message and trace
// A package pool (tables held elsewhere) is set up through packageView.
//
// Pool file: an optional header (byte 0x00, "%d.%s" of version and language
// text, byte 0x00), then records to the end of the file: the spelling, 0x00,
// (version 1) the sounds-like spelling, 0x00, the phone codes, 0x00.  Pool
// files are untrusted: a load never reads outside the file's bytes, and a
// record that breaks the rules refuses the load.
#ifndef KADO_PLATFORM_BASEFORM_POOL_CORE_H
#define KADO_PLATFORM_BASEFORM_POOL_CORE_H

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "nlsfunc.h"
#include "shared_file_image.h"
#include "word_list_core.h"

namespace kado_baseform {

// The results of a pool's loads.
enum PoolLoad {
    POOL_LOADED = 0,
    POOL_LOADED_ALREADY = -2,  // the pool holds a file already
    POOL_NO_FILE = -3,         // no file to read (and none to make), or one that does not open
    POOL_BAD_DATA = -4,        // missing, short or inconsistent data
    POOL_OTHER_LANGUAGE = -5,  // another language tag of the same alphabet
    POOL_OTHER_ALPHABET = -6,  // another alphabet
    POOL_NO_ROOM = -7,         // the cloud holds as many pools as it may
};

// What a pool reports; the fields of PoolNote each event fills are named.
enum class PoolEvent {
    insert_trace,        // number index, text spelling, second length, phones
    insert_limit,        // number index
    illegal_phone,       // text spelling, number code
    add_same,            // text spelling, number index
    add_found,           // number existing baseforms
    add_limit,           // number limit
    add_placed,          // text spelling, number index, second 1 insert / 0 append
    delete_all,          // number count
    deleted,             // text spelling, number count
    write_failed,        // text last text written, number errno
    flush_open_append,   // text file name
    appended,            //
    append_failed,       // text file name
    flush_open_rewrite,  // text rewrite name
    rewrite_failed,      // text rewrite name
    rewrote,             // number records written
    pool_version,        // number version, text language text
    sounds_like_step,    // text spelling, other sounds-like, number index, second its index
};

struct PoolNote {
    PoolEvent what;
    char const* text;
    char const* other;
    int number;
    int second;
    unsigned char const* phones;
};

// The part of a language text from its sixth character on ("" when
// shorter).
inline char const* PoolAlphabetPart(char const* text)
{
    return std::strlen(text) >= 5 ? text + 5 : "";
}

// Copies text into the caller's buffer; false when it does not fit.
inline bool PutPoolLanguage(char* language, int languageSize, std::string const& text)
{
    if (!language || languageSize <= 0 || text.size() + 1 > size_t(languageSize)) return false;
    std::memcpy(language, text.c_str(), text.size() + 1);
    return true;
}

template <class Derived, class WordList>
class BaseformPoolCore {
public:
    // A pool holds at most this many entries (indexes 0 to 0xFFFFF).
    static constexpr int kMaxBaseforms = 0x100000;
    // The length byte of a phone string.
    static constexpr int kMaxPhones = 255;
    // Kind bits.
    static constexpr int kWritable = 1;
    static constexpr int kRewritable = 2;
    static constexpr int kTemporary = 4;

    // An empty pool; phone codes at or above phoneLimit are illegal; both
    // word lists are built with listArgs.
    template <class... ListArgs>
    explicit BaseformPoolCore(int phoneLimit, ListArgs&&... listArgs)
        : phoneLimitM(phoneLimit), spellingListM(listArgs...), soundsLikeListM(listArgs...)
    {}
    ~BaseformPoolCore()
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
    }
    BaseformPoolCore(BaseformPoolCore const&) = delete;
    BaseformPoolCore& operator=(BaseformPoolCore const&) = delete;

    // --- queries -------------------------------------------------------------

    // With a spelling: its first live baseform; with null: the next one.
    // exact: only entries spelled byte for byte as the last spelling.  -1
    // when none is left.
    int Find(Word_ListIterator& it, char const* spelling, int exact)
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
    // The phone string of an index; null outside the pool or for a hole.
    unsigned char const* Phones(int index) const
    {
        if (index < 0 || index >= capacityM) return nullptr;
        if (package_) return packageBaseforms_ + packageOffsets_[index];
        return phoneTableM ? phoneTableM[index] : nullptr;
    }
    // The phone count; the phones widened into out when given.  0 outside
    // the pool, for a hole or an empty string.
    int Copy(int index, short* out) const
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
    // The sounds-like spelling of an index; null when it has none.
    char const* SoundsLike(int index)
    {
        if (index < 0 || index >= capacityM) return nullptr;
        char const* sounds = soundsLikeListM.Get(index);
        if (!sounds || sounds[0] == '\0') return nullptr;
        char const* spelling = spellingListM.Get(index);
        if (sounds == spelling) return nullptr;
        // Over a package buffer both lists name the same text.
        if (package_ && spelling && std::strcmp(sounds, spelling) == 0) return nullptr;
        return sounds;
    }
    // The spelling of an index; null outside the pool or for a hole.
    char const* Spelling(int index)
    {
        if (!live(index)) return nullptr;
        return spellingListM.Get(index);
    }
    // Restarts the walk in sorted order; the number of live baseforms.
    int Iterate()
    {
        spellingListM.Iterate();
        return countM;
    }
    // The next live baseform of the walk; -1 at the end.  A pool without
    // spellings (a package pool of phone strings only) walks its indexes.
    int Next()
    {
        for (int i = spellingListM.Next(); i >= 0; i = spellingListM.Next()) {
            if (live(i)) return i;
        }
        return -1;
    }

    // --- changes -------------------------------------------------------------

    // Adds a baseform; mode is the most baseforms the spelling keeps; a
    // length below 0 takes the phones as a NUL-terminated text.  -9
    // read-only pool; 0 an identical baseform is present; -1 limit, illegal
    // phone (also code 0 in a pool that keeps a file) or too many phones,
    // the pool left as it was, or a failed flush, the baseform kept in
    // memory; 1 stored beside or over others; 2 stored into the spelling's
    // first entry, a hole.
    int Add(char const* spelling, char const* soundsLike, unsigned char const* phones, int mode,
            int length)
    {
        if ((kindM & kWritable) == 0) return -9;
        if (!spelling || !phones) return -1;
        if (!soundsLike) soundsLike = "";
        if (length < 0)
            length = int(strnlen(reinterpret_cast<char const*>(phones), kMaxPhones + 1));
        if (length > kMaxPhones) return -1;
        // A baseform that Insert would refuse is refused before the ones it
        // replaces are deleted.  The pool file ends a phone string with a
        // NUL: a pool that keeps a file takes no phone code 0, which would
        // break the record and the file's next load.
        bool const keepsFile = kindM == (kWritable | kRewritable);
        for (int i = 0; i < length; ++i) {
            if (phones[i] >= phoneLimitM || (keepsFile && phones[i] == 0)) {
                note(PoolEvent::illegal_phone, spelling, nullptr, phones[i]);
                return -1;
            }
        }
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
                    note(PoolEvent::add_same, spelling, nullptr, i);
                    return 0;
                }
                i = spellingListM.Find(it, nullptr);
                if (i >= 0 && std::strcmp(spellingListM.Get(i), spelling) != 0) break;
            }
        }
        note(PoolEvent::add_found, nullptr, nullptr, existing);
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
                note(PoolEvent::add_limit, nullptr, nullptr, kMaxBaseforms);
                return -1;
            }
            index = addEntry(spelling);
            if (index < 0) return -1;
            if (versionM > 0) soundsLikeListM.Add(counter, soundsLike);
            flushIndex = index;
        }
        note(PoolEvent::add_placed, spelling, nullptr, index, flushIndex < 0 ? 1 : 0);
        if (Insert(index, spelling, length, phones) != 0) return -1;
        if (Flush(flushIndex) != 0) return -1;
        return result;
    }

    // Deletes the live baseforms of a spelling (with a sounds-like spelling
    // in a version-1 pool: only those that have it); null empties a
    // temporary pool.  The number deleted.
    int Delete(char const* spelling, char const* soundsLike, int flush)
    {
        if (!spelling) {
            if ((kindM & kTemporary) == 0) return 0;
            note(PoolEvent::delete_all, nullptr, nullptr, countM);
            for (int i = 0; i < capacityM; ++i) {
                delete[] phoneTableM[i];
                phoneTableM[i] = nullptr;
            }
            spellingListM.Initialize(capacityM, listBytes(capacityM), 0x59);
            soundsLikeListM.Initialize(capacityM, listBytes(capacityM), 0x41);
            lastSpellingM.clear();
            countM = 0;
            return 0;
        }
        if ((kindM & kWritable) == 0) return 0;
        bool const bySound = soundsLike && soundsLike[0] != '\0' && versionM > 0;
        int count = 0;
        Word_ListIterator it;
        for (int i = spellingListM.Find(it, spelling); i >= 0;
             i = spellingListM.Find(it, nullptr)) {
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
        note(PoolEvent::deleted, spelling, nullptr, count);
        if (flush && count > 0) Flush(-1);
        return count;
    }

    // Stores a phone string of length phones at an index: 0, or -1 (index
    // at the limit, an illegal phone, more than 255 phones).
    int Insert(int index, char const* spelling, int length, unsigned char const* phones)
    {
        note(PoolEvent::insert_trace, spelling, nullptr, index, length, phones);
        if (index < 0 || package_) return -1;
        if (index >= kMaxBaseforms || !growTable(index)) {
            note(PoolEvent::insert_limit, nullptr, nullptr, index);
            return -1;
        }
        if (length < 0 || length > kMaxPhones) return -1;
        std::unique_ptr<unsigned char[]> string(new unsigned char[size_t(length) + 1]);
        string[0] = (unsigned char)length;
        for (int i = 0; i < length; ++i) {
            if (phones[i] >= phoneLimitM) {
                note(PoolEvent::illegal_phone, spelling, nullptr, phones[i]);
                if (phoneTableM[index]) {
                    // The baseform it would have replaced goes: one fewer.
                    delete[] phoneTableM[index];
                    phoneTableM[index] = nullptr;
                    --countM;
                }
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

    // Moves a spelling's live baseforms over its holes, keeping their order;
    // the first entry left free, or -1.
    int Compact(char const* spelling)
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

    // --- the pool file -------------------------------------------------------

    // Writes the record of index to fileM: 0, or -1 (the file is closed).
    int Write(int index, unsigned char const* phones)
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
            note(PoolEvent::write_failed, last, nullptr, errno);
            std::fclose(fileM);
            fileM = nullptr;
            return -1;
        }
        return 0;
    }

    // Brings a writable pool file up to date: appends the baseform of index,
    // or rewrites the file (index -1 or a pending rewrite).  0 or -1.  A
    // failure leaves a rewrite pending: the file may lack earlier changes or
    // end in a broken record, so the next flush writes the whole pool.
    int Flush(int index)
    {
        if (kindM != (kWritable | kRewritable)) return 0;
        if (rewriteM == 0 && index >= 0) {
            if (!fileM) fileM = fopen_regular_file(fileNameM, "ab");
            if (!fileM) {
                note(PoolEvent::flush_open_append, fileNameM);
                rewriteM = 1;
                return -1;
            }
            unsigned char const* phones = Phones(index);
            if (!phones) {
                std::fclose(fileM);
                fileM = nullptr;
                return 0;
            }
            struct stat status;
            off_t const before = fstat(fileno(fileM), &status) == 0 ? status.st_size : -1;
            if (Write(index, phones) == 0) {
                bool const flushed = std::fflush(fileM) == 0;
                bool const closed = std::fclose(fileM) == 0;
                fileM = nullptr;
                if (flushed && closed) {
                    note(PoolEvent::appended);
                    return 0;
                }
            }
            // A record cut short would run into the next one and refuse the
            // whole file at its next load, should the rewrite fail too: the
            // part that reached the file goes again.
            if (before >= 0) {
                int const cut = truncate(fileNameM, before);
                (void)cut;
            }
            note(PoolEvent::append_failed, fileNameM);
        }
        if (fileM) {
            std::fclose(fileM);
            fileM = nullptr;
        }
        fileM = fopen_regular_file(tempFileNameM, "wb");
        if (!fileM) {
            note(PoolEvent::flush_open_rewrite, tempFileNameM);
            rewriteM = 1;
            return -1;
        }
        rewriteM = 0;
        if (languageM) {
            std::string const header = std::to_string(versionM) + "." + languageM;
            std::fputc(0, fileM);
            std::fwrite(header.c_str(), 1, header.size() + 1, fileM);
        }
        int written = 0;
        Iterate();
        for (int i = Next(); i >= 0; i = Next()) {
            if (Write(i, phoneTableM[i]) != 0) {
                note(PoolEvent::rewrite_failed, tempFileNameM);
                rewriteM = 1;
                return -1;
            }
            ++written;
        }
        bool const closed = std::fclose(fileM) == 0;
        fileM = nullptr;
        if (!closed || std::rename(tempFileNameM, fileNameM) != 0) {
            note(PoolEvent::rewrite_failed, tempFileNameM);
            rewriteM = 1;
            return -1;
        }
        note(PoolEvent::rewrote, nullptr, nullptr, written);
        return 0;
    }

    // --- members ---------------------------------------------------------------

    char* fileNameM = nullptr;
    char* tempFileNameM = nullptr;
    std::FILE* fileM = nullptr;
    int kindM = 0;
    int countM = 0;
    int capacityM = 0;
    int phoneLimitM;
    int versionM = 0;
    int rewriteM = 0;
    char* languageM = nullptr;
    WordList spellingListM;
    WordList soundsLikeListM;
    unsigned char** phoneTableM = nullptr;
    std::string lastSpellingM;  // kept as a copy: the caller's text may go
    int usersM = 0;

protected:
    // A pool over tables held elsewhere, checked by checkPackage.
    void packageView(int const* offsets, unsigned char const* baseforms)
    {
        package_ = true;
        packageOffsets_ = offsets;
        packageBaseforms_ = baseforms;
    }
    bool isPackage() const { return package_; }
    // Every one of count offsets names a phone string wholly inside the
    // bytes of baseforms.
    static bool checkPackage(int const* offsets, size_t count, unsigned char const* baseforms,
                             size_t bytes)
    {
        for (size_t i = 0; i < count; ++i) {
            int offset;
            std::memcpy(&offset, offsets + i, sizeof offset);
            if (offset < 0 || size_t(offset) >= bytes) return false;
            if (size_t(offset) + 1 + baseforms[size_t(offset)] > bytes) return false;
        }
        return true;
    }

    static char* copyText(char const* text)
    {
        size_t n = std::strlen(text);
        char* copy = new char[n + 1];
        std::memcpy(copy, text, n + 1);
        return copy;
    }

    // The pool-file load (an empty path: the temporary pool "temp.ppl").
    // A PoolLoad: POOL_NO_FILE when there is no file and mode is 0, or a
    // file that is there but does not open, in either mode; with
    // POOL_OTHER_LANGUAGE and POOL_OTHER_ALPHABET the buffer holds the
    // pool's language text.
    int loadFile(char const* path, int mode, char* language, int languageSize)
    {
        if (fileNameM) return POOL_LOADED_ALREADY;
        if (!path || !language || languageSize <= 0) return POOL_BAD_DATA;
        bool opened = false;
        if (path[0] != '\0') {
            int const read = readFile(path, language, languageSize, opened);
            if (read < 0) return read;
        }
        if (!opened) {
            if (mode <= 0) return POOL_NO_FILE;
            versionM = 0;
            rewriteM = 1;
            capacityM = 20;
            spellingListM.Initialize(capacityM, listBytes(capacityM), 0x19);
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
        fileNameM = copyText(name);
        if (kindM & kWritable) {
            if (kindM & kRewritable) {
                tempFileNameM = copyText(name);
                size_t const n = std::strlen(tempFileNameM);
                if (n > 0) tempFileNameM[n - 1] = tempFileNameM[n - 1] == '$' ? '#' : '$';
                languageM = copyText(language);
            }
        } else {
            capacityM = countM;
        }
        return 0;
    }

    // The entries a pool's word list starts with, from a capacity.
    static int listBytes(int capacity)
    {
        return capacity > 0x7fffffff / 5 ? 0x7fffffff : capacity * 5;
    }

private:
    Derived& self() { return *static_cast<Derived*>(this); }
    void note(PoolEvent what, char const* text = nullptr, char const* other = nullptr,
              int number = 0, int second = 0, unsigned char const* phones = nullptr)
    {
        self().poolNote(PoolNote{what, text, other, number, second, phones});
    }

    bool live(int index) const
    {
        if (index < 0 || index >= capacityM) return false;
        if (package_) return true;
        return phoneTableM && phoneTableM[index];
    }

    // Grows phoneTableM to hold index; false at the limit.
    bool growTable(int index)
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

    // Finds the first entry spelled byte for byte as spelling; the iterator
    // stands on it.  -1 when none.
    int firstIdentical(Word_ListIterator& it, char const* spelling)
    {
        for (int i = spellingListM.Find(it, spelling); i >= 0;
             i = spellingListM.Find(it, nullptr)) {
            if (std::strcmp(spellingListM.Get(i), spelling) == 0) return i;
        }
        return -1;
    }

    // Adds an entry for spelling after its identical entries, so that a
    // spelling's entries stay neighbours; its index.
    int addEntry(char const* spelling)
    {
        Word_ListIterator it;
        int position = -1;
        for (int i = spellingListM.Find(it, spelling); i >= 0;
             i = spellingListM.Find(it, nullptr)) {
            if (std::strcmp(spellingListM.Get(i), spelling) == 0) position = it.position + 1;
        }
        Word_ListIterator at;
        spellingListM.Find(at, spelling);
        if (position >= 0) at.position = position;
        return spellingListM.Add(at, spelling);
    }

    void makeSoundsLikeList()
    {
        soundsLikeListM.Initialize(capacityM, listBytes(capacityM), 0x41);
        int const n = spellingListM.Iterate();
        for (int i = 0; i < n; ++i) {
            Word_ListIterator it;
            soundsLikeListM.Add(it, "");
        }
    }

    int languageFault(char* language, int languageSize, char const* text)
    {
        if (vt_stricmp(language, text) == 0) return 0;
        bool const sameAlphabet =
            vt_stricmp(PoolAlphabetPart(language), PoolAlphabetPart(text)) == 0;
        if (!PutPoolLanguage(language, languageSize, text)) return POOL_BAD_DATA;
        return sameAlphabet ? POOL_OTHER_LANGUAGE : POOL_OTHER_ALPHABET;
    }

    // Reads the pool file: 1 read (opened set), 0 not there, or the load's
    // refusal.  A file that is there but does not open, or whose size is
    // unknown, is refused (POOL_NO_FILE): taken for a new pool, its next
    // rewrite would replace every baseform it holds.
    int readFile(char const* path, char* language, int languageSize, bool& opened)
    {
        opened = false;
        std::FILE* file = fopen_regular_file(path);
        if (!file) return errno == ENOENT ? 0 : POOL_NO_FILE;
        long size = -1;
        if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
        if (size < 0 || size > 0x7fffff00L || std::fseek(file, 0, SEEK_SET) != 0) {
            // A file whose size is unknown is not read.
            std::fclose(file);
            return POOL_NO_FILE;
        }
        std::unique_ptr<char[]> buffer(new char[size_t(size) + 3]);
        size_t const got = std::fread(buffer.get(), 1, size_t(size), file);
        std::fclose(file);
        if (got != size_t(size)) return POOL_BAD_DATA;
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
                if (header + length >= end) return POOL_BAD_DATA;
                char const* dot = std::strchr(header, '.');
                if (!dot) return POOL_BAD_DATA;
                char* after = nullptr;
                long const version = std::strtol(header, &after, 10);
                if (after == header) {
                    versionM = 0;
                } else if (after != dot || version < 0 || version > 1) {
                    return POOL_BAD_DATA;
                } else {
                    versionM = int(version);
                }
                text.assign(dot + 1);
                p = header + length + 1;
                if (language[0] == '\0' && !PutPoolLanguage(language, languageSize, text))
                    return POOL_BAD_DATA;
            } else {
                size_t const tag = std::min<size_t>(std::strlen(language), 5);
                text = (tag == 0 ? std::string("??_??") : std::string(language, tag)) + "R";
            }
            note(PoolEvent::pool_version, text.c_str(), nullptr, versionM);
            int const fault = languageFault(language, languageSize, text.c_str());
            if (fault != 0) return fault;
        }

        long long const guess = (long long)size / 10 + 20;
        capacityM = int(guess < kMaxBaseforms ? guess : kMaxBaseforms);
        if (spellingListM.Initialize(capacityM, listBytes(capacityM), 0x19) != 0)
            return POOL_BAD_DATA;
        phoneTableM = new unsigned char*[size_t(capacityM)]();
        if (versionM > 0 && soundsLikeListM.Initialize(capacityM, listBytes(capacityM), 0x01) != 0)
            return POOL_BAD_DATA;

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
                    note(PoolEvent::sounds_like_step, spelling, soundsLike, index, soundsIndex);
                    return POOL_BAD_DATA;
                }
            }
        }
        if (p != end) {
            capacityM = countM;
            return POOL_BAD_DATA;
        }
        return 1;
    }

    bool package_ = false;
    int const* packageOffsets_ = nullptr;
    unsigned char const* packageBaseforms_ = nullptr;
};

}  // namespace kado_baseform

#endif
