// Session file names and language records on arbitrary input: ids of any
// bytes and length through Session::Define_Session and the naming calls, and
// arbitrary language-file text through Language.  A name is either built
// whole, inside its folder, or refused; nothing is written outside a buffer
// (the sanitizer build checks that).
//
// Input: byte 0 chooses the log levels (end-pointed naming or not), bytes 1
// and 2 the utterance number, bytes 3 and 4 (little-endian) the length L of
// the language-file text that follows; the rest is split at NULs into the
// ten texts of Define_Session, the call id, the file type and a directory.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "language.h"
#include "logfile.h"
#include "session.h"
#include "strlst.h"
#include "sysvars.h"
#include "wsi.h"

namespace {

void removeScratch();

const std::string& scratch()
{
    // Never destroyed: the removal at exit still reads it.
    static const std::string* path = [] {
        const char* base = std::getenv("TMPDIR");
        std::string dir = std::string(base && *base ? base : "/tmp") + "/kado-fuzz-session-" +
                          std::to_string(getpid());
        for (const char* sub : {"", "/ro", "/ro/langs", "/ro/langs/fz"})
            mkdir((dir + sub).c_str(), 0755);
        std::atexit(removeScratch);
        return new std::string(dir);
    }();
    return *path;
}

void removeScratch()
{
    const std::string& dir = scratch();
    std::remove((dir + "/ro/langs/fz/fz.lid").c_str());
    for (const char* sub : {"/ro/langs/fz", "/ro/langs", "/ro", ""})
        rmdir((dir + sub).c_str());
}

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

// A refused name is null; a built one lies in the buffer, whole, and its
// part after `dir` holds no "/".
void checkName(const Session& s, const char* name, const char* dir)
{
    if (name == nullptr) return;
    check(name == s.name_buffer);
    size_t length = strnlen(name, sizeof(s.name_buffer));
    check(length < sizeof(s.name_buffer));
    if (dir == nullptr) return;
    size_t d = std::strlen(dir);
    check(std::strncmp(name, dir, d) == 0 && name[d] == '/');
    check(std::strchr(name + d + 1, '/') == nullptr);
}

// What Recognition must give when it gives a name.
std::string expectedRecognition(const Session& s, const char* type, int n, const char* dir,
                                bool endpointed, const char* call)
{
    if (!endpointed) return std::string(s.session_dir) + "/" + std::to_string(n) + "." + type;
    std::string out = std::string(dir) + "/";
    if (call && *call) out += std::string(call) + ".";
    return out + std::to_string(n) + ".ep." + type;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5 || size > 1 << 16) return 0;
    const std::string& root = scratch();
    sysvset(SPCH_RO, (root + "/ro").c_str());
    sysvset(SPCH_LOG, root.c_str());
    uint32_t levels = 0;
    if (data[0] & 1) levels |= Logfile::StaticLogTypes[LOG_AUD].mask & LOG_LEVEL_2;
    if (data[0] & 2) levels |= Logfile::StaticLogTypes[LOG_TRN].mask & LOG_LEVEL_1;
    if (data[0] & 4) levels |= Logfile::StaticLogTypes[LOG_LAT].mask & LOG_LEVEL_2;
    LoggerP->level = levels;
    bool endpointed = (data[0] & 7) != 0;
    int n = (int)(int16_t)(data[1] | data[2] << 8);
    size_t lidLength = (size_t)(data[3] | data[4] << 8);
    if (lidLength > size - 5) lidLength = size - 5;
    const char* lid = reinterpret_cast<const char*>(data + 5);

    // The texts: NUL-separated, missing ones null.
    std::string rest(lid + lidLength, size - 5 - lidLength);
    std::vector<std::string> fields;
    for (size_t start = 0; start <= rest.size() && fields.size() < 13;) {
        size_t end = rest.find('\0', start);
        if (end == std::string::npos) end = rest.size();
        fields.push_back(rest.substr(start, end - start));
        start = end + 1;
    }
    auto field = [&](size_t i) -> const char* {
        return i < fields.size() ? fields[i].c_str() : nullptr;
    };

    // The language file.
    {
        std::string path = root + "/ro/langs/fz/fz.lid";
        if (FILE* f = std::fopen(path.c_str(), "wb")) {
            std::fwrite(lid, 1, lidLength, f);
            std::fclose(f);
        }
        Language language;
        unsigned int codepage = 0;
        check(language.Query_Codepage("fz", codepage) == 0);
        StrLst names, directories, descriptions;
        names.Initialize(4, 8);
        directories.Initialize(4, 8);
        descriptions.Initialize(4, 8);
        check(language.List(&names, &directories, &descriptions, nullptr) == 0);
        check(names.Size() == 1 && std::strcmp(names.Member(0), "fz") == 0);
        check(descriptions.Size() == 1);
        char* out = nullptr;
        check(language.Exists("fz", out) == 1 && out != nullptr);

        // The ids as language names: a directory under the root, or none.
        const std::string langs = root + "/ro/langs";
        for (size_t i = 0; i < fields.size(); ++i) {
            out = nullptr;
            if (language.Map_To_Models(field(i), out) == 0) {
                check(out != nullptr && std::strlen(out) < 4097);
                check(std::strncmp(out, langs.c_str(), langs.size()) == 0);
                check(std::strcmp(out + std::strlen(out) - 7, "/models") == 0);
                std::string name(out + langs.size() + 1, std::strlen(out) - langs.size() - 8);
                check(name == field(i) && name.find('/') == std::string::npos);
            } else {
                check(out == nullptr);
            }
            language.Query_Codepage(field(i), codepage);
            language.Exists(field(i), out);
        }
    }

    // The session's names.
    Session s;
    s.Define_Session(0, field(0), field(1), field(2), field(3), field(4), field(5), field(6),
                     field(7), field(8), field(9));
    std::string call = field(10) ? field(10) : "";
    wsi_current.call_id = field(10) ? &call[0] : nullptr;
    const char* type = field(11) ? field(11) : "pcm";
    const char* dir = field(12);
    const char* logDir = dir ? dir : root.c_str();

    char* name = s.Recognition(type, n, dir);
    checkName(s, name, endpointed ? logDir : s.session_dir);
    // A refusal exactly where the rules give one.
    bool folder = endpointed ? *logDir != '\0' : s.session_dir && *s.session_dir;
    bool parts = std::strchr(type, '/') == nullptr &&
                 (!endpointed || !field(10) || std::strchr(field(10), '/') == nullptr);
    if (folder && parts) {
        std::string expected = expectedRecognition(s, type, n, logDir, endpointed, field(10));
        check(expected.size() < 512 ? name && expected == name : name == nullptr);
    } else {
        check(name == nullptr);
    }

    for (const char* t : {"pcm", "wav", "cep", "tag", "bsf", "tmp", type}) {
        s.cep_dir = s.Store_String(field(7));
        s.tag_dir = s.Store_String(field(8));
        s.bsf_dir = s.Store_String(field(6));
        const char* base = std::strcmp(t, "cep") == 0 || std::strcmp(t, "tmp") == 0 ? s.cep_dir
                           : std::strcmp(t, "tag") == 0                             ? s.tag_dir
                           : std::strcmp(t, "bsf") == 0                             ? s.bsf_dir
                           : std::strcmp(t, "pcm") == 0 || std::strcmp(t, "wav") == 0
                               ? s.session_dir
                               : nullptr;
        checkName(s, s.Enrollment(t, n), base);
    }
    checkName(s, s.Find(type, field(12), nullptr, nullptr), s.user_dir);
    check(s.Path(field(12)) == s.user_dir);

    // Opening only inside the scratch folder.
    s.Define_Session(0, field(0), field(1), field(2), field(3), nullptr, nullptr, root.c_str(),
                     nullptr, nullptr, nullptr);
    int fd = -2;
    int bytes = 0;
    name = s.Find(type, nullptr, &fd, &bytes);
    checkName(s, name, root.c_str());
    check((name == nullptr) == (fd == -1));
    if (fd >= 0) close(fd);

    wsi_current.call_id = nullptr;
    return 0;
}
