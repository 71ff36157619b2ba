// Per-user defaults.
//
// A user may name a default enrollment, task and topics in stanza
// "Defaults" of the user record (userid.h): the tags "Default_Enrollid",
// "Default_Taskid" and "Default_Topics".  Defaults reads and writes them,
// and answers the five audio settings with fixed values (their sets change
// nothing).
//
// A query answers in a buffer of its own (shared by every Defaults,
// overwritten by its next call, a value longer than 511 characters cut):
// 0, 62 when the user record cannot be opened (a refused user id counts as
// one), 64 when the tag is absent; the text is empty unless 0.  A set
// appends the stanza and the tag when missing: 0, 62 as above, or 63 when
// the change could not be written (the record then stays as it was).
#ifndef KADO_ENGINE_DEFAULTS_H
#define KADO_ENGINE_DEFAULTS_H

#include "corvane.h"

class Defaults : public Corvane {
public:
    Defaults() = default;
    ~Defaults() override = default;

    int Query_Topics(const char* user, char*& out);
    int Query_Taskid(const char* user, char*& out);
    int Query_Enrollid(const char* user, char*& out);
    int Set_Topics(const char* user, const char* text);
    int Set_Taskid(const char* user, const char* text);
    int Set_Enrollid(const char* user, const char* text);

    // The fixed audio settings: 1, 1, 50, 512 and 50; 0.
    int Query_Audio_Device(int& out);
    int Query_Audio_Input_Mode(int& out);
    int Query_Audio_Input_Gain(int& out);
    int Query_Audio_Output_Mode(int& out);
    int Query_Audio_Output_Gain(int& out);
    // Nothing is changed: 1.
    int Set_Audio_Device(int value);
    int Set_Audio_Input_Mode(int value);
    int Set_Audio_Input_Gain(int value);
    int Set_Audio_Output_Mode(int value);
    int Set_Audio_Output_Gain(int value);
};

#endif
