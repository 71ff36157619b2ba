/*
 * Turns a vocabulary package image into a parameter set whose table pointers lead into that image.
 * read unpacks the package, checks the header and then adds the text keys, the tables, the pool's
 * entries and the object builder, leaving the set empty at the first mismatch. load fills imageM
 * from a file, runs read on it and then load_store, which looks in params for the file names that
 * read put there. The set thus depends on the image, on storeM and on builderM, and is usable only
 * while they stay unchanged.
 */
#include "vocabulary_package.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>

#include "object_builder_itf_kado.h"
#include "packagemngr_kado.h"

namespace kado_tools {

namespace {

// Rounds up to a multiple of 4: 10 becomes 12, and 12 stays 12.
int64_t Padded(int64_t bytes) { return (bytes + 3) / 4 * 4; }

// The payload of the data leaf of the named component stem, or null with
// its padded length in length.
char const* Payload(Kado::ParamSet const& all, std::string const& stem, int& length)
{
    // Preset so that a caller reusing one variable for several stems never sees the length of the
    // previous one.
    length = -1;
    Kado::ParamIter data = all.find(stem + ".data");
    Kado::ParamIter size = all.find(stem + ".length");
    if (!data || !size) return nullptr;
    void* pointer = nullptr;
    std::string type;
    // Only an untyped "void*" entry counts as a payload; a pointer of another type is treated as
    // absent.
    if (!Kado::ParameterSet::parse_ptr_string(data.get_value(), pointer, type) || type != "void*")
        return nullptr;
    length = all.find_int(stem + ".length", -1);
    return static_cast<char const*>(pointer);
}

// Whether a key of the parameter text would shadow an entry the reader
// makes.
bool Reserved(std::string const& key)
{
    // The suffix is compared with its dot, so "fmc.length" is reserved while "fmc.length_limit" is
    // not. "object_builder" is refused anywhere in the key.
    auto endsWith = [&](char const* tail) {
        size_t const n = std::strlen(tail);
        return key.size() >= n && key.compare(key.size() - n, n, tail) == 0;
    };
    return endsWith(".data") || endsWith(".length") ||
           key.find("object_builder") != std::string::npos;
}

}  // namespace

bool VocabularyPackage::read(void const* image, size_t size, std::string& error)
{
    params = Kado::ParamSet();
    header = VocabularyImageHeader();
    // Empties the set on each failure, so no pointer from a half-checked image is left in it.
    // header keeps what was read so far.
    auto fail = [&](std::string const& why) {
        error = why;
        params = Kado::ParamSet();
        return false;
    };
    // The int tables are used in place, so the image itself has to be aligned.
    if (!image || (reinterpret_cast<uintptr_t>(image) & 3u) != 0)
        return fail("The vocabulary package image is not 4-byte aligned.");
    Kado::PackageMngr manager(image, size);
    if (!manager.is_valid())
        return fail("Damaged vocabulary package image: " + manager.get_error_info().get_message());

    Kado::ParamSet all;
    Kado::ParamSet text;
    try {
        manager.extractParam(all, "");
        manager.extractParamDump(text, "", "");
    } catch (std::exception const& e) {
        return fail(std::string("Bad parameter text in the vocabulary package: ") + e.what());
    }

    int length = 0;
    char const* head = Payload(all, "vocabulary_header", length);
    if (!head || length < 12)
        return fail("The vocabulary package has no header of 32 or 36 bytes.");
    // The magic and the version take the first 12 bytes. They are read alone because the length of
    // the rest depends on the version.
    std::memcpy(&header, head, 12);
    if (std::memcmp(header.magic, kVocabularyImageMagic, 8) != 0)
        return fail("The vocabulary package header has a wrong magic.");
    // Has to come before the length test, since VocabularyHeaderBytes answers 36 for every version
    // other than 1.
    if (header.version != 1 && header.version != kVocabularyImageVersion)
        return fail("The vocabulary package version " + std::to_string(header.version) +
                    " is not supported.");
    if (length != VocabularyHeaderBytes(header.version))
        return fail("The vocabulary package's header of version " + std::to_string(header.version) +
                    " does not have " + std::to_string(VocabularyHeaderBytes(header.version)) +
                    " bytes.");
    // length is now 32 or 36, so the copy fits the struct. A version 1 header leaves class_entries
    // at the 0 set above, which makes the class table count as absent.
    std::memcpy(&header, head, size_t(length));
    // The lexeme tables and the spellings may not be empty; the other counts may be 0. The tree
    // consists of int32 words, hence the multiple of 4.
    if (header.lexeme_entries <= 0 || header.flag_count < 0 || header.offset_count < 0 ||
        header.spellings_bytes <= 0 || header.tree_bytes < 0 || header.tree_bytes % 4 != 0 ||
        header.class_entries < 0)
        return fail("The vocabulary package header has a bad count.");

    for (Kado::ParamIter it(text); it; ++it) {
        // A value in pointer form would later be taken for an address in memory, so text from the
        // file may not contain one.
        if (Reserved(it.get_name()) || Kado::ParameterSet::has_ptr_string_form(it.get_value()))
            return fail("The vocabulary package's text sets the entry \"" + it.get_name() + "\".");
        params.insert(it.get_name(), it.get_value());
    }

    // The tables: each exactly as long as the header says, in place.
    struct Table {
        char const* stem;
        char const* type;
        int64_t bytes;  // exact size
        int count;      // the ".length" value
    };
    // The products are made in 64 bits, as four times a large int32 count does not fit in 32. Five
    // lexeme entries give 20 bytes and a ".length" of 5, while "spellings" and "fmc" count bytes
    // in both fields.
    Table const tables[] = {
        {"lexeme_to_word", "int*", 4 * int64_t(header.lexeme_entries), header.lexeme_entries},
        {"lexeme_to_baseform", "int*", 4 * int64_t(header.lexeme_entries), header.lexeme_entries},
        {"word_flags", "int*", 4 * int64_t(header.flag_count), header.flag_count},
        {"vocabulary_offsets", "int*", 4 * int64_t(header.offset_count), header.offset_count},
        {"spellings", "char*", int64_t(header.spellings_bytes), header.spellings_bytes},
        {"fmc", "int*", int64_t(header.tree_bytes), header.tree_bytes},
        {"lm_class_of_word", "int*", 4 * int64_t(header.class_entries), header.class_entries},
    };
    for (Table const& t : tables) {
        // For these three a count of 0 means that the leaf must be missing. "word_flags" is not
        // among them, so its leaf is required even with a count of 0.
        bool const optional = std::strcmp(t.stem, "vocabulary_offsets") == 0 ||
                              std::strcmp(t.stem, "fmc") == 0 ||
                              std::strcmp(t.stem, "lm_class_of_word") == 0;
        char const* data = Payload(all, t.stem, length);
        if (optional && t.bytes == 0) {
            if (data)
                return fail(std::string("The vocabulary package holds \"") + t.stem +
                            "\" that its header does not count.");
            continue;
        }
        if (!data) return fail(std::string("The vocabulary package has no \"") + t.stem + "\".");
        // The leaf's length includes padding, so the header's size is rounded up before comparing:
        // 10 bytes of spellings need a leaf of 12, and ".length" still says 10.
        if (int64_t(length) != Padded(t.bytes))
            return fail(std::string("The vocabulary package's \"") + t.stem + "\" holds " +
                        std::to_string(length) + " bytes, not the " + std::to_string(t.bytes) +
                        " of its header.");
        // The class table is the language model's.
        std::string const key = std::strcmp(t.stem, "lm_class_of_word") == 0
                                    ? std::string("language_model.0.") + t.stem
                                    : std::string(t.stem);
        params.insert(key + ".data", t.type, static_cast<void const*>(data));
        params.insert(key + ".length", t.count);
    }

    // The baseform pool's members, as the engine serves them.  A member is
    // a packed vector (an int32 count, then the elements) whose leaf is
    // padded to 4 bytes; the pool takes only its exact size.
    std::string const pool = "BsfPool.";
    for (Kado::ParamIter it(all); it; ++it) {
        std::string const& name = it.get_name();
        if (name.compare(0, pool.size(), pool) != 0) continue;
        void* pointer = nullptr;
        std::string type;
        // Pointer entries keep their address and type. The other values go on below, where a
        // ".length" may be corrected.
        if (Kado::ParameterSet::parse_ptr_string(it.get_value(), pointer, type)) {
            params.insert(name, type, pointer);
            continue;
        }
        // Entered with the padded length first; that value stays if the member fails one of the
        // tests below.
        params.insert(name, it.get_value());
        std::string const stem = name.size() > 7 ? name.substr(0, name.size() - 7) : "";
        if (name.size() <= 7 || name.compare(name.size() - 7, 7, ".length") != 0) continue;
        int padded = 0;
        char const* data = Payload(all, stem, padded);
        if (!data || padded < 4) continue;
        int32_t count = 0;
        std::memcpy(&count, data, 4);
        // Members with these two endings hold one-byte elements, the others four-byte ones.
        bool const bytes =
            stem.size() >= 10 && (stem.compare(stem.size() - 10, 10, ".Spellings") == 0 ||
                                  stem.compare(stem.size() - 10, 10, ".Baseforms") == 0);
        // A ".Spellings" member with a count of 9 takes 4 + 9 = 13 bytes in a leaf of 16, so its
        // ".length" becomes 13. With a count of 3, a member of four-byte elements takes 16 and has
        // no padding.
        int64_t const exact = 4 + int64_t(count) * (bytes ? 1 : 4);
        // A negative count, a size beyond the leaf or 4 and more spare bytes show that the leaf is
        // not such a vector, and its length is left alone.
        if (count >= 0 && exact <= padded && padded - exact < 4) params.insert(name, int(exact));
    }
    // The cast to the interface comes before the one to void*, because a void* must be turned back
    // into the same type it was made from. The entry points at a member of this object, so the set
    // needs the object to stay alive.
    for (char const* key : {"package.object_builder", "*.package.object_builder"})
        params.insert(key, Kado::kObjectBuilderTypeKado,
                      static_cast<void const*>(static_cast<Kado::ObjectBuilderItf*>(&builderM)));
    error.clear();
    return true;
}

bool VocabularyPackage::load(std::string const& path, std::string& error)
{
    // Cleared here as well, since an unreadable file returns before read gets the chance.
    params = Kado::ParamSet();
    std::ifstream in(path, std::ios::binary);
    std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        error = "Cannot read the vocabulary package file " + path + ".";
        return false;
    }
    // Copied into words for the alignment that read demands. This overwrites the image of an
    // earlier load, so nothing defined from that one may still be in use.
    imageM.assign((bytes.size() + 3) / 4, 0u);
    if (!bytes.empty()) std::memcpy(imageM.data(), bytes.data(), bytes.size());
    if (!read(imageM.data(), bytes.size(), error)) return false;
    size_t const slash = path.find_last_of('/');
    // "a/b.pkg" gives the folder "a" and "b.pkg" gives "."; "/b.pkg" gives an empty string, which
    // still works because load_store puts a slash before the name. On failure the set is emptied,
    // as it may already point at buffers that ended with load_store.
    if (!load_store(slash == std::string::npos ? "." : path.substr(0, slash), error)) {
        params = Kado::ParamSet();
        return false;
    }
    return true;
}

bool VocabularyPackage::load_store(std::string const& dir, std::string& error)
{
    std::string const prefix = "language_model.0.";
    // The store's tables: the key stem, the pointer type and the bytes of
    // the entries ".length" counts.
    struct StoreFile {
        char const* stem;
        char const* type;
        int entry;
    };
    // With an entry of 1 the ".length" is the file's byte count, whatever the pointer type. For
    // "lm_lambdas" a file of 36 bytes gives 3, and one of 30 is refused.
    StoreFile const files[] = {{"lm_ngram_index", "int*", 1},
                               {"lm_ngram_data", "short*", 1},
                               {"lm_lambdas", "lambdas*", 12},
                               {"lm_in_class_probs", "PROB_TYPE*", 2}};
    // Filled apart from storeM, so the earlier store is replaced only when every named file has
    // been read. Moving the vectors keeps their buffers, so the addresses put in params remain
    // valid.
    std::vector<std::vector<uint32_t>> loaded;
    for (StoreFile const& f : files) {
        std::string const key = prefix + f.stem + ".file_name";
        // A file that the text does not name is skipped, so a package without a language model
        // passes with nothing mapped.
        if (!params.find(key)) continue;
        std::string const name = params.find_string(key, "");
        // The name comes from the package's text; without a slash and with the dot names excluded
        // it can only mean an entry directly in dir.
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
            error = "The vocabulary package names the store file \"" + name +
                    "\", which is not a plain file name.";
            return false;
        }
        std::ifstream in(dir + "/" + name, std::ios::binary);
        std::string const bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        if (!in.is_open() || in.bad()) {
            error = "Cannot read the language model's file " + dir + "/" + name + ".";
            return false;
        }
        // ".length" is an int, so the number of entries has to fit one. An empty file is refused
        // too.
        if (bytes.empty() || bytes.size() % size_t(f.entry) != 0 ||
            bytes.size() / size_t(f.entry) > size_t(INT32_MAX)) {
            error = "The language model's file " + dir + "/" + name + " holds " +
                    std::to_string(bytes.size()) + " bytes, no whole number of entries of " +
                    std::to_string(f.entry) + ".";
            return false;
        }
        loaded.emplace_back((bytes.size() + 3) / 4, 0u);
        std::memcpy(loaded.back().data(), bytes.data(), bytes.size());
        params.insert(prefix + f.stem + ".data", f.type,
                      static_cast<void const*>(loaded.back().data()));
        params.insert(prefix + f.stem + ".length", int(bytes.size() / size_t(f.entry)));
    }
    storeM = std::move(loaded);
    error.clear();
    return true;
}

}  // namespace kado_tools
