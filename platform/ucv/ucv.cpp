// Code-set conversion to UTF-8 over iconv.
#include "ucv.h"

#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

struct ucv_codeset {
    std::string name;   // the converter's name
    iconv_t converter;  // name -> UTF-8
    bool is_default;
};

namespace {

std::mutex& state_lock()
{
    static std::mutex* lock = new std::mutex();
    return *lock;
}

std::string& codeset_dir()
{
    static std::string* dir = new std::string();
    return *dir;
}

std::string& nlspath()
{
    static std::string* path = [] {
        const char* env = std::getenv("NLSPATH");
        return new std::string(env ? env : "");
    }();
    return *path;
}

// Maps a decimal code page to the converter's name.
std::string converter_name(const std::string& name)
{
    static const struct {
        const char* page;
        const char* converter;
    } pages[] = {
        {"1252", "CP1252"}, {"1250", "CP1250"},    {"1251", "CP1251"}, {"1253", "CP1253"},
        {"1254", "CP1254"}, {"1255", "CP1255"},    {"1256", "CP1256"}, {"1257", "CP1257"},
        {"850", "CP850"},   {"437", "CP437"},      {"852", "CP852"},   {"932", "CP932"},
        {"936", "GBK"},     {"949", "UHC"},        {"950", "BIG5"},    {"1208", "UTF-8"},
        {"65001", "UTF-8"}, {"819", "ISO-8859-1"},
    };
    for (const auto& page : pages) {
        if (name == page.page) return page.converter;
    }
    bool digits = !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
    if (digits) return "CP" + name;
    return name;
}

std::string locale_codeset()
{
    const char* names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    for (const char* var : names) {
        const char* value = std::getenv(var);
        if (!value || !*value) continue;
        std::string locale = value;
        size_t dot = locale.find('.');
        if (dot == std::string::npos) return "UTF-8";
        std::string codeset = locale.substr(dot + 1);
        size_t at = codeset.find('@');
        if (at != std::string::npos) codeset.resize(at);
        return codeset.empty() ? "UTF-8" : codeset;
    }
    return "UTF-8";
}

ucv_cs_t make_codeset(const std::string& converter, bool is_default)
{
    iconv_t cd = iconv_open("UTF-8", converter.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
    return new ucv_codeset{converter, cd, is_default};
}

// Length of the UTF-8 sequence that starts with byte c (1 for a stray byte).
size_t utf8_length(unsigned char c)
{
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) return 2;
    if ((c & 0xF0) == 0xE0) return 3;
    if ((c & 0xF8) == 0xF0) return 4;
    return 1;
}

// Length of the well-formed UTF-8 sequence (of the Unicode range: up to
// U+10FFFF, no surrogates, no overlong forms) at text[at], or 0 when none
// starts there.
size_t well_formed_length(const std::string& text, size_t at)
{
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) return 1;
    size_t length;
    unsigned char low = 0x80;  // bounds of the second byte
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    const unsigned char second = static_cast<unsigned char>(text[at + 1]);
    if (second < low || second > high) return 0;
    for (size_t k = 2; k < length; ++k)
        if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) return 0;
    return length;
}

// A converter may pass on what is not UTF-8 of the Unicode range (the UTF-8
// converter keeps the old forms of five and six bytes and values past
// U+10FFFF): each byte of such a sequence becomes "?".
void replace_ill_formed(std::string& text)
{
    for (size_t at = 0; at < text.size();) {
        size_t length = well_formed_length(text, at);
        if (length == 0) {
            text[at] = '?';
            length = 1;
        }
        at += length;
    }
}

}  // namespace

extern "C" {

int ucv_set_dir(const char* dir)
{
    if (!dir) return -1;
    std::lock_guard<std::mutex> guard(state_lock());
    codeset_dir() = dir;
    return 0;
}

const char* ucv_get_dir(void)
{
    std::lock_guard<std::mutex> guard(state_lock());
    return codeset_dir().c_str();
}

int ucv_prepend_nlspath(const char* entry)
{
    if (!entry || !*entry) return -1;
    std::lock_guard<std::mutex> guard(state_lock());
    std::string& path = nlspath();
    path = path.empty() ? std::string(entry) : std::string(entry) + ":" + path;
    return 0;
}

const char* ucv_get_nlspath(void)
{
    std::lock_guard<std::mutex> guard(state_lock());
    return nlspath().c_str();
}

ucv_cs_t ucv_get_def_cs(void)
{
    static ucv_cs_t def = [] {
        ucv_cs_t cs = make_codeset(converter_name(locale_codeset()), true);
        return cs ? cs : make_codeset("UTF-8", true);
    }();
    return def;
}

ucv_cs_t ucv_cs_new(const char* name)
{
    if (!name || !*name) return nullptr;
    return make_codeset(converter_name(name), false);
}

void ucv_cs_free(ucv_cs_t cs)
{
    if (!cs || cs->is_default) return;
    iconv_close(cs->converter);
    delete cs;
}

int ucv_to_utf8(ucv_cs_t cs, const char* text, int length, char* out, int out_size)
{
    if (!cs || !text || !out || out_size <= 0) return -1;
    size_t in_left = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
    size_t room = static_cast<size_t>(out_size) - 1;  // keep one byte for the NUL
    char* in = const_cast<char*>(text);
    std::string result;
    char chunk[256];
    iconv(cs->converter, nullptr, nullptr, nullptr, nullptr);  // initial shift state
    while (in_left > 0 && result.size() < room) {
        char* dst = chunk;
        size_t dst_left = sizeof chunk;
        size_t rc = iconv(cs->converter, &in, &in_left, &dst, &dst_left);
        result.append(chunk, static_cast<size_t>(dst - chunk));
        if (rc == static_cast<size_t>(-1)) {
            if (errno == E2BIG) continue;
            // An invalid or incomplete sequence: replace one byte and go on.
            result += '?';
            ++in;
            --in_left;
            iconv(cs->converter, nullptr, nullptr, nullptr, nullptr);
        }
    }
    replace_ill_formed(result);
    // Cut to the room left, at a character boundary.
    size_t keep = 0;
    while (keep < result.size()) {
        size_t len = utf8_length(static_cast<unsigned char>(result[keep]));
        if (keep + len > room || keep + len > result.size()) break;
        keep += len;
    }
    std::memcpy(out, result.data(), keep);
    out[keep] = '\0';
    return static_cast<int>(keep);
}

}  // extern "C"
