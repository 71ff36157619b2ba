// Counting doubles of the server's later parts.
#include "server_seams.h"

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

void count(const char* name) { ++kado_test::seam_calls()[name]; }

}  // namespace

int Terminate_Recognizer(int)
{
    count("Terminate_Recognizer");
    return 0;
}

int Exit_Reduced_CPU_Mode(int, short, int)
{
    count("Exit_Reduced_CPU_Mode");
    return 0;
}

int Erase_Recognition_Session()
{
    count("Erase_Recognition_Session");
    return 0;
}
