// Counting doubles of the server's later parts.
#include "server_seams.h"

#include <cstdio>
#include <cstdlib>

#include "wsi.h"
#include "wsreco.h"
#include "wsset.h"
#include "wsutil.h"

namespace kado_test {

std::map<std::string, int>& seam_calls()
{
    static std::map<std::string, int> calls;
    return calls;
}

int seam_count(const std::string& name)
{
    auto found = seam_calls().find(name);
    return found == seam_calls().end() ? 0 : found->second;
}

}  // namespace kado_test

namespace {

// Each call is counted and, when KADO_SEAM_LOG names a file, appended to
// it (a process of its own, or the bridge's call log for one log of both).
void count(const char* name)
{
    ++kado_test::seam_calls()[name];
    const char* path = std::getenv("KADO_SEAM_LOG");
    if (!path || !*path) return;
    if (FILE* out = std::fopen(path, "a")) {
        std::fprintf(out, "%s\n", name);
        std::fclose(out);
    }
}

// The audio session: the first open answers 0 with 10 ms frames, a
// further one 13 (the audio library is open already) until it is closed.
bool audio_open = false;
PAP_Direct audio_module;

}  // namespace

void PAP_Direct::Process_Audio() { count("PAP_Direct::Process_Audio"); }
void PAP_Direct::Process_Errors() { count("PAP_Direct::Process_Errors"); }
unsigned PAP_Direct::Stop_Processing()
{
    count("PAP_Direct::Stop_Processing");
    return 0;
}
int PAP_Direct::Close_Session()
{
    count("PAP_Direct::Close_Session");
    audio_open = false;
    return 0;
}
int PAP_Direct::Set(int, int)
{
    count("PAP_Direct::Set");
    return 0;
}

int PAP_Direct::Disable_Alerts()
{
    count("PAP_Direct::Disable_Alerts");
    return 0;
}
int BargeIn = 0;

int PAP_Direct::Open_Session(const char*, double* msec_per_frame)
{
    count("PAP_Direct::Open_Session");
    if (msec_per_frame) *msec_per_frame = 10.0;
    if (audio_open) return 13;
    audio_open = true;
    return 0;
}

int PAP_Direct::Stop_Saving()
{
    count("PAP_Direct::Stop_Saving");
    return 0;
}

// The start-up's audio module is the double's.
void PAP_Direct::Initialize(PAP_Direct*, Stanza&)
{
    count("PAP_Direct::Initialize");
    PAP_Dir = &audio_module;
}
void PAP_Direct::Terminate(PAP_Direct*) { count("PAP_Direct::Terminate"); }
void PAP_Direct::OnSignal(int) { count("PAP_Direct::OnSignal"); }
