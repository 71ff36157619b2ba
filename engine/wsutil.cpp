// Request utilities.
#include "wsutil.h"

#include <sys/vfs.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "corvane.h"
#include "nlsfunc.h"
#include "session.h"
#include "sysvars.h"
#include "wsclient.h"
#include "wsi.h"

namespace {

// What was current when CheckReplyId last ran.
int curr_sess = 0;
// There is one saved set, not a stack: a second CheckReplyId before RestoreReplyId overwrites it,
// and the earlier client can no longer be put back.
int curr_appid = 0;
int curr_handle = 0;

// The longest id SetRequestId can format, "-2147483648~ffffffff~-32768", has 27 characters, well
// within this limit.
const size_t REQUEST_ID_MAX = 63;
const size_t AUDIO_STRING_MAX = 255;

// Returns -1 without a global session, the same value CheckReplyId takes to mean that no session
// is known.
int sessionNumber()
{
    Session* session = getGlobalSession();
    return session ? session->session_dir_number : -1;
}

void setSessionNumber(int number)
{
    if (Session* session = getGlobalSession()) session->session_dir_number = number;
}

// Slot, appid and session number change together so that they describe one client. The index is
// not checked here; callers must have tested Find_Client's result.
void makeCurrent(int index)
{
    const WSI_Client& client = wsi_clients.client[index];
    wsi_current.current_slot = client.slot;
    wsi_current.current_appid = client.appid;
    setSessionNumber(client.session_number);
}

// A signed number in `base` up to `end`; false when none or out of range.
bool number(const char*& text, int base, long long low, long long high, long long* out)
{
    // Works on a copy, so text and *out change only on success.
    const char* p = text;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    long long value = 0;
    int digits = 0;
    for (;; ++p, ++digits) {
        int digit;
        if (*p >= '0' && *p <= '9')
            digit = *p - '0';
        else if (base == 16 && *p >= 'a' && *p <= 'f')
            digit = *p - 'a' + 10;
        else if (base == 16 && *p >= 'A' && *p <= 'F')
            digit = *p - 'A' + 10;
        else
            break;
        value = value * base + digit;
        // Stopping beyond 32 bits on each digit keeps the next multiplication from overflowing,
        // however long the digit string is.
        if (value > 0xffffffffLL) return false;
    }
    // Refuses empty text and a lone sign.
    if (digits == 0) return false;
    if (negative) value = -value;
    if (value < low || value > high) return false;
    text = p;
    *out = value;
    return true;
}

}  // namespace

int SetRequestId(Connection* connection, int appid, short synch)
{
    if (!connection) return 0;
    // Session 4, appid 26 and synch 7 give "4~1a~7"; without a session the id starts with -1.
    std::snprintf(connection->request_id, sizeof(connection->request_id), "%d~%x~%hd",
                  sessionNumber(), static_cast<unsigned>(appid), synch);
    return 0;
}

// The outputs are written only when all three numbers parse. The appid passes through uint32_t, so
// "ffffffff" and "-1" both give -1.
bool ParseRequestId(const char* request_id, int* session, int* appid, short* synch)
{
    if (!request_id || std::strlen(request_id) > REQUEST_ID_MAX) return false;
    const char* p = request_id;
    long long s = 0;
    long long a = 0;
    long long y = 0;
    if (!number(p, 10, INT_MIN, INT_MAX, &s) || *p++ != '~') return false;
    // The application id is written with %x; "-1" stands for no client.
    if (!number(p, 16, -0xffffffffLL, 0xffffffffLL, &a) || *p++ != '~') return false;
    // Requiring the terminator here refuses an id with text after the synch number.
    if (!number(p, 10, SHRT_MIN, SHRT_MAX, &y) || *p != '\0') return false;
    *session = static_cast<int>(s);
    *appid = static_cast<int>(static_cast<uint32_t>(a));
    *synch = static_cast<short>(y);
    return true;
}

// The current client may already have been switched when this returns 0, so RestoreReplyId is
// needed after a refusal too.
int CheckReplyId(const char* request_id, int focus, int* result_mode)
{
    Corvane::Sequence(Corvane::Trace, 3, "CheckReplyId", 0);
    // Saved first, so that RestoreReplyId after a refusal of any kind puts
    // back what is current now.
    curr_sess = sessionNumber();
    curr_appid = wsi_current.current_appid;
    curr_handle = wsi_current.current_slot;
    int s = 0;
    int a = 0;
    short synch = 0;
    if (!ParseRequestId(request_id, &s, &a, &synch)) return 0;
    // Under internal dispatch the addressed client becomes current first, so the session
    // comparison below is made against that client's session.
    if (wsi_clients.internal_dispatch) {
        int index = Find_Client(focus ? wsi_clients.focus_appid : a);
        if (index < 0) return 0;
        makeCurrent(index);
    }
    // A result for the focus holder skips the session comparison and leaves *result_mode
    // untouched.
    if (focus) return 1;
    int current = sessionNumber();
    // An id that names session 4 is refused while session 5 is current; -1 in the id is not
    // compared.
    if (s != -1 && s != current) return 0;
    // When either side has no session number, the appid alone decides, and its client must still
    // have a record.
    if (s == -1 || current == -1) {
        int index = Find_Client(a);
        if (index < 0) return 0;
        makeCurrent(index);
    }
    if (result_mode) {
        // For an id with session -1, *result_mode keeps the caller's value, so the caller must set
        // it beforehand.
        if (s != -1) {
            int index = Find_Client(a);
            if (index < 0) return 0;
            *result_mode = wsi_clients.client[index].result_mode;
        }
    }
    return 1;
}

void RestoreReplyId()
{
    // Puts back the values saved by the latest CheckReplyId. Before any such call they are zeros,
    // so the two must be used as a pair.
    wsi_current.current_slot = curr_handle;
    wsi_current.current_appid = curr_appid;
    setSessionNumber(curr_sess);
}

int ParseAudioString(const char* audio, char** type, char** library, char** third, char** fourth)
{
    // The results point into these static buffers or at literals, so callers must neither free nor
    // modify them, and two threads must not parse at once.
    static char buffer[256];
    static char dllname[4098];
    static char empty[1];
    if (!audio) audio = "";
    char* fields[4] = {empty, empty, empty, empty};
    int rc = 0;
    if (std::strlen(audio) > AUDIO_STRING_MAX) {
        rc = -1;
    } else {
        std::strcpy(buffer, audio);
        char* p = buffer;
        for (int i = 0; i < 4 && p; ++i) {
            fields[i] = p;
            // Overwriting the semicolon ends the field in place. The fourth field is cut as well,
            // so in "a;b;c;d;e" it is "d" and the rest is ignored.
            char* semicolon = std::strchr(p, ';');
            if (semicolon) *semicolon = '\0';
            p = semicolon ? semicolon + 1 : nullptr;
        }
        if (fields[0][0] == '\0') fields[0] = const_cast<char*>("pcm");
        if (fields[1][0] == '\0') fields[1] = const_cast<char*>("audlinux.so");
        if (fields[1][0] != '/') {
            const char* bin = sysvget(SPCH_BIN);
            if (!bin) bin = "";
            size_t length = std::strlen(bin);
            // SPCH_BIN may be given with or without a closing slash; the path comes out the same.
            const char* separator = length > 0 && bin[length - 1] == '/' ? "" : "/";
            int n = std::snprintf(dllname, sizeof(dllname), "%s%s%s", bin, separator, fields[1]);
            if (n < 0 || static_cast<size_t>(n) >= sizeof(dllname) - 1) {
                rc = -1;
            } else {
                fields[1] = dllname;
            }
        }
    }
    // Clears fields already split, so that a failure does not hand out a partial result.
    if (rc != 0) fields[0] = fields[1] = fields[2] = fields[3] = empty;
    if (type) *type = fields[0];
    if (library) *library = fields[1];
    // The fourth field is delivered only to a caller that also asks for the third.
    if (third) {
        *third = fields[2];
        if (fourth) *fourth = fields[3];
    }
    return rc;
}

// The pointer may move forward inside the caller's buffer, so a caller that must free the buffer
// has to keep its original address. The text must be writable.
void StripLower(char** text)
{
    if (!text || !*text) return;
    char* p = *text;
    while (*p == ' ' || *p == '\t')
        ++p;
    size_t length = std::strlen(p);
    // The length test stops the loop on text made only of blanks, which ends up empty.
    while (length > 0 && (p[length - 1] == ' ' || p[length - 1] == '\t'))
        p[--length] = '\0';
    vt_strlwr(p);
    *text = p;
}

unsigned GetFreeDiskSpace(const char* path)
{
    struct statfs info;
    if (statfs(path ? path : ".", &info) != 0 && statfs(".", &info) != 0) return 0;
    // Both factors are widened before multiplying: 4096-byte blocks times 2000000 is 8192000000,
    // which the cap below then reduces to UINT32_MAX.
    unsigned long long bytes = static_cast<unsigned long long>(info.f_bsize) *
                               static_cast<unsigned long long>(info.f_bfree);
    return bytes > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(bytes);
}

// Converts in place, so it must run just once on a given set of words; a second pass would treat
// milliseconds as frames.
void ExportEventTimes(_SM_EVENT_WORD* words, int count)
{
    if (!words || count <= 0) return;
    Session* session = getGlobalSession();
    // Without a session the factor is 0, and every word gets time_offset as both its times.
    double msec = session ? session->msec_per_frame : 0.0;
    for (int i = 0; i < count; ++i) {
        // Adding 0.5 before the cast rounds to the nearest millisecond: frame 3 at 12.5 ms with
        // offset 0 gives 38.
        words[i].start_time = static_cast<uint32_t>(
            static_cast<int>(words[i].start_time * msec + wsi_parms.time_offset + 0.5));
        words[i].end_time = static_cast<uint32_t>(
            static_cast<int>(words[i].end_time * msec + wsi_parms.time_offset + 0.5));
    }
}
